// Writes PNGs of the toolkit's controls, of the message window and of the application's windows:
//   kyt_ui_gallery <folder>
// at the DPI of DREX_UI_DPI (96 when unset), which ends each file's name ("about_144.png"); on whatever display Qt
// finds (scripts/ui_gallery.sh starts an Xvfb for it and runs this at 96 and at 144 DPI).
#include "app/about_window.h"
#include "app/access_control_window.h"
#include "app/filetransfer_window.h"
#include "app/exec_details_window.h"
#include "app/exec_sessions_window.h"
#include "app/exec_window.h"
#include "channel/exec/exec_channel_ex.h"
#include "exec_pair.h"
#include "app/chat_window.h"
#include "channel/chat/chat.h"
#include "channel/chat/chat_ex.h"
#include "core/settings.h"
#include "gallery.h"

#include "platform/ui/controls.h"
#include "platform/ui/test_hooks.h"
#include "platform/ui/window.h"
#include "platform/ui/ui_thread.h"
#include "session/access_control.h"
#include "shared/resource.h"
#include "ui/button.h"
#include "ui/fontcache.h"
#include "ui/image_button.h"
#include "ui/label.h"
#include "ui/layout.h"
#include "ui/link.h"
#include "ui/menus.h"
#include "ui/message_window.h"
#include "ui/textbox.h"
#include "ui/window.h"
#include "utils/i18n.h"

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QWidget>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

using namespace kyt::win;

// Qt's xcb platform talks to D-Bus, and libdbus keeps one buffer for the life
// of the process; that is not ours to free.
extern "C" const char* __lsan_default_suppressions()
{
    // LeakSanitizer looks this function up by name at start-up. The pattern drops only leaks whose
    // allocation stack passes through libdbus, so a leak of the toolkit's own is still reported.
    // Without the sanitizer nothing calls it.
    return "leak:libdbus-1.so\n";
}

namespace {

void Settle()
{
    GallerySettle();
}

void Save(HWND hwnd, const char* name)
{
    GallerySaveWindow(hwnd, name);
}

// One window with a padded column in it, for the length of a page function. The name serves as
// window class and title, so each page passes its own. The struct owns the window through a raw
// pointer and deletes it when the page returns; a copy would delete it twice, so keep a Page as a
// local.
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
        // The column takes the window as its parent, after Create, and the destructor deletes only
        // the window.
        root = new KytUiVLayout(window);
        root->SetPaddingAll(8);
    }
    ~Page() { delete window; }
};

// Adds a row of fixed height whose children are centred vertically. The height has to hold the
// control and its margins: a 24 high button with a margin of 4 needs 32 of the 40 that the push
// buttons get.
KytUiHLayout* Row(KytUiElement* parent, int height)
{
    auto* row = new KytUiHLayout(parent);
    row->SetHeight(height);
    row->SetInnerVertAlign(KytUiAlignment_Center);
    return row;
}

// Shows push buttons, check boxes and radio buttons in their main states. Each control is attached
// by passing its parent to the constructor, so nothing is deleted here, and Refresh comes after
// the last control so that one layout covers them all.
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
    // No SetSize here, unlike its neighbours: the picture shows the size the button works out for
    // itself.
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
    // Goes straight into the column and not into a Row, whose fixed height of 36 would leave no
    // space for the wrapped lines.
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

// Shows the label variants and the links in one column. Long texts are paired with a maximum width
// (220 for the path, 300 for the paragraph), so that cutting and wrapping both have something to
// act on.
void Labels(KytResource* theme)
{
    Page p("KytGalleryLabels", 460, 300, theme);
    auto* header = new KytUiLabel(p.root);
    header->SetText("A header label");
    header->SetFont(KytUiFontRecord{10, 700, 0, "Tahoma"});
    header->SetBackground(KytResource_GetHeaderBrush(theme));
    header->SetForeground(KytResource_GetHeaderTextBrush(theme));
    // With automatic width off the header isn't sized to its text, so the background brush can
    // show beyond the words.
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
    // The last argument equals the number of anchors in the text: 2 here, 1 for the disabled link
    // below. Keep the two in step when editing the text.
    link->SetText("Read the <a href=\"https://example.com/terms\">terms</a> or <a id=\"more\">learn more</a>.", 2);
    link->SetMarginAll(4);
    auto* disabled = new KytUiSysLink(p.root);
    disabled->SetText("A disabled <a id=\"off\">link</a>.", 1);
    disabled->SetMarginAll(4);
    disabled->SetEnabled(0);
    p.window->Refresh();
    // Set after Refresh, so this label has to take up a new alignment when it is already laid out.
    // Save lets events run before it grabs the window.
    right->SetInnerHorzAlign(KytUiAlignment_Right);
    Save(p.window->GetHandle(), "labels");
}

