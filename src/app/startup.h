// The process entry of drexkyt: one run is either a command-line tool, when the first argument names a sub-command,
// or the desktop application of the user. For the application the process-wide services come up in a fixed order,
// a second start ends at once when an instance runs already, the main window's message loop runs on the first
// thread (which becomes the UI thread) and, when it ends, the settings are written back and everything is taken down
// again in a fixed order.
//
// Linux stand-ins: there is no COM and no console to attach; an elevated relaunch ("runas") cannot be started, so
// the start-up goes on unelevated; the job object is the process group the application leads, whose other members
// get SIGTERM when the application ends; the instance guard is an advisory lock on "DrexKytInstance.lock" in the
// data folder (so per user); the vault's master password lives in the 0600 file "DrexKyt.credential" in the data
// folder (target "DrexKyt", user "drex").
#pragma once

#include "utils/guid.h"

#include <cstdint>
#include <string>

struct KytApp;
struct KytAutomation;
struct KytResourceArchive;
struct KytCredStore;
struct KytI18n;
struct KytMainWindow;
struct KytSettings;

// Start-up failure codes, shown as "An error occurred during initialization (%d).".
constexpr int DREXKYT_ERROR_APP = -1001;
constexpr int DREXKYT_ERROR_SETTINGS = -1002;
constexpr int DREXKYT_ERROR_I18N = -1003;
constexpr int DREXKYT_ERROR_RESOURCES = -1005;
constexpr int DREXKYT_ERROR_NETWORK = -1007;

// Process exit codes: 0 when the run did what was asked; DREXKYT_EXIT_FAILURE when it failed (a message on
// standard error, and in a message window where there is a display, says why): a start-up failure, a second
// start beside a running instance, a data folder that cannot be written, settings that could not be written at
// exit, a failed "import-server-config", a "restart" whose instance did not end; DREXKYT_EXIT_USAGE (EX_USAGE)
// for an unknown option or sub-command; DREXKYT_EXIT_NOT_AVAILABLE (EX_UNAVAILABLE) for a sub-command that this
// build does not have.
constexpr int DREXKYT_EXIT_FAILURE = 1;
constexpr int DREXKYT_EXIT_USAGE = 64;
constexpr int DREXKYT_EXIT_NOT_AVAILABLE = 69;
constexpr uint32_t DREXKYT_RESTART_WAIT = 10000; // ms "restart" waits for the running instance

// Sub-command dispatch: the first argument is looked up among "config", "enroll", "restart", "install",
// "uninstall", "generate-dump", "import-server-config", "import-server-certificates" (case-sensitively) and the
// command runs, answering 0, or for "restart" the result of the wait for the running instance (1 go on with the
// application, 0 time-out, -1 failure). Otherwise the arguments are checked against the option table first: 1
// (go on with the application) when they are all options of it, or no argument was given; 0 after the usage
// ("help", "-h", "?") or the version was printed on standard output, or an error and the usage on standard
// error for an unknown option or sub-command.
int DrexKyt_RunSubcommand(int argc, char** argv);
// The exit code the process ends with after the last sub-command (DREXKYT_EXIT_*).
int DrexKyt_GetExitCode();
// The usage text: the forms of the command line, the sub-commands and the options.
std::string DrexKyt_Usage();

// The whole run of the executable (what main calls); the process exit code (DREXKYT_EXIT_*).
int DrexKyt_Main(int argc, char** argv);

// The credential vault's "GetMasterPassword": a malloc'd copy of the stored password, or null (WARN "CredRead
// failed: %lu" with the errno).
char* KytCredStore_GetMasterPassword(void* context, KytCredStore* store);
// "SetMasterPassword": stores the password; false on failure (ERROR "CredWrite failed: %lu").
bool KytCredStore_SetMasterPassword(void* context, KytCredStore* store, const char* password);
// The file that holds the master password: "DrexKyt.credential" in the data folder.
std::string DrexKyt_GetCredentialFile();

// Inserts the branding archive's texts for the language code as the table "<code>-branding"; with a null code the
// archive's "strings" value as "defaults-branding". 1, or -1 when the archive has no such text.
int DrexKyt_InsertBrandingLanguage(KytSettings* settings, KytResourceArchive* archive, const char* code);
// All branding tables in their order: "en" text, the chosen language's text (unless it is "en"), then "strings".
void DrexKyt_InsertBrandingLanguages(KytI18n* i18n, KytSettings* settings, KytResourceArchive* archive);

