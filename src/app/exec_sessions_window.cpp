/*
 * Keeps a history window with a row for each execution that has no window of its own, and drives
 * the rows from the companion's events. The companion's handlers find the window record by token
 * under g_registryLock, add an entry or copy output, and post a message; OnUserMsg then finds the
 * entry by id on the UI thread and updates it. Clicks and menu choices are posted too, so that a
 * row is not deleted inside its own callback. New registers the token before it takes a companion,
 * and Free removes it before it frees what the handlers use.
 */
#include "app/exec_sessions_window.h"

#include "app/dialog_look.h"
#include "app/exec_details_window.h"
#include "app/exec_window.h"
#include "channel/access.h"
#include "channel/exec/exec_channel_ex.h"
#include "platform/ui/monitor.h"
#include "platform/ui/shell.h"
#include "session/access_control.h"
#include "session/sharee.h"
#include "shared/resource.h"
#include "ui/image_button.h"
#include "ui/label.h"
#include "ui/layout.h"
#include "ui/menus.h"
#include "ui/spinner.h"
#include "ui/utilities.h"
#include "ui/window.h"
#include "utils/arraylist.h"
#include "utils/log.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

using namespace kyt::win;

namespace {

constexpr const char* TAG = "KytExecSessionsWindow";
constexpr size_t TITLE_SIZE = 256;
constexpr int32_t CHANNEL_OPEN = 2;
constexpr WPARAM NO_ENTRY = static_cast<WPARAM>(-1);

// The task types in menu order, with their names and the extension whose shell icon a row shows.
struct TypeRow {
    uint32_t type;
    const char* name;
    const char* extension;
};
constexpr TypeRow TYPES[] = {
    {KYT_EXEC_STYLE_RUN, "wndExecSessions.lblRun", ".exe"},
    {KYT_EXEC_STYLE_CMD, "wndExecSessions.lblCmd", ".cmd"},
    {KYT_EXEC_STYLE_PROCESS, "wndExecSessions.lblProcess", ".exe"},
    {KYT_EXEC_STYLE_BATCH, "wndExecSessions.lblBatch", ".bat"},
    {KYT_EXEC_STYLE_SHELL, "wndExecSessions.lblShell", ".bat"},
    {KYT_EXEC_STYLE_POWERSHELL, "wndExecSessions.lblPowerShell", ".ps1"},
    {KYT_EXEC_STYLE_APPLESCRIPT, "wndExecSessions.lblAppleScript", ".bat"},
    {KYT_EXEC_STYLE_SONDR, "wndExecSessions.lblSondr", ".bat"},
};

// Matches one exact value, so two type bits combined give null. Callers must expect that: BuildRow
// falls back to the .bat icon and OnCommand leaves the command unhandled.
const TypeRow* TypeOf(uint32_t type)
{
    for (const TypeRow& row : TYPES)
        if (row.type == type)
            return &row;
    return nullptr;
}

const char* T(const char* key)
{
    return KytDialogLook_Text(key);
}

} // namespace

struct KytExecSessionEntry;

