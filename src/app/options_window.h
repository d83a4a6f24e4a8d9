// The options window: the modal dialog in which the user edits the application settings. A list on the left
// names the pages; the selected page shows rows of labelled controls, each bound to one setting through an item
// descriptor. The window edits the user's settings (scope 1), the machine-wide settings (scope 2) or both (3):
// only the pages and rows whose scope meets the window's are shown.
//
// Contract:
// - The window works on a deep copy of the settings given to KytOptionsWindow_New; nothing is written before OK,
//   Cancel leaves every file untouched. OK checks every shown value with its setting's own type and range first:
//   a text longer than its field or a number outside the setting's bounds is shown as an error on its row, the
//   page of the first such row is selected and nothing is written (a text is never cut to fit).
// - While the unattended service runs, the machine-wide controls are locked until Unlock starts a configuration
//   server (services/config_command.h) and its elevated listener; values with a machine-wide key then go to that
//   server instead of the user's file. OK writes them, saves the machine's file, then the user's file. Any failure
//   (a machine-wide write, the save, the user's file) restores the copy to its state before OK, shows
//   "wndOptions.msgConfigError" and keeps the dialog open and unlocked, so the next OK sends every machine-wide
//   value again. The server is freed with the window.
// - After a successful apply "OnApply" is raised (the main window reloads its settings from the file).
// - UI thread only; the dialog runs its own modal loop and does not disable its owner.
#pragma once

#include "platform/ui/win_types.h"
#include "utils/callback.h"
#include "utils/guid.h"

#include <cstdint>
#include <string>

struct KytSettings;
struct KytConfigServer;
struct KytOptionsWindow;
struct KytOptionsGroup;
struct KytOptionsItem;
class KytUiElement;
class KytUiWindow;

// Scopes of the window, a page and a row.
constexpr int KYT_OPTIONS_SCOPE_USER = 1;
constexpr int KYT_OPTIONS_SCOPE_MACHINE = 2;
constexpr int KYT_OPTIONS_SCOPE_BOTH = 3;

constexpr const char* KYT_OPTIONS_ON_APPLY = "OnApply";
using KytOptionsWindowOnApplyFn = void (*)(void* context, KytOptionsWindow* window);

// Copies the settings; whether the unattended service runs comes from the single-instance guard. With the service
// running the copy's chained system settings (index 0) are refreshed; without them there is no window (null).
KytOptionsWindow* KytOptionsWindow_New(KytSettings* settings, int scope, kyt::win::HWND owner);
// As New, with the service state given (the main window's mode).
KytOptionsWindow* KytOptionsWindow_NewEx(KytSettings* settings, int scope, kyt::win::HWND owner, bool serviceRunning);
bool KytOptionsWindow_RegisterCallback(KytOptionsWindow* window, const char* name, KytCallbackFunction function,
                                       void* context);
// Builds the window, clears the settings-changed flag and runs the dialog: 1 OK, 2 Cancel or close, -1 when it
// could not be built.
int KytOptionsWindow_Run(KytOptionsWindow* window);
// Brings the running window to the front.
void KytOptionsWindow_Focus(KytOptionsWindow* window);
// What OK does: 1 on success, -1 on failure (see the contract).
int KytOptionsWindow_Apply(KytOptionsWindow* window);
// Kills the timer, frees the configuration server and the settings copy, destroys the window; null accepted.
void KytOptionsWindow_Free(KytOptionsWindow* window);

// Locks (disables) or unlocks the controls bound to machine-wide settings of the running service and shows the
// lock indicator accordingly.
void KytOptionsWindow_SetLocked(KytOptionsWindow* window, bool locked);
// What the Unlock button does: 1 when the configuration server's listener runs, else -1 (after the message).
int KytOptionsWindow_Unlock(KytOptionsWindow* window);
// The configuration server's "OnListening": starts the elevated "config --listen <GUID>" listener.
int32_t KytOptionsWindow_LaunchDrexKytConfigElevated(void* window, KytConfigServer* server, const KytGuid* pipe);

