#include "app/startup.h"

#include "app/chat_window.h"
#include "app/filetransfer_window.h"
#include "app/main_window.h"
#include "app/main_window_internal.h"
#include "auth/credstore.h"
#include "channel/host_companion.h"
#include "client/branding.h"
#include "codec/recorder.h"
#include "core/analytics.h"
#include "crashreport/crash_reporter.h"
#include "core/client_update.h"
#include "core/cmdline.h"
#include "core/settings.h"
#include "core/urlprotocol.h"
#include "core/vaz/vaz.h"
#include "core/vaz/vaz_identity.h"
#include "core/vaz/vaz_session.h"
#include "core/vaz/vyn/vyn_association.h"
#include "platform/linux/service_manager.h"
#include "platform/linux/singleton.h"
#include "platform/ui/controls.h"
#include "platform/ui/ui_thread.h"
#include "platform/x11/display_loss.h"
#include "platform/x11/nt.h"
#include "platform/x11/system_x11.h"
#include "binrepo/binary_repo.h"
#include "platform/x11clip/companion_defaults.h"
#include "rtc/nng_socket.h"
#include "rtc/startup.h"
#include "rtc/useragent.h"
#include "services/automation.h"
#include "services/config_command.h"
#include "services/enroll_command.h"
#include "services/system_host_server.h"
#include "session/broker.h"
#include "session/recorder.h"
#include "session/server.h"
#include "session/serverex.h"
#include "shared/resource.h"
#include "shared/resource_archive.h"
#include "ui/fontcache.h"
#include "ui/message_window.h"
#include "update/update.h"
#include "utils/app.h"
#include "utils/archive.h"
#include "utils/guid.h"
#include "utils/i18n.h"
#include "utils/log.h"
#include "utils/platform.h"
#include "utils/version.h"

#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string_view>
#include <thread>

namespace {

constexpr const char* TAG = "DrexKyt";

// Ctrl+C (SIGINT) and SIGTERM close the main window as File > Exit does, so the teardown runs and the settings are
// written back. The handler only writes the signal's number to a pipe and puts the default actions back, so a
// second signal ends the process at once; a watcher thread reads the pipe and posts the close to the window.
std::atomic<int> g_stopSignalPipe{-1};
std::atomic<bool> g_stoppedBySignal{false};

void OnStopSignal(int sig)
{
    const int saved = errno;
    const int fd = g_stopSignalPipe.load();
    const unsigned char number = static_cast<unsigned char>(sig);
    if (fd >= 0 && write(fd, &number, 1) < 0) {
        // nothing to do in a signal handler: the default action below still ends a second attempt
    }
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    errno = saved;
}

class StopSignalWatcher {
public:
    ~StopSignalWatcher() { Stop(); }

    // From the start of the application on: a signal before the main window exists closes it as soon as it does.
    void Start()
    {
        if (thread_.joinable() || pipe2(fds_, O_CLOEXEC) != 0)
            return;
        g_stopSignalPipe = fds_[1];
        struct sigaction action {};
        action.sa_handler = &OnStopSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);
        try {
            thread_ = std::thread([this] { Watch(); });
        } catch (const std::system_error&) {
            Restore();
        }
    }

    // The main window to close; null once it is gone.
    void SetWindow(kyt::win::HWND hwnd)
    {
        window_ = hwnd;
        if (hwnd && g_stoppedBySignal.load())
            KytMainWindow_PostExit(hwnd);
    }

    void Stop()
    {
        window_ = nullptr;
        if (!thread_.joinable())
            return;
        const unsigned char stop = 0;
        if (write(fds_[1], &stop, 1) != 1)
            KYT_LOG_W(TAG, "the signal watcher could not be woken (%d)", errno);
        thread_.join();
        Restore();
    }

private:
    void Watch()
    {
        unsigned char number = 0;
        for (;;) {
            const ssize_t n = read(fds_[0], &number, 1);
            if (n < 0 && errno == EINTR)
                continue;
            if (n != 1 || number == 0)
                return;
            KYT_LOG_I(TAG, "signal %d: closing the main window", static_cast<int>(number));
            g_stoppedBySignal = true;
            if (kyt::win::HWND hwnd = window_.load())
                KytMainWindow_PostExit(hwnd);
        }
    }

    void Restore()
    {
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        g_stopSignalPipe = -1;
        for (int& fd : fds_) {
            if (fd >= 0)
                close(fd);
            fd = -1;
        }
    }

    int fds_[2] = {-1, -1};
    std::thread thread_;
    std::atomic<kyt::win::HWND> window_{nullptr};
};

StopSignalWatcher g_stopSignalWatcher;
constexpr const char* CREDENTIAL_FILE_NAME = "DrexKyt.credential";

std::atomic<int> g_exitCode{0};
DrexKytStepFn g_hooks[DrexKytStep_Count] = {};

const char* const kStepNames[DrexKytStep_Count] = {
    "subcommand",
    "platform entries",
    "ui",
    "font cache",
    "app",
    "singleton",
    "settings",
    "i18n",
    "log",
    "elevation",
    "crash reporter",
    "automation",
    "credential vault",
    "resources",
    "branding",
    "single instance",
    "network",
    "analytics start",
    "update check",
    "installed version",
    "job",
    "main window",
    "run",
    "automation free",
    "settings write",
    "settings free",
    "resources release",
    "network cleanup",
    "singleton release",
    "credential vault release",
    "app release",
    "i18n release",
    "font cache uninit",
    "analytics stop",
    "log shutdown",
    "ui shutdown",
    "show error",
};

// ---- sub-commands ----

int NotAvailable(const char* name)
{
    std::fprintf(stderr, "drexkyt: the sub-command \"%s\" is not available in this build\n", name);
    g_exitCode = DREXKYT_EXIT_NOT_AVAILABLE;
    return 0;
}

void PrintImportFailure(const KytAppImportReport& r)
{
    std::fprintf(stderr, "drexkyt import-server-config: ");
    switch (r.result) {
    case KYT_APP_IMPORT_BAD_PATH:
        std::fprintf(stderr, "a folder name is too long\n");
        break;
    case KYT_APP_IMPORT_SAME_FOLDER:
        std::fprintf(stderr, "the source %s is the destination itself\n", r.source);
        break;
    case KYT_APP_IMPORT_BACKUP_FAILED:
        std::fprintf(stderr, "cannot move the old %s aside: %s; nothing was changed\n", r.destination,
                     std::strerror(r.error));
        break;
    case KYT_APP_IMPORT_RESTORED:
        std::fprintf(stderr, "cannot %s %s to %s: %s; nothing was changed\n", r.failedStep[0] ? r.failedStep : "move",
                     r.source, r.destination, std::strerror(r.error));
        break;
    default:
        std::fprintf(stderr, "cannot move %s to %s (%s), and the old identity stays in %s.bak\n", r.source,
                     r.destination, r.error ? std::strerror(r.error) : "failed", r.destination);
        break;
    }
}