// The record outlives its native window: OnDestroy only clears hwnd, and Free deletes the rest.
// The companion's handlers read hwnd, add to entries and track output records from other threads,
// and hold g_registryLock while they do.
struct KytExecSessionsWindow {
    HWND hwnd = nullptr;
    HWND owner = nullptr;
    KytExecLink link;
    KytSharee* sharee = nullptr;
    KytAccessControl* accessControl = nullptr;
    KytArrayList* entries = nullptr; // KytExecSessionEntry*, in creation order
    KytExecWindow* openForm = nullptr;
    KytExecDetailsWindow* openDetails = nullptr;
    KytUiWindow* window = nullptr;
    KytUiVLayout* layout = nullptr;
    // 0 until New registers the record. Real tokens start at 1, so erasing token 0 in Free after a
    // failed New removes nothing.
    uintptr_t token = 0; // what the companion's handlers carry
    // Output records posted and not yet handled (guarded by the registry's lock); freed with the record.
    std::set<KytExecOutputRecord*> pendingOutput;
    // Shared with the functions that run a modal loop: they hold their own copy, so they can still
    // read it after the loop when the record was freed meanwhile.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

// One execution in the history. The handler that reports the creation fills in the session's data;
// the row and its controls are made later on the UI thread and stay null if that fails, so shared
// code such as SetState checks window first.
struct KytExecSessionEntry {
    KytExecSessionsWindow* owner = nullptr;
    KytUiWindow* window = nullptr;
    KytUiCircularProgressBar* spinner = nullptr;
    KytUiLabel* status = nullptr;
    KytUiLabel* title = nullptr;
    KytUiImage* icon = nullptr;
    KytUiImageButton* details = nullptr;
    KytUiImageButton* action = nullptr;
    std::vector<KytUiElement*> elements; // everything whose background follows the hover
    HBITMAP iconBitmap = nullptr;
    KytExecSession* session = nullptr; // compared, never read, once the execution may have ended
    uint16_t id = 0;
    uint32_t style = 0;
    std::string command;
    std::string label;
    std::string outputFile;
    // The last output bytes in order from index 0, raw and without a terminator; tailLength tells
    // how many count.
    uint8_t tail[KYT_EXEC_ENTRY_TAIL] = {};
    size_t tailLength = 0;
    uint32_t state = KYT_EXEC_ENTRY_CREATED;
    bool exited = false;
    uint32_t exitStatus = 0;
};

namespace {

// ---- The companion's handlers (channel thread) ----

// The records the handlers may reach: a handler finds its record by the token it was registered with, under the
// lock, and does all its work under it; a record leaves the table before it is freed.
std::mutex g_registryLock;
// Guarded by g_registryLock, which is not recursive: OnSessionCreated takes it on the thread that
// starts an execution, and OnDestroy takes it inside DestroyWindow, so neither an execution may be
// started nor this window destroyed while the caller holds it.
std::map<uintptr_t, KytExecSessionsWindow*> g_registry;
// Only counts up, so the token of a freed record does not find a newer one, as a reused address
// could.
uintptr_t g_nextToken = 1;

// The caller must hold g_registryLock and keep it while it uses the result, or Free could delete
// the record in between.
KytExecSessionsWindow* Lookup(void* user)
{
    auto it = g_registry.find(reinterpret_cast<uintptr_t>(user));
    return it == g_registry.end() ? nullptr : it->second;
}

// The window an execution's messages go to: its user data when it has one, else the record's.
HWND TargetOf(KytExecSessionsWindow* w, KytExecSession* session)
{
    if (void* data = KytExecSession_GetUserData(session))
        return static_cast<HWND>(data);
    return w->hwnd;
}

WPARAM IdOf(KytExecSession* session)
{
    return static_cast<WPARAM>(KytExecSession_GetId(session));
}

void OnSessionCreated(void* user, KytExecChannelEx*, KytExecSession* session, const char* command)
{
    std::lock_guard<std::mutex> guard(g_registryLock);
    KytExecSessionsWindow* w = Lookup(user);
    if (!w || !session)
        return;
    // An execution with a window of its own gets the message there and no entry here, so it does
    // not show in this history.
    if (KytExecSession_GetUserData(session)) {
        PostMessageW(TargetOf(w, session), KYT_EXEC_MSG_SESSION_CREATED, IdOf(session),
                     reinterpret_cast<LPARAM>(session));
        return;
    }
    auto* entry = new (std::nothrow) KytExecSessionEntry();
    if (!entry)
        return;
    entry->owner = w;
    entry->session = session;
    entry->id = KytExecSession_GetId(session);
    entry->style = KytExecSession_GetExecStyle(session);
    entry->command = command ? command : "";
    const char* label = KytExecSession_GetLabel(session);
    entry->label = label ? label : "";
    if (KytExecSession_HasOutputFile(session)) {
        const char* file = KytExecSession_GetOutputFile(session);
        entry->outputFile = file ? file : "";
    }
    // The entry goes into the list before the post, because OnUserMsg looks it up by id and drops
    // a message that finds none. If the post fails it is taken out again, since no message would
    // ever make its row.
    if (KytArrayList_Add(w->entries, entry) < 0) {
        delete entry;
        return;
    }
    if (!w->hwnd ||
        !PostMessageW(w->hwnd, KYT_EXEC_MSG_SESSION_CREATED, IdOf(session), reinterpret_cast<LPARAM>(session))) {
        KytArrayList_Remove(w->entries, entry, false);
        delete entry;
    }
}

void OnSessionOutput(void* user, KytExecChannelEx*, KytExecSession* session, const uint8_t* data, uint32_t size,
                     uint8_t last)
{
    std::lock_guard<std::mutex> guard(g_registryLock);
    KytExecSessionsWindow* w = Lookup(user);
    if (!w || !session)
        return;
    auto* record = new (std::nothrow) KytExecOutputRecord();
    if (!record)
        return;
    record->size = data ? size : 0;
    record->last = last != 0;
    if (record->size > 0) {
        record->data = static_cast<uint8_t*>(std::malloc(record->size));
        if (!record->data) {
            delete record;
            return;
        }
        std::memcpy(record->data, data, record->size);
    }
    const HWND target = TargetOf(w, session);
    // A record posted to this window is tracked in pendingOutput so that Free can release it if
    // the message is never handled. A record for another window belongs to that window once the
    // post succeeded.
    const bool ours = target == w->hwnd;
    if (ours)
        w->pendingOutput.insert(record);
    // PostMessageW does not wait, which matters under the lock: the UI thread may be waiting for
    // the same lock in OnUserMsg, and a SendMessageW from the channel's thread would then never
    // return.
    if (!target ||
        !PostMessageW(target, KYT_EXEC_MSG_SESSION_OUTPUT, IdOf(session), reinterpret_cast<LPARAM>(record))) {
        if (ours)
            w->pendingOutput.erase(record);
        KytExecOutputRecord_Free(record);
    }
}

// Only the id and the status travel, not the session, so the receiver needs nothing that ends with
// the execution. The signed cast keeps the sign in a 64-bit lParam: status 0x80000001 arrives as
// -2147483647, and a cast back to uint32_t gives 0x80000001 again.
void PostStatus(void* user, KytExecSession* session, UINT message, uint32_t status)
{
    std::lock_guard<std::mutex> guard(g_registryLock);
    KytExecSessionsWindow* w = Lookup(user);
    if (!w || !session)
        return;
    const HWND target = TargetOf(w, session);
    if (target)
        PostMessageW(target, message, IdOf(session), static_cast<LPARAM>(static_cast<int32_t>(status)));
}

void OnSessionResult(void* user, KytExecChannelEx*, KytExecSession* session, uint32_t status)
{
    PostStatus(user, session, KYT_EXEC_MSG_SESSION_RESULT, status);
}

void OnSessionAborted(void* user, KytExecChannelEx*, KytExecSession* session, uint32_t status)
{
    PostStatus(user, session, KYT_EXEC_MSG_SESSION_ABORTED, status);
}

void OnSessionCancelled(void* user, KytExecChannelEx*, KytExecSession* session, uint32_t status)
{
    PostStatus(user, session, KYT_EXEC_MSG_SESSION_CANCELLED, status);
}

void OnSessionExit(void* user, KytExecChannelEx*, KytExecSession* session, uint32_t status)
{
    PostStatus(user, session, KYT_EXEC_MSG_SESSION_EXIT, status);
}

// Every use of a companion (re)registers the handlers: the companion is made anew whenever the channel opens.
void RegisterHandlers(void* user, KytExecChannelEx* companion)
{
    // The user pointer is the token, not the record's address, so a callback that comes after Free
    // finds nothing in the registry.
    KytExecChannelEx_RegisterCallback(companion, "OnSessionCreated", reinterpret_cast<void*>(OnSessionCreated), user);
    KytExecChannelEx_RegisterCallback(companion, "OnSessionOutput", reinterpret_cast<void*>(OnSessionOutput), user);
    KytExecChannelEx_RegisterCallback(companion, "OnSessionResult", reinterpret_cast<void*>(OnSessionResult), user);
    KytExecChannelEx_RegisterCallback(companion, "OnSessionCancelled", reinterpret_cast<void*>(OnSessionCancelled),
                                      user);
    KytExecChannelEx_RegisterCallback(companion, "OnSessionAborted", reinterpret_cast<void*>(OnSessionAborted), user);
    KytExecChannelEx_RegisterCallback(companion, "OnSessionExit", reinterpret_cast<void*>(OnSessionExit), user);
}

// The session's viewer companion as the record knows it now (a form's link asks at each use).
KytShareeEx* SessionOf(void* user)
{
    auto* w = static_cast<KytExecSessionsWindow*>(user);
    return w ? w->link.session : nullptr;
}

// The link the record's own calls and its forms use: the record's companion or session, asked at each use, with
// the handlers registered on each companion taken.
KytExecLink UseLink(KytExecSessionsWindow* w)
{
    // The session is not copied but asked for through SessionOf, so a form that is open when
    // Detach runs gets null at its next use. The link carries the bare record as its user, so it
    // must not be used once the record is freed.
    KytExecLink link;
    link.companion = w->link.companion;
    link.sessionOf = SessionOf;
    link.onUse = [](void* user, KytExecChannelEx* companion) {
        RegisterHandlers(reinterpret_cast<void*>(static_cast<KytExecSessionsWindow*>(user)->token), companion);
    };
    link.user = w;
    return link;
}

// ---- Entries (UI thread) ----

KytExecSessionEntry* FindEntry(KytExecSessionsWindow* w, WPARAM wParam)
{
    // The low 16 bits are the id, so wParam 0x1002A finds entry 0x2A. The pointer returned is good
    // only until the entry is removed, which a modal loop may let happen.
    const auto id = static_cast<uint16_t>(wParam & 0xFFFF);
    KytExecSessionEntry* found = nullptr;
    KytArrayList_Lock(w->entries);
    void** items = nullptr;
    const int32_t count = KytArrayList_Items(w->entries, &items);
    // The newest entry of the id: ids come back only after the channel went round all of them.
    for (int32_t i = count - 1; i >= 0 && !found; --i) {
        auto* e = static_cast<KytExecSessionEntry*>(items[i]);
        if (e->id == id)
            found = e;
    }
    KytArrayList_Unlock(w->entries);
    return found;
}

void Redraw(HWND hwnd)
{
    if (hwnd)
        RedrawWindow(hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_ALLCHILDREN);
}

// Changes the state and makes the row follow; without a row only the state is kept.
void SetState(KytExecSessionEntry* e, uint32_t state)
{
    e->state = state;
    if (!e->window)
        return;
    switch (state) {
    case KYT_EXEC_ENTRY_ACTIVE:
        e->spinner->Start();
        break;
    case KYT_EXEC_ENTRY_CANCELLED:
    case KYT_EXEC_ENTRY_COMPLETE:
    case KYT_EXEC_ENTRY_ABORTED:
    case KYT_EXEC_ENTRY_FAILED:
        e->spinner->Stop();
        // Cancelling had disabled the button. From now on it removes the entry, as OnActionClick
        // picks its message by the state.
        e->action->SetEnabled(1);
        break;
    case KYT_EXEC_ENTRY_CANCELLING:
        e->action->SetEnabled(0);
        break;
    default:
        break;
    }
    e->status->SetText(KytExecSessionsWindow_GetStatusText(state));
    Redraw(e->window->GetHandle());
}

// Frees the entry, its row and its icon.
void FreeEntry(KytExecSessionEntry* e)
{
    if (!e)
        return;
    delete e->window; // its controls with it; the native row goes and leaves the layout
    if (e->iconBitmap)
        DeleteObject(e->iconBitmap);
    delete e;
}

void UpdateLayout(KytExecSessionsWindow* w, int redraw)
{
    if (w->window && w->hwnd)
        w->window->UpdateLayout(redraw);
}

bool Removable(const KytExecSessionEntry* e)
{
    // A running execution keeps its row, and so does one whose row is about to be shown.
    return e->state != KYT_EXEC_ENTRY_ACTIVE && e->state != KYT_EXEC_ENTRY_CREATED;
}

void RemoveEntry(KytExecSessionsWindow* w, KytExecSessionEntry* e)
{
    if (!e || !Removable(e))
        return;
    KytArrayList_Remove(w->entries, e, false);
    FreeEntry(e);
    UpdateLayout(w, 1);
}

void ClearHistory(KytExecSessionsWindow* w)
{
    std::vector<KytExecSessionEntry*> removed;
    KytArrayList_Lock(w->entries);
    // Backwards, because a removal moves the later items down: after item 3 goes, items 2 to 0
    // still have their indexes.
    for (int32_t i = KytArrayList_Count(w->entries) - 1; i >= 0; --i) {
        auto* e = static_cast<KytExecSessionEntry*>(KytArrayList_GetItem(w->entries, i));
        if (e && Removable(e)) {
            KytArrayList_RemoveAt(w->entries, i, false);
            removed.push_back(e);
        }
    }
    KytArrayList_Unlock(w->entries);
    for (KytExecSessionEntry* e : removed)
        FreeEntry(e);
    UpdateLayout(w, 1);
}

void CancelEntry(KytExecSessionsWindow* w, KytExecSessionEntry* e)
{
    // Only an active entry can be cancelled, and it becomes CANCELLING only when the companion
    // answers 1. After Detach, or while the channel is closed, the use is empty and nothing
    // changes. The final state comes later as a message.
    if (!e || e->state != KYT_EXEC_ENTRY_ACTIVE)
        return;
    KytExecUse use(UseLink(w));
    if (use && KytExecChannelEx_Cancel(use.get(), e->session) == 1)
        SetState(e, KYT_EXEC_ENTRY_CANCELLING);
}

void AppendTail(KytExecSessionEntry* e, const uint8_t* data, size_t size)
{
    if (!data || size == 0)
        return;
    // A block that fills the whole tail replaces it with its own last bytes. Past this point size
    // is below the capacity, so drop stays smaller than tailLength.
    if (size >= KYT_EXEC_ENTRY_TAIL) {
        std::memcpy(e->tail, data + size - KYT_EXEC_ENTRY_TAIL, KYT_EXEC_ENTRY_TAIL);
        e->tailLength = KYT_EXEC_ENTRY_TAIL;
        return;
    }
    if (e->tailLength + size > KYT_EXEC_ENTRY_TAIL) {
        // With a capacity of 100, 90 bytes held and 30 new ones, drop is 20: bytes 20 to 89 move
        // to the front, the new ones land at 70 and the length is 100 again. The ranges overlap,
        // hence memmove.
        const size_t drop = e->tailLength + size - KYT_EXEC_ENTRY_TAIL;
        std::memmove(e->tail, e->tail + drop, e->tailLength - drop);
        e->tailLength -= drop;
    }
    std::memcpy(e->tail + e->tailLength, data, size);
    e->tailLength += size;
}

void ShowDetails(KytExecSessionsWindow* w, KytExecSessionEntry* e)
{
    if (!e || w->openDetails)
        return;
    KytExecDetails details;
    details.style = e->style;
    details.status = KytExecSessionsWindow_GetStatusText(e->state);
    details.command = e->command;
    details.outputFile = e->outputFile;
    details.output.assign(reinterpret_cast<const char*>(e->tail), e->tailLength);
    details.exited = e->exited;
    details.exitStatus = e->exitStatus;
    KytExecDetailsWindow* window = KytExecDetailsWindow_New(w->hwnd, details);
    if (!window)
        return;
    // The loop handles messages of other windows too, so the record can be freed while it runs.
    // This copy of the flag stays readable; the record is touched afterwards only when it says
    // true, and the details window is freed here in either case.
    const std::shared_ptr<bool> alive = w->alive;
    w->openDetails = window;
    KytExecDetailsWindow_Run(window);
    if (*alive)
        w->openDetails = nullptr;
    KytExecDetailsWindow_Free(window);
}

// ---- Menus ----

void AddNewSubmenu(KytExecSessionsWindow* w, HMENU menu)
{
    HMENU submenu = CreatePopupMenu();
    if (!submenu)
        return;
    KytExecSessionsWindow_AppendNewItems(w, -1, KYT_EXEC_CMD_NEW, submenu);
    MENUITEMINFOX info;
    KytMenu_InitSubMenuItemInfo(&info, submenu, KYT_EXEC_CMD_NEW, T("wndExecSessionEntry.mnuNew"), 0);
    InsertMenuItemX(menu, static_cast<UINT>(GetMenuItemCount(menu)), TRUE, &info);
}

// Tracks the popup at the message's screen point on the window and posts a choice to the sessions window.
void TrackAndPost(KytExecSessionsWindow* w, HMENU menu, HWND on, LPARAM at, WPARAM id)
{
    // The words are signed because a screen left of or above the main one has negative
    // coordinates: 0xFFF6 is -10.
    int x = static_cast<int16_t>(LOWORD(at));
    int y = static_cast<int16_t>(HIWORD(at));
    // Windows sends -1 when the menu was asked for from the keyboard; the menu then opens at the
    // mouse pointer.
    if (at == static_cast<LPARAM>(-1)) {
        POINT cursor{};
        GetCursorPos(&cursor);
        x = cursor.x;
        y = cursor.y;
    }
    // TPM_RETURNCMD gives the choice back here, 0 when the menu was dismissed. It is posted with
    // the entry's id in wParam and the command in lParam, which is not the usual layout of
    // WM_COMMAND; OnCommand reads it the same way.
    const auto choice = static_cast<UINT>(TrackPopupMenuEx(menu, TPM_RETURNCMD | TPM_NONOTIFY, x, y, on, nullptr));
    DestroyMenu(menu);
    if (choice != 0 && w->hwnd)
        PostMessageW(w->hwnd, WM_COMMAND, id, static_cast<LPARAM>(choice));
}

int OnWindowContextMenu(KytUiElement*, void* user, intptr_t arg)
{
    auto* w = static_cast<KytExecSessionsWindow*>(user);
    const auto* msg = reinterpret_cast<const KytUiMessage*>(arg);
    HMENU menu = CreatePopupMenu();
    if (!menu || !msg)
        return 1;
    AddNewSubmenu(w, menu);
    KytMenu_AppendItem(menu, KYT_EXEC_CMD_CLEAR_HISTORY, T("wndExecSessionEntry.mnuClearHistory"), 0);
    TrackAndPost(w, menu, w->hwnd, msg->lParam, NO_ENTRY);
    return 1;
}

int OnEntryContextMenu(KytUiElement*, void* user, intptr_t arg)
{
    auto* e = static_cast<KytExecSessionEntry*>(user);
    KytExecSessionsWindow* w = e->owner;
    const auto* msg = reinterpret_cast<const KytUiMessage*>(arg);
    HMENU menu = CreatePopupMenu();
    if (!menu || !msg)
        return 1;
    AddNewSubmenu(w, menu);
    KytMenu_AppendSeparator(menu);
    KytMenu_AppendItem(menu, KYT_EXEC_CMD_REMOVE, T("wndExecSessionEntry.mnuRemoveFromHistory"), 0);
    KytMenu_AppendItem(menu, KYT_EXEC_CMD_CLEAR_HISTORY, T("wndExecSessionEntry.mnuClearHistory"), 0);
    KytMenu_AppendSeparator(menu);
    KytMenu_AppendItem(menu, KYT_EXEC_CMD_CANCEL, T("wndExecSessionEntry.mnuSessionCancel"), 0);
    if (e->state != KYT_EXEC_ENTRY_ACTIVE)
        EnableMenuItem(menu, KYT_EXEC_CMD_CANCEL, MF_BYCOMMAND | MF_GRAYED);
    KytMenu_AppendItem(menu, KYT_EXEC_CMD_DETAILS, T("wndExecSessionEntry.mnuSessionDetail"), 0);
    const HWND row = e->window ? e->window->GetHandle() : w->hwnd;
    // The id is passed, not the entry, because the entry may be gone by the time the command is
    // handled; FindEntry then gives null and the command does nothing.
    TrackAndPost(w, menu, row, msg->lParam, e->id);
    return 1;
}

// ---- Rows ----

void SetRowLook(KytExecSessionEntry* e, bool hover)
{
    KytResource* theme = KytResource_Get();
    HBRUSH brush =
        hover && theme ? KytResource_GetSelectedBrush(theme) : reinterpret_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
    for (KytUiElement* element : e->elements)
        element->SetBackground(brush);
    e->window->SetBorderPen(hover && theme ? KytResource_GetSelectedPen(theme) : nullptr);
    if (theme)
        KytResource_Release();
    Redraw(e->window->GetHandle());
}

int OnRowEntered(KytUiElement*, void* user, intptr_t)
{
    SetRowLook(static_cast<KytExecSessionEntry*>(user), true);
    return 0;
}

int OnRowExited(KytUiElement*, void* user, intptr_t)
{
    SetRowLook(static_cast<KytExecSessionEntry*>(user), false);
    return 0;
}

int OnDetailsClick(KytUiElement* button, void* user, intptr_t)
{
    auto* e = static_cast<KytExecSessionEntry*>(user);
    if (e->owner->hwnd)
        PostMessageW(e->owner->hwnd, KYT_EXEC_MSG_SHOW_DETAILS, e->id, button->GetControlId());
    return 0;
}

int OnActionClick(KytUiElement* button, void* user, intptr_t)
{
    auto* e = static_cast<KytExecSessionEntry*>(user);
    // The button cancels while the entry is active and removes it afterwards. Removal deletes this
    // very button, so it must wait until the handler returned, hence the post.
    const UINT message = e->state == KYT_EXEC_ENTRY_ACTIVE ? KYT_EXEC_MSG_CANCEL_ENTRY : KYT_EXEC_MSG_REMOVE_ENTRY;
    if (e->owner->hwnd)
        PostMessageW(e->owner->hwnd, message, e->id, button->GetControlId());
    return 0;
}

KytUiImageButton* AddImageButton(KytUiElement* parent, KytResource* theme, KytResourceImage normal,
                                 KytResourceImage normal2x, KytResourceImage hover, KytResourceImage hover2x)
{
    auto* button = new KytUiImageButton(parent);
    button->SetSize(16, 16);
    button->SetInnerHorzAlign(KytUiAlignment_Center);
    button->SetInnerVertAlign(KytUiAlignment_Center);
    if (theme) {
        button->SetImage(KytResource_GetImage(theme, normal), KytResource_GetImage(theme, normal2x));
        button->SetHoverImage(KytResource_GetImage(theme, hover), KytResource_GetImage(theme, hover2x));
    }
    return button;
}

void BuildRow(KytExecSessionEntry* e)
{
    KytResource* theme = KytResource_Get();
    auto* row = new KytUiHLayout(e->window);
    row->SetHeight(60);
    row->SetInnerVertAlign(KytUiAlignment_Center);

    auto* iconBox = new KytUiHLayout(row);
    iconBox->SetWidth(50);
    iconBox->SetInnerHorzAlign(KytUiAlignment_Center);
    iconBox->SetInnerVertAlign(KytUiAlignment_Center);
    e->icon = new KytUiImage(iconBox);
    e->icon->SetInnerHorzAlign(KytUiAlignment_Center);
    e->icon->SetInnerVertAlign(KytUiAlignment_Center);
    const TypeRow* type = TypeOf(e->style);
    // A style without a table row gets the .bat icon. The icon handle is destroyed once it was
    // turned into a 32 by 32 bitmap; the entry owns that bitmap and FreeEntry deletes it.
    if (HICON icon = KytUiUtilities_GetFileIcon(type ? type->extension : ".bat", GetSystemMetrics(SM_CXICON) == 32)) {
        if (e->iconBitmap)
            DeleteObject(e->iconBitmap);
        e->iconBitmap = KytUiUtilities_IconToBitmap(icon, 32, 32);
        DestroyIcon(icon);
        if (e->iconBitmap)
            e->icon->SetImage(e->iconBitmap, nullptr);
    }

    auto* texts = new KytUiVLayout(row);
    e->title = new KytUiLabel(texts);
    e->title->SetAutoWidth(0);
    e->title->SetInnerVertAlign(KytUiAlignment_Bottom);
    e->title->SetText(e->label.c_str());
    KytUiFontRecord bold;
    bold.pointSize = 10;
    bold.weight = 700;
    bold.face = "Tahoma";
    e->title->SetFont(bold);
    e->title->SetEllipsis(DT_END_ELLIPSIS);
    e->status = new KytUiLabel(texts);
    e->status->SetAutoWidth(0);
    e->status->SetInnerVertAlign(KytUiAlignment_Top);
    e->status->SetText(T("wndExecSessionEntry.lblStatusActive"));
    e->status->SetForeground(reinterpret_cast<HBRUSH>(GetStockObject(GRAY_BRUSH)));

    auto* buttons = new KytUiHLayout(row);
    buttons->SetWidth(100);
    buttons->SetInnerVertAlign(KytUiAlignment_Center);
    e->spinner = new KytUiCircularProgressBar(buttons);
    e->spinner->SetSize(24, 24);
    e->spinner->SetColor(RGB(0xA9, 0xA9, 0xA9));
    e->spinner->SetMarginLeft(8);
    e->spinner->SetMarginRight(16);
    e->spinner->SetVisibleWhenStopped(0);
    e->details = AddImageButton(buttons, theme, KytResourceImage::BtnFolder, KytResourceImage::BtnFolder2x,
                                KytResourceImage::BtnFolderActive, KytResourceImage::BtnFolderActive2x);
    e->details->SetMarginRight(8);
    e->details->RegisterCallback("OnClick", OnDetailsClick, e);
    e->action = AddImageButton(buttons, theme, KytResourceImage::BtnCancel, KytResourceImage::BtnCancel2x,
                               KytResourceImage::BtnCancelActive, KytResourceImage::BtnCancelActive2x);
    e->action->RegisterCallback("OnClick", OnActionClick, e);
    if (theme)
        KytResource_Release();

    // SetRowLook recolours exactly this list, so a control added to the row must be added here
    // too, or it keeps its old background on hover.
    e->elements = {e->window, row,     iconBox,    e->icon,    texts,    e->title,
                   e->status, buttons, e->spinner, e->details, e->action};
    for (KytUiElement* element : e->elements)
        element->SetBackground(reinterpret_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    e->window->SetBorderPen(nullptr);
}

bool CreateRow(KytExecSessionsWindow* w, KytExecSessionEntry* e)
{
    auto* row = new (std::nothrow) KytUiWindow(w->layout);
    if (!row)
        return false;
    row->SetWindowClassName("KytExecSessionEntryWindow");
    row->SetHeight(60);
    row->SetOwnerWindow(w->hwnd);
    row->RegisterCallback("OnMouseEntered", OnRowEntered, e);
    row->RegisterCallback("OnMouseExited", OnRowExited, e);
    row->RegisterCallback("OnContextMenu", OnEntryContextMenu, e);
    // Set before Create because the row's callbacks reach the window through the entry. It goes
    // back to null when Create fails, since a null window is how the other code knows there is no
    // row.
    e->window = row;
    if (row->Create() != 1) {
        KYT_LOG_W(TAG, "the row of execution %u could not be made", e->id);
        delete row;
        e->window = nullptr;
        return false;
    }
    BuildRow(e);
    return true;
}

void OnCreated(KytExecSessionsWindow* w, KytExecSessionEntry* e)
{
    // The first execution brings up the window, which New made hidden; one the user closed comes
    // back with the next execution.
    KytExecSessionsWindow_Show(w);
    if (!e->window && !CreateRow(w, e))
        return;
    if (e->state == KYT_EXEC_ENTRY_CREATED)
        SetState(e, KYT_EXEC_ENTRY_ACTIVE);
    // The layout must take in the new row before the scroll, or the bottom reached would be the
    // one without it.
    UpdateLayout(w, 0);
    SendMessageW(w->hwnd, WM_VSCROLL, SB_BOTTOM, 0);
    Redraw(e->window->GetHandle());
}

// ---- The window's events ----

int OnUserMsg(KytUiElement*, void* user, intptr_t arg)
{
    auto* w = static_cast<KytExecSessionsWindow*>(user);
    const auto* msg = reinterpret_cast<const KytUiMessage*>(arg);
    if (!msg)
        return 0;
    switch (msg->message) {
    case KYT_EXEC_MSG_SESSION_OUTPUT: {
        auto* record = reinterpret_cast<KytExecOutputRecord*>(msg->lParam);
        {
            std::lock_guard<std::mutex> guard(g_registryLock);
            // Taking the record out of pendingOutput is what hands it to this function; until that
            // succeeded its pointer is not followed. The lock ends with this block, so the row is
            // updated without holding up the companion's handlers.
            if (w->pendingOutput.erase(record) == 0)
                return 1; // not one of ours
        }
        // Output of an entry that was removed meanwhile is dropped, but its record is still freed.
        if (KytExecSessionEntry* e = FindEntry(w, msg->wParam)) {
            AppendTail(e, record->data, record->size);
            if (record->last)
                SetState(e, KYT_EXEC_ENTRY_COMPLETE);
        }
        KytExecOutputRecord_Free(record);
        return 1;
    }
    case KYT_EXEC_MSG_SESSION_CREATED:
    case KYT_EXEC_MSG_SESSION_RESULT:
    case KYT_EXEC_MSG_SESSION_ABORTED:
    case KYT_EXEC_MSG_SESSION_CANCELLED:
    case KYT_EXEC_MSG_SESSION_EXIT:
    case KYT_EXEC_MSG_CANCEL_ENTRY:
    case KYT_EXEC_MSG_SHOW_DETAILS:
    case KYT_EXEC_MSG_REMOVE_ENTRY:
        break;
    default:
        return 0;
    }
    KytExecSessionEntry* e = FindEntry(w, msg->wParam);
    if (!e)
        return 1;
    switch (msg->message) {
    case KYT_EXEC_MSG_SESSION_CREATED:
        OnCreated(w, e);
        break;
    case KYT_EXEC_MSG_SESSION_RESULT:
        // The status is read as a signed number: 0x80000001 is negative and gives FAILED, while 0
        // or 1 gives ACTIVE and keeps the spinner going.
        SetState(e, static_cast<int32_t>(msg->lParam) < 0 ? KYT_EXEC_ENTRY_FAILED : KYT_EXEC_ENTRY_ACTIVE);
        break;
    case KYT_EXEC_MSG_SESSION_ABORTED:
        SetState(e, KYT_EXEC_ENTRY_ABORTED);
        break;
    case KYT_EXEC_MSG_SESSION_CANCELLED:
        SetState(e, KYT_EXEC_ENTRY_CANCELLED);
        break;
    case KYT_EXEC_MSG_SESSION_EXIT:
        // Only recorded, for the details window and GetEntry; the state does not change, so an
        // exit status alone does not complete the entry.
        e->exited = true;
        e->exitStatus = static_cast<uint32_t>(msg->lParam);
        break;
    case KYT_EXEC_MSG_CANCEL_ENTRY:
        CancelEntry(w, e);
        break;
    case KYT_EXEC_MSG_SHOW_DETAILS:
        // Runs a modal loop in which the entry or the record may be freed, so neither may be used
        // after it.
        ShowDetails(w, e);
        break;
    case KYT_EXEC_MSG_REMOVE_ENTRY:
        RemoveEntry(w, e);
        break;
    default:
        break;
    }
    return 1;
}

int OnCommand(KytUiElement*, void* user, intptr_t arg)
{
    auto* w = static_cast<KytExecSessionsWindow*>(user);
    const auto* msg = reinterpret_cast<const KytUiMessage*>(arg);
    if (!msg)
        return 0;
    const auto command = static_cast<uint32_t>(msg->lParam);
    switch (command) {
    case KYT_EXEC_CMD_CLEAR_HISTORY:
        ClearHistory(w);
        return 1;
    case KYT_EXEC_CMD_REMOVE:
        RemoveEntry(w, FindEntry(w, msg->wParam));
        return 1;
    case KYT_EXEC_CMD_CANCEL:
        CancelEntry(w, FindEntry(w, msg->wParam));
        return 1;
    case KYT_EXEC_CMD_DETAILS:
        ShowDetails(w, FindEntry(w, msg->wParam));
        return 1;
    default:
        // New-task items have the id KYT_EXEC_CMD_NEW plus the type: with a base of 1000, item
        // 1004 opens the form for type 4 if the table has that type. The base itself belongs to
        // the submenu and starts nothing.
        if (command > KYT_EXEC_CMD_NEW && TypeOf(command - KYT_EXEC_CMD_NEW)) {
            KytExecSessionsWindow_RunExecForm(w, w->hwnd, command - KYT_EXEC_CMD_NEW);
            return 1;
        }
        return 0;
    }
}

int OnClose(KytUiElement*, void* user, intptr_t)
{
    auto* w = static_cast<KytExecSessionsWindow*>(user);
    if (w->hwnd)
        ShowWindow(w->hwnd, SW_HIDE);
    return 0; // consumed: the window stays
}

int OnDestroy(KytUiElement*, void* user, intptr_t)
{
    // The record belongs to the session window, which frees it after this window went.
    auto* w = static_cast<KytExecSessionsWindow*>(user);
    // The handlers read hwnd under this lock, so once it is null they post nothing more to the
    // dead handle.
    std::lock_guard<std::mutex> guard(g_registryLock);
    w->hwnd = nullptr;
    return 0;
}

} // namespace

void KytExecOutputRecord_Free(KytExecOutputRecord* record)
{
    if (!record)
        return;
    std::free(record->data);
    delete record;
}

KytExecSessionsWindow* KytExecSessionsWindow_New(HWND owner, const KytExecLink& link, KytSharee* sharee,
                                                 KytAccessControl* accessControl)
{
    auto* w = new (std::nothrow) KytExecSessionsWindow();
    if (!w)
        return nullptr;
    w->owner = owner;
    w->link = link;
    w->sharee = sharee;
    w->accessControl = accessControl;
    w->entries = KytArrayList_New(true);
    w->window = new (std::nothrow) KytUiWindow();
    // Free copes with a half-made record, so the failures here go through it.
    if (!w->entries || !w->window) {
        KytExecSessionsWindow_Free(w);
        return nullptr;
    }
    KytUiWindow* window = w->window;
    window->SetWindowClassName("KytExecSessionsWindow");
    window->SetTitle(KytDialogLook_Format(T("wndExecSessions.title"), T("drex.productName"), TITLE_SIZE).c_str());
    window->SetOwnerWindow(owner);
    window->SetClientSize(480, 180);
    window->SetResizable(1);
    window->SetVerticalScroll(1);
    window->SetVisible(0);
    window->SetStyle(0x80C80000);
    window->RegisterCallback("OnUserMsg", OnUserMsg, w);
    window->RegisterCallback("OnCommand", OnCommand, w);
    window->RegisterCallback("OnContextMenu", OnWindowContextMenu, w);
    window->RegisterCallback("OnClose", OnClose, w);
    window->RegisterCallback("OnDestroy", OnDestroy, w);
    if (window->Create() != 1 || !window->GetHandle()) {
        KYT_LOG_W(TAG, "KytExecSessionsWindow_New: the window could not be made");
        KytExecSessionsWindow_Free(w);
        return nullptr;
    }
    w->hwnd = window->GetHandle();
    w->layout = new KytUiVLayout(window);
    int frameWidth = 0, frameHeight = 0;
    window->GetFrameSize(&frameWidth, &frameHeight);
    // The frame is added so that the limit holds for the client area: with a frame of 16 by 39 the
    // window stops at 216 by 99, which leaves 200 by 60, the height of one row.
    window->SetMinWidth(frameWidth + 200);
    window->SetMinHeight(frameHeight + 60);
    window->Refresh();
    {
        std::lock_guard<std::mutex> guard(g_registryLock);
        // The token must be in place before the use below, whose onUse registers the handlers with
        // it.
        w->token = g_nextToken++;
        g_registry[w->token] = w;
    }
    // The companion there now gets the handlers; one made later gets them at its first use.
    KytExecUse use(UseLink(w));
    return w;
}

void KytExecSessionsWindow_Free(KytExecSessionsWindow* w)
{
    if (!w)
        return;
    *w->alive = false;
    {
        // Once the token is out no handler can find the record, and a handler still working on it
        // holds the lock, so this waits for it. From here on the handlers add no entries or output
        // records. The block ends before DestroyWindow, because OnDestroy takes the same lock.
        std::lock_guard<std::mutex> guard(g_registryLock);
        g_registry.erase(w->token);
    }
    // An open form or details window ends its loop with its window; whoever runs it frees it.
    if (w->openForm && KytExecWindow_GetHandle(w->openForm))
        DestroyWindow(KytExecWindow_GetHandle(w->openForm));
    if (w->openDetails && KytExecDetailsWindow_GetHandle(w->openDetails))
        DestroyWindow(KytExecDetailsWindow_GetHandle(w->openDetails));
    if (w->entries) {
        KytArrayList_Lock(w->entries);
        std::vector<KytExecSessionEntry*> all;
        for (int32_t i = 0; i < KytArrayList_Count(w->entries); ++i)
            all.push_back(static_cast<KytExecSessionEntry*>(KytArrayList_GetItem(w->entries, i)));
        KytArrayList_Clear(w->entries, false);
        KytArrayList_Unlock(w->entries);
        for (KytExecSessionEntry* e : all)
            FreeEntry(e);
        KytArrayList_Free(w->entries);
    }
    // These records belong to messages that were not handled; the messages go with the window, so
    // nothing else would free them.
    for (KytExecOutputRecord* record : w->pendingOutput)
        KytExecOutputRecord_Free(record);
    w->pendingOutput.clear();
    // OnDestroy runs inside this call and still needs the record, so the record is deleted last.
    if (w->hwnd && IsWindow(w->hwnd))
        DestroyWindow(w->hwnd);
    delete w->window;
    delete w;
}

void KytExecSessionsWindow_Detach(KytExecSessionsWindow* w)
{
    if (!w)
        return;
    // For a session that goes while the window stays: the history and the details still work,
    // while cancelling does nothing and the new-task items are grayed.
    w->link.session = nullptr;
    w->link.companion = nullptr;
    w->sharee = nullptr;
    w->accessControl = nullptr;
}

void KytExecSessionsWindow_Show(KytExecSessionsWindow* w)
{
    if (!w || !w->hwnd)
        return;
    if (!IsWindowVisible(w->hwnd)) {
        ShowWindow(w->hwnd, SW_SHOW);
        UpdateWindow(w->hwnd);
    }
    SetForegroundWindow(w->hwnd);
}

int KytExecSessionsWindow_RunExecForm(KytExecSessionsWindow* w, HWND owner, uint32_t type)
{
    if (!w || w->openForm)
        return -1;
    KytExecWindow* form = KytExecWindow_New(owner, UseLink(w), type);
    if (!form)
        return -1;
    // As in ShowDetails, the flag tells whether the record outlived the loop; the form is freed
    // here either way.
    const std::shared_ptr<bool> alive = w->alive;
    w->openForm = form;
    const int rc = KytExecWindow_Run(form);
    if (*alive)
        w->openForm = nullptr;
    KytExecWindow_Free(form);
    return rc;
}

// Inserts the items after position and returns the position of the last one, so further items can
// follow: from -1, the eight types take positions 0 to 7 and 7 comes back. Failure gives -1, and
// items inserted before it stay in the menu.
int KytExecSessionsWindow_AppendNewItems(KytExecSessionsWindow* w, int position, uint32_t base, HMENU menu)
{
    if (!w || !menu)
        return -1;
    // The companion is given back at the end of this block, before the menu is filled. Without
    // one, offered stays 0 and the items are grayed.
    uint32_t offered = 0;
    {
        KytExecUse use(UseLink(w));
        if (use)
            offered = KytExecChannelEx_GetServerCapset(use.get());
    }
    // Holds for the items as a whole; each one also needs its own bit in offered. With offered
    // 0x5, a type of 0x4 is enabled and one of 0x2 is grayed.
    const bool ready = !w->openForm && w->accessControl &&
                       KytAccessControl_IsEnabled(w->accessControl, KYT_ACCESS_CONTROL_EXEC) && w->sharee &&
                       KytSharee_GetChannelState(w->sharee, "KytExec") == CHANNEL_OPEN;
    int at = position;
    for (const TypeRow& row : TYPES) {
        MENUITEMINFOX info;
        info.fMask = MIIM_STATE | MIIM_ID | MIIM_DATA | MIIM_STRING | MIIM_FTYPE;
        info.fType = MFT_STRING;
        info.fState = ready && (offered & row.type) ? MFS_ENABLED : MFS_GRAYED;
        info.wID = base + row.type;
        info.dwItemData = reinterpret_cast<uintptr_t>(w);
        info.dwTypeData = T(row.name);
        if (!InsertMenuItemX(menu, static_cast<UINT>(at + 1), TRUE, &info))
            return -1;
        ++at;
    }
    return at;
}

uint32_t KytExecSessionsWindow_GetServerCapset(KytExecSessionsWindow* w)
{
    if (!w)
        return 0;
    KytExecUse use(UseLink(w));
    // 0 also stands for no companion, so a caller cannot tell that from one that offers nothing.
    return use ? KytExecChannelEx_GetServerCapset(use.get()) : 0;
}

KytExecLink KytExecSessionsWindow_GetLink(KytExecSessionsWindow* w)
{
    return w ? UseLink(w) : KytExecLink{};
}

HWND KytExecSessionsWindow_GetHandle(const KytExecSessionsWindow* w)
{
    return w ? w->hwnd : nullptr;
}

bool KytExecSessionsWindow_IsFormOpen(const KytExecSessionsWindow* w)
{
    return w && w->openForm;
}

const char* KytExecSessionsWindow_GetTypeName(uint32_t type)
{
    const TypeRow* row = TypeOf(type);
    return row ? T(row->name) : "";
}

const char* KytExecSessionsWindow_GetStatusText(uint32_t state)
{
    switch (state) {
    case KYT_EXEC_ENTRY_ACTIVE:
        return T("wndExecSessionEntry.lblStatusActive");
    case KYT_EXEC_ENTRY_CANCELLED:
        return T("wndExecSessionEntry.lblStatusCancelled");
    case KYT_EXEC_ENTRY_COMPLETE:
        return T("wndExecSessionEntry.lblStatusComplete");
    case KYT_EXEC_ENTRY_ABORTED:
    // Aborted and failed entries show the same text; only the state tells them apart.
    case KYT_EXEC_ENTRY_FAILED:
        return T("wndExecSessionEntry.lblStatusError");
    case KYT_EXEC_ENTRY_CANCELLING:
        return T("wndExecSessionEntry.lblStatusCancelling");
    default:
        return "";
    }
}

size_t KytExecSessionsWindow_GetEntryCount(KytExecSessionsWindow* w)
{
    return w && w->entries ? static_cast<size_t>(KytArrayList_Count(w->entries)) : 0;
}

bool KytExecSessionsWindow_GetEntry(KytExecSessionsWindow* w, size_t index, KytExecSessionEntryView* view)
{
    if (!w || !view || !w->entries)
        return false;
    auto* e = static_cast<KytExecSessionEntry*>(KytArrayList_GetItem(w->entries, static_cast<int32_t>(index)));
    if (!e)
        return false;
    view->id = e->id;
    view->style = e->style;
    view->state = e->state;
    view->label = e->label;
    view->command = e->command;
    view->output.assign(reinterpret_cast<const char*>(e->tail), e->tailLength);
    view->exited = e->exited;
    view->exitStatus = e->exitStatus;
    // An entry whose row was not made has no controls, so each pointer is checked, and the view
    // then reports no spinning, null handles and a disabled button.
    view->spinning = e->spinner && e->spinner->IsSpinning();
    view->statusText = KytExecSessionsWindow_GetStatusText(e->state);
    view->row = e->window ? e->window->GetHandle() : nullptr;
    view->detailsButton = e->details ? e->details->GetHandle() : nullptr;
    view->actionButton = e->action ? e->action->GetHandle() : nullptr;
    view->actionEnabled = e->action && e->action->IsEnabled();
    return true;
}
