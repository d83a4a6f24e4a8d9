// What the options window's record and its pages share: the window, page and item records. The window's own code
// (options_window.cpp) builds the frame, the rows and the writers; the pages (options_pages.cpp) fill and apply
// them. UI thread only.
#pragma once

#include "app/options_window.h"
#include "platform/ui/win_types.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

class KytUiElement;
class KytUiWindow;
class KytUiLabel;
class KytUiButton;
class KytUiCheckBox;
class KytUiComboBox;
class KytUiTextBox;
class KytUiTrackbar;
class KytUiListBox;
class KytUiImage;
class KytUiVLayout;
class KytUiHLayout;
class KytUiCanvas;
struct KytSettings;
struct KytConfigServer;
struct KytResource;
struct KytOAuthStatusElement;
struct KytMachineStatusElement;

enum class KytOptionsRowKind { Header, CheckBox, ComboBox, TextBox, Path, Trackbar, Button, InfoLabel, Link };

// One bound row. The getters read from the settings copy and the setters write into it; a field left empty does
// nothing.
struct KytOptionsItem {
    KytOptionsRowKind kind = KytOptionsRowKind::CheckBox;
    std::string label;
    int scope = KYT_OPTIONS_SCOPE_BOTH;
    std::string setting; // the setting's name: its type and bounds come from the key table
    std::function<bool(KytSettings*)> getBool;
    std::function<int32_t(KytSettings*)> getInt;
    std::function<std::string(KytSettings*)> getText;
    std::function<int(KytSettings*, bool)> setBool;
    std::function<int(KytSettings*, int32_t)> setInt;
    std::function<int(KytSettings*, const char*)> setText;
    std::function<int(int32_t)> readTransform;  // stored value to list index
    std::function<int32_t(int)> writeTransform; // list index to stored value
    std::function<std::string(const std::string&)> textTransform;
    const char* key = nullptr; // machine-wide name sent through the configuration server
    std::string defaultText;   // path row: shown when the getter gives nothing
    size_t maxLength = 0;      // text box: the field's size with its NUL, 64 when 0
    bool emptyAllowed = false;
    bool lockable = false; // locked until unlock while the service runs
    std::function<void()> onClick; // button row

    // Built controls.
    KytUiHLayout* row = nullptr;
    KytUiElement* control = nullptr;
    KytUiLabel* pathLabel = nullptr;
    KytUiButton* browse = nullptr;
    KytUiLabel* error = nullptr;
    KytUiLabel* info = nullptr;
    bool visible = true;
};

struct KytOptionsGroup {
    std::string name;
    int index = 0;
    int scope = 0;
    KytUiWindow* page = nullptr;
    KytUiVLayout* layout = nullptr;
    int (*build)(KytOptionsWindow*, KytOptionsGroup*) = nullptr;
    int (*apply)(KytOptionsWindow*, KytOptionsGroup*) = nullptr;
    std::vector<std::unique_ptr<KytOptionsItem>> items;
};

struct KytOptionsWindow {
    kyt::win::HWND owner = nullptr;
    int scope = KYT_OPTIONS_SCOPE_BOTH;
    bool serviceRunning = false;
    std::vector<std::unique_ptr<KytOptionsGroup>> groups;
    int current = -1;
    KytSettings* settings = nullptr; // the copy
    KytUiWindow* window = nullptr;
    kyt::win::HWND hwnd = nullptr;
    KytUiListBox* list = nullptr;
    KytUiCanvas* canvas = nullptr;
    KytUiButton* ok = nullptr;
    KytUiButton* cancel = nullptr;
    KytUiButton* unlock = nullptr;
    KytUiImage* lockImage = nullptr;
    KytResource* theme = nullptr;          // a reference on the theme set, for the window's life
    kyt::win::HBRUSH errorBrush = nullptr; // the text colour of the rows' errors
    KytConfigServer* server = nullptr;
    bool busy = false;
    bool locked = false;
    bool running = false;
    bool selecting = false; // the window itself selects a list item
    void (*onApply)(void*, KytOptionsWindow*) = nullptr;
    void* onApplyContext = nullptr;

    // Pages reached across pages (enabling and locking).
    KytOptionsGroup* general = nullptr;
    KytOptionsGroup* security = nullptr;
    KytOptionsGroup* connectivity = nullptr;
    KytOptionsGroup* advanced = nullptr;
    KytOptionsGroup* performance = nullptr;
    KytOptionsGroup* recording = nullptr;
    KytOptionsGroup* accessControl = nullptr;

