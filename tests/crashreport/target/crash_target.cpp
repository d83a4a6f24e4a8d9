// The crash reporting tests' child process.
//   crash_target segv|abort|exit <handler folder> <database> <auto upload 0|1> <upload url> <debug 0|1>
//     starts crash reporting, prints "ready <pipe>" and then faults (CrashTargetFaults), aborts (CrashTargetAborts)
//     or ends normally;
//   crash_target wait-segv ...: as segv, faulting only after a line on its standard input;
//   crash_target attach-segv <pipe>: puts itself under the running handler of that socket, prints "ready" and
//     faults;
//   crash_target sleep [uid]: prints "ready" and sleeps in CrashTargetSleeps until it is killed; with a uid it
//     first takes that account without a new program, which leaves it not dumpable.
#include "crashreport/crash_reporter.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {

// An address no page is mapped at, read at run time, so that no compiler sees the fault coming.
volatile uintptr_t g_nowhere = 16;

__attribute__((noinline)) void CrashTargetFaults()
{
    *reinterpret_cast<volatile char*>(g_nowhere) = 1;
    __asm__ volatile("" ::: "memory");
}

__attribute__((noinline)) void CrashTargetAborts()
{
    std::abort();
}

__attribute__((noinline)) void CrashTargetSleeps()
{
    for (;;)
        pause();
}
}

int main(int argc, char** argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "sleep") == 0) {
        if (argc >= 3) {
            const auto uid = static_cast<uid_t>(std::atol(argv[2]));
            if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)
                return 2;
        }
        std::printf("ready\n");
        std::fflush(stdout);
        CrashTargetSleeps();
        return 0;
    }
    if (argc >= 3 && std::strcmp(argv[1], "attach-segv") == 0) {
        if (KytCrashReporter_SetHandlerPipe(argv[2]) != 1)
            return 4;
        std::printf("ready %s\n", KytCrashReporter_GetHandlerPipe());
        std::fflush(stdout);
        CrashTargetFaults();
        return 0;
    }
    if (argc < 7)
        return 64;
    KytCrashReporter_SetDebug(std::strcmp(argv[6], "1") == 0);
    if (KytCrashReporter_SetUploadUrl(argv[5]) != 1)
        return 3;
    if (KytCrashReporter_Init(argv[2], argv[3], std::strcmp(argv[4], "1") == 0) != 1)
        return 4;
    std::printf("ready %s\n", KytCrashReporter_GetHandlerPipe());
    std::fflush(stdout);
    if (std::strcmp(argv[1], "wait-segv") == 0) {
        char line[16];
        if (!std::fgets(line, sizeof(line), stdin))
            return 5;
        CrashTargetFaults();
    }
    if (std::strcmp(argv[1], "segv") == 0)
        CrashTargetFaults();
    else if (std::strcmp(argv[1], "abort") == 0)
        CrashTargetAborts();
    return 0;
}