// import-server-config [--force] [--from folder]. The command reports what it did and its exit code says it:
// 0 imported, DREXKYT_EXIT_FAILURE when nothing was imported (the reason on standard error), DREXKYT_EXIT_USAGE
// for a "--from" without its folder.
int RunImportServerConfig(int argc, char** argv)
{
    KytAppImportReport report;
    // Everything after the program's name: the command's own name first, as its parser expects.
    KytApp_ImportServerConfigEx(true, argc - 1, const_cast<const char* const*>(argv + 1), &report);
    std::fflush(stdout);
    if (report.result == KYT_APP_IMPORT_DONE) {
        std::printf("imported the server identity of %s into %s\n", report.source, report.destination);
        g_exitCode = 0;
    } else if (report.fromMissing) {
        std::fprintf(stderr, "usage: drexkyt import-server-config [--force] [--from <folder>]\n");
        g_exitCode = DREXKYT_EXIT_USAGE;
    } else if (report.destinationHeld) {
        std::fprintf(stderr,
                     "drexkyt import-server-config: %s holds a server identity already; nothing was imported "
                     "(--force replaces it)\n",
                     report.destination);
        g_exitCode = DREXKYT_EXIT_FAILURE;
    } else if (report.sourceInvalid) {
        std::fprintf(stderr,
                     "drexkyt import-server-config: %s holds no valid server identity (.unique); nothing "
                     "was imported\n",
                     report.source);
        g_exitCode = DREXKYT_EXIT_FAILURE;
    } else {
        PrintImportFailure(report);
        g_exitCode = DREXKYT_EXIT_FAILURE;
    }
    return 0;
}

// Checks the arguments (argv[0] is skipped) and prints what help, version or a mistake asks for. 1 to go on, else 0
// with the exit code set.
int CheckArguments(int argc, char** argv)
{
    std::string problem;
    switch (KytCmdline_Check(argc, const_cast<const char* const*>(argv), &problem)) {
    case KYT_CMDLINE_RUN:
        // The passwords of --source-pass-file and --target-pass-file are read now, once: standard input is there
        // only at the start.
        if (KytCmdline_ReadPasswordFiles(argc, const_cast<const char* const*>(argv), &problem) != 1) {
            std::fprintf(stderr, "drexkyt: %s\n", problem.c_str());
            g_exitCode = DREXKYT_EXIT_FAILURE;
            return 0;
        }
        return 1;
    case KYT_CMDLINE_HELP:
        std::fputs(DrexKyt_Usage().c_str(), stdout);
        g_exitCode = 0;
        return 0;
    case KYT_CMDLINE_VERSION:
        std::printf("DrexKyt %s\n", KytVersion_GetString());
        g_exitCode = 0;
        return 0;
    default:
        std::fprintf(stderr, "drexkyt: %s\n\n%s", problem.empty() ? "invalid arguments" : problem.c_str(),
                     DrexKyt_Usage().c_str());
        g_exitCode = DREXKYT_EXIT_USAGE;
        return 0;
    }
}

int RunRestart(int argc, char** argv)
{
    DrexKyt_SetInstanceScope();
    const int rc = KytSingleton_WaitForInstanceExit(DREXKYT_RESTART_WAIT);
    if (rc == 1)
        return CheckArguments(argc - 1, argv + 1); // the options after "restart" go to the new start
    if (rc == 0)
        std::fprintf(stderr, "drexkyt restart: the running instance did not end within %u s; nothing was started\n",
                     DREXKYT_RESTART_WAIT / 1000);
    else
        std::fprintf(stderr, "drexkyt restart: cannot tell whether an instance runs (%s): nothing was started\n",
                     std::strerror(errno));
    g_exitCode = DREXKYT_EXIT_FAILURE;
    return rc;
}

// import-server-certificates <folder>: the broker's peer certificates of the folder's own identity (its "vaz" realm
// folders) copied into its "server" identity. Exit code 0 when imported or when there was nothing to import (said
// on standard error), DREXKYT_EXIT_FAILURE when the copy failed, DREXKYT_EXIT_USAGE without the folder.
int RunImportServerCertificates(int argc, char** argv)
{
    if (argc < 3 || !argv[2] || !argv[2][0]) {
        std::fprintf(stderr, "usage: drexkyt import-server-certificates <folder>\n");
        g_exitCode = DREXKYT_EXIT_USAGE;
        return 0;
    }
    const char* folder = argv[2];
    KytVaz* client = KytVaz_GetOnce(false);
    if (!client) {
        std::fprintf(stderr, "drexkyt import-server-certificates: no broker client can be made\n");
        g_exitCode = DREXKYT_EXIT_FAILURE;
        return 0;
    }
    const int rc = KytVazUtil_ImportServerCertificates(client, folder);
    KytVaz_Release(client);
    if (rc == 1) {
        std::printf("imported the broker certificates of %s into %s/server\n", folder, folder);
        g_exitCode = 0;
    } else if (rc == 0) {
        std::fprintf(stderr,
                     "drexkyt import-server-certificates: nothing was imported (the server identity of %s holds its "
                     "certificates already, or the broker protocol in use has none)\n",
                     folder);
        g_exitCode = 0;
    } else {
        std::fprintf(stderr,
                     "drexkyt import-server-certificates: the certificates of %s could not be imported (it holds no "
                     "valid .unique, or a copy failed)\n",
                     folder);
        g_exitCode = DREXKYT_EXIT_FAILURE;
    }
    return 0;
}

int ExitCodeOf(int commandResult)
{
    switch (commandResult) {
    case KYT_CONFIG_RESULT_DONE:
        return 0;
    case KYT_CONFIG_RESULT_USAGE:
        return DREXKYT_EXIT_USAGE;
    default:
        return DREXKYT_EXIT_FAILURE;
    }
}
static_assert(KYT_CONFIG_RESULT_DONE == KYT_ENROLL_RESULT_DONE && KYT_CONFIG_RESULT_FAILED == KYT_ENROLL_RESULT_FAILED &&
                  KYT_CONFIG_RESULT_USAGE == KYT_ENROLL_RESULT_USAGE,
              "the two commands share their result codes");

// The commands print what they have to say: their log lines stay off unless the environment asks for a level
// (WLOG_LEVEL), and then they go to the console beside the texts (WLOG_APPENDER may name another appender).
void StartCommandLogging()
{
    ::setenv("WLOG_APPENDER", "CONSOLE", 0);
    KytLog_Init(KYT_LOG_OFF, nullptr, nullptr, nullptr);
}

// config [options] propertyName [propertyValue]: standard output is always there to print on.
int RunConfig(int argc, char** argv)
{
    StartCommandLogging();
    g_exitCode = ExitCodeOf(KytConfig_RunCommand(true, argc, const_cast<const char* const*>(argv), 2));
    return 0;
}

// enroll [options]
int RunEnroll(int argc, char** argv)
{
    StartCommandLogging();
    g_exitCode = ExitCodeOf(KytEnroll_Process(true, argc, const_cast<const char* const*>(argv)));
    return 0;
}

