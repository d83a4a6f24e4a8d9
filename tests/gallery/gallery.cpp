// Writes PNGs of the toolkit's controls, of the message window and of the application's windows:
//   kyt_ui_gallery <folder>
// on whatever display Qt finds (scripts/ui_gallery.sh starts an Xvfb for it).
#include "gallery.h"

#include "platform/ui/controls.h"
#include "platform/ui/test_hooks.h"
#include "platform/ui/ui_thread.h"
#include "shared/resource.h"
#include "ui/button.h"
#include "ui/fontcache.h"
#include "ui/image_button.h"
#include "ui/label.h"
#include "ui/layout.h"
#include "ui/link.h"
#include "ui/menus.h"
#include "ui/message_window.h"
#include "ui/window.h"
#include "utils/i18n.h"

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QWidget>

#include <cstdio>
#include <string>
#include <vector>

using namespace kyt::win;

// Qt's xcb platform talks to D-Bus, and libdbus keeps one buffer for the life
// of the process; that is not ours to free.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libdbus-1.so\n";
}

namespace {

std::string g_folder;
int g_written = 0;

void Settle()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    test::Flush();
}

void Save(HWND hwnd, const char* name)
{
    Settle();
    GallerySaveWidget(test::WidgetOf(hwnd), name);
}

struct Page {
    KytUiWindow* window = new KytUiWindow();
    KytUiVLayout* root = nullptr;
    Page(const char* name, int w, int h, KytResource* theme)
    {
        window->SetWindowClassName(name);
        window->SetTitle(name);
        window->SetClientSize(w, h);
        window->SetBackground(KytResource_GetWindowBrush(theme));
        window->Create();
        root = new KytUiVLayout(window);
        root->SetPaddingAll(8);
    }
    ~Page() { delete window; }
};

KytUiHLayout* Row(KytUiElement* parent, int height)
{
    auto* row = new KytUiHLayout(parent);
    row->SetHeight(height);
    row->SetInnerVertAlign(KytUiAlignment_Center);
    return row;
}

void Buttons(KytResource* theme)
{
    Page p("KytGalleryButtons", 460, 260, theme);
    auto* push = Row(p.root, 40);
    auto* ok = new KytUiButton(push, IDOK);
    ok->SetText("OK");
    ok->SetSize(84, 24);
    ok->SetMarginAll(4);
    auto* cancel = new KytUiButton(push, IDCANCEL);
    cancel->SetText("Cancel");
    cancel->SetSize(84, 24);
    cancel->SetMarginAll(4);
    auto* ideal = new KytUiButton(push);
    ideal->SetText("Ideal size");
    ideal->SetMarginAll(4);
    auto* off = new KytUiButton(push);
    off->SetText("Disabled");
    off->SetSize(96, 24);
    off->SetMarginAll(4);
    off->SetEnabled(0);

    auto* boxes = Row(p.root, 36);
    auto* on = new KytUiCheckBox(boxes);
    on->SetText("Checked box");
    on->SetMarginAll(4);
    on->SetChecked(1);
    auto* plain = new KytUiCheckBox(boxes);
    plain->SetText("Unchecked box");
    plain->SetMarginAll(4);
    auto* wrap = new KytUiCheckBox(p.root, 1);
    wrap->SetText("A multi-line check box whose text wraps at its fixed width of two hundred pixels");
    wrap->SetWidth(200);
    wrap->SetMarginAll(4);

    auto* radios = Row(p.root, 36);
    auto* first = new KytUiRadioButton(radios);
    first->SetText("First choice");
    first->SetMarginAll(4);
    first->SetChecked(1);
    auto* second = new KytUiRadioButton(radios);
    second->SetText("Second choice");
    second->SetMarginAll(4);
    p.window->Refresh();
    Save(p.window->GetHandle(), "buttons");
}

void Labels(KytResource* theme)
{
    Page p("KytGalleryLabels", 460, 300, theme);
    auto* header = new KytUiLabel(p.root);
    header->SetText("A header label");
    header->SetFont(KytUiFontRecord{10, 700, 0, "Tahoma"});
    header->SetBackground(KytResource_GetHeaderBrush(theme));
    header->SetForeground(KytResource_GetHeaderTextBrush(theme));
    header->SetAutoWidth(0);
    header->SetHeight(20);
    header->SetMarginAll(4);
    auto* plain = new KytUiLabel(p.root);
    plain->SetText("A plain label, transparent on the window");
    plain->SetMarginAll(4);
    auto* cut = new KytUiLabel(p.root, 1);
    cut->SetText("/home/user/Documents/a/rather/long/path/to/some/file/report.pdf");
    cut->SetEllipsis(0x8000);
    cut->SetMaxWidth(220);
    cut->SetMarginAll(4);
    auto* wrapped = new KytUiLabel(p.root, 1);
    wrapped->SetText("A word-wrapping label with a maximum width of three hundred pixels, so that its text takes "
                     "several lines.");
    wrapped->SetMaxWidth(300);
    wrapped->SetMarginAll(4);
    auto* right = new KytUiLabel(p.root);
    right->SetText("Right aligned");
    right->SetAutoWidth(0);
    right->SetMarginAll(4);
    auto* link = new KytUiSysLink(p.root);
    link->SetText("Read the <a href=\"https://example.com/terms\">terms</a> or <a id=\"more\">learn more</a>.", 2);
    link->SetMarginAll(4);
    auto* disabled = new KytUiSysLink(p.root);
    disabled->SetText("A disabled <a id=\"off\">link</a>.", 1);
    disabled->SetMarginAll(4);
    disabled->SetEnabled(0);
    p.window->Refresh();
    right->SetInnerHorzAlign(KytUiAlignment_Right);
    Save(p.window->GetHandle(), "labels");
}

