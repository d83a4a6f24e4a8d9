// The theme the toolkit's own windows (the message window) take from the application: the message icons and the
// panel and button-bar brushes of its theme set. The application fills the table when its theme set is made and
// empties it when the set goes; the handles stay the application's.
#pragma once

#include "platform/ui/gdi.h"

enum class KytUiThemeIcon { Error, Info, Question, Warning };
enum class KytUiThemeBrush { Panel, ButtonBar };

struct KytUiTheme {
    // A reference on the theme set (made when there is none), null when it cannot be had; each non-null result is
    // given back to release.
    void* (*acquire)();
    void (*release)(void* set);
    kyt::win::HBITMAP (*icon)(void* set, KytUiThemeIcon icon, bool doubleSize);
    kyt::win::HBRUSH (*brush)(void* set, KytUiThemeBrush brush);
};

// Installs the table process-wide (a copy; null, or a table without acquire, removes it). Any thread.
void KytUiTheme_Set(const KytUiTheme* theme);

// A held reference on the installed theme set, given back when it goes; empty when no table is installed or the
// set cannot be had.
class KytUiThemeRef {
public:
    KytUiThemeRef();
    ~KytUiThemeRef();
    KytUiThemeRef(const KytUiThemeRef&) = delete;
    KytUiThemeRef& operator=(const KytUiThemeRef&) = delete;

    explicit operator bool() const { return set_ != nullptr; }
    kyt::win::HBITMAP Icon(KytUiThemeIcon icon, bool doubleSize) const;
    kyt::win::HBRUSH Brush(KytUiThemeBrush brush) const;

private:
    KytUiTheme theme_{};
    void* set_ = nullptr;
};