// install / uninstall: the updater's two entries (update/update.h), logging at DEBUG into the log file since they
// run without the normal start-up. Exit code 0 when done, DREXKYT_EXIT_FAILURE with the reason on standard error.
int RunUpdater(bool install)
{
    const char* command = install ? "install" : "uninstall";
    KytApp* app = KytApp_Get();
    if (!app) {
        std::fprintf(stderr, "drexkyt %s: the application's folders cannot be made (%s)\n", command,
                     std::strerror(errno));
        KytApp_Release();
        g_exitCode = DREXKYT_EXIT_FAILURE;
        return 0;
    }
    if (const char* logFolder = KytApp_GetLogPath(app))
        ::mkdir(logFolder, S_IRWXU);
    KytLog_Init(KYT_LOG_DEBUG, nullptr, KytApp_GetLogPath(app), KytApp_GetLogFile(app));
    std::string failure;
    const int rc = install ? KytUpdate_InstallEx(KytApp_GetUpdatePath(app), &failure) : KytUpdate_UninstallEx(&failure);
    KytApp_Release();
    if (rc == 1) {
        std::printf("drexkyt %s: done\n", command);
        g_exitCode = 0;
    } else {
        std::fprintf(stderr, "drexkyt %s: %s failed: %s\n", command, install ? "installation" : "uninstall",
                     failure.c_str());
        g_exitCode = DREXKYT_EXIT_FAILURE;
    }
    return 0;
}

int RunInstall(int, char**)
{
    return RunUpdater(true);
}

int RunUninstall(int, char**)
{
    return RunUpdater(false);
}

// generate-dump --pid <pid>: a report of another process of this user in the temporary folder. Exit code 0 when it
// was written, DREXKYT_EXIT_FAILURE otherwise; the outcome goes to standard output while that is open.
int RunGenerateDump(int argc, char** argv)
{
    const bool print = fcntl(STDOUT_FILENO, F_GETFD) != -1;
    const int rc = KytCrashReporter_Process(print, argc - 1, const_cast<const char* const*>(argv + 1));
    g_exitCode = rc == 1 ? 0 : DREXKYT_EXIT_FAILURE;
    return 0;
}

struct Subcommand {
    const char* name;
    int (*run)(int argc, char** argv); // null: not built
};

// Looked up in this order against the first argument only.
const Subcommand kSubcommands[] = {
    {"config", &RunConfig},
    {"enroll", &RunEnroll},
    {"restart", &RunRestart},
    {"install", &RunInstall},
    {"uninstall", &RunUninstall},
    {"generate-dump", &RunGenerateDump},
    {"import-server-config", &RunImportServerConfig},
    {"import-server-certificates", &RunImportServerCertificates},
};

// ---- the instance guard ----

// Whether the command line names a target (--target-host or --target-id, with any number of dashes up to two).
bool NamesTarget(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        std::string_view word = argv[i] ? argv[i] : "";
        for (int dash = 0; dash < 2 && !word.empty() && word.front() == '-'; ++dash)
            word.remove_prefix(1);
        if (word == "target-host" || word == "target-id")
            return true;
    }
    return false;
}

std::string DataFile(const char* name)
{
    KytApp* app = KytApp_Get();
    const char* folder = KytApp_GetDataPath(app);
    std::string path = folder && *folder ? std::string(folder) + "/" + name : std::string();
    KytApp_Release();
    return path;
}

// ---- steps ----

// The window system would end the process without a word when its X display is missing: told here instead.
bool NoDisplay()
{
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform && *platform && std::strncmp(platform, "xcb", 3) != 0)
        return false; // offscreen and the other platforms need no display
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (!display || !*display) && (!wayland || !*wayland);
}

// 0 when a file can be made in the folder, else the errno of the attempt.
int ProbeWritable(const char* folder)
{
    if (!folder || !*folder)
        return ENOENT;
    std::string probe = std::string(folder) + "/.write-test-XXXXXX";
    const int fd = ::mkostemp(probe.data(), O_CLOEXEC);
    if (fd < 0)
        return errno;
    ::close(fd);
    ::unlink(probe.c_str());
    return 0;
}

std::string DataFolderProblem(const char* folder, int error)
{
    std::string where = folder && *folder ? folder : "";
    if (where.empty()) {
        const char* env = std::getenv("DREX_DATA_PATH");
        where = env && *env ? env : "of this user";
    }
    return "The data folder " + where + " cannot be " + (folder ? "written" : "made ready") + " (" +
           std::strerror(error ? error : EIO) + "): the settings, keys and the instance lock are kept there.";
}

bool FirstArgumentIsConnectionUrl(int argc, char** argv)
{
    if (argc < 2 || !argv[1])
        return false;
    return KytUrlProtocol_Parse(nullptr, argv[1]);
}

std::string ReadLink(const std::string& path)
{
    char buffer[4096];
    const ssize_t n = ::readlink(path.c_str(), buffer, sizeof(buffer) - 1);
    if (n <= 0)
        return {};
    buffer[n] = '\0';
    return buffer;
}

bool DebuggerPresent()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("TracerPid:", 0) == 0)
            return std::atoi(line.c_str() + 10) != 0;
    return false;
}

// The elevated relaunch. Only the checks run here: the "runas" start cannot be made on this platform, which counts
// as a refused prompt, and the start-up goes on unelevated.
void CheckAndRunElevated(DrexKytStartup* s)
{
    if (!KytSettings_GetElevationPrompt(s->settings) || s->serviceInstance || DebuggerPresent())
        return;
    const std::string self = ReadLink("/proc/self/exe");
    const std::string parent = ReadLink("/proc/" + std::to_string(::getppid()) + "/exe");
    if (self.empty() || parent.empty())
        return;
    if (strcasecmp(self.c_str(), parent.c_str()) == 0) {
        KYT_LOG_W(TAG, "CheckAndRunElevated: earlier attempt to elevate privileges may have failed, not trying again");
        return;
    }
    if (::geteuid() == 0)
        return;
    KYT_LOG_I(TAG, "CheckAndRunElevated: an elevated start is not possible here, going on unelevated");
}

// The application's timed telemetry event: "start" after the network is up, "stop" at the end of the teardown,
// both under the GUID of this run.
void LogAnalytics(DrexKytStartup* s, const char* kind)
{
    KytAnalyticsParameterList* list = KytAnalyticsParameterList_New();
    if (!list)
        return;
    KytAnalyticsParameterList_AddString(list, nullptr, "event_type", "application");
    KytAnalyticsParameterList_AddString(list, nullptr, "event_type_ex", kind);
    if (std::strcmp(kind, "start") == 0)
        KytAnalytics_LogStartParameters("user_events", list, &s->startGuid);
    else
        KytAnalytics_LogStopParameters("user_events", list, &s->startGuid);
    KytAnalyticsParameterList_Free(list);
}

