// The pages of the options window: each build function fills its page with rows bound to settings, each apply
// function writes the page's items in its own order.
#include "app/cert_prompt.h"
#include "app/credstore_dialog.h"
#include "app/dialog_look.h"
#include "app/oauth_status.h"
#include "app/options_window_internal.h"
#include "auth/credentials.h"
#include "codec/codec.h"
#include "codec/recorder.h"
#include "core/settings.h"
#include "platform/ui/window.h"
#include "platform/x11/nt.h"
#include "shared/resource.h"
#include "ui/button.h"
#include "ui/combobox.h"
#include "ui/label.h"
#include "ui/layout.h"
#include "ui/link.h"
#include "ui/textbox.h"
#include "ui/trackbar.h"
#include "utils/app.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char* T(const char* key)
{
    return KytOptionsWindow_Text(key);
}

// Fills the product name into a translated text. The default key names the product itself; the
// Connectivity page passes the broker's product key instead.
std::string WithProduct(const char* key, const char* productKey = "drex.productName")
{
    return KytDialogLook_Format(T(key), T(productKey), 256);
}

// A null becomes an empty text, because building a std::string from a null pointer is undefined.
// The text macro below relies on this for every getter it wraps.
std::string Str(const char* s)
{
    return s ? std::string(s) : std::string();
}

