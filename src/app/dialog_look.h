// The look the connection dialogs share: the header label (Tahoma 10 pt bold,
// margin 10, height 20, #3A3A3A on #EBEBEB) and the bottom button bar (44
// high, horizontal padding 4, #798A9B, children centred vertically). UI thread.
#pragma once

#include "ui/element.h"

#include <cstddef>
#include <string>

class KytUiHLayout;
class KytUiLabel;

KytUiLabel* KytDialogLook_AddHeader(KytUiElement* parent, const char* text);
// A bar whose children line up at the right (or left) end.
KytUiHLayout* KytDialogLook_AddButtonBar(KytUiElement* parent, int32_t horzAlign = KytUiAlignment_Right);
// The translation of a key, or the key itself when no table has it.
const char* KytDialogLook_Text(const char* key);
// The format filled with one text argument, cut to size - 1 bytes.
std::string KytDialogLook_Format(const char* format, const char* argument, size_t size);
