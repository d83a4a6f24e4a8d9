// The process of one exec task, watched until it ends. Process creation (mode 0) runs the program in a process group
// of its own that ends with this program (the child gets SIGKILL when its parent goes away) and is killed as a whole
// on Terminate; its standard output and standard error share one pipe that the owner reads without blocking, and
// its standard input is /dev/null. Mode 1 opens the command line with the desktop's handler (no pipe), for a file, a
// folder or an http/https address only; mode 2 ("runas") does not exist here and is refused. A collector thread per started record notices the end, runs "OnExit" and marks the
// record collected.
//
// Explicit credentials always go through the account check (PAM) first. A process for another account is started
// only while this program runs as root: the child drops to the user's groups, gid and uid before exec.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct KytSubProcess;

enum ExecTaskMode : uint32_t {
    KYT_EXEC_TASK_MODE_PROCESS = 0, // process creation with captured output
    KYT_EXEC_TASK_MODE_OPEN = 1,    // "open" through xdg-open
    KYT_EXEC_TASK_MODE_RUNAS = 2,   // "runas": refused on this platform
};

// Exit status of a process ended by a signal: 128 plus the signal number, as the shells report it.
constexpr int32_t KYT_SUBPROCESS_SIGNAL_BASE = 128;

using KytSubProcessExitFn = void (*)(KytSubProcess* process, void* context);

// The texts are copied. The program is started with the argument vector (set it before Exec); without one the
// executable alone is started.
KytSubProcess* KytSubProcess_New(const char* executable, const char* commandLine, const char* workingDirectory,
                                 uint32_t mode, bool sessionUserMode);
void KytSubProcess_SetArguments(KytSubProcess* process, const std::vector<std::string>& argv);
// Registers the "OnExit" function; it runs on the collector thread.
bool KytSubProcess_RegisterCallback(KytSubProcess* process, const char* name, KytSubProcessExitFn function,
                                    void* context);
int KytSubProcess_Exec(KytSubProcess* process, const char* user, const char* domain, const char* password);
// Bytes read, 0 when nothing is waiting (also once the pipe reached its end), -1 without a record or pipe.
int KytSubProcess_ReadOutput(KytSubProcess* process, uint8_t* buffer, size_t size);
bool KytSubProcess_IsRunning(KytSubProcess* process);
void KytSubProcess_WaitCollected(KytSubProcess* process);
// The exit code, 128 plus the signal for a process ended by a signal, -1 while it runs or without a process.
int32_t KytSubProcess_GetExitStatus(KytSubProcess* process);
// The id of the process (and of its group in mode 0); -1 before the start.
int32_t KytSubProcess_GetPid(KytSubProcess* process);
int KytSubProcess_Terminate(KytSubProcess* process);
void KytSubProcess_Free(KytSubProcess* process);
