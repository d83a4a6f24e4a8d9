/*
 * Builds the shared dialog pieces from UI elements and theme brushes, and prepares the texts that
 * go into them. The element functions return objects attached to the given parent. CreateModal and
 * Destroy bracket the life of a dialog window, whose callbacks the caller registers beforehand.
 * Format combines WithText and Cut, so a translated template is filled first and shortened
 * afterwards.
 */
#include "app/dialog_look.h"

#include "platform/ui/window.h"
#include "shared/resource.h"
#include "ui/label.h"
#include "ui/layout.h"
#include "ui/window.h"
#include "utils/i18n.h"

#include <algorithm>

namespace {

// The theme's brushes, taken once for the process (the set stays alive with its first reference).
KytResource* Theme()
{
    static KytResource* resources = KytResource_Get();
    return resources;
}

} // namespace

KytUiLabel* KytDialogLook_AddHeader(KytUiElement* parent, const char* text)
{
    auto* label = new KytUiLabel(parent);
    KytUiFontRecord font;
    font.pointSize = 10;
    font.weight = 700;
    font.face = "Tahoma";
    label->SetFont(font);
    label->SetMarginAll(10);
    label->SetHeight(20);
    label->SetAutoWidth(0);
    // Without a theme the label keeps its default brushes and is still usable.
    if (KytResource* theme = Theme()) {
        label->SetBackground(KytResource_GetHeaderBrush(theme));
        label->SetForeground(KytResource_GetHeaderTextBrush(theme));
    }
    label->SetText(text);
    return label;
}

KytUiHLayout* KytDialogLook_AddButtonBar(KytUiElement* parent, int32_t horzAlign)
{
    auto* bar = new KytUiHLayout(parent);
    bar->SetHeight(44);
    bar->SetPaddingHorizontal(4);
    bar->SetInnerHorzAlign(horzAlign);
    bar->SetInnerVertAlign(KytUiAlignment_Center);
    if (KytResource* theme = Theme())
        bar->SetBackground(KytResource_GetButtonBarBrush(theme));
    return bar;
}

const char* KytDialogLook_Text(const char* key)
{
    const char* text = KytT(key);
    // An empty translation counts as missing too, so the user sees the key instead of a blank
    // control.
    return text && *text ? text : key;
}

std::string KytDialogLook_Format(const char* format, const char* argument, size_t size)
{
    // The template comes from a language table: it is filled as text, never handed to printf as a format.
    return size == 0 ? std::string() : KytDialogLook_Cut(KytDialogLook_WithText(format, argument), size - 1);
}

std::string KytDialogLook_WithText(const char* format, const char* argument)
{
    std::string out = format ? format : "";
    // Only the first placeholder is filled: "%s - %s" with "A" gives "A - %s". A null argument
    // removes the placeholder.
    const size_t at = out.find("%s");
    if (at != std::string::npos)
        out.replace(at, 2, argument ? argument : "");
    return out;
}

std::string KytDialogLook_Cut(std::string text, size_t bytes)
{
    if (text.size() <= bytes)
        return text;
    size_t end = bytes;
    // Steps back while the first dropped byte is a UTF-8 continuation byte. Cutting "aé" (61 C3
    // A9) to 2 bytes starts at A9, moves to C3, a lead byte, and stops, leaving "a". Reading
    // text[end] is in range because the text is longer than the limit.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    text.resize(end);
    return text;
}

KytUiFontRecord KytDialogLook_CodeFont()
{
    KytUiFontRecord font;
    font.pointSize = 10;
    font.weight = 300;
    font.face = "Courier New";
    return font;
}

// On failure the window object is left alone, and the caller still has to delete it.
kyt::win::HWND KytDialogLook_CreateModal(KytUiWindow* window, kyt::win::HWND owner)
{
    window->SetOwnerWindow(owner);
    window->SetModal(1);
    window->SetExStyle(0x10001);
    window->SetStyle(0xC80000);
    if (window->Create() != 1)
        return nullptr;
    return window->GetHandle();
}

void KytDialogLook_Destroy(KytUiWindow* window, kyt::win::HWND hwnd)
{
    // The handle may be stale if the user already closed the dialog, hence the IsWindow test. The
    // native window goes before the object, so destroy callbacks still find a live element.
    if (hwnd && kyt::win::IsWindow(hwnd))
        kyt::win::DestroyWindow(hwnd);
    delete window;
}