// Takes one button through normal, hover and pressed by sending it the mouse messages a user would
// cause, with a picture after each. The order matters, since each state builds on the one before.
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
    // SendMessageW returns once the button has handled the message, so the state is set before
    // Save runs. The point (2, 2) is in the button's own client coordinates, just inside its top
    // left corner.
    SendMessageW(h, WM_MOUSEMOVE, 0, MAKELPARAM(2, 2));
    Save(p.window->GetHandle(), "image_button_hover");
    SendMessageW(h, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(2, 2));
    Save(p.window->GetHandle(), "image_button_pressed");
    // Ends the press begun above, so that the window isn't deleted while its button is still held
    // down.
    SendMessageW(h, WM_LBUTTONUP, 0, MAKELPARAM(2, 2));
}

// Builds its window by hand because the menu has to be set before Create, which the constructor of
// Page would already have called. View and Help stay empty: only the bar is in the picture, no
// menu is opened.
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

// Names the picture that GrabMessage writes next. Messages sets it before each box, as the hook is
// installed once for all of them with no user pointer.
const char* g_messageName = "";

// Saves the message box, then presses its first button so that the run goes on without a user. The
// click is posted, not sent, so that the hook returns before the box starts to close. The lambda
// holds the button's handle and not the view, which need not outlive this call.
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
    // The four types differ in icon and in number of buttons: 1, 2, 2 and, with MB_HELP added to
    // the three of MB_CANCELTRYCONTINUE, 4. Each has at least one, which GrabMessage relies on
    // when it takes buttons[0].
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
    // Left in place, the hook would save a later message box over the last picture,
    // message_warning, and click it away.
    KytMessageWindow_SetTestHook(nullptr, nullptr);
}

// The sharer's access prompt and the about window, each saved once it shows and then closed.
void AppWindows()
{
    // The hook has to be in place before Run, since the prompt is saved and answered from inside
    // that call. Its lambda captures nothing, as it is passed as a plain function pointer.
    KytAccessControlWindow_SetTestHook(
        [](void*, const KytAccessControlView* view) {
            Save(view->window, "access_prompt");
            const HWND deny = view->deny->GetHandle();
            PostToUiThread([deny] { SendMessageW(deny, BM_CLICK, 0, 0); });
        },
        nullptr);
    if (KytAccessControlWindow* prompt = KytAccessControlWindow_New(nullptr, KYT_ACCESS_CONTROL_INTERACT, 30)) {
        KytAccessControlWindow_Run(prompt);
        KytAccessControlWindow_Free(prompt);
    }
    KytAccessControlWindow_SetTestHook(nullptr, nullptr);

    KytAboutWindow_SetTestHook(
        [](void*, const KytAboutView* view) {
            Save(view->window, "about");
            const HWND window = view->window;
            // The about window is closed with WM_CLOSE instead of a button. The message is posted
            // from a task that is itself posted, so the hook is long finished when the window
            // starts to close.
            PostToUiThread([window] { PostMessageW(window, WM_CLOSE, 0, 0); });
        },
        nullptr);
    if (KytAboutWindow* about = KytAboutWindow_New(nullptr)) {
        KytAboutWindow_Run(about);
        KytAboutWindow_Free(about);
    }
    KytAboutWindow_SetTestHook(nullptr, nullptr);
}

// The transfer window's clock in milliseconds, moved by hand in Transfers. With real time the
// speeds and remaining times in the picture would differ from run to run.
uint64_t g_galleryNow = 0;

