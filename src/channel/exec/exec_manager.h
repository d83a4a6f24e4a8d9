// The tasks of one exec service: each task's arguments under a 16-bit id, its process (KytSubProcess), its output
// read without blocking, abort, the end of every running task, and the temporary script files that tasks run.
//
// Script files live in a private folder of this user's runtime folder ("exec", mode 0700, refused when it is a link,
// has another owner or wider rights). Each file is created new (O_EXCL, mode 0600) under a random name; a task that
// is given the path of one of them refuses to start when the file on disk is no longer the one written (another
// inode, a link), and deletes it when the task ends or is freed.
//
// The manager has no lock: one thread at a time calls it. Collector threads only mark their own process ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct KytExecManager;
struct KytSubProcess;
struct KytEvent;

constexpr size_t KYT_TASK_ARGS_PASSWORD_SIZE = 256;

struct KytTaskArgs {
    uint32_t style;
    char* executable;       // null when not given or empty
    char* commandLine;      // the full command line, as text (never run through a shell by the manager)
    char* workingDirectory; // null when not given or empty
    uint32_t flags;
    bool hasCredentials;
    char* user;
    char* domain;
    char password[KYT_TASK_ARGS_PASSWORD_SIZE]; // wiped once the task has been started and when freed
    std::vector<std::string>* argv;             // the argument vector the process is started with
};

KytTaskArgs* KytTaskArgs_New(uint32_t style, const char* executable, const char* commandLine,
                             const char* workingDirectory, uint32_t flags);
// The argument vector (program first); -1 without arguments.
int KytTaskArgs_SetArgv(KytTaskArgs* args, const std::vector<std::string>& argv);
// "DOMAIN\user" or "user"; -1 for the Run style, a null user name or arguments.
int KytTaskArgs_SetCredentials(KytTaskArgs* args, const char* userName, const char* password);
void KytTaskArgs_Free(KytTaskArgs* args);

KytExecManager* KytExecManager_New(bool sessionUserMode);
void KytExecManager_Free(KytExecManager* manager);
// 1, or -1 when the id is in use (the arguments then stay the caller's).
int KytExecManager_AddTask(KytExecManager* manager, uint16_t id, bool captureOutput, KytTaskArgs* args,
                           const char* tempFile);
int KytExecManager_StartTask(KytExecManager* manager, uint16_t id);
bool KytExecManager_TaskStarted(KytExecManager* manager, uint16_t id);
// Bytes read (0 nothing yet). At the end, with finished set: the exit status (>= 0; 128 plus the signal for a
// process ended by a signal), or -1 when it is not known. -1 without finished: unknown task, no output captured.
int KytExecManager_ReadOutput(KytExecManager* manager, uint16_t id, uint8_t* buffer, int size, uint8_t* finished);
int KytExecManager_AbortTask(KytExecManager* manager, uint16_t id);
int KytExecManager_CancelTask(KytExecManager* manager, uint16_t id);
int KytExecManager_Terminate(KytExecManager* manager);
// Removes a task that has ended (or never started) and frees it; 1, or -1 for an unknown or running task.
int KytExecManager_RemoveTask(KytExecManager* manager, uint16_t id);
size_t KytExecManager_GetTaskCount(KytExecManager* manager);
// The process of a started task (for tests and diagnostics), null otherwise.
KytSubProcess* KytExecManager_GetSubProcess(KytExecManager* manager, uint16_t id);

uint16_t KytExecManager_CreateTempFile(KytExecManager* manager, const char* extension); // 0 on failure
int KytExecManager_WriteTempFile(KytExecManager* manager, uint16_t id, const uint8_t* data, size_t length);
const char* KytExecManager_GetTempFileName(KytExecManager* manager, uint16_t id);
bool KytExecManager_CloseTempFile(KytExecManager* manager, uint16_t id);
// TRUE when the path names a script file this manager created and that is still the file it wrote.
bool KytExecManager_IsOwnTempFile(KytExecManager* manager, const char* path);
// The private folder of the script files (made when missing); -1 when refused.
int KytExecManager_GetTempFolder(char* buffer, size_t size);

// "/bin" (the system folder here) joined with the name; free with KytExecManager_FreeSystemPath.
char* KytExecManager_GetSystemPath(const char* name);
void KytExecManager_FreeSystemPath(char* path);
// The executable of a helper package: the one shipped with the application (<package folder>/<id>/<binary name>)
// when it exists and may be run, else the binary package repository's, brought up to date and checked first
// (binrepo/binary_repo.h); NULL when neither is there.
char* KytExecManager_GetBinaryPath(KytExecManager* manager, uint32_t packageId);
void KytExecManager_FreeBinaryPath(char* path);
// Process-wide folder of the helper packages (null restores the default: "packages" beside the running program when
// it holds the package, as in the build's bin/, else "/usr/lib/drex/packages").
void KytExecManager_SetPackageFolder(const char* folder);
// Whether the package exists for this system: shipped with the application, or known to the repository.
bool KytExecManager_HasPackage(uint32_t packageId);
bool KytExecManager_HasShippedPackage(uint32_t packageId);
// Brings the package up to date ahead of its use (the exec channel's worker): 1 when it is there and checked;
// the cancel event (may be NULL) abandons the download.
int KytExecManager_PreparePackage(uint32_t packageId, KytEvent* cancel);
// The first program of that name on PATH, or empty.
std::string KytExecManager_FindProgram(const char* name);

void KytTask_OnExit(KytSubProcess* process, void* task);
