/*
 * Settles where the application keeps its files, creates the folders, and holds the ids that
 * identify the client and the server. KytApp_InitEx fills a KytApp in a fixed order: base folders
 * from presets, environment or defaults, then the paths below them, then the folders on disk, then
 * the ids. KytApp_Get and KytApp_Release share one counted instance, while KytApp_New gives a
 * separate one. The import moves a server folder with its id into the system folder, and puts the
 * old one back when a step fails.
 */
#include "utils/app.h"

#include "utils/env.h"
#include "utils/file.h"
#include "utils/fileaccess.h"
#include "utils/log.h"
#include "utils/string.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <system_error>

// An empty path means "not settled yet", which is why KytApp_New zero-fills the struct: the
// Compute functions keep a data, system or download path that is already there. The getters hand
// out pointers into this struct, so they end with it.
struct KytApp {
    char dataPath[KYT_APP_PATH_SIZE];
    char systemPath[KYT_APP_PATH_SIZE];
    char diagnosticsPath[KYT_APP_PATH_SIZE];
    char downloadPath[KYT_APP_PATH_SIZE];
    char logPath[KYT_APP_PATH_SIZE];
    char languagePath[KYT_APP_PATH_SIZE];
    char serverPath[KYT_APP_PATH_SIZE];
    char systemServerPath[KYT_APP_PATH_SIZE];
    char bookmarkPath[KYT_APP_PATH_SIZE];
    char updatePath[KYT_APP_PATH_SIZE];
    char configFile[KYT_APP_PATH_SIZE];
    char systemConfigFile[KYT_APP_PATH_SIZE];
    char logFile[KYT_APP_PATH_SIZE];
    char vaultFile[KYT_APP_PATH_SIZE];
    char vaultKeyFile[KYT_APP_PATH_SIZE];
    char knownHostsFile[KYT_APP_PATH_SIZE];
    KytUniqueId uniqueId;
    // Nil when the system server folder holds no readable id; it is loaded but never created here.
    KytUniqueId systemServerUniqueId;
    KytUniqueId serverUniqueId;
    // Counted in memory only, from zero for each KytApp, and held at INT32_MAX instead of
    // overflowing.
    int32_t lifetimeIncoming;
    int32_t lifetimeOutgoing;
    int32_t currentOutgoing;
};