uint64_t GalleryTick()
{
    return g_galleryNow;
}

// The transfer window with a row in each state.
void Transfers()
{
    g_galleryNow = 1000000;
    KytFileTransferUi_SetTickSource(&GalleryTick);
    KytFileTransferUi* w = KytFileTransferUi_New(nullptr);
    if (w) {
        const HWND hwnd = KytFileTransferUi_GetHandle(w);
        KytFileTransferUi_AddEntry(w, 1, 4u << 20, "/home/user/Documents/quarterly report.pdf", true);
        g_galleryNow += 12000;
        // The transfer messages carry the entry's id in wParam and a byte count in lParam. This
        // one ends entry 1 with all its 4 MiB, 12 seconds after it was added.
        SendMessageW(hwnd, KYT_FT_MSG_FINISHED, 1, 4u << 20);
        KytFileTransferUi_AddEntry(w, 2, 20u << 20, "/home/user/Downloads/Drex/holiday photos.zip", false);
        g_galleryNow += 7000; // a megabyte a second
        // 7 of 20 MiB after 7000 ms is 1 MiB a second, which leaves 13 MiB, or 13 seconds at that
        // speed.
        SendMessageW(hwnd, KYT_FT_MSG_PROGRESS, 2, 7u << 20);
        KytFileTransferUi_AddEntry(w, 3, 900000, "/home/user/notes.txt", true);
        // A third of the file (300000 of 900000 bytes) is done before the pause, so the paused row
        // has a part-filled state to show.
        SendMessageW(hwnd, KYT_FT_MSG_PROGRESS, 3, 300000);
        SendMessageW(hwnd, KYT_FT_MSG_PAUSED, 3, 0);
        KytFileTransferUi_AddEntry(w, 4, 1200, "/home/user/Downloads/Drex/setup.sh", false);
        SendMessageW(hwnd, KYT_FT_MSG_FAILED, 4, 0);
        KytFileTransferUi_Show(w);
        // Tall enough for the four rows (80 pixels each at 96 DPI), from the first.
        RECT r{};
        GetWindowRect(hwnd, &r);
        // Multiplies before dividing, to keep the integer result exact: at 144 DPI this is 80 *
        // 144 / 96 = 120, while 144 / 96 on its own would be cut to 1.
        const int extra = 80 * GalleryDpi() / 96;
        SetWindowPos(hwnd, nullptr, 0, 0, r.right - r.left, r.bottom - r.top + extra, SWP_NOMOVE | SWP_NOZORDER);
        SendMessageW(hwnd, WM_VSCROLL, SB_TOP, 0);
        Save(hwnd, "file_transfer");
        KytFileTransferUi_Free(w);
    }
    // Runs even when no window could be made, so the hand-moved clock never stays installed after
    // this page.
    KytFileTransferUi_SetTickSource(nullptr);
}

// ---- The exec windows, against two exec channels joined back to back (real executions) ----