// The job: the application leads a process group of its own, so that what it starts ends with it.
bool g_jobLeader = false;

void JoinJob()
{
    if (::getpgrp() == ::getpid() || ::setpgid(0, 0) == 0)
        g_jobLeader = true;
}

// The end of the job: the other members of the group are asked to end.
void EndJob()
{
    if (!g_jobLeader)
        return;
    g_jobLeader = false;
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGTERM, &ignore, &previous);
    ::kill(0, SIGTERM);
    ::sigaction(SIGTERM, &previous, nullptr);
}

// The codecs' recorder, as the session reaches it.
const KytShareeRecorder SESSION_RECORDER{
    KytRecorder_New,           KytRecorder_Free,          KytRecorder_SetFilename,    KytRecorder_SetDirectory,
    KytRecorder_SetMinimumFrameRate, KytRecorder_SetFrameRate, KytRecorder_SetVideoQuality, KytRecorder_SetEnabled,
    KytRecorder_IsEnabled,     KytRecorder_GetTimeout,    KytRecorder_Timeout,
};

int DefaultStep(int step, DrexKytStartup* s)
{
    switch (step) {
    case DrexKytStep_Subcommand:
        s->subcommandResult = DrexKyt_RunSubcommand(s->argc, s->argv);
        return s->subcommandResult >= 1 ? 1 : 0;
    case DrexKytStep_PlatformEntries:
        KytPlatform_SetEntry(nullptr, "KytSystem", reinterpret_cast<KytPlatformFn>(&KytSystemEx_New));
        KytPlatform_SetEntry(nullptr, "KytChannelHost", reinterpret_cast<KytPlatformFn>(&KytChannelHostEx_New));
        // Wrapped: the slot is called as void* (*)(KytServer*), and calling through another function type is undefined.
        KytPlatform_SetEntry(nullptr, "KytServerNew", reinterpret_cast<KytPlatformFn>(+[](KytServer* server) -> void* {
                                 return KytServerEx_New(server);
                             }));
        KytSystemHostServer_RegisterPlatformEntries(nullptr);
        // Relay connect requests that reach the sharing server's listener go to their relay association.
        KytServer_SetRelayHook(VynAssociation_RelayHook, nullptr);
        // Brokered sessions: the sharer's side hands its transport to the sharing server, the viewer's target ids
        // go through the broker client.
        {
            static const KytVazSharerFunctions kSharerFunctions{&KytServer_GatherHosts, &KytServer_GetSettings,
                                                                &KytServer_StartBrokeredSharer};
            KytVaz_SetSharerFunctions(&kSharerFunctions);
            KytShareeBroker_Set(KytVazSession_ViewerRoad());
        }
        // The clipboard's channel companion (on this display) and the viewer's session recorder: without them a
        // session shares no clipboard and records nothing.
        if (KytChannelCompanions_RegisterClipboard() != 1)
            KYT_LOG_W(TAG, "the clipboard companion could not be registered");
        // The sharing end's transfer worker (files a viewer sends land in the download folder) and exec service.
        if (KytChannelCompanions_RegisterSharing() != 1)
            KYT_LOG_W(TAG, "the transfer and exec companions could not be registered");
        // Chat at both ends, with the chat window.
        KytChatWindow_InstallHooks();
        if (KytChannelCompanions_RegisterChat() != 1)
            KYT_LOG_W(TAG, "the chat companion could not be registered");
        KytShareeRecorder_Set(&SESSION_RECORDER);
        return 1;
    case DrexKytStep_Ui:
        if (NoDisplay() || kyt::win::Initialize(&s->argc, s->argv) != 1) {
            s->problem = "There is no display to show the windows on (DISPLAY is not set or cannot be opened).";
            return 0;
        }
        s->ui = true;
        // A display that goes away ends the process at once (exit code 1), not through two exits at once.
        kyt::win::EndOnDisplayLoss();
        KytX11_EndOnDisplayLoss();
        KytFileTransferUi_Install(); // the transfer windows of the sessions' file-transfer companions
        return 1;
    case DrexKytStep_FontCache:
        FontCache_Init();
        s->fontCache = true;
        return 1;
    case DrexKytStep_App: {
        s->app = KytApp_Get();
        const int error = errno;
        if (!s->app) {
            s->problem = DataFolderProblem(nullptr, error);
            return DREXKYT_ERROR_APP;
        }
        // The settings, the keys and the instance lock live in the data folder: one this user cannot write
        // would lose them silently, so the start ends here and says why.
        const int probe = ProbeWritable(KytApp_GetDataPath(s->app));
        if (probe != 0) {
            s->problem = DataFolderProblem(KytApp_GetDataPath(s->app), probe);
            return DREXKYT_ERROR_APP;
        }
        return 1;
    }
    case DrexKytStep_Singleton:
        // One instance per user and data folder: its guard takes a later start's command line.
        DrexKyt_SetInstanceScope();
        s->singletonGuard = KytSingleton_Get();
        if (!s->singletonGuard)
            return 0; // silently
        KytSingleton_Init(s->singletonGuard, s->argc, s->argv);
        // Whether the unattended service runs is read here once: the settings chain its system-wide file, and no
        // elevated start is tried.
        s->serviceInstance = KytSingleton_HasServiceInstance(s->singletonGuard);
        if (s->serviceInstance)
            KYT_LOG_I(TAG, "the unattended service runs: it hosts the sessions of this machine");
        return 1;
    case DrexKytStep_Settings: {
        s->settings = KytSettings_New(s->argc, s->argv);
        if (!s->settings)
            return DREXKYT_ERROR_SETTINGS;
        KytSettings_LoadFile(s->settings, KytApp_GetConfigFile(s->app));
        struct stat config {};
        const bool folder = ::stat(KytApp_GetConfigFile(s->app), &config) == 0 && S_ISDIR(config.st_mode);
        // A folder in the file's place is told at the end, when the settings cannot be written there.
        if (const char* refused = KytSettings_GetLoadProblem(s->settings); refused && !folder) {
            // Starting with the defaults would overwrite the user's file at the end of the run.
            s->problem = std::string("The settings file ") + refused +
                         ". DrexKyt does not start; move the file away or replace it with a settings file.";
            return 0;
        }
        KytSettings_ParseCommandLineArguments(s->settings, s->argc, s->argv);
        // With the unattended service the system-wide settings (the service's) stand behind the user's.
        if (s->serviceInstance) {
            const char* system = KytApp_GetConfigFileEx(s->app, 1);
            if (!system || KytSettings_ChainFile(s->settings, system) < 1)
                KYT_LOG_W(TAG, "the system-wide settings file %s cannot be chained", system ? system : "(none)");
        }
        KytUrlProtocol_ApplySettings(s->settings); // the invitation-link service and landing page
        KytBinaryRepo_SetDownloadBase(KytSettings_GetDownloadServerUrl(s->settings));
        return 1;
    }
    case DrexKytStep_I18n:
        s->i18n = KytI18n_Get(false);
        if (!s->i18n)
            return DREXKYT_ERROR_I18N;
        KytI18n_SetLanguage(s->i18n, KytSettings_GetLanguage(s->settings));
        KytI18n_SetLanguagePath(s->i18n, KytApp_GetLanguagePath(s->app));
        KytI18n_Init(s->i18n);
        return 1;
    case DrexKytStep_Log: {
        // The log names peers, addresses and accounts: its folder is private to the user, as the data folder is.
        // One that cannot be made leaves the lines on the console (the logging set-up says so).
        if (const char* logFolder = KytApp_GetLogPath(s->app))
            ::mkdir(logFolder, S_IRWXU);
        KytLog_Init(KytSettings_GetLoggingLevel(s->settings), KytSettings_GetLoggingFilter(s->settings),
                    KytApp_GetLogPath(s->app), KytApp_GetLogFile(s->app));
        char agent[256] = {};
        if (KytUserAgent_GetString(agent, sizeof(agent)) > 0)
            KYT_LOG_I(TAG, "%s", agent);
        return 1;
    }
    case DrexKytStep_Elevation:
        if (FirstArgumentIsConnectionUrl(s->argc, s->argv))
            KytSettings_SetAutomatedMode(s->settings, true);
        else
            CheckAndRunElevated(s);
        return 1;
    case DrexKytStep_CrashReporter:
        // The crash handler beside the executable, its reports in the diagnostics folder. A failure is logged and
        // the start goes on without crash reports. "CrashReporterUrl" (read by name) may name another upload address.
        if (KytSettings_GetCrashReporterEnabled(s->settings)) {
            const char* url = nullptr;
            if (KytSettings_GetStrValue(s->settings, "CrashReporterUrl", &url) == 1 && url && *url &&
                KytCrashReporter_SetUploadUrl(url) != 1)
                KYT_LOG_W(TAG, "CrashReporterUrl is no http or https address: the build's address is used");
            const std::string self = ReadLink("/proc/self/exe");
            const size_t slash = self.rfind('/');
            if (slash != std::string::npos)
                KytCrashReporter_Init(self.substr(0, slash).c_str(), KytApp_GetDiagnosticsPath(s->app),
                                      KytSettings_GetCrashReporterAutoUpload(s->settings));
        }
        return 1;
    case DrexKytStep_Automation:
        // The fixed switch answers false; the user's AutomationEnabled setting (off by default) turns it on.
        s->automation = KytAutomation_New();
        if (s->automation && (KytSettings_GetAutomationEnabled() || KytSettings_GetAutomationSwitch(s->settings)))
            KytAutomation_Start(s->automation);
        return 1;
    case DrexKytStep_CredentialVault:
        s->credStore = KytCredStore_Get();
        if (s->credStore) {
            KytCredStore_RegisterCallback(s->credStore, "GetMasterPassword", &KytCredStore_GetMasterPassword, nullptr);
            KytCredStore_RegisterCallback(s->credStore, "SetMasterPassword", &KytCredStore_SetMasterPassword, nullptr);
        }
        return 1;
    case DrexKytStep_Resources:
        if (!KytResource_Get()) {
            KytResource_Release();
            return DREXKYT_ERROR_RESOURCES;
        }
        s->resources = true;
        return 1;
    case DrexKytStep_Branding: {
        KytArchive* archive = KytBrandingService_GetBranding();
        KytResourceArchive* wrapper = KytResourceArchive_Init(archive);
        if (wrapper) {
            KytResource_ApplyBranding(KytResource_Get(), wrapper);
            KytResource_Release();
            DrexKyt_InsertBrandingLanguages(s->i18n, s->settings, wrapper);
        }
        KytResourceArchive_Free(wrapper);
        KytArchive_Free(archive);
        return 1;
    }
    case DrexKytStep_SingleInstance: {
        if (KytSingleton_AcquireInstance(s->singletonGuard)) {
            s->singleton = true;
            // A package the updater downloaded is removed at the start after it was installed.
            KytUpdate_RemovePendingFiles(KytApp_GetUpdatePath(s->app));
            return 1;
        }
        // Another instance runs: a connection URL or a target goes to it, a plain start brings its window forward.
        // This start then ends without writing the settings and without a message.
        KYT_LOG_I(TAG, "another instance is running");
        if (KytSettings_GetAutomatedMode(s->settings) || NamesTarget(s->argc, s->argv))
            KytSingleton_Connect(s->singletonGuard);
        else
            KytSingleton_BroadcastActivate();
        return 0;
    }
    case DrexKytStep_Network:
        if (KytTransport_WSAStartup() < 0)
            return DREXKYT_ERROR_NETWORK;
        s->network = true;
        return 1;
    case DrexKytStep_AnalyticsStart:
        KytAnalytics_Init(s->settings);
        KytGuid_Generate(&s->startGuid);
        s->analytics = true;
        LogAnalytics(s, "start");
        return 1;
    case DrexKytStep_UpdateCheck:
        if (KytSettings_GetVersionCheck(s->settings))
            DrexKyt_CheckForUpdate(s->settings);
        return 1;
    case DrexKytStep_InstalledVersion:
        DrexKyt_CheckInstalledVersion();
        return 1;
    case DrexKytStep_Job:
        JoinJob();
        return 1;
    case DrexKytStep_MainWindow:
        s->window = KytMainWindow_New(s->settings);
        if (s->window)
            g_stopSignalWatcher.SetWindow(s->window->hwnd);
        return 1;
    case DrexKytStep_Run:
        if (s->window)
            KytMainWindow_Run(s->window);
        g_stopSignalWatcher.Stop();
        s->window = nullptr;
        return 1;
    case DrexKytStep_AutomationFree:
        KytAutomation_Free(s->automation);
        s->automation = nullptr;
        return 1;
    case DrexKytStep_SettingsWrite:
        if (s->settings && s->app && KytSettings_WriteFile(s->settings, KytApp_GetConfigFile(s->app)) != 1) {
            const int error = errno;
            s->problem = std::string("The settings could not be written to ") + KytApp_GetConfigFile(s->app) + " (" +
                         (error ? std::strerror(error) : "the file does not parse") +
                         "): the changes of this run are lost; the file keeps its earlier content.";
            return 0;
        }
        return 1;
    case DrexKytStep_SettingsFree:
        KytSettings_Free(s->settings);
        s->settings = nullptr;
        return 1;
    case DrexKytStep_ResourcesRelease:
        if (s->resources)
            KytResource_Release();
        s->resources = false;
        return 1;
    case DrexKytStep_NetworkCleanup:
        if (s->network)
            KytTransport_WSACleanup();
        s->network = false;
        return 1;
    case DrexKytStep_SingletonRelease:
        if (s->singletonGuard)
            KytSingleton_Release();
        s->singletonGuard = nullptr;
        s->singleton = false;
        return 1;
    case DrexKytStep_CredentialVaultRelease:
        if (s->credStore)
            KytCredStore_Release();
        s->credStore = nullptr;
        return 1;
    case DrexKytStep_AppRelease:
        if (s->app)
            KytApp_Release();
        s->app = nullptr;
        return 1;
    case DrexKytStep_I18nRelease:
        if (s->i18n)
            KytI18n_Release();
        s->i18n = nullptr;
        return 1;
    case DrexKytStep_FontCacheUninit:
        if (s->fontCache)
            FontCache_Uninit();
        s->fontCache = false;
        return 1;
    case DrexKytStep_AnalyticsStop:
        if (s->analytics) {
            LogAnalytics(s, "stop");
            KytAnalytics_Release(); // what is queued is posted, within the sender's time-out
        }
        s->analytics = false;
        return 1;
    case DrexKytStep_LogShutdown:
        // The job ends with the process; the loggers stay until the process ends (WLog frees them at exit).
        EndJob();
        return 1;
    case DrexKytStep_UiShutdown:
        KytFileTransferUi_Uninstall();
        if (s->ui)
            kyt::win::Shutdown();
        s->ui = false;
        return 1;
    case DrexKytStep_ShowError:
        // Standard error always; a message window where there is a display, unless a signal ended the run (whoever
        // sent it is not waiting for a window).
        KYT_LOG_E(TAG, "%s", s->errorText.c_str());
        std::fprintf(stderr, "drexkyt: %s\n", s->errorText.c_str());
        std::fflush(stderr);
        if (s->ui && !s->stoppedBySignal) {
            // The message window draws with the theme and the texts: references of its own, since a failure
            // may come before the start-up took them (or after it gave them back).
            KytResource* theme = KytResource_Get();
            KytI18n* i18n = KytI18n_Get(false);
            if (i18n)
                KytI18n_Init(i18n); // loads the shipped "en" table into a new context; nothing when it has one
            if (theme)
                KytMessageWindow_Show(nullptr, s->errorText.c_str(), nullptr, kyt::win::MB_ICONERROR);
            if (i18n)
                KytI18n_Release();
            if (theme)
                KytResource_Release();
        }
        return 1;
    default:
        return -1;
    }
}

