// DrexCrashReporter: the crash handler that KytCrashReporter_Init starts beside the application (see
// crashreport/crash_handler.h for its arguments). Exit code 0 when it ran, 1 when it could not start, 64 for a
// mistake on its command line.
#include "crashreport/crash_handler.h"
#include "utils/log.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    KytCrashHandlerOptions options;
    std::string problem;
    if (KytCrashHandler_ParseArguments(argc, argv, &options, &problem) != 1) {
        std::fprintf(stderr, "DrexCrashReporter: %s\n", problem.c_str());
        return 64;
    }
    // Its log lines go to standard error, and only when the environment asks for a level (WLOG_LEVEL).
    ::setenv("WLOG_APPENDER", "CONSOLE", 0);
    KytLog_Init(KYT_LOG_OFF, nullptr, nullptr, nullptr);
    return KytCrashHandler_Run(options);
}