// The start-up update check: asks the web site of the settings (WebsiteUrl) for the current version and, when it is
// newer than this one, offers it. When the product is installed (its uninstall entry, KytNt_FindUninstallKey, is
// found) it offers to install it ("update.msgUpdateAvailableInstall", with the elevation shield): Yes runs this
// program's "install" sub-command, elevated through pkexec unless this process is elevated already, and waits for it
// without a time-limit; an exit code other than 0, or a run that did not start, asks "update.msgUpdateFailed", whose
// Yes opens the settings' DownloadPageUrl in the desktop's browser. Otherwise it offers the download
// ("update.msgUpdateAvailable"), whose Yes opens that page. Failures are logged only. Blocks its (UI) thread for the
// request, the questions and the installer.
void DrexKyt_CheckForUpdate(const KytSettings* settings);
// Warns when the unattended service is installed beside an installed copy of another version: the "Version" value
// of the product's uninstall entry (major bits 24-31, minor 16-23, patch 0-15) against this program's version
// parts; on a difference logs "%d.%d.%d is already installed" and shows "update.msgIncompatibleVersionInstalled".
// A missing service, entry or value shows nothing.
void DrexKyt_CheckInstalledVersion();
// How the version of an installed copy reads (major from 19 on as 2000 + value); "%d.%d.%d".
std::string DrexKyt_FormatInstalledVersion(uint32_t packed);

// ---- the instance guard ----

// Scopes the single-instance guard (KytSingleton) to this user's data folder: starts over different data folders
// run side by side, a second start over the same one hands its command line to the first.
void DrexKyt_SetInstanceScope();

// ---- the steps, for tests ----

// The start-up and teardown steps in their order. Each runs through a hook; tests may replace a hook (to observe
// the order or to stand in for a service), and DrexKyt_RunDefaultStep runs the real one.
enum DrexKytStep : int {
    DrexKytStep_Subcommand,
    DrexKytStep_PlatformEntries,
    DrexKytStep_Ui, // the process's first thread becomes the UI thread (the toolkit's application object)
    DrexKytStep_FontCache,
    DrexKytStep_App,
    DrexKytStep_Singleton,
    DrexKytStep_Settings,
    DrexKytStep_I18n,
    DrexKytStep_Log,
    DrexKytStep_Elevation, // or the automated mode of a connection URL
    DrexKytStep_CrashReporter,
    DrexKytStep_Automation,
    DrexKytStep_CredentialVault,
    DrexKytStep_Resources,
    DrexKytStep_Branding,
    DrexKytStep_SingleInstance,
    DrexKytStep_Network,
    DrexKytStep_AnalyticsStart,
    DrexKytStep_UpdateCheck,
    DrexKytStep_InstalledVersion,
    DrexKytStep_Job,
    DrexKytStep_MainWindow,
    DrexKytStep_Run,
    // teardown
    DrexKytStep_AutomationFree,
    DrexKytStep_SettingsWrite,
    DrexKytStep_SettingsFree,
    DrexKytStep_ResourcesRelease,
    DrexKytStep_NetworkCleanup,
    DrexKytStep_SingletonRelease,
    DrexKytStep_CredentialVaultRelease,
    DrexKytStep_AppRelease,
    DrexKytStep_I18nRelease,
    DrexKytStep_FontCacheUninit,
    DrexKytStep_AnalyticsStop,
    DrexKytStep_LogShutdown,
    DrexKytStep_UiShutdown,
    DrexKytStep_ShowError,
    DrexKytStep_Count,
};

// What the steps share during one run.
struct KytSingleton;

struct DrexKytStartup {
    int argc = 0;
    char** argv = nullptr;
    std::string commandLine; // the arguments joined by blanks, for a relaunch
    KytApp* app = nullptr;
    KytSingleton* singletonGuard = nullptr; // the guard's reference, from the singleton step
    bool singleton = false; // the instance guard was taken
    bool serviceInstance = false; // the unattended service ran when the start-up looked (the singleton step)
    KytSettings* settings = nullptr;
    KytI18n* i18n = nullptr;
    bool ui = false;
    bool fontCache = false;
    bool resources = false;
    KytCredStore* credStore = nullptr;
    bool network = false;
    bool analytics = false;
    KytGuid startGuid{}; // ties the start and stop events together
    KytMainWindow* window = nullptr;
    KytAutomation* automation = nullptr; // the local automation interface, served only when switched on
    int error = 0;                // the failure code shown, 0 for none
    std::string errorText;        // the text of the failure message
    std::string problem;          // a failure without a code (a second start, an unusable data folder, lost settings)
    int exitCode = 0;             // what the process ends with
    bool stoppedBySignal = false; // SIGINT or SIGTERM closed the application: a failure is told on stderr only
    int subcommandResult = 0;
};

using DrexKytStepFn = int (*)(DrexKytStartup* startup);
const char* DrexKyt_StepName(int step);
// Replaces a step's hook (null restores the real one).
void DrexKyt_SetStepHook(int step, DrexKytStepFn hook);
// The real step: 1 success (go on), 0 stop quietly (short teardown, no message), negative a failure code.
int DrexKyt_RunDefaultStep(int step, DrexKytStartup* startup);

// Raises the soft RLIMIT_NOFILE to the hard limit (done first by DrexKyt_Main): 1 raised, 0 already there, -1 when
// the system refused (the limit then stays and a warning is logged).
int DrexKyt_RaiseDescriptorLimit();
