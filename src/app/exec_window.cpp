/*
 * Builds and runs a modal form that collects one remote execution and starts it. KytExecWindow_New
 * looks the style up in a table, makes the native window and then the controls that the style's
 * form needs; KytExecWindow_Run enters the dialog loop, and KytExecWindow_Free must follow to
 * release the record. The control handlers get the KytExecWindow as user data and share their
 * state through it. The execute handler gathers the fields into a request, adds an account if the
 * environment names one, passes it to the companion reached through the link and ends the dialog
 * only when the start succeeded.
 */
#include "app/exec_window.h"

#include "app/dialog_look.h"
#include "app/exec_text.h"
#include "channel/exec/exec_channel_ex.h"
#include "platform/ui/shell.h"
#include "platform/x11/nt.h"
#include "shared/resource.h"
#include "ui/button.h"
#include "ui/filedialog.h"
#include "ui/label.h"
#include "ui/layout.h"
#include "ui/message_window.h"
#include "ui/textbox.h"
#include "ui/window.h"
#include "utils/file.h"
#include "utils/i18n.h"
#include "utils/log.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

using namespace kyt::win;

namespace {

constexpr const char* TAG = "KytExecWindow";
constexpr size_t TITLE_SIZE = 256;
constexpr size_t PATH_SIZE = 261; // the file dialogs' paths and the default log path
// What each 512-byte field of the request holds besides its terminator.
constexpr size_t FIELD_ROOM = KYT_EXEC_PATH_SIZE - 1;
// Edit styles: multi-line, scrolling both ways, Enter accepted, both scroll bars (the script and query boxes).
constexpr uint32_t SCRIPT_BOX_STYLE = 0x3010C4;
constexpr uint32_t QUERY_FLAG = 0x1;      // the system query's text is an SQL query
// Shares bit 0x1 with QUERY_FLAG, so the bit has a meaning only together with the style.
constexpr uint32_t RUN_AS_FLAG = 0x1;     // Run, Cmd, Process, Batch: the request carries an account
constexpr uint32_t RUN_AS_PS_FLAG = 0x40; // PowerShell: the request carries an account
constexpr const char* LOGIN_VARIABLE = "DREX_EXEC_SRD_LOGIN";
constexpr const char* PASSWORD_VARIABLE = "DREX_EXEC_SRD_PASSWORD";

enum class Form { RunLine, CommandLine, Program, Script, Query };

struct StyleRow {
    uint32_t style;
    const char* header;
    const char* description;
    Form form;
    int32_t height;
};
// The height has to hold the form's controls and their margins: Script needs 24 + 10 for the
// button and 200 + 20 for the box, 254 in all. A change to the sizes in BuildForm has to be
// matched here, since KytExecWindow_New and Build both work from this value.
constexpr StyleRow STYLES[] = {
    {KYT_EXEC_STYLE_RUN, "wndExec.lblRunHeader", "wndExec.lblRunDescription", Form::RunLine, 40},
    {KYT_EXEC_STYLE_CMD, "wndExec.lblCmdHeader", "wndExec.lblCmdDescription", Form::CommandLine, 40},
    {KYT_EXEC_STYLE_SHELL, "wndExec.lblShellHeader", "wndExec.lblShellDescription", Form::Script, 254},
    {KYT_EXEC_STYLE_PROCESS, "wndExec.lblProcessHeader", "wndExec.lblProcessDescription", Form::Program, 110},
    {KYT_EXEC_STYLE_BATCH, "wndExec.lblBatchHeader", "wndExec.lblBatchDescription", Form::Script, 254},
    {KYT_EXEC_STYLE_POWERSHELL, "wndExec.lblPowerShellHeader", "wndExec.lblPowerShellDescription", Form::Script, 254},
    {KYT_EXEC_STYLE_APPLESCRIPT, "wndExec.lblAppleScriptHeader", "wndExec.lblAppleScriptDescription", Form::Script,
     254},
    {KYT_EXEC_STYLE_SONDR, "wndExec.lblSondrHeader", "wndExec.lblSondrDescription", Form::Query, 210},
};

const StyleRow* RowOf(uint32_t style)
{
    for (const StyleRow& row : STYLES)
        if (row.style == style)
            return &row;
    return nullptr;
}

const char* T(const char* key)
{
    return KytDialogLook_Text(key);
}

KytExecWindowHook g_hook = nullptr;
void* g_hookUser = nullptr;

// DupText hands over a heap copy, which is freed here whatever the result. A missing box, a failed
// call and a null text all give an empty string, so callers need no check for controls the form
// did not make.
std::string TextOf(KytUiTextBox* box)
{
    std::string out;
    char* text = nullptr;
    if (box && box->DupText(&text) >= 0 && text)
        out = text;
    std::free(text);
    return out;
}

// Copies the text into a request field of FIELD_ROOM bytes and its terminator; false when it does not fit whole.
bool CopyField(char (&field)[KYT_EXEC_PATH_SIZE], const std::string& text)
{
    // The size counts bytes, not characters: 511 bytes fit beside the terminator, while 256
    // characters of two bytes make 512 and are refused.
    if (text.size() > FIELD_ROOM)
        return false;
    std::memcpy(field, text.data(), text.size());
    field[text.size()] = '\0';
    return true;
}

// The same for the account fields, which keep at most 255 bytes.
void CopyCredential(char (&field)[KYT_EXEC_CREDENTIALS_FIELD], const char* value)
{
    const size_t n = std::min(std::strlen(value), sizeof(field) - 1);
    std::memcpy(field, value, n);
    field[n] = '\0';
}

// The volatile pointer keeps the compiler from dropping these stores as dead, which it may do with
// a plain memset on memory that is freed soon after.
void Wipe(void* data, size_t size)
{
    volatile auto* p = static_cast<volatile unsigned char*>(data);
    for (size_t i = 0; i < size; ++i)
        p[i] = 0;
}

} // namespace