int Step(int step, DrexKytStartup* s)
{
    DrexKytStepFn hook = g_hooks[step];
    return hook ? hook(s) : DefaultStep(step, s);
}

// After any failure and the hand-over to a running instance. The failure is told first, while the theme and the
// texts that the message window draws with are still there.
void ShortTeardown(DrexKytStartup* s)
{
    if (s->error != 0) {
        char text[512];
        std::snprintf(text, sizeof(text), "An error occurred during initialization (%d).", s->error);
        s->errorText = text;
        if (!s->problem.empty())
            s->errorText += "\n\n" + s->problem;
        Step(DrexKytStep_ShowError, s);
    } else if (!s->problem.empty()) {
        s->errorText = s->problem;
        Step(DrexKytStep_ShowError, s);
    }
    if (s->error != 0 || !s->problem.empty())
        s->exitCode = DREXKYT_EXIT_FAILURE;
    Step(DrexKytStep_AutomationFree, s);
    if (s->resources)
        Step(DrexKytStep_ResourcesRelease, s);
    if (s->settings)
        Step(DrexKytStep_SettingsFree, s);
    Step(DrexKytStep_SingletonRelease, s);
    Step(DrexKytStep_AppRelease, s);
    Step(DrexKytStep_I18nRelease, s);
    if (s->credStore)
        Step(DrexKytStep_CredentialVaultRelease, s);
    if (s->fontCache)
        Step(DrexKytStep_FontCacheUninit, s);
    if (s->ui)
        Step(DrexKytStep_UiShutdown, s);
}