void ImageButtons(KytResource* theme)
{
    Page p("KytGalleryImageButton", 120, 60, theme);
    auto* row = Row(p.root, 40);
    auto* b = new KytUiImageButton(row);
    b->SetImage(KytResource_GetBtnClose(theme), KytResource_GetBtnClose2x(theme));
    b->SetHoverImage(KytResource_GetBtnCloseActive(theme), KytResource_GetBtnCloseActive2x(theme));
    b->SetPressedImage(KytResource_GetBtnCancelActive(theme), KytResource_GetBtnCancelActive2x(theme));
    b->SetBackground(KytResource_GetWindowBrush(theme));
    p.window->Refresh();
    const HWND h = b->GetHandle();
    Save(p.window->GetHandle(), "image_button_normal");
    SendMessageW(h, WM_MOUSEMOVE, 0, MAKELPARAM(2, 2));
    Save(p.window->GetHandle(), "image_button_hover");
    SendMessageW(h, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(2, 2));
    Save(p.window->GetHandle(), "image_button_pressed");
    SendMessageW(h, WM_LBUTTONUP, 0, MAKELPARAM(2, 2));
}

void MenuBar(KytResource* theme)
{
    HMENU bar = CreateMenu();
    HMENU file = KytMenu_AppendSubMenu(bar, 100, "File", 0);
    KytMenu_AppendItem(file, 101, "Open", 0);
    KytMenu_AppendSubMenu(bar, 200, "View", 0);
    KytMenu_AppendSubMenu(bar, 300, "Help", 0);
    auto* window = new KytUiWindow();
    window->SetWindowClassName("KytGalleryMenuBar");
    window->SetClientSize(320, 80);
    window->SetBackground(KytResource_GetWindowBrush(theme));
    window->SetMenu(bar); // the window owns it from here
    window->Create();
    auto* root = new KytUiVLayout(window);
    root->SetPaddingAll(8);
    auto* label = new KytUiLabel(root);
    label->SetText("The client area starts below the menu bar.");
    label->SetMarginAll(8);
    window->Refresh();
    InvalidateRect(window->GetHandle(), nullptr, TRUE);
    Save(window->GetHandle(), "menu_bar");
    delete window;
}

const char* g_messageName = "";

void GrabMessage(void*, const KytMessageWindowView* view)
{
    Save(view->window->GetHandle(), g_messageName);
    const HWND button = view->buttons[0]->GetHandle();
    PostToUiThread([button] { SendMessageW(button, BM_CLICK, 0, 0); });
}

void Messages()
{
    struct Box {
        const char* name;
        const char* text;
        UINT type;
    };
    const Box boxes[] = {
        {"message_information", "The settings were saved.", MB_OK | MB_ICONINFORMATION},
        {"message_question", "Do you want to disconnect from the session?", MB_YESNO | MB_ICONQUESTION},
        {"message_error", "The connection to the session was lost.", MB_RETRYCANCEL | MB_ICONERROR},
        {"message_warning",
         "A different version is already installed on this computer, and may not be compatible with this executable. "
         "A message longer than the wrap width of five hundred pixels takes several lines.",
         MB_CANCELTRYCONTINUE | MB_HELP | MB_ICONWARNING | MB_DEFBUTTON2},
    };
    KytMessageWindow_SetTestHook(&GrabMessage, nullptr);
    for (const Box& b : boxes) {
        g_messageName = b.name;
        KytMessageWindow_Show(nullptr, b.text, nullptr, b.type);
    }
    KytMessageWindow_SetTestHook(nullptr, nullptr);
}

} // namespace

void GallerySaveWindow(HWND hwnd, const char* name)
{
    Save(hwnd, name);
}

void GallerySaveWidget(QWidget* w, const char* name)
{
    Settle();
    if (!w)
        return;
    const QString path = QString::fromStdString(g_folder + "/" + name + ".png");
    if (w->grab().toImage().save(path)) {
        std::printf("%s\n", path.toUtf8().constData());
        ++g_written;
    } else {
        std::fprintf(stderr, "cannot write %s\n", path.toUtf8().constData());
    }
}

int main(int argc, char** argv)
{
    g_folder = argc > 1 ? argv[1] : "gallery";
    if (!QDir().mkpath(QString::fromStdString(g_folder))) {
        std::fprintf(stderr, "cannot make %s\n", g_folder.c_str());
        return 1;
    }
    if (Initialize(&argc, argv) != 1)
        return 1;
    FontCache_Init();
    KytI18n* i18n = KytI18n_New(true);
    KytResource* theme = KytResource_Get();
    if (!theme) {
        std::fprintf(stderr, "the theme resources cannot be loaded\n");
        return 1;
    }
    Buttons(theme);
    Labels(theme);
    ImageButtons(theme);
    MenuBar(theme);
    Messages();
    GalleryPresence();
    KytResource_Release();
    KytI18n_Free(i18n);
    FontCache_Uninit();
    Shutdown();
    std::printf("%d pictures\n", g_written);
    return g_written > 0 ? 0 : 1;
}
