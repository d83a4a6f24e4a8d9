// The look the connection dialogs share: the header label (Tahoma 10 pt bold,
// margin 10, height 20, #3A3A3A on #EBEBEB), the bottom button bar (44
// high, horizontal padding 4, #798A9B, children centred vertically), the font
// of command and script boxes, the modal dialog frame, and the texts they
// show. The window functions are for the UI thread; the text functions are
// pure.
#pragma once

#include "ui/element.h"
#include "ui/fontcache.h"

#include <cstddef>
#include <string>

class KytUiHLayout;
class KytUiLabel;

class KytUiWindow;

KytUiLabel* KytDialogLook_AddHeader(KytUiElement* parent, const char* text);
// A bar whose children line up at the right (or left) end.
KytUiHLayout* KytDialogLook_AddButtonBar(KytUiElement* parent, int32_t horzAlign = KytUiAlignment_Right);
// The translation of a key, or the key itself when no table has it.
const char* KytDialogLook_Text(const char* key);
// The template with its first "%s" replaced by the argument (as KytDialogLook_WithText), cut to size - 1 bytes.
std::string KytDialogLook_Format(const char* format, const char* argument, size_t size);
// The template with its first "%s" replaced by the argument; nothing else of it is read as a conversion, so a
// language table cannot make this read arguments that are not there.
std::string KytDialogLook_WithText(const char* format, const char* argument);
// The text cut to at most `bytes` bytes without splitting a UTF-8 sequence.
std::string KytDialogLook_Cut(std::string text, size_t bytes);
// The font of the boxes that show commands and scripts: Courier New 10 pt, light.
KytUiFontRecord KytDialogLook_CodeFont();
// Makes the window a modal dialog of `owner` (the owner disabled while it runs) with a caption and a system menu;
// the class, title, size and callbacks are set before. Its handle, or null when it could not be made.
kyt::win::HWND KytDialogLook_CreateModal(KytUiWindow* window, kyt::win::HWND owner);
// Destroys the dialog's window when it still stands, then the window object (null for none).
void KytDialogLook_Destroy(KytUiWindow* window, kyt::win::HWND hwnd);