void FullTeardown(DrexKytStartup* s)
{
    for (int step :
         {DrexKytStep_AutomationFree, DrexKytStep_SettingsWrite, DrexKytStep_SettingsFree, DrexKytStep_ResourcesRelease,
          DrexKytStep_NetworkCleanup, DrexKytStep_SingletonRelease, DrexKytStep_CredentialVaultRelease,
          DrexKytStep_AppRelease, DrexKytStep_I18nRelease, DrexKytStep_FontCacheUninit, DrexKytStep_AnalyticsStop,
          DrexKytStep_LogShutdown, DrexKytStep_UiShutdown}) {
        if (Step(step, s) == 1 || step != DrexKytStep_SettingsWrite)
            continue;
        // The settings were not written: told while the window system is still there, and the exit code says it.
        s->exitCode = DREXKYT_EXIT_FAILURE;
        s->errorText = s->problem;
        if (!s->errorText.empty())
            Step(DrexKytStep_ShowError, s);
    }
}

} // namespace

// ---- sub-commands ----

int DrexKyt_RunSubcommand(int argc, char** argv)
{
    if (argc < 2 || !argv || !argv[1])
        return 1;
    for (const Subcommand& c : kSubcommands) {
        if (std::strcmp(argv[1], c.name) != 0)
            continue;
        g_exitCode = 0;
        return c.run ? c.run(argc, argv) : NotAvailable(c.name);
    }
    return CheckArguments(argc, argv);
}

std::string DrexKyt_Usage()
{
    return "Usage: drexkyt [options]                 start DrexKyt (share this desktop, connect to another)\n"
           "       drexkyt drex://<target> [options]   start and connect to the target of a connection link\n"
           "       drexkyt drex://inv+<link> [options] start and connect through an invitation link\n"
           "       drexkyt <command> [arguments]\n"
           "\n"
           "Commands:\n"
           "  restart [options]                         wait up to 10 s for the running DrexKyt to end, then start\n"
           "  import-server-config [--force] [--from <folder>]\n"
           "                                            move a server identity (the data folder's \"server\" by\n"
           "                                            default) into the system folder's \"server\"\n"
           "  import-server-certificates <folder>       copy the broker certificates of the folder's identity into\n"
           "                                            its \"server\" identity\n"
           "  config [--global] [--type int|bool|str] [--unset] <name> [<value>]\n"
           "                                            read, write or remove a setting of this user or, with\n"
           "                                            --global, of the machine (config --help tells more)\n"
           "  enroll (--token <token> | --token-file <file> | --token-id <id>) [--vaz-url <url>]\n"
           "                                            enrol this machine with a broker through the unattended\n"
           "                                            service\n"
           "  install                                   install the newest published version with the system's\n"
           "                                            package tool, after checking the package's signature\n"
           "  uninstall                                 remove the installed product with the package tool\n"
           "  generate-dump --pid <pid>                 write a crash report of a process of this user into the\n"
           "                                            temporary folder and print its path\n"
           "\n"
           "Options (also written with one dash or none; a value is the next argument):\n" +
           KytCmdline_OptionsHelp() +
           "\n"
           "Exit status: 0 done; 1 failed (a message says why); 64 unknown option or command; 69 not available.\n";
}

int DrexKyt_GetExitCode()
{
    return g_exitCode;
}

