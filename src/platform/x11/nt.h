// The operating-system utilities of the program in UTF-8: process creation (also for another account), the shell's
// "open", the current process and its parent, the temporary folder and unique names in it, elevation, desktop
// composition, the primary token of an account, the start at logon and the values that describe the system.
//
// Processes: a child gets exactly the argument vector it is given (no shell ever parses it) and only the three
// standard descriptors of the start-up record; every other descriptor of this process stays behind. It runs in a
// process group of its own (its id is the child's) so that it and what it starts can be ended together. Another
// account (a token) is reached by root alone: the child takes the account's groups, group and user before exec.
// "open" hands files, folders and http/https addresses to the desktop's handler (xdg-open, an argument vector);
// any other scheme is refused; ShellExecuteEx starts this program itself (with parameters, or elevated through
// pkexec for "runas"), never another. Log lines go to the logger "KytNt". No function throws.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Process creation ----

// The three standard descriptors the child gets; -1 leaves it this process's own 0, 1 or 2.
struct KytNtStartupInfo {
    int stdInput = -1;
    int stdOutput = -1;
    int stdError = -1;
};

struct KytNtProcessInformation {
    int32_t processId = -1;
    int32_t processGroup = -1; // the group the child leads (its id), -1 when it left for a session of its own
};

// Creation flags. The child leads a process group of its own unless it breaks away into a session of its own.
constexpr uint32_t KYT_NT_CREATE_NEW_PROCESS_GROUP = 0x00000200;    // the default; kept for the callers' sake
constexpr uint32_t KYT_NT_CREATE_BREAKAWAY_FROM_JOB = 0x01000000;   // a session of its own: it outlives this one
constexpr uint32_t KYT_NT_CREATE_KILL_ON_PARENT_EXIT = 0x80000000;  // SIGKILL when this process ends

// Starts application (null: arguments[0], searched on PATH when it has no slash) with the argument vector
// (null-terminated; null: the application alone), the environment ("NAME=value", null-terminated; null: this
// process's) in currentDirectory (null: this one's). Answers 1 and the process information once the program runs
// (a program that cannot be executed is a failure), 0 on any failure or when a text is not UTF-8.
int KytNt_CreateProcess(const char* application, const char* const* arguments, uint32_t creationFlags,
                        const char* const* environment, const char* currentDirectory, const KytNtStartupInfo* startup,
                        KytNtProcessInformation* information);

struct KytNtToken; // a primary token: a checked account with its ids and groups

// As KytNt_CreateProcess, the child running as the token's account. Only root may start a process for an account
// other than its own; 0 otherwise.
int KytNt_CreateProcessAsUser(const KytNtToken* token, const char* application, const char* const* arguments,
                              uint32_t creationFlags, const char* const* environment, const char* currentDirectory,
                              const KytNtStartupInfo* startup, KytNtProcessInformation* information);
// The token of the account (KytNt_GetUserPrimaryToken), then KytNt_CreateProcessAsUser. logonFlags are not used.
int KytNt_CreateProcessWithLogon(const char* user, const char* domain, const char* password, uint32_t logonFlags,
                                 const char* application, const char* const* arguments, uint32_t creationFlags,
                                 const char* const* environment, const char* currentDirectory,
                                 const KytNtStartupInfo* startup, KytNtProcessInformation* information);

// Waits for the child to end: 1 and its exit code (128 plus the signal for one ended by a signal), -1 when it is no
// child of this process.
int KytNt_WaitProcess(int32_t processId, int32_t* exitCode);

// ---- Shell ----

// ShellExecute's results: above 32 on success, else one of these (0: a text is not UTF-8).
constexpr intptr_t KYT_NT_SE_ERR_FNF = 2;          // the file or folder does not exist
constexpr intptr_t KYT_NT_SE_ERR_ACCESSDENIED = 5; // an address of a scheme other than http and https
constexpr intptr_t KYT_NT_SE_ERR_OOM = 8;          // the handler could not be started
constexpr intptr_t KYT_NT_SE_ERR_NOASSOC = 31;     // a verb other than "open", or parameters
constexpr intptr_t KYT_NT_SE_STARTED = 42;

// The verb "open" (or none, ASCII case ignored) on an existing file or folder (a relative path is taken in
// directory, else in the current folder) or an http/https address: starts the desktop's handler for it. Parameters
// are not supported. window and show are not used here.
intptr_t KytNt_ShellExecute(void* window, const char* verb, const char* file, const char* parameters,
                            const char* directory, int show);

constexpr uint32_t KYT_NT_SEE_MASK_NOCLOSEPROCESS = 0x00000040;

// The record of KytNt_ShellExecuteEx, in UTF-8.
struct KytNtShellExecuteInfo {
    uint32_t size = sizeof(KytNtShellExecuteInfo);
    uint32_t mask = 0;
    void* window = nullptr;
    const char* verb = nullptr;
    const char* file = nullptr;
    const char* parameters = nullptr;
    const char* directory = nullptr;
    int show = 0;
    intptr_t instApp = 0;    // the result KytNt_ShellExecute would give
    int32_t process = -1;    // with KYT_NT_SEE_MASK_NOCLOSEPROCESS: the handler's process, for KytNt_WaitProcess
};
// As KytNt_ShellExecute; with KYT_NT_SEE_MASK_NOCLOSEPROCESS the caller waits for the process it receives,
// else it is waited for here. TRUE on success.
// Programs: "open" (or none) with parameters, and "runas" with or without, start a program rather than hand a
// file to the desktop, and only this program's own executable (file, resolved, equal to it): it gets the
// parameters split at blanks as its arguments (quotes and backslashes are refused, KYT_NT_SE_ERR_NOASSOC). "runas"
// starts it through the first "pkexec" on PATH, which asks for the administrator's right (its exit code is the
// program's, or its own when the right was refused); without pkexec it is refused. Any other file is refused.
bool KytNt_ShellExecuteEx(KytNtShellExecuteInfo* info);

