/*
 * Lets the user pick tables or write an SQL query, has the sharer run it, and turns the JSON it
 * leaves in a temporary file into a report page. Execute starts a run; OnUserMsg receives its
 * events and calls FinalOutput at the last output record, which queues RunJob on a worker thread.
 * RunJob puts its result in the Mailbox before posting a message, and TablesParsed or
 * ReportWritten picks it up on the UI thread. Loading the table list when the window opens takes
 * the same route, told apart by the listing flag. EnterState keeps the controls in step with the
 * run.
 */
#include "app/sysreport_window.h"

#include "app/dialog_look.h"
#include "app/exec_events.h"
#include "app/sysreport_page.h"
#include "app/sysreport_view.h"
#include "channel/exec/exec_channel_ex.h"
#include "platform/ui/shell.h"
#include "platform/x11/apc.h"
#include "shared/resource.h"
#include "ui/button.h"
#include "ui/image.h"
#include "ui/label.h"
#include "ui/layout.h"
#include "ui/link.h"
#include "ui/listview.h"
#include "ui/message_window.h"
#include "ui/spinner.h"
#include "ui/textbox.h"
#include "ui/utilities.h"
#include "ui/window.h"
#include "utils/file.h"
#include "utils/log.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>

using namespace kyt::win;

namespace {

constexpr const char* TAG = "KytSondrReportWindow";
// TablesParsed looks for the key "name" in the rows, so the selected column must keep that name.
constexpr const char* LISTING_QUERY = "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name;";
constexpr size_t TITLE_SIZE = 256;

// Atomic because the UI thread sets it while the worker may be reading it in Pause.
std::atomic<uint32_t> g_minimumStepMs{1000};
// Guards g_assetFolder. The worker never reads that string: FinalOutput copies it into the job
// under this lock.
std::mutex g_assetLock;
std::string g_assetFolder = KYT_SYSREPORT_ASSET_FOLDER;
KytSondrReportHook g_hook = nullptr;
void* g_hookUser = nullptr;

const char* T(const char* key)
{
    return KytDialogLook_Text(key);
}

// A query offered as a link above the query box. The id is both the link's id in the markup Build
// writes and the key OnSample searches by.
struct Sample {
    const char* id;
    const char* query;
};
// Build names these three entries by index in its markup, so a further sample needs a further link
// there too.
constexpr Sample SAMPLES[] = {
    {"list_tables", "SELECT name FROM sqlite_master WHERE type='table'; /* List tables */"},
    {"table_schema", "PRAGMA table_info(etc_hosts); /* Query table schema */"},
    {"sample_query", "SELECT * FROM etc_hosts; /* Select all from table */"},
};

struct Mailbox;

} // namespace

// The window's whole state, used on the UI thread. The worker gets copies in a Job and shares
// nothing with it but the mailbox.
struct KytSondrReportWindow {
    HWND hwnd = nullptr;
    HWND owner = nullptr;
    KytExecLink link; // to the exec companion, taken for each call
    KytUiWindow* window = nullptr;
    KytUiVLayout* tablesPanel = nullptr;
    KytUiVLayout* queryPanel = nullptr;
    KytUiTextBox* title = nullptr;
    KytUiCheckBox* customQuery = nullptr;
    KytUiTextBox* query = nullptr;
    KytUiSysLink* links = nullptr;
    KytUiButton* generate = nullptr;
    KytUiListView* tables = nullptr;
    KytUiImage* errorImage = nullptr;
    KytUiLabel* status = nullptr;
    KytUiCircularProgressBar* spinner = nullptr;
    KytUiWindow* bottom = nullptr;
    int32_t state = KYT_SONDR_IDLE;
    // Set by the created message and cleared when the run ends, fails or is cancelled. While it is
    // set, OnGenerate starts nothing new.
    KytExecSession* execution = nullptr;
    KytApc* worker = nullptr;
    // True from the start of the table listing until its result or failure is handled. It chooses
    // the status texts and tells the worker which kind of step to run.
    bool listing = false;
    bool busy = false;
    bool custom = false; // the running report is a custom query
    // Set first thing in OnDestroy, so that a last output record handled after that is freed
    // without queueing work on a worker that is gone.
    bool destroyed = false;
    // The file the query output goes to, created once and used again for each run. An empty string
    // means there is no file to delete, which OnDestroy and FreeRecord both rely on.
    char outputPath[KYT_SYSREPORT_PATH_SIZE] = {};
    // The title as it was when the output was complete. The page and the view window both take it
    // from here, so typing in the title box later cannot make them differ.
    char reportTitle[KYT_SYSREPORT_TITLE_SIZE] = {};
    std::shared_ptr<Mailbox> mailbox;
};

