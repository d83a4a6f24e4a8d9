// The crash handler's side of crash reporting (the DrexCrashReporter program): the messages between a process and
// its handler, and the handler's loop. A process connects to the handler's SOCK_SEQPACKET socket and registers;
// the handler takes the process id and account from the connection (SO_PEERCRED), never from a message, and
// serves only processes of its own account. A crash message names the crashing thread and the signal; the handler
// suspends the process, takes its snapshot, resumes it, writes the report into the database and then answers one
// byte, after which the process goes on to die. An upload message wakes the uploader. The loop ends once every
// process it served has disconnected and the uploader has had its last round.
#pragma once

#include <cstdint>
#include <map>
#include <string>

constexpr uint32_t KYT_CRASH_MESSAGE_MAGIC = 0x52434b44; // "DKCR"
constexpr uint16_t KYT_CRASH_MESSAGE_VERSION = 1;
constexpr uint16_t KYT_CRASH_MESSAGE_REGISTER = 1;
constexpr uint16_t KYT_CRASH_MESSAGE_CRASH = 2;
constexpr uint16_t KYT_CRASH_MESSAGE_UPLOAD = 3;

// One message, sent whole (sequenced packets); plain integers, written and read by the same machine.
struct KytCrashMessage {
    uint32_t magic;
    uint16_t version;
    uint16_t type;
    int32_t thread; // the crashing thread (CRASH)
    int32_t signal;
    int32_t code;   // si_code
    uint32_t reserved;
    uint64_t address; // si_addr
};
static_assert(sizeof(KytCrashMessage) == 32, "the message has a fixed size");

struct KytCrashHandlerOptions {
    std::string database;
    std::string url;
    std::map<std::string, std::string> annotations;
    bool rateLimit = true;
    int listenFd = -1; // a listening socket handed over by the starting process
    std::string pipe;  // its path, or the socket path to listen on; removed when the handler ends
};

// Parses the handler's command line: --database <folder> [--metrics-dir <folder>] [--url <url>]
// [--annotation <key>=<value>]... [--no-rate-limit] [--listen-fd <n>] [--pipe <path>] (one of the two at
// least). 1, or -1 with the reason.
int KytCrashHandler_ParseArguments(int argc, const char* const* argv, KytCrashHandlerOptions* options,
                                   std::string* problem);
// Runs the handler until its last process has gone; 0, or 1 when it could not start.
int KytCrashHandler_Run(const KytCrashHandlerOptions& options);
