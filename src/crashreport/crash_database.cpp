/*
 * Keeps crash reports as files in a folder that several processes can share. A report is a .dmp
 * file with a .meta JSON file beside it, and the subfolder holding them is its state: new while it
 * is written, then pending, then completed. KytCrashDatabase_PrepareNewReport hands out an id and
 * a path, the caller writes the dump there, and FinishedWriting or AbandonNewReport ends that
 * stage. Later changes of state go through MoveRecord. Operations that read or change settings or
 * listed reports hold DatabaseLock, while the helpers for records take no lock and rely on their
 * caller's.
 */
#include "crashreport/crash_database.h"

#include "utils/guid.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <new>
#include <sstream>

// Holds nothing but the path. Settings and reports are read from disk at each call, so changes
// made through another handle or process are seen.
struct KytCrashDatabase {
    std::string folder;
};

namespace {

using nlohmann::json;

constexpr const char* kSettingsFile = "settings.json";
constexpr const char* kLockFile = "lock";
constexpr const char* kNewFolder = "new";
// Indexed by KytCrashReportState, so the order must match that enum's values.
constexpr const char* kStateFolders[] = {"pending", "completed"};

// Holds the database's lock file locked for one operation.
class DatabaseLock {
public:
    // Blocks until the lock is free. The lock belongs to the opened file, not to the thread, so
    // creating a second DatabaseLock while one is held would wait for itself forever. Callers must
    // check ok() before touching the database.
    explicit DatabaseLock(const KytCrashDatabase* database)
    {
        // O_CLOEXEC matters for the lock too: a program started meanwhile would otherwise inherit
        // the descriptor and keep the lock after this object closes it. O_NOFOLLOW refuses a
        // symbolic link in place of the lock file.
        fd_ = open((database->folder + "/" + kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ >= 0) {
            // A signal can interrupt the wait, in which case it starts again.
            while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~DatabaseLock()
    {
        if (fd_ >= 0)
            close(fd_); // releases the lock
    }
    // A copy would close the same descriptor a second time.
    DatabaseLock(const DatabaseLock&) = delete;
    DatabaseLock& operator=(const DatabaseLock&) = delete;
    bool ok() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Creates each missing level in turn. For "/a/b" the first part is empty and skipped, then "/a"
// and "/a/b" are made, open to the owner only.
bool MakeFolders(const std::string& path)
{
    if (path.empty())
        return false;
    std::string partial;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        partial = path.substr(0, end);
        if (!partial.empty() && mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
        start = end + 1;
    }
    // EEXIST is also what mkdir reports when a plain file has the name, so the end result is
    // checked to be a directory.
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool ReadJson(const std::string& path, json* document)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::stringstream text;
    text << in.rdbuf();
    *document = json::parse(text.str(), nullptr, false);
    // Parsing is told not to throw; broken text gives a discarded value, which is no object and so
    // returns false. The document may have been overwritten by then.
    return document->is_object();
}

// Written through a temporary file renamed into place, so a reader never sees half a document.
bool WriteJson(const std::string& path, const json& document)
{
    // The temporary name is fixed, so two writers of one path would collide. Callers hold the
    // database lock while they write.
    const std::string temporary = path + ".tmp";
    {
        // The inner scope closes the stream before the rename, and the flush reports write errors,
        // such as a full disk, while the old file is still in place.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out)
            return false;
        out << document.dump(1);
        if (!out.flush())
            return false;
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

std::string SettingsPath(const KytCrashDatabase* database)
{
    return database->folder + "/" + kSettingsFile;
}

// The id becomes part of a file name unchanged, so an id from outside must pass
// KytCrashDatabase_IsValidId first.
std::string ReportPath(const KytCrashDatabase* database, const char* state, const std::string& id,
                       const char* extension)
{
    return database->folder + "/" + state + "/" + id + extension;
}

// Whole seconds, so two reports made within one second have equal creation times.
int64_t Now()
{
    return static_cast<int64_t>(std::time(nullptr));
}

// A missing field and one of the wrong type both give the fallback: "attempts" stored as the text
// "3" reads as 0. This lets older or damaged metadata still load.
template <typename T> T Field(const json& document, const char* name, T fallback)
{
    const auto it = document.find(name);
    if (it == document.end())
        return fallback;
    if constexpr (std::is_same_v<T, bool>)
        return it->is_boolean() ? it->get<bool>() : fallback;
    else if constexpr (std::is_same_v<T, std::string>)
        return it->is_string() ? it->get<std::string>() : fallback;
    else
        return it->is_number_integer() ? it->get<T>() : fallback;
}

// The names must match those in LoadRecord, or the value silently falls back to its default. Id
// and path are left out because the file name and folder already give them.
json MetaOf(const KytCrashReportRecord& report)
{
    return json{{"created", report.created},          {"uploaded", report.uploaded},
                {"upload_requested", report.uploadRequested}, {"attempts", report.attempts},
                {"last_attempt", report.lastAttempt}, {"remote_id", report.remoteId}};
}

bool LoadRecord(const KytCrashDatabase* database, const char* state, const std::string& id,
                KytCrashReportRecord* report)
{
    json meta;
    // Without readable metadata the record is left untouched. The .dmp file itself is not looked
    // for here.
    if (!ReadJson(ReportPath(database, state, id, ".meta"), &meta))
        return false;
    report->id = id;
    report->path = ReportPath(database, state, id, ".dmp");
    report->created = Field<int64_t>(meta, "created", 0);
    report->uploaded = Field<bool>(meta, "uploaded", false);
    report->uploadRequested = Field<bool>(meta, "upload_requested", false);
    report->attempts = Field<int>(meta, "attempts", 0);
    report->lastAttempt = Field<int64_t>(meta, "last_attempt", 0);
    report->remoteId = Field<std::string>(meta, "remote_id", "");
    return true;
}

// Moves the report's two files between state folders and writes its metadata anew there.
bool MoveRecord(const KytCrashDatabase* database, const char* from, const char* to, const KytCrashReportRecord& report)
{
    // Written in the old folder first, so that both files are complete before either moves. For a
    // new report this creates the .meta file. The caller must hold the lock.
    if (!WriteJson(ReportPath(database, from, report.id, ".meta"), MetaOf(report)))
        return false;
    if (std::rename(ReportPath(database, from, report.id, ".dmp").c_str(),
                    ReportPath(database, to, report.id, ".dmp").c_str()) != 0)
        return false;
    if (std::rename(ReportPath(database, from, report.id, ".meta").c_str(),
                    ReportPath(database, to, report.id, ".meta").c_str()) != 0) {
        // Puts the dump back beside its metadata, so the report stays whole in its old state.
        std::rename(ReportPath(database, to, report.id, ".dmp").c_str(),
                    ReportPath(database, from, report.id, ".dmp").c_str());
        return false;
    }
    return true;
}

bool UpdateSettings(KytCrashDatabase* database, const char* name, const json& value)
{
    // One lock covers both the read and the write. With two separate locks, another process could
    // change a different setting in between and have it overwritten.
    DatabaseLock lock(database);
    json settings;
    if (!lock.ok() || !ReadJson(SettingsPath(database), &settings))
        return false;
    settings[name] = value;
    return WriteJson(SettingsPath(database), settings);
}

bool ReadSettings(KytCrashDatabase* database, json* settings)
{
    DatabaseLock lock(database);
    return lock.ok() && ReadJson(SettingsPath(database), settings);
}

} // namespace

// Accepts lower-case hex digits with dashes at 8, 13, 18 and 23. This keeps slashes and dots out
// of the paths built from an id. New ids from KytGuid_BinToStr go through the same test in
// FinishedWriting, so the two must agree on the form.
bool KytCrashDatabase_IsValidId(const std::string& id)
{
    if (id.size() != KYT_GUID_STRING_LENGTH)
        return false;
    for (size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

KytCrashDatabase* KytCrashDatabase_Open(const char* folder, bool create)
{
    if (!folder || !*folder)
        return nullptr;
    auto* database = new (std::nothrow) KytCrashDatabase();
    if (!database)
        return nullptr;
    database->folder = folder;
    // "/a/b//" becomes "/a/b", while the root "/" is kept as it is.
    while (database->folder.size() > 1 && database->folder.back() == '/')
        database->folder.pop_back();
    json settings;
    struct stat info {};
    // The settings file, not the folder, decides whether a database exists. Without create, a
    // missing one gives null and nothing is made on disk.
    const bool exists = stat(SettingsPath(database).c_str(), &info) == 0;
    bool ok = exists || create;
    // Runs for an existing database too, which restores a subfolder that has gone missing.
    if (ok && create)
        ok = MakeFolders(database->folder) && MakeFolders(database->folder + "/" + kNewFolder) &&
             MakeFolders(database->folder + "/" + kStateFolders[0]) &&
             MakeFolders(database->folder + "/" + kStateFolders[1]);
    if (ok) {
        // The lock file lives in the database folder, so the folders have to be made first. The
        // settings are read again under the lock: if another process has just created them, its
        // client id is kept.
        DatabaseLock lock(database);
        ok = lock.ok();
        if (ok && !ReadJson(SettingsPath(database), &settings)) {
            // A new database, or settings that do not read: a new client id, uploads off until asked for.
            ok = create;
            KytGuid guid{};
            char text[KYT_GUID_STRING_LENGTH + 1] = {};
            if (ok)
                ok = KytGuid_Generate(&guid) && KytGuid_BinToStr(&guid, text, 0);
            if (ok)
                ok = WriteJson(SettingsPath(database),
                               json{{"client_id", text}, {"uploads_enabled", false}, {"last_upload_attempt", 0}});
        }
    }
    if (!ok) {
        delete database;
        return nullptr;
    }
    return database;
}

void KytCrashDatabase_Free(KytCrashDatabase* database)
{
    delete database;
}

// The pointer belongs to the database and ends with it.
const char* KytCrashDatabase_GetFolder(const KytCrashDatabase* database)
{
    return database ? database->folder.c_str() : nullptr;
}

int KytCrashDatabase_GetClientId(KytCrashDatabase* database, std::string* id)
{
    json settings;
    if (!database || !id || !ReadSettings(database, &settings))
        return -1;
    *id = Field<std::string>(settings, "client_id", "");
    // An empty or missing client id counts as a failure, although the settings were read.
    return id->empty() ? -1 : 1;
}

// A missing setting reads as off and still returns 1; -1 means the settings could not be read.
int KytCrashDatabase_GetUploadsEnabled(KytCrashDatabase* database, bool* enabled)
{
    json settings;
    if (!database || !enabled || !ReadSettings(database, &settings))
        return -1;
    *enabled = Field<bool>(settings, "uploads_enabled", false);
    return 1;
}

int KytCrashDatabase_SetUploadsEnabled(KytCrashDatabase* database, bool enabled)
{
    return database && UpdateSettings(database, "uploads_enabled", enabled) ? 1 : -1;
}

int KytCrashDatabase_GetLastUploadAttempt(KytCrashDatabase* database, int64_t* seconds)
{
    json settings;
    if (!database || !seconds || !ReadSettings(database, &settings))
        return -1;
    *seconds = Field<int64_t>(settings, "last_upload_attempt", 0);
    return 1;
}

int KytCrashDatabase_SetLastUploadAttempt(KytCrashDatabase* database, int64_t seconds)
{
    return database && UpdateSettings(database, "last_upload_attempt", seconds) ? 1 : -1;
}

int KytCrashDatabase_List(KytCrashDatabase* database, KytCrashReportState state,
                          std::vector<KytCrashReportRecord>* reports)
{
    // The state is used as an array index below, so other values must be turned away here.
    if (!database || !reports || (state != KytCrashReportPending && state != KytCrashReportCompleted))
        return -1;
    reports->clear();
    const char* folder = kStateFolders[state];
    DatabaseLock lock(database);
    DIR* dir = lock.ok() ? opendir((database->folder + "/" + folder).c_str()) : nullptr;
    if (!dir)
        return -1;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        // Five is the shortest name with something before ".dmp"; the test also keeps size() - 4
        // from wrapping on names such as ".".
        if (name.size() < 5 || name.compare(name.size() - 4, 4, ".dmp") != 0)
            continue;
        const std::string id = name.substr(0, name.size() - 4);
        KytCrashReportRecord report;
        // Foreign files and dumps without readable metadata are skipped, not reported, so one bad
        // report does not hide the others.
        if (KytCrashDatabase_IsValidId(id) && LoadRecord(database, folder, id, &report))
            reports->push_back(std::move(report));
    }
    closedir(dir);
    // Oldest first. Reports with the same second keep the order in which the folder gave them.
    std::stable_sort(reports->begin(), reports->end(),
                     [](const KytCrashReportRecord& a, const KytCrashReportRecord& b) { return a.created < b.created; });
    return 1;
}

// Touches nothing on disk, hence no lock. The caller writes the dump to report->path and then
// calls KytCrashDatabase_FinishedWriting, or KytCrashDatabase_AbandonNewReport to drop it.
int KytCrashDatabase_PrepareNewReport(KytCrashDatabase* database, KytCrashReportRecord* report)
{
    if (!database || !report)
        return -1;
    KytGuid guid{};
    char text[KYT_GUID_STRING_LENGTH + 1] = {};
    if (!KytGuid_Generate(&guid) || !KytGuid_BinToStr(&guid, text, 0))
        return -1;
    *report = KytCrashReportRecord();
    report->id = text;
    report->path = ReportPath(database, kNewFolder, report->id, ".dmp");
    report->created = Now();
    return 1;
}

int KytCrashDatabase_FinishedWriting(KytCrashDatabase* database, KytCrashReportRecord* report)
{
    if (!database || !report || !KytCrashDatabase_IsValidId(report->id))
        return -1;
    DatabaseLock lock(database);
    // Until this move the report is in a folder that KytCrashDatabase_List does not read, so a
    // half-written dump is not listed. The move fails if no dump was written.
    if (!lock.ok() || !MoveRecord(database, kNewFolder, kStateFolders[KytCrashReportPending], *report))
        return -1;
    // Changed only after the move, so after a failure the path still names the file in the new
    // folder.
    report->path = ReportPath(database, kStateFolders[KytCrashReportPending], report->id, ".dmp");
    return 1;
}

void KytCrashDatabase_AbandonNewReport(KytCrashDatabase* database, const KytCrashReportRecord& report)
{
    if (!database || !KytCrashDatabase_IsValidId(report.id))
        return;
    std::remove(ReportPath(database, kNewFolder, report.id, ".dmp").c_str());
    // A .meta file is there only if FinishedWriting wrote it and then failed. Removing a file that
    // does not exist is harmless, so the results are not looked at.
    std::remove(ReportPath(database, kNewFolder, report.id, ".meta").c_str());
}

// Moves the report to completed whether or not the upload worked; uploaded tells the two apart. A
// failed report is tried again only after KytCrashDatabase_RequestUpload has made it pending.
int KytCrashDatabase_RecordUploadAttempt(KytCrashDatabase* database, const std::string& id, bool uploaded,
                                         const std::string& remoteId)
{
    const char* pending = kStateFolders[KytCrashReportPending];
    if (!database || !KytCrashDatabase_IsValidId(id))
        return -1;
    DatabaseLock lock(database);
    KytCrashReportRecord report;
    if (!lock.ok() || !LoadRecord(database, pending, id, &report))
        return -1;
    ++report.attempts;
    report.lastAttempt = Now();
    report.uploaded = uploaded;
    report.uploadRequested = false;
    report.remoteId = remoteId;
    return MoveRecord(database, pending, kStateFolders[KytCrashReportCompleted], report) ? 1 : -1;
}

// Completes a report without an upload. Its attempt count and time stay as they were, since
// nothing was tried.
int KytCrashDatabase_SkipUpload(KytCrashDatabase* database, const std::string& id)
{
    const char* pending = kStateFolders[KytCrashReportPending];
    if (!database || !KytCrashDatabase_IsValidId(id))
        return -1;
    DatabaseLock lock(database);
    KytCrashReportRecord report;
    if (!lock.ok() || !LoadRecord(database, pending, id, &report))
        return -1;
    report.uploadRequested = false;
    return MoveRecord(database, pending, kStateFolders[KytCrashReportCompleted], report) ? 1 : -1;
}

int KytCrashDatabase_RequestUpload(KytCrashDatabase* database, const std::string& id)
{
    const char* completed = kStateFolders[KytCrashReportCompleted];
    if (!database || !KytCrashDatabase_IsValidId(id))
        return -1;
    DatabaseLock lock(database);
    KytCrashReportRecord report;
    // A report that has been uploaded is refused, so it is not sent twice.
    if (!lock.ok() || !LoadRecord(database, completed, id, &report) || report.uploaded)
        return -1;
    // The attempt count is kept: a report that failed once has 1 here, and its next recorded
    // attempt makes it 2. RecordUploadAttempt and SkipUpload clear this flag again.
    report.uploadRequested = true;
    return MoveRecord(database, completed, kStateFolders[KytCrashReportPending], report) ? 1 : -1;
}
