// Crash reports of a process of the same user: a snapshot of the process taken through ptrace, with the stack of
// every thread unwound by elfutils' libdw (its CFI unwinder, symbol names from the modules' symbol tables), and the
// report written from it. The report is a minidump-style document of our own, JSON text:
//   {"format": "DrexKyt crash report", "version": 1, "id", "created" (UTC text), "annotations": {text: text},
//    "process": {"pid", "executable", "command_line": [...]},
//    "exception": {"signal", "signal_name", "code", "address", "thread"}   (only for a crash)
//    "threads": [{"tid", "name", "crashed", "frames": [{"pc", "module", "function", "offset"}], "error"}],
//    "modules": [{"path", "start", "end", "build_id"}]}
// Addresses are "0x..." texts. The caller suspends the process (or holds its crashing thread in its signal
// handler) while the snapshot is taken; ptrace attaches and detaches each thread in turn, leaving a stopped
// thread stopped.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

struct KytCrashException {
    int signal = 0;
    int code = 0;
    uint64_t address = 0;
    pid_t thread = 0; // the thread that crashed
};

struct KytCrashSnapshot;

// A snapshot of the process; NULL when no thread of it could be read (the process is gone, or ptrace refused).
KytCrashSnapshot* KytCrashSnapshot_Take(pid_t pid, const KytCrashException* exception);
void KytCrashSnapshot_Free(KytCrashSnapshot* snapshot);
// The report's text with the given id and annotations.
std::string KytCrashSnapshot_Format(const KytCrashSnapshot* snapshot, const std::string& id,
                                    const std::map<std::string, std::string>& annotations);
// Writes the report to the descriptor; 1, or -1 when not all of it was written.
int KytCrashSnapshot_Write(const KytCrashSnapshot* snapshot, int fd, const std::string& id,
                           const std::map<std::string, std::string>& annotations);

// Stops the whole process with SIGSTOP and waits (a bounded poll of /proc) until it shows as stopped; 1, or -1.
int KytCrashProcess_Suspend(pid_t pid);
// Lets a process suspended by KytCrashProcess_Suspend run on (SIGCONT); 1, or -1.
int KytCrashProcess_Resume(pid_t pid);
// The state letter of /proc/<pid>/stat ('R', 'S', 'T', ...), 0 when it cannot be read.
char KytCrashProcess_State(pid_t pid);
// The real uid of the process from /proc/<pid>/status; -1 when it cannot be read.
long KytCrashProcess_Owner(pid_t pid);