// The settings copy the window edits.
KytSettings* KytOptionsWindow_GetSettings(KytOptionsWindow* window);
kyt::win::HWND KytOptionsWindow_GetHandle(const KytOptionsWindow* window);

// ---- rows and item writers (the pages call these) ----
void KytOptionsWindow_AddHeader(KytOptionsWindow* window, KytOptionsGroup* page, const char* text, int scope);
// A bound row; the window owns the item. The page fills the item's fields before adding it.
KytOptionsItem* KytOptionsWindow_AddCheckBox(KytOptionsWindow* window, KytOptionsGroup* page, KytOptionsItem* item);
KytOptionsItem* KytOptionsWindow_AddComboBox(KytOptionsWindow* window, KytOptionsGroup* page, KytOptionsItem* item,
                                             int count, const char* const* keys);
KytOptionsItem* KytOptionsWindow_AddTextBox(KytOptionsWindow* window, KytOptionsGroup* page, KytOptionsItem* item);
KytOptionsItem* KytOptionsWindow_AddPathRow(KytOptionsWindow* window, KytOptionsGroup* page, KytOptionsItem* item);
KytOptionsItem* KytOptionsWindow_AddTrackbar(KytOptionsWindow* window, KytOptionsGroup* page, KytOptionsItem* item);
KytOptionsItem* KytOptionsWindow_AddButtonRow(KytOptionsWindow* window, KytOptionsGroup* page, KytOptionsItem* item);
KytOptionsItem* KytOptionsWindow_AddInfoLabel(KytOptionsWindow* window, KytOptionsGroup* page, KytOptionsItem* item);
// Each writer: 1 when the value was written or had nothing to write, -1 when the configuration server refused
// it.
int KytOptionsWindow_ApplyCheckBox(KytOptionsWindow* window, KytOptionsItem* item);
int KytOptionsWindow_ApplyComboBox(KytOptionsWindow* window, KytOptionsItem* item);
int KytOptionsWindow_ApplyTextBox(KytOptionsWindow* window, KytOptionsItem* item);
int KytOptionsWindow_ApplyPath(KytOptionsWindow* window, KytOptionsItem* item);
int KytOptionsWindow_ApplyTrackbar(KytOptionsWindow* window, KytOptionsItem* item);
// Removes all whitespace.
std::string KytOptionsWindow_TrimText(const std::string& text);

// ---- for tests ----
// Called once the window is built, before its loop runs (null removes the hook).
using KytOptionsWindowHook = void (*)(void* user, KytOptionsWindow* window);
void KytOptionsWindow_SetTestHook(KytOptionsWindowHook hook, void* user);
// Replaces the start of the elevated listener (null restores it): the hook's answer is the launch's.
using KytOptionsWindowLaunchHook = int32_t (*)(void* user, KytConfigServer* server, const KytGuid* pipe);
void KytOptionsWindow_SetLaunchHook(KytOptionsWindowLaunchHook hook, void* user);
// The names of the shown pages in list order, "|"-joined ("General|Advanced|...").
std::string KytOptionsWindow_GetPageNames(const KytOptionsWindow* window);
bool KytOptionsWindow_SelectPage(KytOptionsWindow* window, const char* name);
// The control bound to a setting (by its name, "VazUrl"), or to a row of that label text; null when none is shown.
KytUiElement* KytOptionsWindow_FindControl(const KytOptionsWindow* window, const char* setting);
// The error text shown on the row of that setting ("" when none).
std::string KytOptionsWindow_GetRowError(const KytOptionsWindow* window, const char* setting);
bool KytOptionsWindow_IsLocked(const KytOptionsWindow* window);
// The file-size hint of the recording page and the path label of a path row ("" when none).
std::string KytOptionsWindow_GetInfoText(const KytOptionsWindow* window, const char* setting);
// The button of a button row ("wndOptions.credentials.btnManageCredentials" rows by their setting name:
// "ManageCertificates", "ManageCredentials"), the OK, Cancel and Unlock buttons ("OK", "Cancel", "Unlock").
KytUiElement* KytOptionsWindow_FindButton(const KytOptionsWindow* window, const char* name);