// State of one form, handed to the handlers as their user pointer, so it has to outlive the
// window. Controls that the chosen form lacks stay null; mainBox, the log controls and the two
// bottom buttons exist for every style once Build has run.
struct KytExecWindow {
    // Cleared by OnDestroy; null means there is no native window to run or to use as an owner.
    HWND hwnd = nullptr;
    HWND owner = nullptr;
    KytExecLink link;
    uint32_t style = 0;
    const StyleRow* row = nullptr;
    char defaultLogPath[PATH_SIZE] = {};
    bool options = false;
    KytUiWindow* window = nullptr;
    KytUiVLayout* root = nullptr;
    KytUiTextBox* mainBox = nullptr;
    KytUiTextBox* parametersBox = nullptr;
    KytUiTextBox* directoryBox = nullptr;
    KytUiTextBox* queryBox = nullptr;
    KytUiRadioButton* commandRadio = nullptr;
    KytUiRadioButton* queryRadio = nullptr;
    KytUiButton* scriptButton = nullptr;
    KytUiButton* executeButton = nullptr;
    KytUiButton* cancelButton = nullptr;
    KytUiCheckBox* logCheck = nullptr;
    KytUiTextBox* logPathBox = nullptr;
    KytUiButton* logButton = nullptr;
    // The script last loaded from a file: its bytes, and the box's text right after it showed them. While the box
    // still holds that text the bytes are what is sent.
    bool loaded = false;
    std::string loadedBytes;
    std::string loadedShown;
};

