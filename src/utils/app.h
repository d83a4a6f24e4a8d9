// The application's folders, file names and identities: one process-wide object, reached through KytApp_Get and
// given back with KytApp_Release, that computes the data, system and downloads folders (and the sub-folders and
// files under them) once, creates the folders and loads or creates the unique ids of the client and the server.
// Folders: data $DREX_DATA_PATH, else $XDG_CONFIG_HOME/Drex (~/.config/Drex); system $DREX_SYSTEM_PATH, else
// /var/lib/Drex; downloads $DREX_DOWNLOAD_PATH, else $XDG_DOWNLOAD_DIR/Drex (~/Downloads/Drex).
#pragma once

#include "utils/guid.h"

#include <cstddef>
#include <cstdint>

constexpr size_t KYT_APP_PATH_SIZE = 512; // every path slot, NUL included
constexpr size_t KYT_UNIQUE_ID_SIZE = 37; // the id text and its NUL, also the size of a ".unique" file

// A GUID with its lower-case text; the nil GUID means no id.
struct KytUniqueId {
    KytGuid guid;
    char text[KYT_UNIQUE_ID_SIZE];
};

// Results of the "import-server-config" sub-command.
constexpr int KYT_APP_IMPORT_DONE = 1;
constexpr int KYT_APP_IMPORT_NOTHING = 0;
constexpr int KYT_APP_IMPORT_BAD_PATH = -1000;      // a path could not be formed
constexpr int KYT_APP_IMPORT_SAME_FOLDER = -1001;   // the source is the destination
constexpr int KYT_APP_IMPORT_BACKUP_FAILED = -1002; // the old destination could not be moved aside
constexpr int KYT_APP_IMPORT_RESTORED = -1003;      // the move or the access reset failed; everything is back
constexpr int KYT_APP_IMPORT_NOT_RESTORED = -1004;  // as -1003, but the old destination stays under ".bak"

struct KytApp;

// The singleton, created and initialised on the first call; adds a reference also when NULL is returned.
KytApp* KytApp_Get();
// Creates the singleton and adds a reference only when none exists; NULL otherwise.
KytApp* KytApp_GetOnce(bool initialise);
// Drops a reference (never below 0), frees the singleton at 0; the remaining count.
int KytApp_Release();
// A blank object; with initialise set it runs KytApp_Init and gives NULL when that fails.
KytApp* KytApp_New(bool initialise);
void KytApp_Free(KytApp* app);
int KytApp_Init(KytApp* app);
// Computes and creates the folders and loads or creates the ids; in server mode the data folder is the system
// folder. 1, or -1 when the data folder is blank, a path does not fit its slot or a folder cannot be created.
int KytApp_InitEx(KytApp* app, bool serverMode);
// Set before KytApp_InitEx, which then keeps them; FALSE when the path does not fit.
bool KytApp_SetDataPath(KytApp* app, const char* path);
bool KytApp_SetDownloadPath(KytApp* app, const char* path);

// Folders and files: pointers into the object (NULL for a NULL object).
const char* KytApp_GetDataPath(const KytApp* app);
const char* KytApp_GetSystemPath(const KytApp* app);
const char* KytApp_GetDiagnosticsPath(const KytApp* app);
const char* KytApp_GetDownloadPath(const KytApp* app);
const char* KytApp_GetLogPath(const KytApp* app);
const char* KytApp_GetLanguagePath(const KytApp* app);
const char* KytApp_GetServerPath(const KytApp* app);
const char* KytApp_GetBookmarkPath(const KytApp* app);
const char* KytApp_GetUpdatePath(const KytApp* app);
const char* KytApp_GetConfigFile(const KytApp* app);
// 0: the user settings file, 1: the system settings file; NULL otherwise.
const char* KytApp_GetConfigFileEx(const KytApp* app, int which);
const char* KytApp_GetLogFile(const KytApp* app);
const char* KytApp_GetVaultFile(const KytApp* app);
const char* KytApp_GetVaultKeyFile(const KytApp* app);
const char* KytApp_GetKnownHostsFile(const KytApp* app);

const KytUniqueId* KytApp_GetUniqueId(const KytApp* app);
const KytUniqueId* KytApp_GetServerUniqueId(const KytApp* app);
// 0: the client id (TRUE); 1: the system server id, FALSE when it is nil.
bool KytApp_GetUniqueIdEx(const KytApp* app, int which, const KytUniqueId** id);
// TRUE when the folder's ".unique" holds a GUID text (either case); the record then holds it in lower case.
bool KytApp_LoadUniqueId(KytUniqueId* id, const char* folder);
// Writes the text and its NUL to the folder's ".unique"; TRUE when all 37 bytes were written.
bool KytApp_SaveUniqueId(const KytUniqueId* id, const char* folder);
// Moves ".unique" aside to ".conflict" and makes a new id (data folder for the client, server folder for the
// server); when the move fails the old id is kept. TRUE when the object holds an id afterwards.
bool KytApp_ResetClientUniqueId(KytApp* app);
bool KytApp_ResetServerUniqueId(KytApp* app);

// Counts a connection start or end and logs the counters (logger "KytApp", INFO).
void KytApp_CountConnection(KytApp* app, bool started, bool outgoing);
int32_t KytApp_GetCurrentOutgoingConnections(const KytApp* app);
int32_t KytApp_GetLifetimeOutgoingConnections(const KytApp* app);
int32_t KytApp_GetLifetimeIncomingConnections(const KytApp* app);
// TRUE for an object: another outgoing connection may always start.
bool KytApp_GetConnectionAvailable(const KytApp* app);

// The sub-command "import-server-config" [--force] [--from folder]: moves a server identity folder into the system
// folder's "server"; the result is one of KYT_APP_IMPORT_*, printed as "failed with error %d" when negative and
// printErrors is set. argv[0] may be the sub-command's name; unknown arguments are ignored.
int KytApp_ImportServerConfig(bool printErrors, int argc, const char* const* argv);
// What one import did, for the command's own report: the folders, why nothing was imported, the system error of a
// failed step.
struct KytAppImportReport {
    int result = KYT_APP_IMPORT_NOTHING;
    char source[KYT_APP_PATH_SIZE] = {};
    char destination[KYT_APP_PATH_SIZE] = {};
    bool fromMissing = false;     // "--from" was the last argument
    bool destinationHeld = false; // the destination holds an identity and "--force" was not given
    bool sourceInvalid = false;   // the source holds no valid identity
    int error = 0;                // errno of the step that failed
    char failedStep[64] = {};     // "move", "back up", "restore", "reset access", "create the system folder"
};
int KytApp_ImportServerConfigEx(bool printErrors, int argc, const char* const* argv, KytAppImportReport* report);
// The entry point's call of the sub-command: runs KytApp_ImportServerConfig and returns 0.
int KytApp_Process(bool printErrors, int argc, const char* const* argv);