// Item builders for the common shapes: a bool, int or text setting by its accessor pair.
#define KYT_OPT_BOOL(item, A)                                                                                          \
    do {                                                                                                               \
        (item)->setting = #A;                                                                                          \
        (item)->getBool = [](KytSettings* s) { return KytSettings_Get##A(s); };                                        \
        (item)->setBool = [](KytSettings* s, bool v) { return KytSettings_Set##A(s, v); };                             \
    } while (0)
// The setting name is given apart from the accessor suffix, as the two are separate arguments
// here. The settings hold unsigned values while the items work with int32_t, so the casts go both
// ways. The do/while wrapper makes the macro a single statement, usable after an if without
// braces.
#define KYT_OPT_INT(item, name, A)                                                                                     \
    do {                                                                                                               \
        (item)->setting = name;                                                                                        \
        (item)->getInt = [](KytSettings* s) { return static_cast<int32_t>(KytSettings_Get##A(s)); };                  \
        (item)->setInt = [](KytSettings* s, int32_t v) { return KytSettings_Set##A(s, static_cast<uint32_t>(v)); };    \
    } while (0)
// The getter copies the setting into a std::string at once, so the item never holds on to a
// pointer into the settings. A page that needs another getter assigns getText after this macro,
// since the macro would overwrite an earlier one.
#define KYT_OPT_TEXT(item, A)                                                                                          \
    do {                                                                                                               \
        (item)->setting = #A;                                                                                          \
        (item)->getText = [](KytSettings* s) { return Str(KytSettings_Get##A(s)); };                                   \
        (item)->setText = [](KytSettings* s, const char* v) { return KytSettings_Set##A(s, v); };                      \
    } while (0)

// The item starts with only its label and scope. The build functions set the accessors, transforms
// and flags next and then pass it to one of the Add functions; its control may be used only after
// that call.
KytOptionsItem* NewItem(const std::string& label, int scope)
{
    auto* item = new KytOptionsItem();
    item->label = label;
    item->scope = scope;
    return item;
}

// Reads one folder of the application object through the given getter, for path rows whose setting
// is empty. The result is an empty text when there is no application object or the getter returns
// null.
std::string AppFolder(const char* (*get)(const KytApp*))
{
    KytApp* app = KytApp_Get();
    // The folder is copied into a std::string before the reference is given back below, so the
    // returned text does not depend on the application object staying alive.
    std::string folder = app && get(app) ? get(app) : "";
    // The release pairs with the KytApp_Get above and is made only when that call returned an
    // object.
    if (app)
        KytApp_Release();
    return folder;
}

// An unset TMPDIR and one set to an empty text are treated alike: both give "/tmp".
std::string TempFolder()
{
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

} // namespace

// ---- General ----

int KytOptionsWindow_BuildGeneralPage(KytOptionsWindow* w, KytOptionsGroup* page)
{
    KytOptionsWindow_AddHeader(w, page, T("wndOptions.general.lblUserInfo"), 3);
    KytOptionsItem* item = NewItem(T("wndOptions.general.lblFriendlyName"), 3);
    KYT_OPT_TEXT(item, FriendlyName);
    item->emptyAllowed = true;
    KytOptionsWindow_AddTextBox(w, page, item);

    KytOptionsWindow_AddHeader(w, page, T("wndOptions.general.lblCheckForUpdates"), 3);
    item = NewItem(WithProduct("wndOptions.general.lblCheckForUpdatesOnStartup"), 3);
    KYT_OPT_BOOL(item, VersionCheck);
    KytOptionsWindow_AddCheckBox(w, page, item);

    // The state of the service is taken once, while the page is built, and captured by value in
    // the getters below. A service that starts or stops later does not change what these two boxes
    // read.
    const bool service = w->serviceRunning;
    item = NewItem(T("wndOptions.general.lblCheckForUpdatesInBackground"), 3);
    item->setting = "AutoUpdateEnabled";
    // Without the service the box reads as unchecked whatever the settings hold, and it is
    // disabled below, so it does not show a background update that nothing would carry out.
    item->getBool = [service](KytSettings* s) { return service && KytSettings_GetAutoUpdateEnabled(s); };
    item->key = "AutoUpdateEnabled";
    item->lockable = true;
    KytOptionsWindow_AddCheckBox(w, page, item);
    // The control exists only once the Add call has made it, so enabling or disabling must follow
    // that call.
    item->control->SetEnabled(service ? 1 : 0);

    KytOptionsWindow_AddHeader(w, page, T("wndOptions.general.lblUserInterface"), 3);
    // No transform is set on the language item, so the position in this list is the stored
    // language id: 0 is automatic, 1 is English, 7 is zh-TW. Reordering or inserting entries would
    // change the meaning of stored settings, and the count passed to the combo box must follow the
    // array.
    static const char* const LANGUAGES[] = {"language.auto", "language.en", "language.fr",    "language.de",
                                            "language.it",   "language.pl", "language.zh-CN", "language.zh-TW"};
    item = NewItem(T("wndOptions.general.lblLanguage"), 3);
    item->setting = "Language";
    item->getInt = [](KytSettings* s) { return static_cast<int32_t>(KytSettings_GetLanguageId(s)); };
    // The item's setter slot needs an int result, so the lambda calls the language setter and
    // returns 0 itself.
    item->setInt = [](KytSettings* s, int32_t v) {
        KytSettings_SetLanguageId(s, v);
        return 0;
    };
    KytOptionsWindow_AddComboBox(w, page, item, 8, LANGUAGES);

    static const char* const MODES[] = {"wndOptions.general.lblControlModeAll",
                                        "wndOptions.general.lblControlModeClientOnly",
                                        "wndOptions.general.lblControlModeServerOnly"};
    item = NewItem(T("wndOptions.general.lblControlMode"), 1);
    KYT_OPT_INT(item, "ControlMode", ControlMode);
    KytOptionsWindow_AddComboBox(w, page, item, 3, MODES);

    item = NewItem(T("wndOptions.general.lblAutoLaunchOnUserLogon"), 3);
    item->setting = "AutoLaunchOnUserLogon";
    // The box shows one of two sources: the setting while the service runs, otherwise whether this
    // user's own autostart entry is present. The setter below writes only the setting, which is
    // why the box is enabled only with the service.
    item->getBool = [service](KytSettings* s) {
        return service ? KytSettings_GetAutoLaunchOnUserLogon(s) : KytNt_IsAutoStartEnabled();
    };
    item->setBool = [](KytSettings* s, bool v) { return KytSettings_SetAutoLaunchOnUserLogon(s, v); };
    item->key = "AutoLaunchOnUserLogon";
    item->lockable = true;
    KytOptionsWindow_AddCheckBox(w, page, item);
    item->control->SetEnabled(service ? 1 : 0);

    item = NewItem(T("wndOptions.general.lblShowMainWindowOnLaunch"), 1);
    KYT_OPT_BOOL(item, ShowMainWindowOnLaunch);
    KytOptionsWindow_AddCheckBox(w, page, item);
    item = NewItem(T("wndOptions.general.lblMinimizeToNotificationArea"), 1);
    KYT_OPT_BOOL(item, MinimizeToNotificationArea);
    KytOptionsWindow_AddCheckBox(w, page, item);
    item = NewItem(T("wndOptions.general.lblElevationPrompt"), 1);
    KYT_OPT_BOOL(item, ElevationPrompt);
    KytOptionsWindow_AddCheckBox(w, page, item);
    return 1;
}

int KytOptionsWindow_ApplyGeneralPage(KytOptionsWindow* w, KytOptionsGroup* page)
{
    // The launch-at-logon box is bound to the machine's value only while the service runs; without it the box
    // shows this user's autostart entry and is disabled, so it writes nothing.
    if (!w->serviceRunning)
        return KytOptionsWindow_ApplyItems(w, page,
                                           {"FriendlyName", "VersionCheck", "AutoUpdateEnabled", "Language",
                                            "ControlMode", "ShowMainWindowOnLaunch", "MinimizeToNotificationArea",
                                            "ElevationPrompt"});
    // This list and the one above differ only in AutoLaunchOnUserLogon. A setting added to the
    // page has to be named in both, or it would be left out in one of the two service states.
    return KytOptionsWindow_ApplyItems(w, page,
                                       {"FriendlyName", "VersionCheck", "AutoUpdateEnabled", "Language", "ControlMode",
                                        "AutoLaunchOnUserLogon", "ShowMainWindowOnLaunch",
                                        "MinimizeToNotificationArea", "ElevationPrompt"});
}

// ---- Security ----

namespace {

// Selection changes arrive with a pointer as the third argument and button clicks with an integer,
// so each needs its own thin handler. Both lead to the same update, which means a new type, length
// or character set and a press of the button all produce a new password.
int OnPasswordSelection(KytUiElement*, void* user, int32_t*)
{
    KytOptionsWindow_OnPasswordOptionChanged(static_cast<KytOptionsWindow*>(user));
    return 0;
}

int OnPasswordButton(KytUiElement*, void* user, intptr_t)
{
    KytOptionsWindow_OnPasswordOptionChanged(static_cast<KytOptionsWindow*>(user));
    return 0;
}

// Gives the selected index of a combo box item, or -1 when no item has that name. The cast is
// unchecked, so the name must belong to an item that was added as a combo box.
int SelectionOf(KytOptionsWindow* w, const char* name)
{
    KytOptionsItem* item = KytOptionsWindow_FindItem(w, name);
    return item ? static_cast<KytUiComboBox*>(item->control)->GetSelection() : -1;
}

} // namespace

// Brings the password box in line with the current selections of the page, not with the stored
// settings. For the generated type it puts a fresh password in the box, makes it read-only and
// shows the regenerate button; for the custom type it leaves the text and lets the user edit it.
// Returns 0 when the password item does not exist, otherwise 1.
int KytOptionsWindow_OnPasswordOptionChanged(KytOptionsWindow* w)
{
    KytOptionsItem* password = KytOptionsWindow_FindItem(w, "PersonalPassword");
    if (!password)
        return 0;
    auto* box = static_cast<KytUiTextBox*>(password->control);
    // Index 0 is the generated type. A missing type item gives -1 and so counts as custom, which
    // keeps the text in the box from being replaced.
    if (SelectionOf(w, "PersonalPasswordType") != 0) {
        box->SetReadOnly(0);
        box->SetButtonVisible(0);
        return 1;
    }
    // The list begins at length 3, so the length is the index plus 3: index 0 gives 3 and index 6
    // gives 9. When the item is missing, index 3 is assumed, which gives 6. Each of these fits the
    // 32-byte buffer with room for the terminator.
    const int length = SelectionOf(w, "GeneratedPasswordLength");
    char buffer[32] = {};
    // The last argument is false only for index 0, the numeric set. When no password could be
    // generated the box keeps its former text, but it still becomes read-only with its button
    // shown, so the user can try again.
    if (KytCredentials_GeneratePassword(buffer, static_cast<size_t>((length < 0 ? 3 : length) + 3),
                                        SelectionOf(w, "GeneratedPasswordCharSet") != 0))
        box->SetText(buffer);
    std::memset(buffer, 0, sizeof(buffer));
    box->SetReadOnly(1);
    box->SetButtonVisible(1);
    return 1;
}

// Builds the authentication boxes, the password row and the generator settings. The callbacks find
// their items by name, so a renamed setting must also be changed in the handlers. The starting
// state of the controls is set at the end, once every item those handlers look up has been added.
int KytOptionsWindow_BuildSecurityPage(KytOptionsWindow* w, KytOptionsGroup* page)
{
    KytOptionsWindow_AddHeader(w, page, T("wndOptions.security.lblAuthTypes"), 2);
    // Kept in its own variable because its control is needed again at the end of the function,
    // after item has been reused for the other rows.
    KytOptionsItem* srp = NewItem(T("wndOptions.security.lblAuthTypeSRP"), 2);
    KYT_OPT_BOOL(srp, AllowPersonalPassword);
    KytOptionsWindow_AddCheckBox(w, page, srp);
    srp->control->RegisterCallback("OnBoxChecked", KytOptionsWindow_OnBoxChecked, w);
    KytOptionsItem* item = NewItem(T("wndOptions.security.lblAuthTypeSRD"), 2);
    KYT_OPT_BOOL(item, AllowSystemAuth);
    KytOptionsWindow_AddCheckBox(w, page, item);
    // System authentication can be changed here only while the service is not running; the box
    // still shows the stored value.
    if (w->serviceRunning)
        item->control->SetEnabled(0);
    item = NewItem(T("wndOptions.security.lblAuthTypePFP"), 2);
    KYT_OPT_BOOL(item, AllowNoPassword);
    KytOptionsWindow_AddCheckBox(w, page, item);

    KytOptionsWindow_AddHeader(w, page, T("wndOptions.security.lblPersonalPassword"), 2);
    static const char* const TYPES[] = {"wndOptions.security.lblPasswordTypeGenerated",
                                        "wndOptions.security.lblPasswordTypeCustom"};
    item = NewItem(T("wndOptions.security.lblPasswordType"), 2);
    KYT_OPT_INT(item, "PersonalPasswordType", PersonalPasswordType);
    KytOptionsWindow_AddComboBox(w, page, item, 2, TYPES);
    item->control->RegisterCallback("OnSelectionChanged", KytUiFn(OnPasswordSelection), w);
    KytOptionsItem* password = NewItem(T("wndOptions.security.lblPassword"), 2);
    KYT_OPT_TEXT(password, PersonalPassword);
    KytOptionsWindow_AddTextBox(w, page, password);
    password->control->RegisterCallback("OnClick", OnPasswordButton, w);

    KytOptionsWindow_AddHeader(w, page, T("wndOptions.security.lblPasswordGenerator"), 2);
    // The seven entries stand for the lengths 3 to 9 in steps of one. The transforms below and the
    // calculation in the password update both count on the first entry being 3, so the three
    // places must change together.
    static const char* const LENGTHS[] = {"3", "4", "5", "6", "7", "8", "9"};
    item = NewItem(T("wndOptions.security.lblPasswordLength"), 2);
    KYT_OPT_INT(item, "GeneratedPasswordLength", GeneratedPasswordLength);
    // Converts between the stored length and the list index: a stored 6 selects index 3, the entry
    // "6", and index 3 is written back as 6.
    item->readTransform = [](int32_t v) { return v - 3; };
    item->writeTransform = [](int index) { return index + 3; };
    KytOptionsWindow_AddComboBox(w, page, item, 7, LENGTHS);
    item->control->RegisterCallback("OnSelectionChanged", KytUiFn(OnPasswordSelection), w);
    static const char* const CHARSETS[] = {"passwordCharSet.numeric", "passwordCharSet.alphanumeric"};
    item = NewItem(T("wndOptions.security.lblPasswordCharset"), 2);
    KYT_OPT_INT(item, "GeneratedPasswordCharSet", GeneratedPasswordCharSet);
    KytOptionsWindow_AddComboBox(w, page, item, 2, CHARSETS);
    item->control->RegisterCallback("OnSelectionChanged", KytUiFn(OnPasswordSelection), w);

    auto* box = static_cast<KytUiTextBox*>(password->control);
    if (KytResource* theme = w->theme) // the regenerate button's pictures
        box->SetButtonImages(KytResource_GetBtnRetry(theme), KytResource_GetBtnRetry2x(theme),
                             KytResource_GetBtnRetryActive(theme), KytResource_GetBtnRetryActive2x(theme));
    // The starting state is read from the settings and set directly. Calling the password update
    // here instead would generate a new password each time the page is built and put it in place
    // of the stored one.
    const bool generated = KytSettings_GetPersonalPasswordType(w->settings) == 0;
    box->SetReadOnly(generated ? 1 : 0);
    box->SetButtonVisible(generated ? 1 : 0);
    // Runs the handler once by hand, so that the password and generator rows start enabled or
    // disabled to match the box. It must come after those rows are added, because the handler
    // skips names it cannot find.
    KytOptionsWindow_OnBoxChecked(srp->control, w, 0);
    return 1;
}

// The generator's length and character set are stored for later use only; the password written
// here is the text already in the box, made from the selections at the time of the last change.
int KytOptionsWindow_ApplySecurityPage(KytOptionsWindow* w, KytOptionsGroup* page)
{
    return KytOptionsWindow_ApplyItems(w, page,
                                       {"PersonalPasswordType", "PersonalPassword", "AllowPersonalPassword",
                                        "AllowSystemAuth", "AllowNoPassword", "GeneratedPasswordLength",
                                        "GeneratedPasswordCharSet"});
}

// ---- Connectivity ----

namespace {

// The first characters of a UTF-8 text (a character cut in the middle is not kept).
std::string FirstChars(const std::string& text, size_t count)
{
    // end counts bytes and chars counts characters. For a text of "a" followed by a two-byte
    // letter, a count of 1 ends at byte 1 and a count of 2 at byte 3. A text with fewer characters
    // than asked for is returned whole.
    size_t end = 0;
    for (size_t chars = 0; end < text.size() && chars < count; ++chars) {
        ++end;
        // UTF-8 continuation bytes have the top bits 10, so masking with 0xC0 gives 0x80. They are
        // taken along with the byte before them, which keeps the cut on a character boundary.
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
            ++end;
    }
    return text.substr(0, end);
}

// Each change of the URL box starts the delay again; the check runs once the typing stops for it, or at once when
// the box loses the focus.
int OnUrlTyped(KytUiElement*, void* user, intptr_t)
{
    auto* w = static_cast<KytOptionsWindow*>(user);
    // Setting the timer again under the same id replaces the running one, and that is what starts
    // the delay anew with each change. Without a window there is nothing to attach it to and the
    // change is passed over.
    if (w && w->hwnd)
        kyt::win::SetTimer(w->hwnd, KYT_OPTIONS_URL_TIMER, KYT_OPTIONS_URL_DELAY_MS);
    return 0;
}

int OnUrlLeft(KytUiElement*, void* user, intptr_t)
{
    KytOptionsWindow_UpdateVazStatus(static_cast<KytOptionsWindow*>(user));
    return 0;
}

} // namespace

// Builds the broker rows and the live status lines. The lines follow what is typed in the URL box,
// not only what has been applied: typing and leaving the box both lead to
// KytOptionsWindow_UpdateVazStatus.
int KytOptionsWindow_BuildConnectivityPage(KytOptionsWindow* w, KytOptionsGroup* page)
{
    const char* broker = T("drex.productNameVaz");
    KytOptionsWindow_AddHeader(w, page, broker, 2);
    KytOptionsItem* item = NewItem(WithProduct("wndOptions.connectivity.chkDrexVazEnabled", "drex.productNameVaz"), 2);
    KYT_OPT_BOOL(item, VazEnabled);
    item->key = "VazEnabled";
    item->lockable = true;
    KytOptionsWindow_AddCheckBox(w, page, item);
    item = NewItem(WithProduct("wndOptions.connectivity.lblDrexVazUrl", "drex.productNameVaz"), 2);
    KYT_OPT_TEXT(item, VazUrl);
    item->key = "VazUrl";
    // An empty URL is accepted, so the user can clear the broker address.
    item->emptyAllowed = true;
    item->lockable = true;
    // The preview in KytOptionsWindow_UpdateVazStatus trims with the same function, so spaces
    // around a typed address make no difference between the address checked and the one stored.
    item->textTransform = KytOptionsWindow_TrimText;
    KytOptionsWindow_AddTextBox(w, page, item);
    item->control->RegisterCallback("OnTextChanged", OnUrlTyped, w);
    item->control->RegisterCallback("OnFocusOut", OnUrlLeft, w);
    KytOptionsWindow_AddHeader(w, page, WithProduct("wndOptions.connectivity.lblDrexVazUser", "drex.productNameVaz").c_str(),
                               2);
    // The broker's status lines under the header: the sign-in, and the machine's registration, which the service
    // keeps, only while it runs. Both check the URL of the settings until another one is typed.
    w->signInStatus = KytOAuthStatusElement_New(w->hwnd, page->layout, w->serviceRunning);
    // The machine line is made only with the service. The sign-in line has to exist first, because
    // the machine line is told to follow it.
    if (w->serviceRunning) {
        w->machineStatus = KytMachineStatusElement_New(w->hwnd, page->layout, true);
        KytMachineStatusElement_FollowSignIn(w->machineStatus, w->signInStatus);
    }
    // Both lines get the stored URL at the start, so they have something to check before the user
    // types.
    const char* url = KytSettings_GetVazUrl(w->settings);
    KytOAuthStatusElement_SetVazUrl(w->signInStatus, url);
    KytMachineStatusElement_SetVazUrl(w->machineStatus, url);
    return 1;
}

// Hands the URL now in the text box to both status lines. It changes no setting; the URL is stored
// only when the page is applied.
void KytOptionsWindow_UpdateVazStatus(KytOptionsWindow* w)
{
    // The lines go first when the window is freed: a focus change while its controls go finds nothing to tell.
    if (!w || (!w->signInStatus && !w->machineStatus))
        return;
    KytOptionsItem* item = KytOptionsWindow_FindItem(w, "VazUrl");
    // The checked cast gives null for a control that is no text box, and the function then leaves
    // the status lines as they are.
    auto* box = item ? dynamic_cast<KytUiTextBox*>(item->control) : nullptr;
    if (!box)
        return;
    // Stays empty when the box holds nothing, so clearing the box also clears the URL the lines
    // check and does not leave the former one in place.
    std::string text;
    char* typed = nullptr;
    if (box->DupText(&typed) > 0 && typed)
        text = typed;
    // The duplicated text belongs to this function and is released here on every path. Freeing a
    // null pointer does nothing, so no test is needed when the box gave no text.
    std::free(typed);
    // The text is cut first and trimmed after, so leading spaces count towards the limit, and a
    // space left at the end by the cut is removed too. The limit applies only to this preview.
    const std::string url = KytOptionsWindow_TrimText(FirstChars(text, KYT_OPTIONS_URL_PREVIEW_CHARS));
    KytOAuthStatusElement_SetVazUrl(w->signInStatus, url.c_str());
    KytMachineStatusElement_SetVazUrl(w->machineStatus, url.c_str());
}

// The address is written before the switch, so when the broker is turned on together with a new
// URL, the new URL is already in the settings.
int KytOptionsWindow_ApplyConnectivityPage(KytOptionsWindow* w, KytOptionsGroup* page)
{
    return KytOptionsWindow_ApplyItems(w, page, {"VazUrl", "VazEnabled"});
}

// ---- shared handlers ----

int KytOptionsWindow_OnBoxChecked(KytUiElement* sender, void* user, intptr_t)
{
    // One handler serves the check boxes of two pages and tells them apart by comparing the sender
    // with the control of each named item. The event argument is not used, so the build functions
    // can call it directly with 0 to set the starting state.
    auto* w = static_cast<KytOptionsWindow*>(user);
    auto* box = dynamic_cast<KytUiCheckBox*>(sender);
    if (!w || !box)
        return 0;
    const bool on = box->IsChecked();
    KytOptionsItem* srp = KytOptionsWindow_FindItem(w, "AllowPersonalPassword");
    KytOptionsItem* chatLog = KytOptionsWindow_FindItem(w, "ChatLogEnabled");
    // The lookup gives null when the item does not exist, for example when its page has not been
    // built, so both items are tested before their controls are compared.
    if (srp && srp->control == sender) {
        // Turning personal passwords off disables the whole group that depends on them. The values
        // in the rows are not changed, so turning the box on again brings them back as they were.
        for (const char* name :
             {"PersonalPasswordType", "PersonalPassword", "GeneratedPasswordLength", "GeneratedPasswordCharSet"})
            if (KytOptionsItem* item = KytOptionsWindow_FindItem(w, name))
                item->control->SetEnabled(on ? 1 : 0);
    } else if (chatLog && chatLog->control == sender) {
        // Only the browse button follows the chat log box; the path's own text control is not
        // touched.
        KytOptionsItem* path = KytOptionsWindow_FindItem(w, "ChatLogPath");
        if (path && path->browse)
            path->browse->SetEnabled(on ? 1 : 0);
    }
    return 0;
}

// ---- Advanced ----

namespace {

int OnShowLog(KytUiElement*, void*, intptr_t)
{
    KytOptionsWindow_ShowLogFile();
    return 0;
}

} // namespace

// Builds the session, logging, file transfer and chat rows. Two of its path items replace the
// getter that the text macro gave them, and the chat log handler is run once by hand after its
// path row exists.
int KytOptionsWindow_BuildAdvancedPage(KytOptionsWindow* w, KytOptionsGroup* page)
{
    KytOptionsWindow_AddHeader(w, page, T("wndOptions.advanced.lblSession"), 1);
    static const char* const SESSIONS[] = {"wndOptions.advanced.lblLoginSessionAuto",
                                           "wndOptions.advanced.lblLoginSessionPhysical",
                                           "wndOptions.advanced.lblLoginSessionVirtual"};
    KytOptionsItem* item = NewItem(T("wndOptions.advanced.lblSessionType"), 1);
    KYT_OPT_INT(item, "PreferredLoginSessionType", PreferredLoginSessionType);
    KytOptionsWindow_AddComboBox(w, page, item, 3, SESSIONS);

    KytOptionsWindow_AddHeader(w, page, T("wndOptions.advanced.lblLogging"), 3);
    // As no transform is set, the index is the stored level: 0 is trace, 2 is info and 6 turns
    // logging off. The order must therefore stay as it is.
    static const char* const LEVELS[] = {"loggingLevel.trace", "loggingLevel.debug", "loggingLevel.info",
                                         "loggingLevel.warn",  "loggingLevel.error", "loggingLevel.fatal",
                                         "loggingLevel.off"};
    item = NewItem(T("wndOptions.advanced.lblLoggingLevel"), 3);
    KYT_OPT_INT(item, "LoggingLevel", LoggingLevel);
    KytOptionsWindow_AddComboBox(w, page, item, 7, LEVELS);
    item = NewItem(T("wndOptions.advanced.lblLoggingFilter"), 3);
    KYT_OPT_TEXT(item, LoggingFilter);
    item->maxLength = 512;
    item->emptyAllowed = true;
    KytOptionsWindow_AddTextBox(w, page, item);
    {
        // This row is bound to no setting, so it is put together by hand and has no item. It holds
        // a link that opens the log; nothing in it is read when the page is applied.
        auto* row = new KytUiHLayout(page->layout);
        row->SetHeight(24);
        auto* cell = new KytUiVLayout(row);
        cell->SetWidth(240);
        cell->SetMarginLeft(24 + 120 + 10);
        cell->SetInnerVertAlign(KytUiAlignment_Center);
        auto* link = new KytUiSysLink(cell);
        char markup[256];
        // The translated caption is wrapped in an anchor to make it a link. snprintf keeps the
        // result within the 256-byte buffer, terminator included.
        std::snprintf(markup, sizeof(markup), "<a id=\"browse\">%s</a>", T("wndOptions.advanced.btnLoggingShow"));
        link->SetText(markup, 1);
        link->SetHeight(20);
        link->RegisterCallback("OnAction", KytUiFn(OnShowLog), w);
    }
    item = NewItem(T("wndOptions.advanced.chkAnalyticsEnabled"), 1);
    KYT_OPT_BOOL(item, AnalyticsEnabled);
    KytOptionsWindow_AddCheckBox(w, page, item);
    item = NewItem(T("wndOptions.advanced.chkCrashReporterEnabled"), 3);
    KYT_OPT_BOOL(item, CrashReporterAutoUpload);
    item->key = "CrashReporterAutoUpload";
    item->lockable = true;
    KytOptionsWindow_AddCheckBox(w, page, item);

    KytOptionsWindow_AddHeader(w, page, T("wndOptions.advanced.lblFileTransfers"), 1);
    item = NewItem(T("wndOptions.advanced.lblFileDownloadPath"), 1);
    KYT_OPT_TEXT(item, FileDownloadPath);
    // Replaces the getter set by the macro just above, so the order of the two matters; the
    // macro's setter stays. An empty setting is shown as the application's download folder, so the
    // row names a folder and not a blank.
    item->getText = [](KytSettings* s) {
        const char* path = KytSettings_GetFileDownloadPath(s);
        return path && *path ? std::string(path) : AppFolder(KytApp_GetDownloadPath);
    };
    KytOptionsWindow_AddPathRow(w, page, item);

    KytOptionsWindow_AddHeader(w, page, T("wndOptions.advanced.lblChat"), 1);
    item = NewItem(T("wndOptions.advanced.chkChatLogEnabled"), 1);
    KYT_OPT_BOOL(item, ChatLogEnabled);
    KytOptionsWindow_AddCheckBox(w, page, item);
    item->control->RegisterCallback("OnBoxChecked", KytOptionsWindow_OnBoxChecked, w);
    // The control is remembered here because item is about to be reused for the path row, while
    // the handler call at the end still needs the box.
    KytUiElement* chatLog = item->control;
    item = NewItem(T("wndOptions.advanced.lblChatLogPath"), 1);
    KYT_OPT_TEXT(item, ChatLogPath);
    // The same replacement as for the download path, here with the application's log folder in
    // place of an empty setting.
    item->getText = [](KytSettings* s) {
        const char* path = KytSettings_GetChatLogPath(s);
        return path && *path ? std::string(path) : AppFolder(KytApp_GetLogPath);
    };
    KytOptionsWindow_AddPathRow(w, page, item);
    // Must come after the path row is added: the handler looks up the ChatLogPath item and its
    // browse button, and would find neither before that.
    KytOptionsWindow_OnBoxChecked(chatLog, w, 0);
    return 1;
}

int KytOptionsWindow_ApplyAdvancedPage(KytOptionsWindow* w, KytOptionsGroup* page)
{
    return KytOptionsWindow_ApplyItems(w, page,
                                       {"PreferredLoginSessionType", "LoggingLevel", "LoggingFilter",
                                        "AnalyticsEnabled", "CrashReporterAutoUpload", "FileDownloadPath",
                                        "ChatLogEnabled", "ChatLogPath"});
}

// ---- Performance ----

int KytOptionsWindow_BuildPerformancePage(KytOptionsWindow* w, KytOptionsGroup* page)
{
    KytOptionsWindow_AddHeader(w, page, T("wndOptions.performance.lblCodec"), 1);
    static const char* const QUALITIES[] = {"qualityMode.low", "qualityMode.medium", "qualityMode.high"};
    KytOptionsItem* item = NewItem(T("wndOptions.performance.lblQualityMode"), 1);
    KYT_OPT_INT(item, "QualityMode", QualityMode);
    // The stored quality modes begin at 1 and the list at 0: a stored 3 selects index 2, the high
    // entry, and index 0 is written back as 1.
    item->readTransform = [](int32_t v) { return v - 1; };
    item->writeTransform = [](int index) { return index + 1; };
    item->key = "QualityMode";
    KytOptionsWindow_AddComboBox(w, page, item, 3, QUALITIES);

    // 3 is the id that the transforms below give to the gfwx entry. When that codec is not
    // supported, the combo box is given only the first two entries, so gfwx has to stay last in
    // the array.
    const bool gfwx = KytCodec_IsSupported(nullptr, 3);
    static const char* const CODECS[] = {"codec.auto", "codec.jpeg", "codec.gfwx"};
    item = NewItem(T("wndOptions.performance.lblPreferredCodec"), 1);
    KYT_OPT_INT(item, "PreferredCodecId", PreferredCodecId);
    // The ids have a gap, so they are mapped one by one: 0 is automatic, 2 is jpeg and 3 is gfwx.
    // Another stored value, such as 1, is shown as automatic. Both lambdas must change together
    // when an entry is added.
    item->readTransform = [](int32_t v) { return v == 2 ? 1 : v == 3 ? 2 : 0; };
    item->writeTransform = [](int index) { return index == 1 ? 2 : index == 2 ? 3 : 0; };
    KytOptionsWindow_AddComboBox(w, page, item, gfwx ? 3 : 2, CODECS);

    KytOptionsWindow_AddHeader(w, page, T("wndOptions.performance.lblExperience"), 1);
    struct Flag {
        const char* key;
        const char* setting;
        bool (*get)(const KytSettings*);
        int (*set)(KytSettings*, bool);
    };
    static const Flag FLAGS[] = {
        {"wndOptions.performance.lblWallpaper", "DisableWallpaper", KytSettings_GetDisableWallpaper,
         KytSettings_SetDisableWallpaper},
        {"wndOptions.performance.lblFullWindowDrag", "DisableFullWindowDrag", KytSettings_GetDisableFullWindowDrag,
         KytSettings_SetDisableFullWindowDrag},
        {"wndOptions.performance.lblMenuAnimation", "DisableMenuAnimations", KytSettings_GetDisableMenuAnimations,
         KytSettings_SetDisableMenuAnimations},
    };
    for (const Flag& flag : FLAGS) {
        item = NewItem(T(flag.key), 1);
        item->setting = flag.setting;
        // The function pointers are copied into locals so that the lambdas capture plain values
        // and not the loop's reference.
        auto get = flag.get;
        auto set = flag.set;
        // The check mark means "not disabled".
        item->getBool = [get](KytSettings* s) { return !get(s); };
        // Inverts in the other direction: a checked box passes true and stores false in the
        // Disable setting. Both inversions are needed, or applying an unchanged page would flip
        // the setting.
        item->setBool = [set](KytSettings* s, bool v) { return set(s, !v); };
        KytOptionsWindow_AddCheckBox(w, page, item);
    }
    return 1;
}

int KytOptionsWindow_ApplyPerformancePage(KytOptionsWindow* w, KytOptionsGroup* page)
{
    return KytOptionsWindow_ApplyItems(w, page,
                                       {"QualityMode", "PreferredCodecId", "DisableWallpaper", "DisableFullWindowDrag",
                                        "DisableMenuAnimations"});
}

// ---- Recording ----

std::string KytOptionsWindow_FileSizeHint(int32_t frameRate, int32_t quality)
{
    // Estimates the size of one recorded minute at the fixed picture size that the hint also
    // prints. Zero and negative inputs are raised to 1 first, as the casts to unsigned would turn
    // a negative one into a huge number.
    const uint32_t bitRate = KytRecorder_CalculateBitRate(1920, 1080, static_cast<uint32_t>(frameRate > 0 ? frameRate : 1),
                                                          static_cast<uint32_t>(quality > 0 ? quality : 1));
    // Sixty seconds of data, then a division by 8192, which is 8 bits times 1024. A bit rate of
    // 2000 gives 120000 and so 14; a rate of 100 gives 6000 and so 0. The value is widened before
    // the multiplication because 32 bits would overflow above a rate of about 71 million.
    const uint64_t n = (static_cast<uint64_t>(bitRate) * 60) >> 13;
    const char* format = T("wndOptions.recording.lblFileSizeHint");
    // The format is "%s %dMB / minute at %d x %d"; it is filled here piece by piece so that a translation cannot
    // make it read arguments that are not there.
    std::string out;
    // The values stand in the order of the placeholders in the format. A size that rounds down to
    // 0 is shown as less than 1 and not as 0; otherwise the sign marks an estimate.
    const std::string values[] = {n == 0 ? "<" : "~", std::to_string(n == 0 ? 1 : n), "1920", "1080"};
    size_t next = 0;
    for (const char* p = format; *p; ++p) {
        // Placeholders take the values strictly in turn, and %s and %d are treated alike because
        // the values are already text. Once four are used, further placeholders are copied as they
        // stand. Looking at p[1] is fine on the last character, where it reads the terminator.
        if (p[0] == '%' && (p[1] == 's' || p[1] == 'd') && next < 4) {
            out += values[next++];
            ++p;
        } else {
            out += *p;
        }
    }
    // The result is limited to 511 bytes, however long the translated format is.
    return out.size() > 511 ? out.substr(0, 511) : out;
}

// Recomputes the hint from the present positions of the two trackbars, so it shows the effect of
// values not yet applied. It does nothing until both trackbars and the hint label exist.
void KytOptionsWindow_UpdateFileSizeHint(KytOptionsWindow* w)
{
    KytOptionsItem* rate = KytOptionsWindow_FindItem(w, "RecordingFrameRate");
    KytOptionsItem* quality = KytOptionsWindow_FindItem(w, "RecordingVideoQuality");
    KytOptionsItem* hint = KytOptionsWindow_FindItem(w, "RecordingFileSizeHint");
    if (!rate || !quality || !hint || !hint->info)
        return;
    hint->info->SetText(KytOptionsWindow_FileSizeHint(static_cast<KytUiTrackbar*>(rate->control)->GetPosition(),
                                                      static_cast<KytUiTrackbar*>(quality->control)->GetPosition())
                            .c_str());
}

int KytOptionsWindow_BuildRecordingPage(KytOptionsWindow* w, KytOptionsGroup* page)
{
    KytOptionsWindow_AddHeader(w, page, T("wndOptions.recording.lblRecording"), 1);
    KytOptionsItem* item = NewItem(T("wndOptions.recording.chkRecordingEnabled"), 1);
    KYT_OPT_BOOL(item, RecordingEnabled);
    KytOptionsWindow_AddCheckBox(w, page, item);
    item = NewItem(T("wndOptions.recording.lblRecordingPath"), 1);
    KYT_OPT_TEXT(item, RecordingPath);
    // Gives the path row the temporary folder as its default text, in place of a getter that falls
    // back as on the Advanced page.
    item->defaultText = TempFolder();
    KytOptionsWindow_AddPathRow(w, page, item);

    KytOptionsWindow_AddHeader(w, page, T("wndOptions.recording.lblEncoding"), 1);
    // Starting values for the frame rate limits; the settings are then asked for the real ones,
    // before the labels and ranges are worked out from them.
    int32_t minimum = 1;
    int32_t maximum = 30;
    item = NewItem(T("wndOptions.recording.lblFrameRate"), 1);
    KYT_OPT_INT(item, "RecordingFrameRate", RecordingFrameRate);
    KytOptionsWindow_AddTrackbar(w, page, item);
    KytSettings_GetOptionMinMaxValues("RecordingFrameRate", &minimum, &maximum);
    auto* rate = static_cast<KytUiTrackbar*>(item->control);
    // The three labels stand for the lowest, the middle and the highest rate. With limits of 1 and
    // 30 the middle is 31 >> 1, which is 15.
    const int32_t rates[] = {minimum, (minimum + maximum) >> 1, maximum};
    for (int i = 0; i < 3; ++i) {
        const std::string format = T("wndOptions.recording.lblFps");
        const size_t at = format.find("%d");
        // Only the first %d is replaced, and by plain text insertion: "%d fps" with 30 becomes "30
        // fps". A translation without the placeholder is shown unchanged and is never used as a
        // printf format.
        const std::string text = at == std::string::npos
                                     ? format
                                     : format.substr(0, at) + std::to_string(rates[i]) + format.substr(at + 2);
        rate->SetLabel(text.c_str(), i);
    }
    // Each range begins where the one before it ends, so the scale has no gaps. With limits of 1
    // and 30 they run from 0 to 14, 14 to 24 and 24 to 29, the outer ends being one less than the
    // limits.
    rate->SetFirstRange(minimum - 1, 14);
    rate->SetSecondRange(14, 24);
    rate->SetThirdRange(24, maximum - 1);

    item = NewItem(T("wndOptions.recording.lblVideoQuality"), 1);
    KYT_OPT_INT(item, "RecordingVideoQuality", RecordingVideoQuality);
    KytOptionsWindow_AddTrackbar(w, page, item);
    KytSettings_GetOptionMinMaxValues("RecordingVideoQuality", &minimum, &maximum);
    auto* quality = static_cast<KytUiTrackbar*>(item->control);
    quality->SetLabel(T("wndOptions.recording.lblQualityLow"), 0);
    quality->SetLabel(T("wndOptions.recording.lblQualityMedium"), 1);
    quality->SetLabel(T("wndOptions.recording.lblQualityHigh"), 2);
    // Built like the frame rate ranges, with shared boundaries at 4 and 8 and outer ends one below
    // the limits.
    quality->SetFirstRange(minimum - 1, 4);
    quality->SetSecondRange(4, 8);
    quality->SetThirdRange(8, maximum - 1);

    // The hint has no label and no accessors. Its setting name serves only as the name by which
    // the update function finds it, and it is left out of the list that the page applies.
    item = NewItem("", 1);
    item->setting = "RecordingFileSizeHint";
    KytOptionsWindow_AddInfoLabel(w, page, item);
    // Fills the hint for the first time. It must be the last step, since the update returns early
    // unless both trackbars and the label can be found.
    KytOptionsWindow_UpdateFileSizeHint(w);
    return 1;
}

int KytOptionsWindow_ApplyRecordingPage(KytOptionsWindow* w, KytOptionsGroup* page)
{
    return KytOptionsWindow_ApplyItems(w, page,
                                       {"RecordingEnabled", "RecordingPath", "RecordingFrameRate",
                                        "RecordingVideoQuality"});
}

// ---- Access Control ----

int KytOptionsWindow_BuildAccessControlPage(KytOptionsWindow* w, KytOptionsGroup* page)
{
    KytOptionsWindow_AddHeader(w, page, T("wndOptions.accessControl.lblAccessControl"), 2);
    static const char* const ANSWERS[] = {"accessControl.allow", "accessControl.confirm", "accessControl.disable"};
    struct Row {
        const char* key;
        const char* setting;
        uint32_t (*get)(const KytSettings*);
        int (*set)(KytSettings*, uint32_t);
    };
    // One row for each permission, with its label key, setting name and accessor pair. The setting
    // name also becomes the item's key below. A new permission needs a row here and its name in
    // the list of KytOptionsWindow_ApplyAccessControlPage.
    static const Row ROWS[] = {
        {"wndOptions.accessControl.lblViewing", "AccessControl.Viewing", KytSettings_GetAccessControlViewing,
         KytSettings_SetAccessControlViewing},
        {"wndOptions.accessControl.lblInteract", "AccessControl.Interact", KytSettings_GetAccessControlInteract,
         KytSettings_SetAccessControlInteract},
        {"wndOptions.accessControl.lblClipboard", "AccessControl.Clipboard", KytSettings_GetAccessControlClipboard,
         KytSettings_SetAccessControlClipboard},
        {"wndOptions.accessControl.lblFileTransfer", "AccessControl.FileTransfer",
         KytSettings_GetAccessControlFileTransfer, KytSettings_SetAccessControlFileTransfer},
        {"wndOptions.accessControl.lblExec", "AccessControl.Exec", KytSettings_GetAccessControlExec,
         KytSettings_SetAccessControlExec},
        {"wndOptions.accessControl.lblChat", "AccessControl.Chat", KytSettings_GetAccessControlChat,
         KytSettings_SetAccessControlChat},
    };
    for (const Row& row : ROWS) {
        KytOptionsItem* item = NewItem(T(row.key), 2);
        item->setting = row.setting;
        item->key = row.setting;
        item->lockable = true;
        auto get = row.get;
        auto set = row.set;
        item->getInt = [get](KytSettings* s) { return static_cast<int32_t>(get(s)); };
        item->setInt = [set](KytSettings* s, int32_t v) { return set(s, static_cast<uint32_t>(v)); };
        // The stored answers are 1, 2 and 4 for the list entries allow, confirm and disable. A
        // value other than 1 or 2, such as 0, is shown as disable, so an unknown value never
        // appears as a permission.
        item->readTransform = [](int32_t v) { return v == 1 ? 0 : v == 2 ? 1 : 2; };
        // The reverse mapping: index 0 gives 1 and index 1 gives 2. Anything else, including -1
        // for no selection, gives 4, which is disable.
        item->writeTransform = [](int index) { return index == 0 ? 1 : index == 1 ? 2 : 4; };
        KytOptionsWindow_AddComboBox(w, page, item, 3, ANSWERS);
    }
    return 1;
}

int KytOptionsWindow_ApplyAccessControlPage(KytOptionsWindow* w, KytOptionsGroup* page)
{
    return KytOptionsWindow_ApplyItems(w, page,
                                       {"AccessControl.Viewing", "AccessControl.Interact", "AccessControl.Clipboard",
                                        "AccessControl.FileTransfer", "AccessControl.Exec", "AccessControl.Chat"});
}

// ---- Certificates and Credentials ----

int KytOptionsWindow_BuildCertificatesPage(KytOptionsWindow* w, KytOptionsGroup* page)
{
    KytOptionsWindow_AddHeader(w, page, T("wndOptions.certificates.lblClientCertificates"), 1);
    KytOptionsItem* item = NewItem(T("wndOptions.certificates.lblCertificateExceptions"), 1);
    item->setting = "ManageCertificates";
    // For a button row the getter supplies the caption and reads no setting. There is no setter
    // either, so the page has nothing to write back; the setting name only identifies the item.
    item->getText = [](KytSettings*) { return std::string(T("wndOptions.certificates.btnManageCertificates")); };
    // The click handler keeps the window pointer, so the window record must outlive the item. The
    // dialog is freed as soon as Show returns, and a dialog that could not be made is skipped
    // without a message.
    item->onClick = [w] {
        if (KytCertExceptionDlg* dialog = KytCertExceptionDlg_New(w->owner)) {
            KytCertExceptionDlg_Show(dialog);
            KytCertExceptionDlg_Free(dialog);
        }
    };
    KytOptionsWindow_AddButtonRow(w, page, item);
    return 1;
}

int KytOptionsWindow_BuildCredentialsPage(KytOptionsWindow* w, KytOptionsGroup* page)
{
    KytOptionsWindow_AddHeader(w, page, T("wndOptions.credentials.lblClientCredentials"), 1);
    KytOptionsItem* item = NewItem(T("wndOptions.credentials.lblCredentialStore"), 1);
    item->setting = "ManageCredentials";
    item->getText = [](KytSettings*) { return std::string(T("wndOptions.credentials.btnManageCredentials")); };
    // Works like the certificate button: the dialog is created for the options window's owner,
    // shown and freed within the one click, so no dialog is kept between clicks.
    item->onClick = [w] {
        if (KytCredStoreDlg* dialog = KytCredStoreDlg_New(w->owner)) {
            KytCredStoreDlg_Show(dialog);
            KytCredStoreDlg_Free(dialog);
        }
    };
    KytOptionsWindow_AddButtonRow(w, page, item);
    return 1;
}
