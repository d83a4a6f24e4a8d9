/*
 * Collects log files into a zip archive named after the current UTC time and reports the result
 * through a callback. A caller creates a generator, may set an output folder and register
 * OnComplete, then runs Generate, which picks the folder, builds the archive path, adds the log
 * files that qualify and finalizes the writer. Log files that are missing or cannot be added do
 * not stop the run. The archive's path stays readable from the generator afterwards.
 */
#include "utils/diagnostics.h"

#include "utils/app.h"
#include "utils/archive.h"
#include "utils/file.h"
#include "utils/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>

namespace {

constexpr const char* TAG = "KytDiagnostics";
constexpr size_t kPathSize = 512; // the archive path and the folder, NUL included
constexpr const char* kNamePattern = "DrexKyt_%FT%TZ.zip";

// Generate reads OnComplete by index 0, so it must stay the first entry.
const KytCallback kCallbacks[] = {
    KytCallback_Declare<KytDiagnosticsOnComplete>("OnComplete"),
    {nullptr, nullptr, nullptr},
};

} // namespace

struct KytDiagnostics {
    char filename[kPathSize] = {}; // first member: the archive's full path
    std::string folder;
    bool hasFolder = false;
    KytCallback callbacks[std::size(kCallbacks)] = {};
};

namespace {

// A log file goes into the archive only when it is a regular file (not a link) of this user or of root.
bool IsCollectable(const char* path)
{
    struct stat info {};
    // lstat describes a link itself instead of its target, so a link fails the regular-file test.
    if (lstat(path, &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    if (info.st_uid != geteuid() && info.st_uid != 0) {
        KYT_LOG_W(TAG, "%s is left out: it belongs to another account (%u)", path, static_cast<unsigned>(info.st_uid));
        return false;
    }
    return true;
}

void AddIfPresent(KytZipWriter* writer, const char* path)
{
    // Join returns an empty path when it cannot build one; such a file is passed over without a
    // warning.
    if (!path || !*path || !IsCollectable(path))
        return;
    if (KytZipWriter_WriteFile(writer, path) != 1)
        KYT_LOG_W(TAG, "%s could not be added to the archive", path);
}

// folder + the parts, or "" when the folder is unknown or the path does not fit.
std::string Join(const char* folder, const char* first, const char* second)
{
    char path[kPathSize] = {};
    if (!folder || !*folder || !KytPath_Combine(path, sizeof(path), folder, first) ||
        (second && !KytPath_Append(path, sizeof(path), second)))
        return {};
    return path;
}

// The archive's file name for the moment: the pattern ends in the UTC designator, so the time is UTC.
char* ArchiveName(time_t now)
{
    tm fields {};
    if (!gmtime_r(&now, &fields))
        return nullptr;
    // With a four-digit year the name has 32 characters and fits; strftime returns 0 when it does
    // not. The caller releases the returned name with free.
    char name[64] = {};
    if (std::strftime(name, sizeof(name), kNamePattern, &fields) == 0)
        return nullptr;
    return KytFile_SanitizeName(name, '_');
}

} // namespace

KytDiagnostics* KytDiagnostics_New()
{
    auto* generator = new (std::nothrow) KytDiagnostics();
    if (!generator)
        return nullptr;
    KytCallback_Init(generator->callbacks, kCallbacks);
    return generator;
}

const char* KytDiagnostics_SetOutputPath(KytDiagnostics* generator, const char* folder)
{
    if (!generator)
        return nullptr;
    generator->hasFolder = folder != nullptr;
    generator->folder = folder ? folder : "";
    // The pointer leads into the generator's own copy and holds until the next call or Free. A
    // null folder also returns null and makes Generate use the working directory.
    return generator->hasFolder ? generator->folder.c_str() : nullptr;
}

const char* KytDiagnostics_GetFilename(const KytDiagnostics* generator)
{
    return generator ? generator->filename : nullptr;
}

bool KytDiagnostics_RegisterCallback(KytDiagnostics* generator, const char* name, KytCallbackFunction function,
                                     void* context)
{
    return generator && KytCallback_Register(generator->callbacks, name, function, context);
}

int KytDiagnostics_Generate(KytDiagnostics* generator)
{
    const time_t now = std::time(nullptr);
    if (!generator)
        return -1;
    KytApp* app = KytApp_Get();
    if (!app) {
        KytApp_Release(); // KytApp_Get counts a reference also when it fails
        return -1;
    }

    char folder[kPathSize] = {};
    if (generator->hasFolder) {
        // The longest folder that fits with its NUL has 511 characters; a longer one ends the run
        // without calling OnComplete.
        if (generator->folder.size() >= sizeof(folder)) {
            KytApp_Release();
            return -1;
        }
        std::memcpy(folder, generator->folder.c_str(), generator->folder.size() + 1);
    } else if (!getcwd(folder, sizeof(folder))) {
        KytApp_Release();
        return -1;
    }

    std::unique_ptr<char, decltype(&std::free)> name(ArchiveName(now), &std::free);
    if (!name) {
        KytApp_Release();
        return -1;
    }

    KytZipWriter* writer = nullptr;
    char path[kPathSize] = {};
    if (KytPath_Combine(path, sizeof(path), folder, name.get())) {
        // Stored before the writer exists, so GetFilename names the attempted path even if writing
        // fails; if the path is too long, the earlier value stays.
        std::memcpy(generator->filename, path, sizeof(path));
        writer = KytZipWriter_New(path);
    } else {
        KYT_LOG_W(TAG, "the archive path in %s is too long", folder);
    }
    if (writer) {
        AddIfPresent(writer, KytApp_GetLogFile(app));
        const char* system = KytApp_GetSystemPath(app);
        AddIfPresent(writer, Join(system, "logs", "KytService.log").c_str());
        char temp[kPathSize] = {};
        if (KytPath_CombineKnown(temp, sizeof(temp), KytKnownPathTemp, "DrexHost.log"))
            AddIfPresent(writer, temp);
        AddIfPresent(writer, Join(system, "Temp", "KytSession.log").c_str());
    }
    KytApp_Release();
    const int result = KytZipWriter_Finalize(writer);
    KytZipWriter_Free(writer);
    if (result != 1)
        KYT_LOG_W(TAG, "the diagnostics archive %s could not be written", path);
    // A failed archive is reported here too, unlike the early returns of -1. Nothing of the
    // generator is read after the callback returns.
    if (auto* onComplete = KytCallback_Get<KytDiagnosticsOnComplete>(generator->callbacks[0]))
        onComplete(generator->callbacks[0].context, generator, result);
    return result;
}

void KytDiagnostics_Free(KytDiagnostics* generator)
{
    delete generator;
}