    // The Connectivity page's status lines of the broker (app/oauth_status.h): the sign-in line, and the machine's
    // registration only while the service runs. Freed with the window, before the pages.
    KytOAuthStatusElement* signInStatus = nullptr;
    KytMachineStatusElement* machineStatus = nullptr;
};

// The timer of the options window that delays the status lines' check of a broker URL being typed.
constexpr kyt::win::UINT_PTR KYT_OPTIONS_URL_TIMER = 0;
constexpr kyt::win::UINT KYT_OPTIONS_URL_DELAY_MS = 500;
// The most characters of the URL box the status lines are given while the URL is typed.
constexpr size_t KYT_OPTIONS_URL_PREVIEW_CHARS = 64;

// Shared helpers of the window and the pages.
const char* KytOptionsWindow_Text(const char* key);
KytOptionsItem* KytOptionsWindow_FindItem(const KytOptionsWindow* window, const char* setting);
bool KytOptionsWindow_IsShown(const KytOptionsWindow* window, int scope);

// Adds the page of that name (one of the window's nine, "General" to "Credentials") with its list item and page
// window, and fills it; null when its scope does not meet the window's or the name is none of them.
KytOptionsGroup* KytOptionsWindow_AddGroup(KytOptionsWindow* window, const char* name, int scope);
// "OnClick" of OK, Cancel and Unlock (the window is the user data).
int KytOptionsWindow_OnButtonClick(KytUiElement* sender, void* window, intptr_t);
// "OnBoxChecked" of the check boxes that enable other rows: the Security page's SRP box (the password rows) and the
// Advanced page's chat-log box (its folder button); acts on the box that sent it.
int KytOptionsWindow_OnBoxChecked(KytUiElement* sender, void* window, intptr_t);
// Gives the status lines the broker URL as typed: the URL box's first 64 characters without any whitespace.
void KytOptionsWindow_UpdateVazStatus(KytOptionsWindow* window);

// The page functions.
int KytOptionsWindow_BuildGeneralPage(KytOptionsWindow* window, KytOptionsGroup* page);
int KytOptionsWindow_ApplyGeneralPage(KytOptionsWindow* window, KytOptionsGroup* page);
int KytOptionsWindow_BuildSecurityPage(KytOptionsWindow* window, KytOptionsGroup* page);
int KytOptionsWindow_ApplySecurityPage(KytOptionsWindow* window, KytOptionsGroup* page);
int KytOptionsWindow_BuildConnectivityPage(KytOptionsWindow* window, KytOptionsGroup* page);
int KytOptionsWindow_ApplyConnectivityPage(KytOptionsWindow* window, KytOptionsGroup* page);
int KytOptionsWindow_BuildAdvancedPage(KytOptionsWindow* window, KytOptionsGroup* page);
int KytOptionsWindow_ApplyAdvancedPage(KytOptionsWindow* window, KytOptionsGroup* page);
int KytOptionsWindow_BuildPerformancePage(KytOptionsWindow* window, KytOptionsGroup* page);
int KytOptionsWindow_ApplyPerformancePage(KytOptionsWindow* window, KytOptionsGroup* page);
int KytOptionsWindow_BuildRecordingPage(KytOptionsWindow* window, KytOptionsGroup* page);
int KytOptionsWindow_ApplyRecordingPage(KytOptionsWindow* window, KytOptionsGroup* page);
int KytOptionsWindow_BuildAccessControlPage(KytOptionsWindow* window, KytOptionsGroup* page);
int KytOptionsWindow_ApplyAccessControlPage(KytOptionsWindow* window, KytOptionsGroup* page);
int KytOptionsWindow_BuildCertificatesPage(KytOptionsWindow* window, KytOptionsGroup* page);
int KytOptionsWindow_BuildCredentialsPage(KytOptionsWindow* window, KytOptionsGroup* page);
// Applies the page's items in the order of the settings named (a row not shown is skipped); the first failure
// fails the page.
int KytOptionsWindow_ApplyItems(KytOptionsWindow* window, KytOptionsGroup* page,
                                std::initializer_list<const char*> settings);
// The Security page's password rules and the Advanced page's chat-log rule.
int KytOptionsWindow_OnPasswordOptionChanged(KytOptionsWindow* window);
void KytOptionsWindow_UpdateFileSizeHint(KytOptionsWindow* window);
std::string KytOptionsWindow_FileSizeHint(int32_t frameRate, int32_t quality);
void KytOptionsWindow_BrowseFolder(KytOptionsWindow* window, KytOptionsItem* item);
void KytOptionsWindow_OpenFolder(KytOptionsItem* item);
void KytOptionsWindow_ShowLogFile();
