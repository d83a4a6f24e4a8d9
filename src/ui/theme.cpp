/*
 * Keeps one process-wide table of theme callbacks under a mutex and hands out scoped references on
 * the theme set behind it. Each reference copies the table first, so its acquire, lookups and
 * release come from one table even when another is installed meanwhile.
 */
#include "ui/theme.h"

#include <mutex>

using namespace kyt::win;

namespace {

std::mutex g_lock;
KytUiTheme g_theme{};

} // namespace

void KytUiTheme_Set(const KytUiTheme* theme)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_theme = theme && theme->acquire ? *theme : KytUiTheme{};
}

KytUiThemeRef::KytUiThemeRef()
{
    {
        std::lock_guard<std::mutex> guard(g_lock);
        theme_ = g_theme;
    }
    // Outside the lock: making the set installs the table again.
    if (theme_.acquire)
        set_ = theme_.acquire();
}

KytUiThemeRef::~KytUiThemeRef()
{
    if (set_ && theme_.release)
        theme_.release(set_);
}

HBITMAP KytUiThemeRef::Icon(KytUiThemeIcon icon, bool doubleSize) const
{
    return set_ && theme_.icon ? theme_.icon(set_, icon, doubleSize) : nullptr;
}

HBRUSH KytUiThemeRef::Brush(KytUiThemeBrush brush) const
{
    return set_ && theme_.brush ? theme_.brush(set_, brush) : nullptr;
}