namespace {

// What the worker hands back, shared by the worker and the window: a result the window never took (it went
// first, or the post failed) goes with the last of them, and a report file nobody will show is deleted.
struct Mailbox {
    std::mutex lock;
    std::unique_ptr<KytSysReportJson> tables;
    std::string reportPath;
    ~Mailbox()
    {
        if (!reportPath.empty())
            unlink(reportPath.c_str());
    }
};

// One step of the worker: everything it needs, copied, so that it never touches the record.
struct Job {
    HWND target = nullptr;
    std::shared_ptr<Mailbox> mailbox;
    bool tables = false; // the table loading, else the report writing
    bool custom = false;
    std::string outputPath;
    std::string title;
    std::string folder;
    std::string assetFolder;
};

// Sleeps for what is left of the minimum step time, counted from the step's start: with 1000 ms, a
// step that took 300 ms sleeps 700 ms more, and one that took 1200 ms does not sleep. This keeps
// the spinner and status text from just flashing by.
void Pause(std::chrono::steady_clock::time_point start)
{
    const auto until = start + std::chrono::milliseconds(g_minimumStepMs.load());
    const auto now = std::chrono::steady_clock::now();
    if (now < until)
        std::this_thread::sleep_for(until - now);
}

// Copies one report template into a string and frees the buffer it came in. The ok flag is cleared
// on failure and never set, so one flag can gather the outcome of several calls. A null theme
// counts as a failure.
std::string Template(KytResource* theme, int index, bool* ok)
{
    char* text = nullptr;
    const int n = theme ? KytResource_GetReportTemplate(theme, index, &text) : -1;
    std::string out;
    if (n >= 0 && text)
        out.assign(text, static_cast<size_t>(n));
    else
        *ok = false;
    std::free(text);
    return out;
}

// Runs on the worker thread. It reads the query's output file and either hands over the parsed
// table list or writes the report page, then posts 1 or -1 to the window.
void RunJob(void* argument)
{
    // The step owns its job from here, so both ways out free it.
    std::unique_ptr<Job> job(static_cast<Job*>(argument));
    // Taken before the parsing, so that the real work counts towards the minimum time.
    const auto start = std::chrono::steady_clock::now();
    auto value = std::make_unique<KytSysReportJson>();
    const bool parsed = KytSysReport_ReadOutput(job->outputPath.c_str(), value.get()) == 1;
    if (job->tables) {
        {
            // The lock is held just for the hand-over, not through the sleep below, where it would
            // make the UI thread wait in TablesParsed.
            std::lock_guard<std::mutex> guard(job->mailbox->lock);
            job->mailbox->tables = parsed ? std::move(value) : nullptr;
        }
        Pause(start);
        PostMessageW(job->target, KYT_SONDR_MSG_TABLES, 0, parsed ? 1 : -1);
        return;
    }
    std::string written;
    if (parsed) {
        KytResource* theme = KytResource_Get();
        // Stays true only if the theme and all three templates could be read; otherwise no page is
        // written.
        bool ok = theme != nullptr;
        KytSysReportTemplates templates;
        templates.head = Template(theme, 0, &ok);
        templates.body = Template(theme, 1, &ok);
        templates.script = Template(theme, 2, &ok);
        if (theme)
            KytResource_Release();
        // Read for each report: a package installed meanwhile is used at once. A missing file is logged once and
        // leaves the page readable (its tables are HTML).
        KytSysReportAssets assets;
        KytSysReport_LoadAssets(job->assetFolder.c_str(), &assets);
        if (!ok || KytSysReport_WriteFile(job->folder.c_str(), job->title,
                                          KytSysReport_PageText(job->title, *value, job->custom, templates, assets),
                                          &written) != 1) {
            // An empty path is the sign of failure from here on: it makes the message say -1 and
            // leaves the mailbox no file to delete.
            written.clear();
            KYT_LOG_W(TAG, "the report could not be written");
        }
    } else {
        KYT_LOG_W(TAG, "the query's output is no JSON value");
    }
    // Frees the parsed output, which can be large, before the sleep rather than after it.
    value.reset();
    {
        // The path is stored before the post because the handler may run as soon as the message is
        // out. If it never runs, the mailbox's destructor deletes the file.
        std::lock_guard<std::mutex> guard(job->mailbox->lock);
        job->mailbox->reportPath = written;
    }
    Pause(start);
    PostMessageW(job->target, KYT_SONDR_MSG_REPORT, 0, written.empty() ? -1 : 1);
}

// Gives the folder for both the query output and the report pages, with /tmp when the known
// temporary folder cannot be had.
std::string TempFolder()
{
    char folder[KYT_SYSREPORT_PATH_SIZE] = {};
    if (!KytPath_CombineKnown(folder, sizeof(folder), KytKnownPathTemp, nullptr))
        return "/tmp";
    return folder;
}

// Switches the controls of the panel in use, chosen by w->custom, and the ones common to both. The
// check box is among them, so the user cannot change panels during a run and the same controls
// that were disabled are enabled again.
void SetInputs(KytSondrReportWindow* w, bool enabled)
{
    const int on = enabled ? 1 : 0;
    if (w->custom) {
        w->links->SetEnabled(on);
        w->query->SetEnabled(on);
    } else {
        w->tables->SetEnabled(on);
    }
    w->title->SetEnabled(on);
    w->customQuery->SetEnabled(on);
    w->generate->SetEnabled(on);
}

void SetStatus(KytSondrReportWindow* w, const char* text)
{
    w->status->SetText(text ? text : "");
    if (w->status->GetHandle())
        InvalidateRect(w->status->GetHandle(), nullptr, TRUE);
}

// Stores the state and brings the inputs, spinner, status text and error icon in line with it. It
// does not check where the window comes from, so callers must set listing and custom before the
// call: the texts and the choice of inputs depend on them.
void EnterState(KytSondrReportWindow* w, int32_t state)
{
    w->state = state;
    switch (state) {
    case KYT_SONDR_IDLE:
        SetInputs(w, true);
        w->spinner->Stop();
        SetStatus(w, "");
        w->busy = false;
        break;
    case KYT_SONDR_EXECUTING:
        SetInputs(w, false);
        // An error hides the spinner outright, so a new run has to make it visible again before
        // starting it.
        w->spinner->SetVisible(1);
        w->spinner->Start();
        SetStatus(w, T(w->listing ? "wndSondrReport.lblStatusLoadingTables" : "wndSondrReport.lblStatusExecuting"));
        w->errorImage->SetVisible(0);
        w->busy = true;
        break;
    // Follows the executing state, so the inputs are already disabled and the spinner is turning;
    // just the text changes.
    case KYT_SONDR_PROCESSING:
        SetStatus(w, T(w->listing ? "wndSondrReport.lblStatusLoadingTables" : "wndSondrReport.lblStatusGenerating"));
        w->busy = true;
        break;
    case KYT_SONDR_DONE:
    // Stopping is enough to hide the spinner, as Build set it to be invisible when stopped.
    case KYT_SONDR_CANCELLED:
        SetInputs(w, true);
        w->spinner->Stop();
        SetStatus(w, "");
        w->busy = false;
        break;
    case KYT_SONDR_ERROR:
        SetInputs(w, true);
        w->spinner->Stop();
        // The spinner and the error icon share one 20 by 20 canvas, so the spinner makes room for
        // the icon.
        w->spinner->SetVisible(0);
        SetStatus(w, T("wndSondrReport.lblStatusError"));
        w->errorImage->SetVisible(1);
        w->busy = false;
        break;
    default:
        break;
    }
    if (w->bottom)
        w->bottom->UpdateLayout(1);
}

// Sends one command to the sharer and returns 1 once it is accepted, or -1 after telling the user.
// It leaves the state alone: the window moves to executing when the created message arrives. With
// sql set the command is a query, otherwise it is a set of options such as "--json -a etc_hosts".
// OnGenerate frees its text right after this returns.
int Execute(KytSondrReportWindow* w, const char* command, bool sql)
{
    KytExecParams params{};
    params.style = 128;
    params.execFlags = sql ? 1u : 0u;
    params.command = command;
    std::snprintf(params.outputPath, sizeof(params.outputPath), "%s", w->outputPath);
    params.writeToFile = 1;
    // Holds the companion for this call and is false when there is none to be had, for example
    // after the channel closed.
    KytExecUse use(w->link);
    if (!use || KytExecChannelEx_Execute(use.get(), &params, w->hwnd) != 1) {
        KytMessageWindow_Show(w->hwnd, T("wndSondr.msgExecFailed"), nullptr, MB_OK | MB_ICONERROR);
        return -1;
    }
    return 1;
}

// The two panels lie on the same canvas, so one is hidden when the other shows. Also records the
// choice in w->custom, which SetInputs goes by.
void ShowQueryPanel(KytSondrReportWindow* w, bool custom)
{
    w->custom = custom;
    w->queryPanel->SetVisible(custom ? 1 : 0);
    w->tablesPanel->SetVisible(custom ? 0 : 1);
    w->window->UpdateLayout(1);
}

int OnCustomQuery(KytUiElement*, void* user, intptr_t)
{
    auto* w = static_cast<KytSondrReportWindow*>(user);
    ShowQueryPanel(w, w->customQuery->IsChecked());
    return 0;
}

// Puts the clicked sample into the query box, replacing what is there, and does not run it. A null
// or unknown id leaves the box as it is.
int OnSample(KytUiElement*, void* user, const char* id)
{
    auto* w = static_cast<KytSondrReportWindow*>(user);
    for (const Sample& s : SAMPLES) {
        if (id && std::strcmp(id, s.id) == 0)
            w->query->SetText(s.query);
    }
    return 0;
}

// Starts a report from the checked tables or from the user's own query. Nothing checked or an
// empty query box gives a warning and starts nothing.
int OnGenerate(KytUiElement*, void* user, intptr_t)
{
    auto* w = static_cast<KytSondrReportWindow*>(user);
    // The session alone would not do: FinalOutput clears it while the worker still has the output
    // file to read, and a new run would write to that same file. The state covers that time.
    if (w->execution || w->state == KYT_SONDR_EXECUTING || w->state == KYT_SONDR_PROCESSING)
        return 0;
    if (!w->customQuery->IsChecked()) {
        std::string names;
        const int count = w->tables->GetItemCount();
        for (int i = 0; i < count; ++i) {
            if (w->tables->GetCheckState(i) != 1)
                continue;
            char text[260] = {};
            w->tables->GetItemText(i, 0, text, sizeof(text));
            if (!names.empty())
                names += ",";
            names += text;
        }
        if (names.empty()) {
            KytMessageWindow_Show(w->hwnd, T("wndSondrReport.msgNoTables"), nullptr, MB_OK | MB_ICONWARNING);
            return 0;
        }
        // With etc_hosts and users checked this gives "--json -a etc_hosts,users": names joined by
        // commas without spaces, so they stay one argument.
        const std::string command = "--json -a " + names;
        w->custom = false;
        Execute(w, command.c_str(), false);
        return 0;
    }
    char* text = nullptr;
    // DupText hands out a copy that is freed here on both paths; freeing null is harmless.
    if (w->query->DupText(&text) < 0 || !text || !*text) {
        std::free(text);
        KytMessageWindow_Show(w->hwnd, T("wndSondrReport.msgNoQuery"), nullptr, MB_OK | MB_ICONWARNING);
        return 0;
    }
    // Set again from the check box for this run, as the page text and SetInputs both depend on it.
    w->custom = true;
    Execute(w, text, true);
    std::free(text);
    return 0;
}

// Handles the end of the table listing. On failure the list keeps its old items and the window
// shows the error; JSON that is not an array counts as success but leaves the list empty.
void TablesParsed(KytSondrReportWindow* w, bool parsed)
{
    std::unique_ptr<KytSysReportJson> value;
    {
        std::lock_guard<std::mutex> guard(w->mailbox->lock);
        // Moved out under the lock, so the list can be filled without holding it.
        value = std::move(w->mailbox->tables);
    }
    parsed = parsed && value;
    w->listing = false;
    if (parsed && value) {
        w->tables->DeleteAllItems();
        if (value->is_array()) {
            int index = 0;
            for (const KytSysReportJson& element : *value) {
                if (!element.is_object())
                    continue;
                const auto name = element.find("name");
                if (name == element.end() || !name->is_string())
                    continue;
                const std::string text = name->get<std::string>();
                LVITEMX item;
                item.mask = LVIF_TEXT;
                // Counts the accepted rows, not the array's positions, so the items have no gaps:
                // from a named row, a number and another named row come items 0 and 1.
                item.iItem = index++;
                item.pszText = text.c_str();
                w->tables->InsertItem(&item);
            }
        }
    }
    EnterState(w, parsed ? KYT_SONDR_DONE : KYT_SONDR_ERROR);
}

// Handles the end of the report writing. The file belongs to the view once that is shown; in every
// other case it is deleted here.
void ReportWritten(KytSondrReportWindow* w, bool written)
{
    std::string path;
    {
        std::lock_guard<std::mutex> guard(w->mailbox->lock);
        // The swap leaves the mailbox's path empty, so its destructor will not delete a file the
        // view is showing.
        path.swap(w->mailbox->reportPath);
    }
    int shown = -1;
    if (written && !path.empty())
        shown = KytSondrReportViewWindow_Show(w->reportTitle, path.c_str());
    if (!path.empty() && shown != 1)
        unlink(path.c_str());
    EnterState(w, shown == 1 ? KYT_SONDR_DONE : KYT_SONDR_ERROR);
}

// Called when the last output record is in and the file is complete. Fixes the title, enters the
// processing state and queues the worker's step. The title box's text is used if there is any,
// otherwise a default title.
void FinalOutput(KytSondrReportWindow* w)
{
    w->execution = nullptr;
    std::string title;
    char* text = nullptr;
    if (w->title->DupText(&text) >= 0 && text && *text)
        title = text;
    std::free(text);
    if (title.empty())
        title = KytSysReport_DefaultTitle(T("wndSondrReport.fileDefaultReport"));
    // A title longer than the buffer is cut to fit, always with its closing zero.
    std::snprintf(w->reportTitle, sizeof(w->reportTitle), "%s", title.c_str());
    EnterState(w, KYT_SONDR_PROCESSING);
    auto* job = new (std::nothrow) Job;
    if (job) {
        job->target = w->hwnd;
        // Sharing the mailbox keeps it alive for the step even if the window's record goes first.
        job->mailbox = w->mailbox;
        job->tables = w->listing;
        job->custom = w->custom;
        job->outputPath = w->outputPath;
        job->title = w->reportTitle;
        job->folder = TempFolder();
        std::lock_guard<std::mutex> guard(g_assetLock);
        job->assetFolder = g_assetFolder;
    }
    // A queued job belongs to RunJob. One that could not be queued is deleted here, and since no
    // message will follow, the error state is entered at once.
    if (!job || KytApc_Queue(w->worker, RunJob, job) != 1) {
        delete job;
        w->listing = false;
        EnterState(w, KYT_SONDR_ERROR);
    }
}

// Receives both the execution's events and the worker's results. Returns 1 for a message it
// handled and 0 for others.
int OnUserMsg(KytUiElement*, void* user, intptr_t arg)
{
    auto* w = static_cast<KytSondrReportWindow*>(user);
    auto* msg = reinterpret_cast<KytUiMessage*>(arg);
    if (!msg)
        return 0;
    switch (msg->message) {
    case KYT_EXEC_MSG_CREATED:
        w->execution = reinterpret_cast<KytExecSession*>(msg->lParam);
        EnterState(w, KYT_SONDR_EXECUTING);
        return 1;
    case KYT_EXEC_MSG_RESULT:
        // The cast takes the low 32 bits as a signed number, so 0xFFFFFFFF counts as -1 even when
        // lParam is wider. A result of zero or more changes nothing, as the last output record
        // moves the window on; a negative one is treated like an abort.
        if (static_cast<int32_t>(msg->lParam) >= 0)
            return 1;
        [[fallthrough]];
    case KYT_EXEC_MSG_ABORTED:
        w->execution = nullptr;
        w->listing = false;
        EnterState(w, KYT_SONDR_ERROR);
        return 1;
    case KYT_EXEC_MSG_OUTPUT: {
        auto* record = reinterpret_cast<KytExecOutputRecord*>(msg->lParam);
        // Read before the record is freed in the next line. The output itself is in the file, so
        // the record's end mark is all that is needed here.
        const bool last = record && record->last;
        KytExecOutputRecord_Free(record);
        if (last && !w->destroyed)
            FinalOutput(w);
        return 1;
    }
    case KYT_EXEC_MSG_CANCELLED:
        w->execution = nullptr;
        w->listing = false;
        EnterState(w, KYT_SONDR_CANCELLED);
        return 1;
    case KYT_SONDR_MSG_TABLES:
        TablesParsed(w, msg->lParam == 1);
        return 1;
    case KYT_SONDR_MSG_REPORT:
        ReportWritten(w, msg->lParam == 1);
        return 1;
    default:
        return 0;
    }
}

// Just ends the modal loop. KytSondrReportWindow_RunDialog then destroys the window, which runs
// OnDestroy.
int OnClose(KytUiElement*, void* user, intptr_t)
{
    static_cast<KytSondrReportWindow*>(user)->window->EndDialog(2);
    return 0;
}

// Undoes what the window has running, in a set order: the worker stops first, so nothing is
// reading the output file when it is deleted. Waiting for a running step includes its Pause, so
// closing can take up to the minimum step time or longer.
int OnDestroy(KytUiElement*, void* user, intptr_t)
{
    auto* w = static_cast<KytSondrReportWindow*>(user);
    w->destroyed = true;
    KytApc_Free(w->worker); // a running step finishes first; what it leaves in the mailbox goes with the record
    w->worker = nullptr;
    if (w->execution) {
        // The session pointer is only compared with the companion's list, never followed.
        KytExecUse use(w->link);
        if (use)
            KytExecChannelEx_Cancel(use.get(), w->execution);
    }
    w->execution = nullptr;
    if (w->outputPath[0])
        unlink(w->outputPath);
    // Marks the file as deleted, so FreeRecord does not try again on a name that may by then
    // belong to someone else.
    w->outputPath[0] = '\0';
    return 0;
}

KytUiLabel* AddLabel(KytUiElement* parent, const char* text)
{
    auto* label = new KytUiLabel(parent);
    label->SetText(text);
    label->SetMargin(10, 0, 10, 10);
    label->SetHeight(20);
    return label;
}

// Creates the controls from top to bottom and hooks up their handlers. The created elements are
// kept as plain pointers in the record; apart from the bottom bar they go with the window. Without
// a theme the brushes are left out and the rest is built the same.
bool Build(KytSondrReportWindow* w)
{
    KytResource* theme = KytResource_Get();
    HBRUSH bar = theme ? KytResource_GetButtonBarBrush(theme) : nullptr;
    KytUiWindow* window = w->window;
    auto* root = new KytUiVLayout(window);
    if (theme)
        root->SetBackground(KytResource_GetWindowBrush(theme));
    KytDialogLook_AddHeader(root, T("wndSondrReport.lblHeader"));
    AddLabel(root, T("wndSondrReport.lblDescription"));

    w->title = new KytUiTextBox(root, 0);
    w->title->SetCueBanner(T("wndSondrReport.cueReportTitle"));
    w->title->SetHeight(24);
    w->title->SetMargin(10, 0, 10, 4);
    w->title->SetMaxLength(127);

    w->customQuery = new KytUiCheckBox(root);
    w->customQuery->SetText(T("wndSondrReport.cbxCustomQuery"));
    w->customQuery->SetHeight(24);
    w->customQuery->SetMargin(10, 0, 10, 10);
    w->customQuery->RegisterCallback("OnBoxChecked", OnCustomQuery, w);

    auto* canvas = new KytUiCanvas(root);
    // Room for the taller of the uses: the query panel's links take 24 and its text box 80,
    // together 104.
    canvas->SetHeight(104);
    canvas->SetMargin(10, 0, 10, 10);
    w->tablesPanel = new KytUiVLayout(canvas);
    w->tables = new KytUiListView(w->tablesPanel, LVS_NOCOLUMNHEADER);
    w->tables->SetCheckBoxes(1);
    w->tables->SetShowHeader(0);
    w->tables->SetSelectable(0);
    w->tables->SetEmptyText(T("wndSondrReport.cueNoTables"));
    w->tables->Create();
    LVCOLUMNX column;
    column.mask = LVCF_TEXT | LVCF_WIDTH;
    column.cx = w->tables->ScaleForDpi(200); // the list's column width, as every size, at the window's DPI
    column.pszText = "";
    w->tables->InsertColumn(0, &column);
    w->tables->SetView(static_cast<int>(LV_VIEW_LIST));

    w->queryPanel = new KytUiVLayout(canvas);
    w->links = new KytUiSysLink(w->queryPanel);
    w->links->SetHeight(24);
    w->links->SetInnerVertAlign(KytUiAlignment_Center);
    char markup[256] = {};
    std::snprintf(markup, sizeof(markup), "<a id=\"%s\">%s</a> | <a id=\"%s\">%s</a> | <a id=\"%s\">%s</a>",
                  SAMPLES[0].id, T("wndSondrReport.lnkListTables"), SAMPLES[1].id, T("wndSondrReport.lnkQuerySchema"),
                  SAMPLES[2].id, T("wndSondrReport.lnkQuerySample"));
    w->links->SetText(markup, 3);
    // OnSample takes the link's id as a string where the other handlers take an integer, hence
    // KytUiFn around it.
    w->links->RegisterCallback("OnAction", KytUiFn(OnSample), w);
    w->query = new KytUiTextBox(w->queryPanel, 0x3010C4);
    w->query->SetHeight(80);
    KytUiFontRecord mono;
    mono.pointSize = 10;
    mono.weight = 300;
    mono.face = "Courier New";
    w->query->SetFont(mono);
    w->query->SetMaxLength(4096);

    w->bottom = new KytUiWindow(root);
    w->bottom->SetWindowClassName("KytSondrReportBottomLayoutWindow");
    w->bottom->SetHeight(44);
    if (bar)
        w->bottom->SetBackground(bar);
    w->bottom->Create();
    auto* barLayout = KytDialogLook_AddButtonBar(w->bottom, KytUiAlignment_Right);
    auto* left = KytDialogLook_AddButtonBar(barLayout, KytUiAlignment_Left);
    // Margins of 12 above and below the 20 high icons fill the bar's height of 44.
    auto* icons = new KytUiCanvas(left);
    icons->SetSize(20, 20);
    icons->SetMargin(10, 12, 4, 12);
    w->spinner = new KytUiCircularProgressBar(icons);
    w->spinner->SetSize(20, 20);
    w->spinner->SetMarginRight(4);
    w->spinner->SetColor(RGB(0xFF, 0xFF, 0xFF));
    if (bar)
        w->spinner->SetBackground(bar);
    w->spinner->SetVisibleWhenStopped(0);
    w->errorImage = new KytUiImage(icons);
    w->errorImage->SetStockIcon(SIID_ERROR, 20, 20);
    w->errorImage->SetSize(20, 20);
    if (bar)
        w->errorImage->SetBackground(bar);
    w->errorImage->SetVisible(0);
    w->status = new KytUiLabel(left);
    w->status->SetAutoWidth(0);
    w->status->SetForeground(reinterpret_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    w->status->SetInnerVertAlign(KytUiAlignment_Center);
    if (bar)
        w->status->SetBackground(bar);
    w->status->SetText(T("wndSondrReport.lblStatusError"));
    w->generate = new KytUiButton(barLayout, IDOK);
    w->generate->SetText(T("wndSondrReport.btnGenerate"));
    w->generate->SetSize(96, 24);
    w->generate->SetMarginAll(4);
    w->generate->SetVertAlign(KytUiAlignment_Center);
    w->generate->RegisterCallback("OnClick", OnGenerate, w);
    if (theme)
        KytResource_Release();

    window->SetDefaultButton(w->generate);
    window->Refresh();
    window->SizeToContent();
    ShowQueryPanel(w, false);
    // Comes after the sizing, since the centred position depends on the window's final size.
    window->CenterOnOwner();
    return true;
}

// Frees a record at any stage of its making, which is why KytSondrReportWindow_NewForLink calls it
// on its failure paths. The worker goes first, as its step reads the output file.
void FreeRecord(KytSondrReportWindow* w)
{
    if (!w)
        return;
    KytApc_Free(w->worker);
    if (w->outputPath[0])
        unlink(w->outputPath);
    // A child window is not deleted with its parent's tree: the button bar goes first, by hand.
    delete w->bottom;
    delete w->window;
    delete w;
}

} // namespace

KytSondrReportWindow* KytSondrReportWindow_New(HWND owner, KytExecChannelEx* companion)
{
    KytExecLink link;
    link.companion = companion;
    return KytSondrReportWindow_NewForLink(owner, link);
}

KytSondrReportWindow* KytSondrReportWindow_NewForLink(HWND owner, const KytExecLink& link)
{
    auto* w = new (std::nothrow) KytSondrReportWindow();
    if (!w)
        return nullptr;
    w->owner = owner;
    w->link = link;
    w->worker = KytApc_New();
    w->mailbox = std::make_shared<Mailbox>();
    const std::string folder = TempFolder();
    // With /tmp this gives "/tmp/outXXXXXX"; the slash is added only if the folder does not end in
    // one.
    std::string pattern = folder + (folder.back() == '/' ? "" : "/") + "outXXXXXX";
    // The length must be below the buffer's size, not equal to it, because the copy includes the
    // closing zero.
    if (!w->worker || pattern.size() >= sizeof(w->outputPath)) {
        FreeRecord(w);
        return nullptr;
    }
    std::memcpy(w->outputPath, pattern.c_str(), pattern.size() + 1);
    // Replaces the six X in place with a unique ending and creates the file, so the name is taken
    // from here on.
    const int fd = mkstemp(w->outputPath);
    if (fd < 0) {
        // No file was made, so the name is cleared to keep FreeRecord from deleting anything by
        // it.
        w->outputPath[0] = '\0';
        FreeRecord(w);
        return nullptr;
    }
    // Later steps use the file by its name; the descriptor is not needed.
    close(fd);

    w->window = new (std::nothrow) KytUiWindow();
    if (!w->window) {
        FreeRecord(w);
        return nullptr;
    }
    KytUiWindow* window = w->window;
    window->SetWindowClassName("KytSondrReportWindow");
    window->SetTitle(KytDialogLook_Format(T("wndSondrReport.title"), T("drex.productName"), TITLE_SIZE).c_str());
    window->SetOwnerWindow(owner);
    window->SetClientSize(640, 100);
    window->SetModal(1);
    window->SetExStyle(0x10001);
    window->SetStyle(0xC80000);
    window->RegisterCallback("OnUserMsg", OnUserMsg, w);
    window->RegisterCallback("OnDestroy", OnDestroy, w);
    window->RegisterCallback("OnClose", OnClose, w);
    if (window->Create() != 1 || !window->GetHandle()) {
        KYT_LOG_W(TAG, "KytSondrReportWindow_New: the window could not be built");
        FreeRecord(w);
        return nullptr;
    }
    // Needed before Execute, which passes this handle along so that the run's events reach
    // OnUserMsg.
    w->hwnd = window->GetHandle();
    Build(w);
    // Set before the run starts, so that the first event already finds it. If the start fails the
    // window still opens, with an empty table list, and the user can write a query.
    w->listing = true;
    if (Execute(w, LISTING_QUERY, true) != 1)
        w->listing = false;
    return w;
}

int KytSondrReportWindow_RunDialog(KytSondrReportWindow* w)
{
    if (!w || !w->window || !w->hwnd)
        return -1;
    if (g_hook)
        g_hook(g_hookUser, w);
    const int rc = w->window->RunDialog();
    // The window must go while the record still exists, because OnDestroy works on it.
    if (kyt::win::IsWindow(w->hwnd))
        DestroyWindow(w->hwnd);
    w->hwnd = nullptr;
    FreeRecord(w);
    return rc;
}

// Lends out the window's own pointers; they are no longer valid once the dialog has returned and
// the record is freed.
bool KytSondrReportWindow_GetView(KytSondrReportWindow* w, KytSondrReportView* view)
{
    if (!w || !view)
        return false;
    view->window = w->hwnd;
    view->title = w->title;
    view->customQuery = w->customQuery;
    view->links = w->links;
    view->query = w->query;
    view->tables = w->tables;
    view->generate = w->generate;
    view->status = w->status;
    view->spinner = w->spinner;
    view->errorImage = w->errorImage;
    view->tablesPanel = w->tablesPanel;
    view->queryPanel = w->queryPanel;
    return true;
}

// Gives -1 for a null window, a value none of the states has.
int32_t KytSondrReportWindow_GetState(KytSondrReportWindow* w)
{
    return w ? w->state : -1;
}

// Points into the record, so it must not be kept longer than the window. The string is empty once
// OnDestroy has run.
const char* KytSondrReportWindow_GetOutputPath(KytSondrReportWindow* w)
{
    return w ? w->outputPath : "";
}

void KytSondrReportWindow_SetTestHook(KytSondrReportHook hook, void* user)
{
    g_hook = hook;
    g_hookUser = user;
}

// Takes effect from the next time a step reaches Pause, which may be one already running.
void KytSondrReportWindow_SetMinimumStepTime(uint32_t milliseconds)
{
    g_minimumStepMs = milliseconds;
}

// Affects reports whose step is queued after the call; a queued job keeps the folder it copied. An
// empty string restores the default just as null does.
void KytSondrReportWindow_SetAssetFolder(const char* folder)
{
    std::lock_guard<std::mutex> guard(g_assetLock);
    g_assetFolder = folder && *folder ? folder : KYT_SYSREPORT_ASSET_FOLDER;
}
