// Crash reporting. KytCrashReporter_Init starts the crash handler, the program "DrexCrashReporter" beside the
// executable, as a process of its own that listens on a Unix-domain socket in the user's private runtime folder
// (the handler's "pipe"), and puts this process under it: a crash signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGABRT, SIGTRAP, SIGSYS) stops the crashing thread in a small handler that tells the crash handler over the
// connection made at start and waits until it has written its report; the signal then takes its course. The crash
// handler reads the process through ptrace (this process lets it: PR_SET_PTRACER), writes a report with the stack of
// every thread into the report database in the given folder (crash_database.h) with the annotations that name the
// release, and uploads it to the crash-report service while the database's uploads switch is on. The crash handler
// ends when the last process it serves has gone, after its last upload round, and is started again when it ends
// while this process runs. KytCrashReporter_Process is the "generate-dump" sub-command: a report of another process
// of the same user, written into the temporary folder.
// Log records go to the logger "KytCrashReporter".
#pragma once

// The handler program's file name, looked for in the handler folder.
constexpr const char* KYT_CRASH_HANDLER_NAME = "DrexCrashReporter";

// Starts the crash handler with the database in the folder (made with its parents when missing) and the uploads
// switch set to autoUpload; 1 when the handler was started, -1 otherwise (logged). Once per process: a second call
// answers -1.
int KytCrashReporter_Init(const char* handlerFolder, const char* databaseFolder, bool autoUpload);
// Sets the database's uploads switch; with enable and uploadCompleted both set, asks for the upload of each
// completed report not uploaded yet (the running handler is woken to send them). 1, or -1 when the database cannot
// be opened or its switch not changed.
int KytCrashReporter_EnableAutoUpload(const char* databaseFolder, bool enable, bool uploadCompleted);
// The handler's socket path; "" until KytCrashReporter_Init or KytCrashReporter_SetHandlerPipe succeeded.
const char* KytCrashReporter_GetHandlerPipe();
// Puts this process under an already running handler listening on the path; 1, or -1 when a handler is set up
// already or the connection fails.
int KytCrashReporter_SetHandlerPipe(const char* pipe);
// The debug flag (the debug project's upload address, "prod" = "dev", no rate limit); answers the flag.
bool KytCrashReporter_SetDebug(bool flag);
// The upload address for the next KytCrashReporter_Init; NULL or "" restores the build's address (the release or
// the debug project's, by the debug flag). Only http and https addresses are taken: 1, else -1.
int KytCrashReporter_SetUploadUrl(const char* url);
// The address KytCrashReporter_Init gives the handler.
const char* KytCrashReporter_GetUploadUrl();
// The sub-command "generate-dump --pid <pid>": suspends the process for the time of its snapshot, writes the
// report "<pid>-<UTC time>.dmp" (the time as %FT%TZ with its colons made "_") into the temporary folder and lets
// the process run on, on every path. With print set the outcome, the report's path or what failed, goes to
// standard output with a line end (nothing when the snapshot failed). 1 when the report was written, else -1.
int KytCrashReporter_Process(bool print, int argc, const char* const* argv);