namespace {

// ---- Building ----

KytUiTextBox* AddBox(KytUiElement* parent, uint32_t style, const char* cueKey, int32_t maxLength)
{
    auto* box = new KytUiTextBox(parent, style);
    if (cueKey)
        box->SetCueBanner(T(cueKey));
    box->SetMaxLength(maxLength);
    return box;
}

KytUiTextBox* AddScriptBox(KytUiElement* parent, int32_t height, int32_t maxLength)
{
    auto* box = new KytUiTextBox(parent, SCRIPT_BOX_STYLE);
    box->SetFont(KytDialogLook_CodeFont());
    box->SetHeight(height);
    box->SetMaxLength(maxLength);
    return box;
}

KytUiLabel* AddOptionsHeader(KytUiElement* parent)
{
    KytUiLabel* label = KytDialogLook_AddHeader(parent, T("wndExec.lblOptions"));
    label->SetMargin(10, 0, 10, 10);
    return label;
}

int OnLogChecked(KytUiElement*, void* user, intptr_t);
int OnCommandRadio(KytUiElement*, void* user, intptr_t);
int OnQueryRadio(KytUiElement*, void* user, intptr_t);
int OnLogBrowse(KytUiElement*, void* user, intptr_t);
int OnScriptBrowse(KytUiElement*, void* user, intptr_t);
int OnExecute(KytUiElement*, void* user, intptr_t);
int OnCancel(KytUiElement*, void* user, intptr_t);

// Every form sets mainBox, which Fill and KytExecWindow_Run rely on. The other pointers are set
// just where the control exists, and Fill tests queryRadio for null to tell a Query form from the
// rest.
void BuildForm(KytExecWindow* w, KytUiVLayout* form)
{
    switch (w->row->form) {
    case Form::RunLine:
        w->mainBox = AddBox(form, 0, "wndExec.cueRun", KYT_EXEC_WINDOW_TEXT_MAX);
        w->mainBox->SetMargin(10, 0, 10, 20);
        w->mainBox->SetHeight(20);
        break;
    case Form::CommandLine:
        w->mainBox = AddBox(form, 0, "wndExec.cueCommand", KYT_EXEC_WINDOW_TEXT_MAX);
        w->mainBox->SetMargin(20, 0, 20, 20);
        w->mainBox->SetHeight(20);
        break;
    case Form::Program:
        w->mainBox = AddBox(form, 0, "wndExec.cueFilename", KYT_EXEC_WINDOW_TEXT_MAX);
        w->mainBox->SetMargin(20, 0, 20, 10);
        w->mainBox->SetHeight(20);
        // The request's fields hold 511 bytes and a terminator.
        w->parametersBox = AddBox(form, 0, "wndExec.cueParameters", static_cast<int32_t>(FIELD_ROOM));
        w->parametersBox->SetMargin(20, 0, 20, 0);
        w->parametersBox->SetHeight(20);
        w->directoryBox = AddBox(form, 0, "wndExec.cueDirectory", static_cast<int32_t>(FIELD_ROOM));
        w->directoryBox->SetMargin(20, 10, 20, 20);
        w->directoryBox->SetHeight(20);
        break;
    case Form::Script:
        w->scriptButton = new KytUiButton(form);
        w->scriptButton->SetText(T("wndExec.btnScriptPath"));
        w->scriptButton->SetSize(160, 24);
        w->scriptButton->SetMargin(20, 0, 20, 10);
        w->scriptButton->SetHorzAlign(KytUiAlignment_Left);
        w->scriptButton->RegisterCallback("OnClick", OnScriptBrowse, w);
        // Room for a whole script read from a file.
        w->mainBox = AddScriptBox(form, 200, static_cast<int32_t>(KYT_EXEC_WINDOW_SCRIPT_ROOM));
        w->mainBox->SetMargin(20, 0, 20, 20);
        break;
    case Form::Query:
        w->commandRadio = new KytUiRadioButton(form);
        w->commandRadio->SetText(T("wndExec.btnCommand"));
        w->commandRadio->SetHeight(20);
        w->commandRadio->SetMargin(20, 0, 20, 10);
        // Checked before its callback is registered, while the boxes and queryRadio that
        // SelectQuery uses are still null. The start state matches queryBox being disabled below.
        w->commandRadio->SetChecked(1);
        w->commandRadio->RegisterCallback("OnClick", OnCommandRadio, w);
        w->mainBox = AddBox(form, 0, "wndExec.cueCommand", KYT_EXEC_WINDOW_TEXT_MAX);
        w->mainBox->SetHeight(20);
        w->mainBox->SetMargin(20, 0, 20, 10);
        w->queryRadio = new KytUiRadioButton(form);
        w->queryRadio->SetText(T("wndExec.btnSql"));
        w->queryRadio->SetHeight(20);
        w->queryRadio->SetMargin(20, 0, 20, 10);
        w->queryRadio->RegisterCallback("OnClick", OnQueryRadio, w);
        w->queryBox = AddScriptBox(form, 100, KYT_EXEC_WINDOW_TEXT_MAX);
        w->queryBox->SetCueBanner(T("wndExec.cueSql"));
        w->queryBox->SetMargin(20, 0, 20, 20);
        w->queryBox->SetEnabled(0);
        break;
    }
}

// Apart from the form, the fixed heights come to 70 + 50 + 40 + 48 = 208, the figure
// KytExecWindow_New adds to the form's height; change them together.
void Build(KytExecWindow* w)
{
    KytResource* theme = KytResource_Get();
    w->root = new KytUiVLayout(w->window);
    if (theme)
        w->root->SetBackground(KytResource_GetWindowBrush(theme));

    auto* top = new KytUiVLayout(w->root);
    top->SetHeight(70);
    KytDialogLook_AddHeader(top, T(w->row->header));
    auto* description = new KytUiLabel(top);
    description->SetText(T(w->row->description));
    description->SetMargin(10, 0, 10, 10);
    description->SetHeight(20);
    description->SetAutoWidth(0);
    description->SetEllipsis(DT_END_ELLIPSIS);

    auto* form = new KytUiVLayout(w->root);
    form->SetHeight(w->row->height);
    BuildForm(w, form);

    auto* options = new KytUiVLayout(w->root);
    options->SetHeight(50);
    AddOptionsHeader(options);
    w->logCheck = new KytUiCheckBox(options);
    w->logCheck->SetText(T("wndExec.lblLogPath"));
    w->logCheck->SetHeight(20);
    w->logCheck->SetMargin(20, 0, 20, 0);
    // Set before the callback is registered, so OnLogChecked cannot run while logPathBox and
    // logButton are still null. Both start enabled when the options are shown, which agrees with
    // the checked box.
    w->logCheck->SetChecked(w->options ? 1 : 0);
    w->logCheck->RegisterCallback("OnBoxChecked", OnLogChecked, w);
    auto* pathRow = new KytUiHLayout(w->root);
    pathRow->SetHeight(40);
    pathRow->SetInnerVertAlign(KytUiAlignment_Center);
    w->logPathBox = AddBox(pathRow, 0, "wndExec.cueLogPath", static_cast<int32_t>(FIELD_ROOM));
    w->logPathBox->SetText(w->defaultLogPath);
    w->logPathBox->SetMargin(20, 10, 20, 10);
    w->logPathBox->SetHeight(20);
    w->logButton = new KytUiButton(pathRow);
    w->logButton->SetText(T("wndExec.btnLogPath"));
    w->logButton->SetSize(106, 24);
    w->logButton->SetMarginRight(20);
    w->logButton->SetVertAlign(KytUiAlignment_Center);
    w->logButton->RegisterCallback("OnClick", OnLogBrowse, w);
    // For the Run style the two rows are hidden rather than left out, so Fill can still read
    // logCheck and logPathBox without testing for null. Their heights, 50 + 40, are the 90 that
    // KytExecWindow_New takes off.
    options->SetVisible(w->options ? 1 : 0);
    pathRow->SetVisible(w->options ? 1 : 0);

    auto* bar = new KytUiHLayout(w->root);
    bar->SetHeight(48);
    bar->SetInnerHorzAlign(KytUiAlignment_Right);
    if (theme)
        bar->SetBackground(KytResource_GetButtonBarBrush(theme));
    w->executeButton = new KytUiButton(bar, IDOK);
    w->executeButton->SetText(T("wndExec.btnExecute"));
    w->executeButton->SetSize(96, 24);
    w->executeButton->SetMargin(0, 12, 12, 12);
    w->executeButton->SetVertAlign(KytUiAlignment_Center);
    w->executeButton->RegisterCallback("OnClick", OnExecute, w);
    w->cancelButton = new KytUiButton(bar, IDCANCEL);
    w->cancelButton->SetText(T("btnCancel"));
    w->cancelButton->SetSize(96, 24);
    w->cancelButton->SetMargin(2, 12, 12, 12);
    w->cancelButton->SetVertAlign(KytUiAlignment_Center);
    w->cancelButton->RegisterCallback("OnClick", OnCancel, w);
    w->window->SetDefaultButton(w->executeButton);
    if (theme)
        KytResource_Release();
}

// ---- Handlers ----

int OnLogChecked(KytUiElement*, void* user, intptr_t)
{
    auto* w = static_cast<KytExecWindow*>(user);
    const int on = w->logCheck->IsChecked() ? 1 : 0;
    w->logPathBox->SetEnabled(on);
    w->logButton->SetEnabled(on);
    return 0;
}

// Keeps the two radio buttons and the two boxes in step: exactly one box is enabled, the one whose
// radio button is checked. The text of the other box is kept, and Fill ignores it because it looks
// only at the radio button.
void SelectQuery(KytExecWindow* w, bool query)
{
    w->mainBox->SetEnabled(query ? 0 : 1);
    w->queryBox->SetEnabled(query ? 1 : 0);
    w->commandRadio->SetChecked(query ? 0 : 1);
    w->queryRadio->SetChecked(query ? 1 : 0);
}

int OnCommandRadio(KytUiElement*, void* user, intptr_t)
{
    SelectQuery(static_cast<KytExecWindow*>(user), false);
    return 0;
}

int OnQueryRadio(KytUiElement*, void* user, intptr_t)
{
    SelectQuery(static_cast<KytExecWindow*>(user), true);
    return 0;
}

int OnLogBrowse(KytUiElement*, void* user, intptr_t)
{
    auto* w = static_cast<KytExecWindow*>(user);
    KytFileDialog* dialog = KytFileDialog_New(1);
    if (!dialog)
        return 0;
    KytFileDialog_AddFilter(dialog, T("wndExec.lblFileFilterAll"), "*.*");
    char path[PATH_SIZE] = {};
    if (KytFileDialog_Run(dialog, w->hwnd, path, sizeof(path)))
        w->logPathBox->SetText(path);
    KytFileDialog_Free(dialog);
    return 0;
}

int Ask(KytExecWindow* w, const char* key, UINT type)
{
    return KytMessageWindow_Show(w->hwnd, T(key), T("drex.productName"), type);
}

// The file is read into a temporary buffer, and the form changes only after every check and
// question has passed. Each earlier return therefore leaves the box, and any script loaded before,
// as they were.
int OnScriptBrowse(KytUiElement*, void* user, intptr_t)
{
    auto* w = static_cast<KytExecWindow*>(user);
    KytFileDialog* dialog = KytFileDialog_New(0);
    if (!dialog)
        return 0;
    KytFileDialog_AddFilter(dialog, T("wndExec.lblFileFilterScript"), "*.bat;*.ps1");
    KytFileDialog_AddFilter(dialog, T("wndExec.lblFileFilterAll"), "*.*");
    char path[PATH_SIZE] = {};
    const bool chosen = KytFileDialog_Run(dialog, w->hwnd, path, sizeof(path));
    KytFileDialog_Free(dialog);
    if (!chosen)
        return 0;
    std::vector<char> buffer(KYT_EXEC_WINDOW_SCRIPT_ROOM);
    size_t length = buffer.size();
    bool text = true;
    const int read = KytExecWindow_GetFileContent(path, buffer.data(), &length, &text);
    if (read == -1 || length == 0) {
        Ask(w, "wndExec.msgFileInvalid", MB_OK | MB_ICONWARNING);
        return 0;
    }
    if (!text && Ask(w, "wndExec.msgFileNotText", MB_YESNO | MB_ICONWARNING) != IDYES)
        return 0;
    if (read == 0 && Ask(w, "wndExec.msgFileWillBeTruncated", MB_YESNO | MB_ICONWARNING) != IDYES)
        return 0;
    // The bytes as they are; the box shows them as text (up to a NUL, undecodable bytes marked).
    w->loadedBytes.assign(buffer.data(), strnlen(buffer.data(), length));
    w->mainBox->SetText(KytExecText_Showable(buffer.data(), length).c_str());
    // Read back from the box instead of keeping the string that was set: if the box alters the
    // text, say its line ends, Fill's comparison would otherwise fail on a script nobody edited
    // and send the shown text instead of the bytes.
    w->loadedShown = TextOf(w->mainBox);
    w->loaded = true;
    return 0;
}

int OnCancel(KytUiElement*, void* user, intptr_t)
{
    static_cast<KytExecWindow*>(user)->window->EndDialog(0);
    return 0;
}

// A field that cannot go whole: the user is told which one, and nothing is sent.
bool TooLong(KytExecWindow* w, const char* cueKey)
{
    const std::string text = KytDialogLook_Format(T("wndExec.msgFieldTooLong"), T(cueKey), 512);
    KytMessageWindow_Show(w->hwnd, text.c_str(), T("drex.productName"), MB_OK | MB_ICONWARNING);
    return false;
}

// The request as the form shows it; false (the user told) when a field would have to be cut.
bool Fill(KytExecWindow* w, KytExecParams* params, std::string* command)
{
    // Only the Query form has this radio button; elsewhere the null test sends every style to
    // mainBox.
    const bool query = w->queryRadio && w->queryRadio->IsChecked();
    if (query) {
        *command = TextOf(w->queryBox);
        params->execFlags |= QUERY_FLAG;
    } else {
        *command = TextOf(w->mainBox);
        // A loaded script the user left as shown goes as the file's bytes.
        if (w->loaded && *command == w->loadedShown)
            *command = w->loadedBytes;
    }
    params->style = w->style;
    const std::string logPath = TextOf(w->logPathBox);
    if (!CopyField(params->outputPath, logPath))
        return TooLong(w, "wndExec.cueLogPath");
    // Nothing can be written to a file without a name: the output then only shows.
    params->writeToFile = w->logCheck->IsChecked() && !logPath.empty() ? 1 : 0;
    if (w->row->form == Form::Program) {
        if (!CopyField(params->parameters, TextOf(w->parametersBox)))
            return TooLong(w, "wndExec.cueParameters");
        if (!CopyField(params->directory, TextOf(w->directoryBox)))
            return TooLong(w, "wndExec.cueDirectory");
    }
    return true;
}

// The account to run under, from the environment, once the channel can carry it encrypted.
void AddCredentials(KytExecWindow* w, KytExecChannelEx* companion, KytExecParams* params)
{
    const char* login = std::getenv(LOGIN_VARIABLE);
    const char* password = std::getenv(PASSWORD_VARIABLE);
    // An empty variable counts as set; only a missing one leaves the request without an account
    // here.
    if (!login || !password)
        return;
    if (!KytExecChannelEx_IsNegotiated(companion)) {
        KYT_LOG_D(TAG, "not ready to pass credentials");
        return;
    }
    CopyCredential(params->user, login);
    CopyCredential(params->password, password);
    switch (w->style) {
    case KYT_EXEC_STYLE_RUN:
    case KYT_EXEC_STYLE_CMD:
    case KYT_EXEC_STYLE_PROCESS:
    case KYT_EXEC_STYLE_BATCH:
        params->execFlags |= RUN_AS_FLAG;
        break;
    case KYT_EXEC_STYLE_POWERSHELL:
        params->execFlags |= RUN_AS_PS_FLAG;
        break;
    default:
        break;
    }
}

int OnExecute(KytUiElement*, void* user, intptr_t)
{
    auto* w = static_cast<KytExecWindow*>(user);
    auto params = std::make_unique<KytExecParams>();
    // Fill writes only the fields its form has and ORs flags in, so the rest has to start at zero;
    // the account fields then stay empty strings when no account is added.
    std::memset(params.get(), 0, sizeof(KytExecParams));
    std::string command;
    if (!Fill(w, params.get(), &command))
        return 0;
    // A borrowed pointer: command must stay alive and unchanged until KytExecChannelEx_Execute has
    // returned.
    params->command = command.c_str();
    int result = -1;
    {
        // The block ends the use before the dialog closes or the failure message opens. A link
        // that yields no companion leaves result at -1 and is reported like a refused start.
        KytExecUse use(w->link);
        if (use) {
            AddCredentials(w, use.get(), params.get());
            result = KytExecChannelEx_Execute(use.get(), params.get(), nullptr);
        }
    }
    // Wiped on success and failure alike, before either return, because the heap block is freed
    // without being cleared.
    Wipe(params->password, sizeof(params->password));
    Wipe(params->user, sizeof(params->user));
    // Only 1 counts as started; with any other value the dialog stays open after the message, so
    // the user can change the fields or try again.
    if (result == 1) {
        w->window->EndDialog(1);
        return 0;
    }
    KYT_LOG_W(TAG, "KytExecWindow: the execution of style %u could not be started", w->style);
    Ask(w, "wndExec.msgExecFailure", MB_OK | MB_ICONERROR);
    return 0;
}

int OnDestroy(KytUiElement*, void* user, intptr_t)
{
    static_cast<KytExecWindow*>(user)->hwnd = nullptr;
    return 0;
}

// The default log file: a new name in the user's temporary folder (the file made for it goes again at once).
void MakeDefaultLogPath(KytExecWindow* w)
{
    char folder[PATH_SIZE] = {};
    // When either call fails the path stays empty: the log box then starts blank, and Fill turns
    // writing off until a name is entered.
    if (KytNt_GetTempPath(sizeof(folder), folder) == 0)
        return;
    char path[PATH_SIZE] = {};
    if (KytNt_GetTempFileName(folder, "out", 0, path, sizeof(path)) == 0)
        return;
    KytFile_Delete(path);
    std::memcpy(w->defaultLogPath, path, sizeof(w->defaultLogPath));
}

} // namespace