// Delivers the UI thread's events until done holds (at most about a minute).
bool PumpUntil(const std::function<bool()>& done)
{
    // The 5 ms sleeps alone add up to 15 seconds; if each round also spends its 20 ms on events,
    // the limit is 75. The condition is tested after the events, so it sees what they have just
    // changed.
    for (int i = 0; i < 3000; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// What GrabExecForm needs for one picture. It travels through the hook's user pointer, so it has
// to live until the form's Run returns.
struct ExecShot {
    const char* name;
    const char* text;
};

// Fills the form's main box, saves the window and posts a click on Cancel, so the command in the
// picture is never run. A form without a main box is saved as it is. The cast to a text box is
// unchecked and holds only for styles whose main box is one.
void GrabExecForm(void* user, const KytExecWindowView* view)
{
    const auto* shot = static_cast<const ExecShot*>(user);
    if (shot->text && view->mainBox)
        static_cast<KytUiTextBox*>(view->mainBox)->SetText(shot->text);
    Save(view->window, shot->name);
    const HWND cancel = view->cancelButton->GetHandle();
    PostToUiThread([cancel] { SendMessageW(cancel, BM_CLICK, 0, 0); });
}

// Here the user pointer is the picture's name itself, not an ExecShot.
void GrabExecDetails(void* user, const KytExecDetailsView* view)
{
    Save(view->window, static_cast<const char*>(user));
    const HWND done = view->doneButton->GetHandle();
    PostToUiThread([done] { SendMessageW(done, BM_CLICK, 0, 0); });
}

void ExecWindows()
{
    const ExecShot forms[] = {
        {"exec_form_command", "uname -a"},
        {"exec_form_shell", "for f in /etc/*.conf; do\n    wc -l \"$f\"\ndone\nexit 0"},
        {"exec_form_process", "/usr/bin/du"},
        {"exec_form_query", "processes"},
    };
    // Runs parallel to forms: entry i is the style of picture i. Add to both or to neither, since
    // the loop takes its length from forms alone.
    const uint32_t styles[] = {KYT_EXEC_STYLE_CMD, KYT_EXEC_STYLE_SHELL, KYT_EXEC_STYLE_PROCESS, KYT_EXEC_STYLE_SONDR};
    for (size_t i = 0; i < std::size(forms); ++i) {
        KytExecWindow_SetTestHook(&GrabExecForm, const_cast<ExecShot*>(&forms[i]));
        KytExecWindow* form = KytExecWindow_New(nullptr, static_cast<KytExecChannelEx*>(nullptr), styles[i]);
        KytExecWindow_Run(form);
        KytExecWindow_Free(form);
    }
    KytExecWindow_SetTestHook(nullptr, nullptr);

    kyt_test::ExecPair pair;
    // Without channels only the sessions and details pictures are dropped; the forms are already
    // saved and main goes on with the next page.
    if (!pair.WaitCapabilities()) {
        std::fprintf(stderr, "the exec channels did not start\n");
        return;
    }
    KytExecLink link;
    link.companion = pair.viewer;
    KytExecSessionsWindow* window = KytExecSessionsWindow_New(nullptr, link, nullptr, nullptr);
    struct Run {
        uint32_t style;
        const char* command;
        uint32_t state;
    };
    // Three outcomes for the list: a command that completes with exit code 3, a script that writes
    // one line to each output stream, and one still running when the picture is taken. The state
    // is what the loop waits for, so the last doesn't cost 30 seconds.
    const Run runs[] = {
        {KYT_EXEC_STYLE_CMD, "uname -s -r; exit 3", KYT_EXEC_ENTRY_COMPLETE},
        {KYT_EXEC_STYLE_SHELL, "echo one; echo two >&2", KYT_EXEC_ENTRY_COMPLETE},
        {KYT_EXEC_STYLE_CMD, "sleep 30", KYT_EXEC_ENTRY_ACTIVE},
    };
    for (size_t i = 0; i < std::size(runs); ++i) {
        KytExecParams params{};
        params.style = runs[i].style;
        params.command = runs[i].command;
        KytExecChannelEx_Execute(pair.viewer, &params, nullptr);
        // Waiting for each run before starting the next keeps the list in order, so that index i
        // is runs[i] here and in the lookups below. If the wait runs out, the page carries on with
        // the entries as they are.
        PumpUntil([&] {
            KytExecSessionEntryView e;
            return KytExecSessionsWindow_GetEntry(window, i, &e) && e.state == runs[i].state;
        });
    }
    Save(KytExecSessionsWindow_GetHandle(window), "exec_sessions");
    KytExecDetailsWindow_SetTestHook(&GrabExecDetails, const_cast<char*>("exec_details"));
    KytExecSessionEntryView first;
    KytExecSessionsWindow_GetEntry(window, 0, &first);
    // This window's commands take the entry's id in wParam and the command in lParam, unlike the
    // usual WM_COMMAND layout.
    SendMessageW(KytExecSessionsWindow_GetHandle(window), WM_COMMAND, first.id, KYT_EXEC_CMD_DETAILS);
    KytExecDetailsWindow_SetTestHook(nullptr, nullptr);
    KytExecSessionEntryView running;
    KytExecSessionsWindow_GetEntry(window, 2, &running);
    // Stops the 30 second sleep, then waits for the entry to read as cancelled, so that no
    // execution is under way when the window and the channels go.
    SendMessageW(KytExecSessionsWindow_GetHandle(window), WM_COMMAND, running.id, KYT_EXEC_CMD_CANCEL);
    PumpUntil([&] {
        KytExecSessionEntryView e;
        return KytExecSessionsWindow_GetEntry(window, 2, &e) && e.state == KYT_EXEC_ENTRY_CANCELLED;
    });
    // Freed by hand before the function ends, because its link points to the viewer of pair, which
    // is destroyed on return.
    KytExecSessionsWindow_Free(window);
    Settle();
}

// The chat window of a session under way: a companion over a channel record of names only (sending succeeds),
// synced with a peer who renamed herself, a text from her with a link and an answer sent with the Send button.
const char* OwnName(KytChatChannel*)
{
    return "Bob";
}

const char* PeerName(KytChatChannel*)
{
    return "Ann";
}

int Sent(KytChatChannel*, const char*, uint8_t)
{
    return 1;
}

void Chat()
{
    KytChatChannel* chat = KytChatChannel_New();
    KytSettings* settings = KytSettings_New(0, nullptr);
    if (!chat || !settings)
        return;
    // The channel's functions are replaced before the companion is made over it, so the companion
    // never meets the channel without them.
    chat->GetFriendlyName = OwnName;
    chat->GetRemoteFriendlyName = PeerName;
    chat->SendText = Sent;
    KytChatChannelEx* companion = KytChatChannelEx_New(chat, 0, settings);
    const auto now = static_cast<uint32_t>(std::time(nullptr));
    KytChatChannelEx_OnSync(chat, now, 1, "Ann", 1, "");
    KytChatChannelEx_OnNameChange(chat, now, "Ann");
    KytChatChannelEx_Start(companion);
    KytChatWindowView view{};
    if (KytChatWindow_GetView(KytChatChannelEx_GetWindow(companion), &view)) {
        KytChatChannelEx_OnText(chat, 0, now, 1, "Hello Bob, the notes are at https://example.com/notes.");
        // Lets Ann's text be handled before the answer is typed and sent, so that the two appear
        // in that order.
        Settle();
        view.message->SetText("Thanks, I am reading them now.");
        SendMessageW(view.send->GetHandle(), BM_CLICK, 0, 0);
        Save(view.window, "chat_window");
    }
    // The companion was made from the channel and the settings, so it goes first. The Settle after
    // it runs work still queued while both of those exist.
    KytChatChannelEx_Free(companion);
    Settle();
    KytSettings_Free(settings);
    KytChatChannel_Free(chat);
}

} // namespace

int main(int argc, char** argv)
{
    if (!GalleryBegin(argc, argv))
        return 1;
    const std::string& folder = GalleryFolder();
    // The windows read and write the application's identity, bookmarks, vault and certificate exceptions: in folders
    // of the gallery's own, never the user's (the gallery empties the vault and the exceptions it filled).
    setenv("DREX_DATA_PATH", (folder + "/data").c_str(), 1);
    // The last argument, 1, replaces a value inherited from the caller's environment. Both paths
    // are set before Initialize and the pages, which may look them up.
    setenv("DREX_SYSTEM_PATH", (folder + "/system").c_str(), 1);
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
    AppWindows();
    Transfers();
    ExecWindows();
    KytChatWindow_InstallHooks();
    Chat();
    GalleryPresence();
    GalleryBookmarks();
    GalleryInvitation();
    GalleryInspector();
    GalleryOAuth();
    GalleryConnection();
    GalleryMainRoad();
    // Takes down in the reverse order of the set-up: theme, translations, fonts, then the toolkit.
    // By now each page has finished with its windows, which use all of these.
    KytResource_Release();
    KytI18n_Free(i18n);
    FontCache_Uninit();
    Shutdown();
    std::printf("%d pictures\n", GalleryWritten());
    // One picture is enough for exit code 0. A page that was skipped shows only in the count
    // printed above.
    return GalleryWritten() > 0 ? 0 : 1;
}