// For tests: receives the argument vector ShellExecuteEx would start for a program (pkexec first for "runas"), in
// place of starting it; the hook's answer is the started process's id, a child of this process (-1: none started).
// Null restores the start.
using KytNtStartHook = int32_t (*)(void* user, const char* const* arguments);
void KytNt_SetStartHook(KytNtStartHook hook, void* user);

// For tests: receives what "open" would hand to the handler (after the checks) in place of starting it; null
// restores the handler. The hook's answer is the started process's id (-1: none started).
using KytNtOpenHook = int32_t (*)(void* user, const char* target);
void KytNt_SetOpenHook(KytNtOpenHook hook, void* user);

// ---- Process and module information ----

// The path of this program (module null) in UTF-8, at most size bytes with its terminator: its length, 0 on
// failure (also when it does not fit). Other modules are not known here.
uint32_t KytNt_GetModuleFileName(const void* module, char* buffer, uint32_t size);
// The full image path of the process: 1, or -1.
int KytNt_GetProcessImageName(uint32_t processId, char* buffer, uint32_t size);
// The parent of this process; 0 when there is none to be had.
uint32_t KytNt_GetParentProcessId();

// The user's temporary folder, as GetTempPath gives it: a folder of this user alone ("drex-<uid>" in $TMPDIR, else
// /tmp), made with mode 0700 when missing and refused when it is a link, belongs to another user or is open to
// others, so that no other account can place or swap a file in it. The length written (without the terminator),
// 0 on failure or when the path and its terminator do not fit in size bytes.
uint32_t KytNt_GetTempPath(uint32_t size, char* buffer);
// A new empty file of a unique name in the folder, as GetTempFileName makes one: "<prefix><8 hex digits>.tmp",
// prefix cut to 3 characters, created with mode 0600 and never over an existing name. Its path goes to path
// (size bytes); answers the unique number (never 0), 0 on failure. unique must be 0 (a given number is not
// offered).
uint32_t KytNt_GetTempFileName(const char* folder, const char* prefix, uint32_t unique, char* path, size_t size);

// ---- Security and desktop ----

// An elevated process on this system is one running as root (effective user id 0).
bool KytNt_IsElevated();
// 1 when this process runs as root (the system account here), 0 otherwise.
int KytNt_IsLocalSystem();
// Desktop composition on X11 is the X server's Composite extension: false only when the display answers that it
// has none; true when it has one or the display cannot be asked (null name: $DISPLAY).
bool KytNt_IsDwmCompositionEnabled();
bool KytNt_IsDwmCompositionEnabledOn(const char* displayName);

// TRUE and a new token when user, domain ("." or the host name: a local account) and password pass the account
// check (PAM, as a logon is checked), on every path: also for a user who is logged on already, whose session the
// token then names. FALSE on any failure. The caller frees the token.
bool KytNt_GetUserPrimaryToken(const char* user, const char* domain, const char* password, KytNtToken** token);
void KytNt_CloseToken(KytNtToken* token);
// The account of the token: user id, group id, and the logged-on session (false when the logon was a new one).
uint32_t KytNtToken_GetUid(const KytNtToken* token);
uint32_t KytNtToken_GetGid(const KytNtToken* token);
bool KytNtToken_GetSession(const KytNtToken* token, uint32_t* sessionId);

// ---- Registry values ----

// The program's start at the user's logon: the desktop entry "DrexKyt.desktop" in $XDG_CONFIG_HOME/autostart
// (else ~/.config/autostart). Enabled while the entry exists and is not hidden.
bool KytNt_IsAutoStartEnabled();
// Writes the entry to start the argument vector (null-terminated, arguments[0] the program) at logon, or removes it
// (arguments null). 1 on success, -1 on failure.
int KytNt_SetAutoStart(const char* const* arguments);

// The uninstall entry of an installed product: the files of the folder "uninstall" in the system folder
// ($DREX_SYSTEM_PATH, else /var/lib/Drex), one an entry, each of "Name=value" lines, searched for a "DisplayName"
// equal to the name without regard to ASCII case. Writes the entry's path into the buffer and answers its length;
// -1 when none matches or the path does not fit.
int KytNt_FindUninstallKey(const char* displayName, char* buffer, size_t size);
// A 32-bit value of an uninstall entry (the path KytNt_FindUninstallKey gives), as the registry's DWORD values:
// its line "<name>=<number>", the number decimal or "0x" hexadecimal and at most 0xFFFFFFFF. The product's entry
// holds "Version", which packs its version as major in bits 24-31, minor in 16-23 and patch in 0-15. 1 and the
// value; -1 when the entry is no regular file that can be read (a link is not followed), has no such line, or its
// value is no such number.
int KytNt_GetUninstallDword(const char* entry, const char* name, uint32_t* value);

// A value of the system's version key (os-release and uname): "ProductName" (PRETTY_NAME, else NAME), "ReleaseId"
// and "DisplayVersion" (VERSION_ID), "EditionID" (VARIANT_ID, else ID), "CurrentBuild" (the kernel release),
// "BuildLabEx" (the kernel version). The length of the text written (at most size - 1 bytes, cut at a character's
// start), -1 when the value does not exist or size is 0.
int KytNt_GetVersionValue(const char* name, char* buffer, size_t size);