// Returns null for a style missing from STYLES, before anything is allocated. On success the
// caller owns the record and frees it with KytExecWindow_Free.
KytExecWindow* KytExecWindow_New(HWND owner, const KytExecLink& link, uint32_t style)
{
    const StyleRow* row = RowOf(style);
    if (!row)
        return nullptr;
    auto* w = new (std::nothrow) KytExecWindow();
    if (!w)
        return nullptr;
    w->owner = owner;
    w->link = link;
    w->style = style;
    w->row = row;
    w->options = style != KYT_EXEC_STYLE_RUN;
    MakeDefaultLogPath(w);
    w->window = new (std::nothrow) KytUiWindow();
    if (!w->window) {
        delete w;
        return nullptr;
    }
    KytUiWindow* window = w->window;
    window->SetWindowClassName("KytExecWindow");
    window->SetTitle(KytDialogLook_Format(T("wndExec.title"), T("drex.productName"), TITLE_SIZE).c_str());
    // A Script form gets 254 + 208 = 462; Run gets 40 + 208 - 90 = 158, because its two log rows
    // are hidden.
    window->SetClientSize(480, row->height + 208 - (w->options ? 0 : 90));
    window->RegisterCallback("OnDestroy", OnDestroy, w);
    w->hwnd = KytDialogLook_CreateModal(window, owner);
    if (!w->hwnd) {
        KYT_LOG_W(TAG, "KytExecWindow_New: the window could not be made");
        KytExecWindow_Free(w);
        return nullptr;
    }
    Build(w);
    window->Refresh();
    // Sized before it is centred, since the centre position depends on the final size.
    window->SizeToContent();
    window->CenterOnOwner();
    return w;
}