// ---- the run ----

int DrexKyt_RaiseDescriptorLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return -1;
    if (limit.rlim_cur == limit.rlim_max)
        return 0;
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        KYT_LOG_W(TAG, "the descriptor limit stays at %llu (%s)", static_cast<unsigned long long>(before),
                  std::strerror(errno));
        return -1;
    }
    return 1;
}

int DrexKyt_Main(int argc, char** argv)
{
    // The server's bound on unauthenticated connections is derived from the descriptor limit: the soft limit goes
    // up to the hard one first (nothing here uses select(), which the common 1,024 default was kept for).
    DrexKyt_RaiseDescriptorLimit();
    // The IPC folder is settled before any thread runs: without $XDG_RUNTIME_DIR and /run/user/<uid> it is made for
    // this run and recorded in the environment the channel host and the exec helpers inherit.
    struct RuntimeFolder {
        RuntimeFolder()
        {
            char path[512];
            if (KytNngTransport_GetRuntimeFolder(path, sizeof(path)) < 0)
                KYT_LOG_W(TAG, "no private IPC folder: the channel services cannot start");
        }
        ~RuntimeFolder() { KytNngTransport_ReleaseRuntimeFolder(); }
    } runtimeFolder;
    DrexKytStartup s;
    s.argc = argc;
    s.argv = argv;
    for (int i = 1; i < argc; ++i) {
        if (i > 1)
            s.commandLine += ' ';
        s.commandLine += argv[i] ? argv[i] : "";
    }
    g_exitCode = 0;
    g_stoppedBySignal = false;

    static const int kStart[] = {
        DrexKytStep_Subcommand,
        DrexKytStep_PlatformEntries,
        DrexKytStep_Ui,
        DrexKytStep_FontCache,
        DrexKytStep_App,
        DrexKytStep_Singleton,
        DrexKytStep_Settings,
        DrexKytStep_I18n,
        DrexKytStep_Log,
        DrexKytStep_Elevation,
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
    };
    // Signals are watched from the end of the sub-command dispatch to the end of the run: one that comes before the
    // main window exists closes it as soon as it does.
    struct WatchSignals {
        bool started = false;
        ~WatchSignals()
        {
            if (started)
                g_stopSignalWatcher.Stop();
        }
    } watch;
    for (int step : kStart) {
        const int rc = Step(step, &s);
        if (rc == 1 && step == DrexKytStep_Subcommand) {
            g_stopSignalWatcher.Start();
            watch.started = true;
        }
        if (rc == 1)
            continue;
        if (step == DrexKytStep_Subcommand) {
            // A sub-command ran (or "restart" did not see the instance go): nothing was brought up.
            return g_exitCode;
        }
        s.error = rc < 0 ? rc : 0;
        s.stoppedBySignal = g_stoppedBySignal.load();
        ShortTeardown(&s);
        return s.exitCode;
    }
    s.stoppedBySignal = g_stoppedBySignal.load();
    FullTeardown(&s);
    return s.exitCode;
}

// ---- steps for tests ----

const char* DrexKyt_StepName(int step)
{
    return step >= 0 && step < DrexKytStep_Count ? kStepNames[step] : nullptr;
}

void DrexKyt_SetStepHook(int step, DrexKytStepFn hook)
{
    if (step >= 0 && step < DrexKytStep_Count)
        g_hooks[step] = hook;
}

int DrexKyt_RunDefaultStep(int step, DrexKytStartup* startup)
{
    return step >= 0 && step < DrexKytStep_Count && startup ? DefaultStep(step, startup) : -1;
}

// ---- the vault's master password ----

std::string DrexKyt_GetCredentialFile()
{
    return DataFile(CREDENTIAL_FILE_NAME);
}

char* KytCredStore_GetMasterPassword(void*, KytCredStore*)
{
    const std::string path = DrexKyt_GetCredentialFile();
    const int fd = path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        KYT_LOG_W(TAG, "KytCredStore_GetMasterPassword: CredRead failed: %lu", static_cast<unsigned long>(errno));
        return nullptr;
    }
    // The blob: the password and its terminating zero; at most one page is read.
    std::string blob;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof(buffer))) > 0 && blob.size() < sizeof(buffer))
        blob.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    if (n < 0) {
        KYT_LOG_W(TAG, "KytCredStore_GetMasterPassword: CredRead failed: %lu", static_cast<unsigned long>(errno));
        return nullptr;
    }
    const size_t end = blob.find('\0');
    if (end != std::string::npos)
        blob.resize(end);
    return strdup(blob.c_str());
}

bool KytCredStore_SetMasterPassword(void*, KytCredStore*, const char* password)
{
    const std::string path = DrexKyt_GetCredentialFile();
    if (!password || path.empty()) {
        KYT_LOG_E(TAG, "KytCredStore_SetMasterPassword: CredWrite failed: %lu", static_cast<unsigned long>(EINVAL));
        return false;
    }
    // A 0600 temporary file renamed into place, so that a reader sees the old or the new password, never a part.
    const std::string temp = path + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    bool ok = fd >= 0;
    if (ok) {
        ::fchmod(fd, 0600);
        const size_t size = std::strlen(password) + 1;
        ok = ::write(fd, password, size) == static_cast<ssize_t>(size);
        ok = ::fsync(fd) == 0 && ok;
        ok = ::close(fd) == 0 && ok;
        ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
    }
    if (!ok) {
        const int error = errno;
        ::unlink(temp.c_str());
        KYT_LOG_E(TAG, "KytCredStore_SetMasterPassword: CredWrite failed: %lu", static_cast<unsigned long>(error));
        return false;
    }
    return true;
}

// ---- branding ----

// Puts the text in front of the search list as the table "<name>-branding"; 1 or -1.
static int InsertTable(KytI18n* i18n, const char* name, const char* text)
{
    if (!i18n || !text)
        return -1;
    char table[64];
    std::snprintf(table, sizeof(table), KYT_I18N_BRANDING_FORMAT, name);
    return KytI18n_InsertLanguage(i18n, table, text) > 0 ? 1 : -1;
}

int DrexKyt_InsertBrandingLanguage(KytSettings*, KytResourceArchive* archive, const char* code)
{
    if (!archive)
        return -1;
    char* text = nullptr;
    const int n =
        code ? KytResourceArchive_GetLanguage(archive, code, &text) : KytResourceArchive_GetStrings(archive, &text);
    int rc = -1;
    if (n > 0 && text) {
        KytI18n* i18n = KytI18n_Get(false);
        rc = InsertTable(i18n, code ? code : "defaults", text);
        if (i18n)
            KytI18n_Release();
    }
    std::free(text);
    return rc;
}