namespace {

constexpr const char* kLogger = "KytApp";
constexpr const char* kAppFolder = "Drex";
constexpr const char* kSystemFolder = "/var/lib/Drex";
constexpr const char* kDownloadsFolder = "Downloads";
constexpr const char* kServerFolder = "server";
constexpr const char* kLanguagesFolder = "locales";
constexpr const char* kBookmarksFolder = "bookmarks";
constexpr const char* kUpdatesFolder = "updates";
constexpr const char* kDiagnosticsFolder = "diagnostics";
constexpr const char* kLogsFolder = "logs";
constexpr const char* kConfigFileName = "DrexKyt.cfg";
constexpr const char* kLogFileName = "DrexKyt.log";
constexpr const char* kVaultFileName = "DrexKyt.vault";
constexpr const char* kVaultKeyFileName = "DrexKyt.ukey";
constexpr const char* kKnownHostsFileName = "known_hosts";
constexpr const char* kUniqueFileName = ".unique";
constexpr const char* kConflictFileName = ".conflict";
constexpr const char* kBackupSuffix = ".bak";

// The shared instance and the number of outstanding gets; KytApp_Release frees the instance when
// the count reaches 0.
KytApp* g_app = nullptr;
int g_references = 0;

// TooLong is kept apart from Unset so that callers fail on it instead of quietly using the default
// folder. The slot is written only for Copied.
enum class EnvPath { Unset, Copied, TooLong };

// A variable that is unset or blank counts as unset; a value that does not fit is refused rather than cut.
EnvPath CopyEnvPath(char* slot, const char* name)
{
    char* value = KytEnv_GetString(name);
    EnvPath result = EnvPath::Unset;
    if (value && !KytString_IsEmpty(value)) {
        // Strictly less, which leaves room for the closing null character.
        if (std::strlen(value) < KYT_APP_PATH_SIZE) {
            std::memcpy(slot, value, std::strlen(value) + 1);
            result = EnvPath::Copied;
        } else {
            result = EnvPath::TooLong;
        }
    }
    std::free(value);
    return result;
}

bool Join(char* slot, const char* base, const char* part)
{
    if (!KytPath_Combine(slot, KYT_APP_PATH_SIZE, base, part)) {
        // Blanks the slot so that no partial path is taken for a settled one.
        slot[0] = '\0';
        return false;
    }
    return true;
}

bool IsFolder(const char* path)
{
    struct stat st {};
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Downloads: $DREX_DOWNLOAD_PATH, else $XDG_DOWNLOAD_DIR/Drex, else ~/Downloads/Drex; left blank when there is no
// home folder.
bool ComputeDownloadFolder(KytApp* app)
{
    // A path set with KytApp_SetDownloadPath before the initialisation wins over the environment.
    if (!KytString_IsEmpty(app->downloadPath))
        return true;
    switch (CopyEnvPath(app->downloadPath, "DREX_DOWNLOAD_PATH")) {
    case EnvPath::Copied:
        return true;
    case EnvPath::TooLong:
        return false;
    case EnvPath::Unset:
        break;
    }
    char downloads[KYT_APP_PATH_SIZE] = {};
    switch (CopyEnvPath(downloads, "XDG_DOWNLOAD_DIR")) {
    case EnvPath::Copied:
        // Unlike DREX_DOWNLOAD_PATH, which is used as it stands, this folder is shared with other
        // programs and gets a subfolder: "/data/dl" becomes "/data/dl/Drex".
        return Join(app->downloadPath, downloads, kAppFolder);
    case EnvPath::TooLong:
        return false;
    case EnvPath::Unset:
        break;
    }
    // Having no downloads folder is no error: the path stays blank and the initialisation goes on.
    if (!KytPath_CombineKnown(downloads, sizeof(downloads), KytKnownPathHome, kDownloadsFolder))
        return true;
    return Join(app->downloadPath, downloads, kAppFolder);
}

bool ComputeSystemFolders(KytApp* app)
{
    if (KytString_IsEmpty(app->systemPath)) {
        switch (CopyEnvPath(app->systemPath, "DREX_SYSTEM_PATH")) {
        case EnvPath::Copied:
            break;
        case EnvPath::TooLong:
            return false;
        case EnvPath::Unset:
            std::strcpy(app->systemPath, kSystemFolder);
            break;
        }
    }
    // With nothing set this gives "/var/lib/Drex/server". It is joined anew on each call, so it
    // follows the system path.
    return Join(app->systemServerPath, app->systemPath, kServerFolder);
}

bool ComputeDataFolder(KytApp* app)
{
    // True for a path given through KytApp_SetDataPath, and in server mode, where KytApp_InitEx
    // has copied the system path here; DREX_DATA_PATH is then not read.
    if (!KytString_IsEmpty(app->dataPath))
        return true;
    switch (CopyEnvPath(app->dataPath, "DREX_DATA_PATH")) {
    case EnvPath::Copied:
        return true;
    case EnvPath::TooLong:
        return false;
    case EnvPath::Unset:
        break;
    }
    if (!KytPath_CombineKnown(app->dataPath, sizeof(app->dataPath), KytKnownPathConfig, kAppFolder))
        app->dataPath[0] = '\0';
    // Unlike the download folder, the data folder is required: a blank one fails the caller.
    return !KytString_IsEmpty(app->dataPath);
}

// Creates the folder with its parents; a new data folder is made private to the user.
// The data folder holds the settings file with its passwords: an existing one that other users may open is made
// private to its owner.
void TightenFolder(const char* path)
{
    struct stat st {};
    // Only the group and other bits matter: mode 0755 leaves 0055 and is tightened, mode 0700
    // leaves 0 and returns without a log line.
    if (stat(path, &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & (S_IRWXG | S_IRWXO)) == 0)
        return;
    const unsigned mode = static_cast<unsigned>(st.st_mode & 07777);
    if (chmod(path, S_IRWXU) == 0)
        KYT_LOG_W(kLogger, "%s was open to other users (mode %04o): tightened to 0700", path, mode);
    else
        KYT_LOG_W(kLogger, "%s is open to other users (mode %04o) and cannot be tightened: %s", path, mode,
                  std::strerror(errno));
}

bool MakeFolder(const char* path, bool restrict)
{
    // Read before the folder is made, because afterwards a new folder and an old one look alike;
    // it decides between restricting and tightening below.
    const bool existed = KytFile_Exists(path);
    if (!existed && !KytFile_MakePath(path, nullptr, true)) {
        KYT_LOG_E(kLogger, "cannot create folder %s", path);
        return false;
    }
    // The path may exist as a plain file, in which nothing could be created.
    if (!IsFolder(path)) {
        KYT_LOG_E(kLogger, "%s is not a folder", path);
        return false;
    }
    // A failed restriction is logged but does not stop the start.
    if (restrict && !existed && KytFs_RestrictAccess(path) != 1)
        KYT_LOG_W(kLogger, "cannot restrict the access to %s", path);
    if (restrict && existed)
        TightenFolder(path);
    return true;
}

// Makes the guid and its text form together; the guid is stored only after the text was written.
bool MakeNewUniqueId(KytUniqueId* id)
{
    KytGuid guid;
    if (!KytGuid_Generate(&guid) || !KytGuid_BinToStr(&guid, id->text, 0))
        return false;
    id->guid = guid;
    return true;
}

// Loads the folder's id, or makes a new one and saves it there; the new id stays in memory when it cannot be saved.
void LoadOrCreateUniqueId(KytUniqueId* id, const char* folder)
{
    if (KytApp_LoadUniqueId(id, folder))
        return;
    // Without a new id the caller's stays as it was passed, which is nil during the
    // initialisation.
    if (!MakeNewUniqueId(id)) {
        KYT_LOG_E(kLogger, "cannot generate a unique id");
        return;
    }
    if (!KytApp_SaveUniqueId(id, folder))
        KYT_LOG_W(kLogger, "cannot save the unique id in %s", folder);
}

bool ResetUniqueId(KytUniqueId* id, const char* folder)
{
    char unique[KYT_APP_PATH_SIZE];
    char conflict[KYT_APP_PATH_SIZE];
    if (!Join(unique, folder, kUniqueFileName) || !Join(conflict, folder, kConflictFileName))
        return false;
    // Must come before LoadOrCreateUniqueId, which would load the old id again if its file were
    // still in place.
    if (!KytFile_Move(unique, conflict, true))
        KYT_LOG_W(kLogger, "cannot move %s aside", unique);
    LoadOrCreateUniqueId(id, folder);
    return !KytGuid_IsNil(&id->guid);
}

// Source and destination are the same when their names match (ignoring case) or they name the same folder.
bool IsSameFolder(const char* a, const char* b)
{
    if (KytString_IEquals(a, b))
        return true;
    struct stat sa {};
    struct stat sb {};
    // Device and inode together identify a folder, so a symbolic link to the destination is
    // recognised too. A path that cannot be read counts as different.
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool PathExists(const char* path)
{
    struct stat st {};
    // lstat does not follow links, so even a dangling link at the destination counts as old
    // content and is moved to the backup.
    return lstat(path, &st) == 0;
}

void RemoveTree(const char* path)
{
    std::error_code error;
    // The error_code form does not throw for file system errors; a path that does not exist is no
    // error.
    std::filesystem::remove_all(path, error);
}

void Fail(KytAppImportReport* report, const char* step, int error)
{
    // Keeps the first failure only, so that errors met while undoing a step do not hide the cause.
    if (report && !report->failedStep[0]) {
        std::snprintf(report->failedStep, sizeof(report->failedStep), "%s", step);
        report->error = error;
    }
}

// Renames a folder; across file systems (EXDEV) it is copied and the source removed, as a move between the data
// folder and a system folder on another mount has to be.
bool MoveFolder(const char* source, const char* destination)
{
    if (KytFile_Move(source, destination, false))
        return true;
    // Relies on the errno that KytFile_Move leaves; nothing may be called between the two.
    if (errno != EXDEV)
        return false;
    std::error_code error;
    // Links are copied as links, so the copy does not pull in what they point to.
    std::filesystem::copy(source, destination,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks,
                          error);
    if (error) {
        // Drops the partial copy; the source has not been touched yet. errno is set after the
        // removal, which could change it, because the callers report errno.
        RemoveTree(destination);
        errno = error.value();
        return false;
    }
    std::filesystem::remove_all(source, error);
    return true;
}

// Moves the source folder onto the destination (whose old content is at backup when hadOld). After a failed move,
// or a failed access reset of the moved folder, the moved folder goes back to the source before the old
// destination is restored, so that neither identity is lost.
int MoveIntoPlace(const char* source, const char* destination, const char* backup, bool hadOld,
                  KytAppImportReport* report)
{
    if (MoveFolder(source, destination)) {
        if (KytFs_ResetAccess(destination) == 1)
            return KYT_APP_IMPORT_DONE;
        // errno is read before anything is logged, since logging could change it.
        Fail(report, "reset the access of", errno);
        KYT_LOG_E(kLogger, "cannot reset the access to %s", destination);
        // The same move with the arguments swapped. It has to succeed before the backup can
        // return, because the moved folder still occupies the destination.
        if (!MoveFolder(destination, source)) {
            KYT_LOG_E(kLogger, "cannot move %s back to %s", destination, source);
            // The backup, if there is one, stays under its own name here, so the old identity is
            // not lost.
            return hadOld ? KYT_APP_IMPORT_NOT_RESTORED : KYT_APP_IMPORT_RESTORED;
        }
    } else {
        Fail(report, "move", errno);
        KYT_LOG_E(kLogger, "cannot move %s to %s", source, destination);
    }
    if (hadOld && !KytFile_Move(backup, destination, false)) {
        KYT_LOG_E(kLogger, "cannot restore %s from %s", destination, backup);
        return KYT_APP_IMPORT_NOT_RESTORED;
    }
    // Also the answer when there was no old folder: the destination is then as empty as before.
    return KYT_APP_IMPORT_RESTORED;
}

// The system folder that receives the identity is made when it is missing (readable by all, as the unattended
// service and every user read it); only the "server" folder itself comes from the move.
bool MakeSystemFolder(const char* folder, KytAppImportReport* report)
{
    struct stat st {};
    // An existing path is left as it is, with its access unchanged.
    if (stat(folder, &st) == 0)
        return true;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (!error)
        return true;
    Fail(report, "create the system folder", error.value());
    KYT_LOG_E(kLogger, "cannot create %s: %s", folder, error.message().c_str());
    return false;
}

int ImportServerConfig(KytApp* app, bool printErrors, int argc, const char* const* argv, KytAppImportReport* report)
{
    if (!ComputeSystemFolders(app) || !ComputeDataFolder(app) || !Join(app->serverPath, app->dataPath, kServerFolder))
        return KYT_APP_IMPORT_BAD_PATH;

    bool force = false;
    const char* from = nullptr;
    // Unknown arguments are skipped. "--from" takes the next argument whatever it looks like, so
    // in "--from --force" the source is "--force" and nothing is forced; a repeated "--from" uses
    // the last one.
    for (int i = 0; argv && i < argc; ++i) {
        if (KytString_Equals(argv[i], "--force")) {
            force = true;
        } else if (KytString_Equals(argv[i], "--from")) {
            if (i + 1 >= argc || !argv[i + 1]) {
                if (printErrors)
                    std::printf("the 'from' argument is missing\n");
                if (report)
                    report->fromMissing = true;
                return KYT_APP_IMPORT_NOTHING;
            }
            from = argv[++i];
        }
    }

    const char* destination = app->systemServerPath;
    const char* source = from ? from : app->serverPath;
    if (report) {
        std::snprintf(report->source, sizeof(report->source), "%s", source);
        std::snprintf(report->destination, sizeof(report->destination), "%s", destination);
    }
    // Only a probe: the id read here shows that a folder holds a valid identity and is not used
    // further.
    KytUniqueId id{};
    // An identity already in the destination is kept unless "--force" is given.
    if (!force && KytApp_LoadUniqueId(&id, destination)) {
        if (report)
            report->destinationHeld = true;
        return KYT_APP_IMPORT_NOTHING;
    }
    // Has to precede the backup: with one folder as both ends, the backup would move the source
    // away.
    if (IsSameFolder(source, destination))
        return KYT_APP_IMPORT_SAME_FOLDER;
    // The source is validated while the destination is still untouched, so a bad source costs
    // nothing.
    if (!KytApp_LoadUniqueId(&id, source)) {
        if (report)
            report->sourceInvalid = true;
        return KYT_APP_IMPORT_NOTHING;
    }

    char backup[KYT_APP_PATH_SIZE];
    // snprintf returns the length it needed, so a result of at least the buffer's size means a cut
    // name. That name could lack the suffix and be the destination itself, which RemoveTree would
    // then delete.
    if (std::snprintf(backup, sizeof(backup), "%s%s", destination, kBackupSuffix) >= static_cast<int>(sizeof(backup)))
        return KYT_APP_IMPORT_BAD_PATH;
    const bool hadOld = PathExists(destination);
    if (hadOld) {
        // Clears the backup of an earlier import, since a folder cannot be renamed onto one with
        // content. The new backup is not removed after a success, so the previous identity remains
        // beside the destination until the next import.
        RemoveTree(backup);
        if (!KytFile_Move(destination, backup, false)) {
            Fail(report, "back up", errno);
            return KYT_APP_IMPORT_BACKUP_FAILED;
        }
    } else if (!MakeSystemFolder(app->systemPath, report)) {
        return KYT_APP_IMPORT_RESTORED;
    }
    return MoveIntoPlace(source, destination, backup, hadOld, report);
}

} // namespace

KytApp* KytApp_Get()
{
    // Created and initialised by the first caller.
    if (!g_app)
        g_app = KytApp_New(true);
    // Counted even when the creation failed and null is returned, so each call needs its
    // KytApp_Release.
    ++g_references;
    return g_app;
}

KytApp* KytApp_GetOnce(bool initialise)
{
    // With an instance already there, null is returned and no reference counted; the caller then
    // has nothing to release.
    if (g_app)
        return nullptr;
    g_app = KytApp_New(initialise);
    ++g_references;
    return g_app;
}

int KytApp_Release()
{
    // Stops at 0, so a surplus release does not make a later get start from a negative count.
    if (g_references > 0)
        --g_references;
    if (g_references == 0 && g_app) {
        KytApp_Free(g_app);
        g_app = nullptr;
    }
    return g_references;
}

// With initialise false the instance is blank and nothing on disk is touched, which leaves room
// for the path setters before KytApp_Init. A failed initialisation frees it and gives null.
KytApp* KytApp_New(bool initialise)
{
    KytApp* app = new (std::nothrow) KytApp{};
    if (app && initialise && KytApp_Init(app) != 1) {
        KytApp_Free(app);
        return nullptr;
    }
    return app;
}

void KytApp_Free(KytApp* app)
{
    delete app;
}

int KytApp_Init(KytApp* app)
{
    return KytApp_InitEx(app, false);
}

// Returns 1 when ready and -1 on failure; folders created before the failure stay.
int KytApp_InitEx(KytApp* app, bool serverMode)
{
    // The system path has to be settled first, as server mode takes it over as the data path.
    if (!app || !ComputeDownloadFolder(app) || !ComputeSystemFolders(app))
        return -1;
    // Both arrays have the same size, so the closing null character is copied too. It replaces any
    // preset data path.
    if (serverMode)
        std::memcpy(app->dataPath, app->systemPath, sizeof(app->dataPath));
    if (!ComputeDataFolder(app))
        return -1;

    const char* data = app->dataPath;
    if (!Join(app->serverPath, data, kServerFolder) || !Join(app->languagePath, data, kLanguagesFolder) ||
        !Join(app->bookmarkPath, data, kBookmarksFolder) || !Join(app->updatePath, data, kUpdatesFolder) ||
        !Join(app->diagnosticsPath, data, kDiagnosticsFolder) || !Join(app->logPath, data, kLogsFolder))
        return -1;
    // The data folder comes first and is the only one restricted: others cannot reach the folders
    // below a private parent.
    if (!MakeFolder(data, true) || !MakeFolder(app->serverPath, false) || !MakeFolder(app->languagePath, false) ||
        !MakeFolder(app->bookmarkPath, false) || !MakeFolder(app->updatePath, false) ||
        !MakeFolder(app->diagnosticsPath, false))
        return -1;

    if (!Join(app->configFile, data, kConfigFileName) ||
        !Join(app->systemConfigFile, app->systemPath, kConfigFileName) ||
        !Join(app->logFile, app->logPath, kLogFileName) || !Join(app->vaultFile, data, kVaultFileName) ||
        !Join(app->vaultKeyFile, data, kVaultKeyFileName) || !Join(app->knownHostsFile, data, kKnownHostsFileName))
        return -1;

    LoadOrCreateUniqueId(&app->serverUniqueId, app->serverPath);
    if (serverMode) {
        // In server mode the client's id is the server's. The server folder has just been given an
        // id, so this load fails mainly when it could not be saved, and the one in memory is used.
        if (!KytApp_LoadUniqueId(&app->uniqueId, app->serverPath))
            app->uniqueId = app->serverUniqueId;
    } else {
        LoadOrCreateUniqueId(&app->uniqueId, data);
    }
    if (!KytApp_LoadUniqueId(&app->systemServerUniqueId, app->systemServerPath))
        app->systemServerUniqueId = KytUniqueId{};
    return 1;
}

// Call it before KytApp_Init: the paths and ids below the data folder are derived there and do not
// follow a later change. A path that does not fit is refused and the old one kept.
bool KytApp_SetDataPath(KytApp* app, const char* path)
{
    if (!app || !path || std::strlen(path) >= KYT_APP_PATH_SIZE)
        return false;
    std::strcpy(app->dataPath, path);
    return true;
}

bool KytApp_SetDownloadPath(KytApp* app, const char* path)
{
    if (!app || !path || std::strlen(path) >= KYT_APP_PATH_SIZE)
        return false;
    std::strcpy(app->downloadPath, path);
    return true;
}

const char* KytApp_GetDataPath(const KytApp* app)
{
    return app ? app->dataPath : nullptr;
}

const char* KytApp_GetSystemPath(const KytApp* app)
{
    return app ? app->systemPath : nullptr;
}

const char* KytApp_GetDiagnosticsPath(const KytApp* app)
{
    return app ? app->diagnosticsPath : nullptr;
}

const char* KytApp_GetDownloadPath(const KytApp* app)
{
    return app ? app->downloadPath : nullptr;
}

const char* KytApp_GetLogPath(const KytApp* app)
{
    return app ? app->logPath : nullptr;
}

const char* KytApp_GetLanguagePath(const KytApp* app)
{
    return app ? app->languagePath : nullptr;
}

const char* KytApp_GetServerPath(const KytApp* app)
{
    return app ? app->serverPath : nullptr;
}

const char* KytApp_GetBookmarkPath(const KytApp* app)
{
    return app ? app->bookmarkPath : nullptr;
}

const char* KytApp_GetUpdatePath(const KytApp* app)
{
    return app ? app->updatePath : nullptr;
}

const char* KytApp_GetConfigFile(const KytApp* app)
{
    return KytApp_GetConfigFileEx(app, 0);
}

// Index 0 is the file in the data folder, 1 the one in the system folder; any other index gives
// null. In server mode both lie in the same folder.
const char* KytApp_GetConfigFileEx(const KytApp* app, int which)
{
    if (!app)
        return nullptr;
    if (which == 0)
        return app->configFile;
    return which == 1 ? app->systemConfigFile : nullptr;
}

const char* KytApp_GetLogFile(const KytApp* app)
{
    return app ? app->logFile : nullptr;
}

const char* KytApp_GetVaultFile(const KytApp* app)
{
    return app ? app->vaultFile : nullptr;
}

const char* KytApp_GetVaultKeyFile(const KytApp* app)
{
    return app ? app->vaultKeyFile : nullptr;
}

const char* KytApp_GetKnownHostsFile(const KytApp* app)
{
    return app ? app->knownHostsFile : nullptr;
}

const KytUniqueId* KytApp_GetUniqueId(const KytApp* app)
{
    return app ? &app->uniqueId : nullptr;
}

const KytUniqueId* KytApp_GetServerUniqueId(const KytApp* app)
{
    return app ? &app->serverUniqueId : nullptr;
}

// Index 0 gives the client's id, 1 the system server's. The latter is refused while it is nil, so
// a caller can tell "no system server" from an id; on false, id is not written.
bool KytApp_GetUniqueIdEx(const KytApp* app, int which, const KytUniqueId** id)
{
    if (!app || !id)
        return false;
    if (which == 0) {
        *id = &app->uniqueId;
        return true;
    }
    if (which == 1 && !KytGuid_IsNil(&app->systemServerUniqueId.guid)) {
        *id = &app->systemServerUniqueId;
        return true;
    }
    return false;
}

// Reads the ".unique" file of the folder. False means that it is missing, unreadable or no valid
// guid; the guid is then not written.
bool KytApp_LoadUniqueId(KytUniqueId* id, const char* folder)
{
    char path[KYT_APP_PATH_SIZE];
    if (!id || !folder || !Join(path, folder, kUniqueFileName))
        return false;
    size_t size = 0;
    uint8_t* data = KytFile_Load(path, &size, 0);
    if (!data)
        return false;
    KytGuid guid;
    const bool valid = KytGuid_StrToBin(reinterpret_cast<const char*>(data), &guid);
    std::free(data);
    // The text is made from the parsed guid and not copied from the file, so both forms agree.
    if (!valid || !KytGuid_BinToStr(&guid, id->text, 0))
        return false;
    id->guid = guid;
    return true;
}

bool KytApp_SaveUniqueId(const KytUniqueId* id, const char* folder)
{
    char path[KYT_APP_PATH_SIZE];
    // The length is bounded because the array need not hold a closing null character. An empty id
    // has length 0 and is refused, so a blank identity does not replace a stored one.
    if (!id || !folder || strnlen(id->text, KYT_UNIQUE_ID_SIZE) != KYT_GUID_STRING_LENGTH ||
        !Join(path, folder, kUniqueFileName))
        return false;
    return KytFile_Save(path, id->text, KYT_UNIQUE_ID_SIZE);
}

bool KytApp_ResetClientUniqueId(KytApp* app)
{
    return app && ResetUniqueId(&app->uniqueId, app->dataPath);
}

bool KytApp_ResetServerUniqueId(KytApp* app)
{
    return app && ResetUniqueId(&app->serverUniqueId, app->serverPath);
}

// Call it once at the start and once at the end of a connection. Two outgoing starts and one end
// give current 1 and lifetime 2; the end of an incoming connection changes no counter and is only
// logged.
void KytApp_CountConnection(KytApp* app, bool started, bool outgoing)
{
    if (!app)
        return;
    if (outgoing && started) {
        if (app->lifetimeOutgoing < INT32_MAX)
            ++app->lifetimeOutgoing;
        if (app->currentOutgoing < INT32_MAX)
            ++app->currentOutgoing;
    } else if (outgoing) {
        // Held at 0, so an end without a counted start does not go negative.
        app->currentOutgoing = app->currentOutgoing > 0 ? app->currentOutgoing - 1 : 0;
    } else if (started && app->lifetimeIncoming < INT32_MAX) {
        ++app->lifetimeIncoming;
    }
    KYT_LOG_I(kLogger, "current outgoing connections (%d) lifetime connections (%d out) (%d in)", app->currentOutgoing,
              app->lifetimeOutgoing, app->lifetimeIncoming);
}

int32_t KytApp_GetCurrentOutgoingConnections(const KytApp* app)
{
    return app ? app->currentOutgoing : 0;
}

int32_t KytApp_GetLifetimeOutgoingConnections(const KytApp* app)
{
    return app ? app->lifetimeOutgoing : 0;
}

int32_t KytApp_GetLifetimeIncomingConnections(const KytApp* app)
{
    return app ? app->lifetimeIncoming : 0;
}

bool KytApp_GetConnectionAvailable(const KytApp* app)
{
    return app != nullptr;
}

int KytApp_ImportServerConfig(bool printErrors, int argc, const char* const* argv)
{
    return KytApp_ImportServerConfigEx(printErrors, argc, argv, nullptr);
}

int KytApp_ImportServerConfigEx(bool printErrors, int argc, const char* const* argv, KytAppImportReport* report)
{
    // A blank instance is essential: the initialisation would create a server id in the data
    // folder, and a source without an identity would then look valid and be imported.
    KytApp* app = KytApp_New(false);
    const int result = app ? ImportServerConfig(app, printErrors, argc, argv, report) : KYT_APP_IMPORT_BAD_PATH;
    if (report)
        report->result = result;
    KytApp_Free(app);
    // Only negative results are printed as errors.
    if (result < 0 && printErrors)
        std::printf("failed with error %d\n", result);
    return result;
}

// Answers 0 whatever the import returned; callers that need the outcome use
// KytApp_ImportServerConfig or its Ex form.
int KytApp_Process(bool printErrors, int argc, const char* const* argv)
{
    KytApp_ImportServerConfig(printErrors, argc, argv);
    return 0;
}