KytExecWindow* KytExecWindow_New(HWND owner, KytExecChannelEx* companion, uint32_t style)
{
    KytExecLink link;
    link.companion = companion;
    return KytExecWindow_New(owner, link, style);
}

int KytExecWindow_Run(KytExecWindow* w)
{
    if (!w || !w->window || !w->hwnd)
        return -1;
    // Called before the dialog loop starts, when the controls already exist. The view sits on the
    // stack and its pointers are borrowed, so the hook must not keep the view after returning.
    // Pointers to controls the form lacks are passed as null.
    if (g_hook) {
        KytExecWindowView view;
        view.window = w->hwnd;
        view.style = w->style;
        view.mainBox = w->mainBox;
        view.parametersBox = w->parametersBox;
        view.directoryBox = w->directoryBox;
        view.commandRadio = w->commandRadio;
        view.queryRadio = w->queryRadio;
        view.queryBox = w->queryBox;
        view.scriptButton = w->scriptButton;
        view.logCheck = w->logCheck;
        view.logPathBox = w->logPathBox;
        view.logButton = w->logButton;
        view.executeButton = w->executeButton;
        view.cancelButton = w->cancelButton;
        g_hook(g_hookUser, &view);
    }
    if (w->mainBox && w->mainBox->GetHandle())
        SetFocus(w->mainBox->GetHandle());
    const int rc = w->window->RunDialog();
    // OnExecute ends the dialog with 1 and OnCancel with 0; -1 is passed through as a failure, and
    // any further value is folded into 0, so callers see just three results.
    return rc == 1 ? 1 : rc == -1 ? -1 : 0;
}