void DrexKyt_InsertBrandingLanguages(KytI18n* i18n, KytSettings* settings, KytResourceArchive* archive)
{
    if (!i18n || !archive)
        return;
    char* text = nullptr;
    if (KytResourceArchive_GetLanguage(archive, "en", &text) > 0 && text)
        InsertTable(i18n, "en", text);
    std::free(text);
    const char* language = settings ? KytSettings_GetLanguage(settings) : nullptr;
    if (language && std::strcmp(language, "en") != 0)
        DrexKyt_InsertBrandingLanguage(settings, archive, language);
    DrexKyt_InsertBrandingLanguage(settings, archive, nullptr);
}

// ---- version checks ----

namespace {

// The product's name in its uninstall entry.
constexpr const char* KYT_PRODUCT_DISPLAY_NAME = "Drex Kyt";

// The installed product's update: this program's "install" sub-command, elevated ("runas": through pkexec) unless
// this process is elevated already, waited for without a time-limit. Exit code 0 is success.
bool RunInstaller()
{
    char self[512];
    if (KytNt_GetModuleFileName(nullptr, self, sizeof(self)) == 0) {
        KYT_LOG_W(TAG, "DrexKyt_CheckForUpdate: this program's path cannot be read");
        return false;
    }
    KytNtShellExecuteInfo info;
    info.mask = KYT_NT_SEE_MASK_NOCLOSEPROCESS;
    info.verb = KytNt_IsElevated() ? "open" : "runas";
    info.file = self;
    info.parameters = "install";
    info.show = kyt::win::SW_SHOWNORMAL;
    if (!KytNt_ShellExecuteEx(&info) || info.process <= 0) {
        KYT_LOG_W(TAG, "DrexKyt_CheckForUpdate: the installer could not be started (%d)", static_cast<int>(info.instApp));
        return false;
    }
    int32_t exitCode = -1;
    if (KytNt_WaitProcess(info.process, &exitCode) != 1) {
        KYT_LOG_W(TAG, "DrexKyt_CheckForUpdate: the installer's end could not be read");
        return false;
    }
    if (exitCode != 0) {
        KYT_LOG_W(TAG, "DrexKyt_CheckForUpdate: the installer ended with exit code %d", static_cast<int>(exitCode));
        return false;
    }
    KYT_LOG_I(TAG, "DrexKyt_CheckForUpdate: the update was installed");
    return true;
}

} // namespace

void DrexKyt_CheckForUpdate(const KytSettings* settings)
{
    KytClientUpdate* update = KytClientUpdate_New();
    if (!update) {
        KYT_LOG_E(TAG, "DrexKyt_CheckForUpdate: failed to initialise update check");
        return;
    }
    const char* website = settings ? KytSettings_GetWebsiteUrl(settings) : nullptr;
    if (website && KytClientUpdate_SetWebsiteUrl(update, website) != 1) {
        KYT_LOG_W(TAG, "DrexKyt_CheckForUpdate: failed to check for update (the web site is no http or https address)");
        KytClientUpdate_Free(update);
        return;
    }
    const int result = KytClientUpdate_Check(update);
    if (result <= 0) {
        if (result == 0)
            KYT_LOG_I(TAG, "DrexKyt_CheckForUpdate: no update available");
        else
            KYT_LOG_W(TAG, "DrexKyt_CheckForUpdate: failed to check for update");
        KytClientUpdate_Free(update);
        return;
    }
    const char* product = KytT("drex.productName");
    char uninstallKey[512];
    const bool installed = KytNt_FindUninstallKey(KYT_PRODUCT_DISPLAY_NAME, uninstallKey, sizeof(uninstallKey)) >= 0;
    char text[256];
    std::snprintf(text, sizeof(text), KytT(installed ? "update.msgUpdateAvailableInstall" : "update.msgUpdateAvailable"),
                  product, KytClientUpdate_GetLatestVersion(update), KytClientUpdate_GetCurrentVersion(update));
    KYT_LOG_I(TAG, "DrexKyt_CheckForUpdate: version %s is available", KytClientUpdate_GetLatestVersion(update));
    KytClientUpdate_Free(update);
    const kyt::win::UINT type = kyt::win::MB_ICONINFORMATION | kyt::win::MB_YESNO;
    if (KytMessageWindow_ShowEx(nullptr, text, product, type, installed ? KYT_MESSAGE_WINDOW_SHIELD : 0) !=
        kyt::win::IDYES)
        return;
    if (installed) {
        if (RunInstaller())
            return;
        if (KytMessageWindow_ShowEx(nullptr, KytT("update.msgUpdateFailed"), product, type, 0) != kyt::win::IDYES)
            return;
    }
    const char* page = settings ? KytSettings_GetDownloadPageUrl(settings) : KYT_SETTINGS_DOWNLOAD_PAGE_URL_DEFAULT;
    if (!page || KytNt_ShellExecute(nullptr, "open", page, nullptr, nullptr, kyt::win::SW_SHOWNORMAL) <= 32)
        KYT_LOG_W(TAG, "DrexKyt_CheckForUpdate: the download page could not be opened");
}

void DrexKyt_CheckInstalledVersion()
{
    char* name = KytServiceManager_GetServiceName();
    KytServiceManager* monitor = name ? KytServiceManager_New(name) : nullptr;
    char key[512];
    uint32_t packed = 0;
    if (monitor && KytServiceManager_IsInstalled(monitor) &&
        KytNt_FindUninstallKey(KYT_PRODUCT_DISPLAY_NAME, key, sizeof(key)) >= 0 &&
        KytNt_GetUninstallDword(key, "Version", &packed) == 1) {
        const uint32_t major = packed >> 24;
        const uint32_t minor = (packed >> 16) & 0xFF;
        const uint32_t patch = packed & 0xFFFF;
        if (major != KytVersion_GetMajor() || minor != KytVersion_GetMinor() || patch != KytVersion_GetPatch()) {
            const int shownMajor = static_cast<int>(major < 19 ? major : 2000 + major);
            KYT_LOG_I(TAG, "DrexKyt_CheckInstalledVersion: %s is already installed",
                      DrexKyt_FormatInstalledVersion(packed).c_str());
            const char* product = KytT("drex.productName");
            char text[256];
            std::snprintf(text, sizeof(text), KytT("update.msgIncompatibleVersionInstalled"), product, shownMajor,
                          static_cast<int>(minor), static_cast<int>(patch));
            KytMessageWindow_Show(nullptr, text, product, kyt::win::MB_ICONWARNING);
        }
    }
    KytServiceManager_Free(monitor);
    std::free(name);
}

std::string DrexKyt_FormatInstalledVersion(uint32_t packed)
{
    const uint32_t stored = packed >> 24;
    const uint32_t major = stored < 19 ? stored : 2000 + stored;
    char text[32];
    std::snprintf(text, sizeof(text), "%u.%u.%u", major, (packed >> 16) & 0xFF, packed & 0xFFFF);
    return text;
}

// ---- the instance guard ----

void DrexKyt_SetInstanceScope()
{
    KytApp* app = KytApp_Get();
    const char* folder = KytApp_GetDataPath(app);
    KytSingleton_SetScope(folder ? folder : "");
    KytApp_Release();
}
