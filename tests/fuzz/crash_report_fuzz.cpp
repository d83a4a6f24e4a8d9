// The inputs of crash reporting that come from outside the process: the crash handler's command line and the
// report database's files (settings.json and a report's .meta), which any program of the user may have written.
// The first byte chooses which; the rest is the command line (arguments split at NUL bytes) or the file's bytes.
// Whatever they hold, nothing crashes, a report's id never leaves the database folder and the state moves stay whole.
#include "crashreport/crash_database.h"
#include "crashreport/crash_handler.h"

#include <ftw.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

char g_folder[] = "/tmp/kyt_fuzz_crashdb_XXXXXX"; // a plain array: it outlives the exit handler
constexpr const char* kId = "0123abcd-0123-4567-89ab-0123456789ab";

int RemoveEntry(const char* path, const struct stat*, int, FTW*)
{
    return remove(path);
}

void RemoveFolder()
{
    nftw(g_folder, RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

KytCrashDatabase* Database()
{
    static KytCrashDatabase* database = [] {
        if (!mkdtemp(g_folder))
            return static_cast<KytCrashDatabase*>(nullptr);
        std::atexit(RemoveFolder);
        return KytCrashDatabase_Open(g_folder, true);
    }();
    return database;
}

bool Write(const std::string& path, const uint8_t* data, size_t size)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return false;
    const bool ok = size == 0 || std::fwrite(data, 1, size, file) == size;
    return std::fclose(file) == 0 && ok;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t mode = data[0] % 3;
    ++data;
    --size;
    if (mode == 0) {
        std::vector<std::string> parts(1, "DrexCrashReporter");
        std::string current;
        for (size_t i = 0; i < size; ++i) {
            if (data[i] == 0) {
                parts.push_back(current);
                current.clear();
            } else {
                current += static_cast<char>(data[i]);
            }
        }
        parts.push_back(current);
        std::vector<const char*> argv;
        for (const std::string& p : parts)
            argv.push_back(p.c_str());
        KytCrashHandlerOptions options;
        std::string problem;
        if (KytCrashHandler_ParseArguments(static_cast<int>(argv.size()), argv.data(), &options, &problem) == 1 &&
            (options.database.empty() || (options.listenFd < 0 && options.pipe.empty())))
            std::abort(); // a command line taken without what the handler needs
        return 0;
    }
    KytCrashDatabase* database = Database();
    if (!database)
        return 0;
    const std::string folder = g_folder;
    if (mode == 1) {
        if (!Write(folder + "/settings.json", data, size))
            return 0;
        std::string id;
        bool enabled = false;
        int64_t last = 0;
        KytCrashDatabase_GetClientId(database, &id);
        KytCrashDatabase_GetUploadsEnabled(database, &enabled);
        KytCrashDatabase_GetLastUploadAttempt(database, &last);
        return 0;
    }
    const std::string completed = folder + "/completed/" + kId;
    if (!Write(completed + ".meta", data, size) || !Write(completed + ".dmp", data, 0))
        return 0;
    std::vector<KytCrashReportRecord> reports;
    KytCrashDatabase_List(database, KytCrashReportCompleted, &reports);
    for (const KytCrashReportRecord& r : reports)
        if (r.id != kId || r.path != completed + ".dmp")
            std::abort();
    // Asked for and back: the report is in exactly one place afterwards.
    if (KytCrashDatabase_RequestUpload(database, kId) == 1) {
        if (KytCrashDatabase_SkipUpload(database, kId) != 1 || access((completed + ".dmp").c_str(), F_OK) != 0)
            std::abort();
    }
    return 0;
}