void KytExecWindow_Free(KytExecWindow* w)
{
    if (!w)
        return;
    // The window goes first: destroying it can still call OnDestroy, which writes to the record
    // that the next line deletes.
    KytDialogLook_Destroy(w->window, w->hwnd);
    delete w;
}

HWND KytExecWindow_GetHandle(const KytExecWindow* w)
{
    return w ? w->hwnd : nullptr;
}

void KytExecWindow_SetTestHook(KytExecWindowHook hook, void* user)
{
    g_hook = hook;
    g_hookUser = user;
}

// The length works both ways: the buffer's room on entry, the bytes read on return. The result is
// 1 for a whole file, 0 for a cut one and -1 for a failure; with -1 neither length nor isText is
// changed, and an empty file counts as a failure. The buffer gets no terminator, so callers have
// to work with the length.
int KytExecWindow_GetFileContent(const char* path, char* buffer, size_t* length, bool* isText)
{
    if (!path || !buffer || !length || !isText || *length == 0)
        return -1;
    FILE* file = KytFile_Open(path, "rb");
    if (!file)
        return -1;
    const size_t room = *length;
    const size_t read = std::fread(buffer, 1, room, file);
    if (read == 0 || std::ferror(file)) {
        if (std::ferror(file))
            KYT_LOG_W(TAG, "the file %s could not be read", path);
        std::fclose(file);
        return -1;
    }
    // Stays 1 for a file that exactly fills the buffer: with room for 100 bytes, a file of 100
    // gives 1, and one of 101 gives 0 with a length of 100.
    int result = 1;
    // Room filled: the file is longer when one more byte can be read.
    if (read == room && std::fgetc(file) != EOF) {
        const uint64_t size = KytFile_Size(path);
        KYT_LOG_W(TAG, "the file %s exceeds the maximum length by %lld bytes", path,
                  static_cast<long long>(size) - static_cast<long long>(KYT_EXEC_WINDOW_TEXT_MAX));
        result = 0;
    }
    WCHAR* mime = nullptr;
    // The type is judged from the bytes alone, as no URL or proposed type is passed. A type
    // starting with "text", such as text/plain, sets isText to true; when no type comes back,
    // isText keeps the caller's value, which OnScriptBrowse presets to true so that no question is
    // asked.
    if (FindMimeFromData(nullptr, nullptr, buffer, static_cast<DWORD>(read), nullptr, 0, &mime, 0) == S_OK && mime) {
        *isText = mime[0] == 't' && mime[1] == 'e' && mime[2] == 'x' && mime[3] == 't';
        CoTaskMemFree(mime);
    }
    *length = read;
    std::fclose(file);
    return result;
}
