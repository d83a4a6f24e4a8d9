/*
 * Runs a channel host as a process of its own. It reads the command line, settles the control URL,
 * starts a host on that URL and attaches the companion. Then it waits until the host's
 * disconnected event is signalled or a signal handler has set the stop flag. Failures on the way
 * become a non-zero exit code.
 */
#include "channel/host_process.h"

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "channel/host.h"
#include "channel/host_companion.h"
#include "rtc/nng_socket.h"
#include "services/ipc_names.h"
#include "utils/event.h"
#include "utils/log.h"

namespace {

constexpr const char* TAG = "KytChannelHost";
// A signal sets g_stop but not the event being waited on, so this bounds how long a stop request
// can go unnoticed.
constexpr uint32_t POLL_MS = 200;

std::atomic<bool> g_stop{false};

// Only stores a flag, because logging, locking and allocating are not allowed in a signal handler.
void OnSignal(int)
{
    g_stop = true;
}

void Usage()
{
    std::fprintf(stderr, "usage: DrexHost [--owner NAME] [--control URL]\n");
}

bool ControlUrl(const char* owner, char* url, size_t size)
{
    const uint32_t kind = static_cast<uint32_t>(IpcObject::ControlChannels);
    KytIpcName* name = owner ? KytIpc_GetObjectNameForOwner(kind, owner) : KytIpc_GetObjectName(kind);
    if (!name)
        return false;
    // The string belongs to the name object, so the URL is written out before that object is
    // freed.
    const int length = KytNngTransport_FormatUrl(url, size, KYT_NNG_TRANSPORT_IPC, KytIpc_GetObjectNameString(name));
    KytIpc_FreeObjectName(name);
    return length > 0;
}

} // namespace

int KytChannelHostProcess_Run(int argc, char** argv, const KytChannelEntryFn* entries, int32_t count)
{
    const char* owner = nullptr;
    const char* control = nullptr;
    for (int i = 1; i < argc; ++i) {
        // An option counts only with a non-empty value behind it: "--owner" as the last argument
        // falls through to the usage text and code 2.
        if (std::strcmp(argv[i], "--owner") == 0 && i + 1 < argc && argv[i + 1][0]) {
            owner = argv[++i];
        } else if (std::strcmp(argv[i], "--control") == 0 && i + 1 < argc && argv[i + 1][0]) {
            control = argv[++i];
        } else {
            Usage();
            return 2;
        }
    }
    // Log lines reach a pipe or file as they are written: the session may end this process at any moment.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    char url[KYT_NNG_URL_SIZE] = {};
    if (control) {
        // A URL as long as the buffer is refused as well, because strcpy also writes the
        // terminating zero.
        if (std::strlen(control) >= sizeof(url)) {
            Usage();
            return 2;
        }
        std::strcpy(url, control);
    } else if (!ControlUrl(owner, url, sizeof(url))) {
        KYT_LOG_E(TAG, "Failed to create ipc object name");
        return 1;
    }

    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    // Writing to a pipe or socket whose other end has closed then fails with an error instead of
    // ending the process.
    signal(SIGPIPE, SIG_IGN);

    KytChannelHost* host = KytChannelHost_New(nullptr, url);
    if (!host || KytChannelHost_Start(host) != 1) {
        KYT_LOG_E(TAG, "channel host for %s did not start", url);
        KytChannelHost_Free(host);
        return 1;
    }
    void* companion = entries ? KytChannelHostEx_NewWithChannels(host, entries, count) : KytChannelHostEx_New(host);
    int code = 0;
    auto* record =
        static_cast<KytChannelHostEx*>(companion ? static_cast<KytChannelHostCompanion*>(companion)->object : nullptr);
    // Both failures still run through the teardown below, so the host that was started is freed.
    if (!record || KytChannelHostEx_GetLoadResult(record) < 0) {
        code = 1;
    } else {
        KYT_LOG_I(TAG, "channel host running on %s", url);
        kyt_event disconnected = KytChannelHost_GetDisconnectedEvent(host);
        while (!g_stop && kyt_wait_single(disconnected, POLL_MS) != KYT_WAIT_OBJECT_0) {
        }
        KYT_LOG_I(TAG, "channel host ends: %s", g_stop ? "asked to stop" : "the session went away");
    }
    // The host goes first (its control channel and pipes stop), so nothing calls into the companion as it goes.
    KytChannelHost_Free(host);
    if (companion)
        KytChannelHostEx_Free(companion);
    return code;
}
