/*
 * Fetches a helper program for the running system, checks it against a SHA-256 digest from the
 * download server and keeps it under the home folder. KytBinaryRepo_Get makes or shares the one
 * repository, KytBinaryRepo_GetPackage finds or creates a package in its map, and
 * KytBinaryPackage_Update takes that package through version lookup, download, extraction, digest
 * check and rename. InitLocked has to succeed before the rest, since it sets the address and
 * folder the later steps use. Each package has its own semaphore and stop event, so a download
 * does not hold the map's lock.
 */
#include "binrepo/binary_repo.h"

#include "rtc/crypto.h"
#include "rtc/curl.h"
#include "utils/archive.h"
#include "utils/file.h"
#include "utils/log.h"
#include "utils/string.h"

#include <curl/curl.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr const char* TAG = "KytBinaryRepo";
// These limits count characters without the terminating null. A longer folder, address, key or
// version makes the call fail instead of being cut short.
constexpr size_t kFolderMax = 511;
constexpr size_t kAddressMax = 255;
constexpr size_t kKeyMax = 127;
constexpr size_t kVersionTextMax = 16;
// A text reply larger than this many bytes fails the whole GET, so a truncated text is not parsed.
constexpr size_t kSmallReply = 4096;
constexpr unsigned long long kArchiveLimit = 256ULL * 1024 * 1024;
constexpr uint32_t kInitWaitMs = 10000;

// Lookups match id, system and architecture together, hence one row for each supported pair. The
// row of id 0 must stay last, because the search loops have no other end.
const KytBinaryPackageInfo kTable[] = {
    {1, "sondr", "sondr.7z", "sondr.exe", KYT_BINARY_OS_WINDOWS, KYT_BINARY_ARCH_X86},
    {1, "sondr", "sondr.7z", "sondr.exe", KYT_BINARY_OS_WINDOWS, KYT_BINARY_ARCH_X86_64},
    {1, "sondr", "sondr.7z", "sondr", KYT_BINARY_OS_MACOS, KYT_BINARY_ARCH_X86_64},
    {1, "sondr", "sondr.7z", "sondr", KYT_BINARY_OS_LINUX, KYT_BINARY_ARCH_X86},
    {1, "sondr", "sondr.7z", "sondr", KYT_BINARY_OS_LINUX, KYT_BINARY_ARCH_X86_64},
    {0, nullptr, nullptr, nullptr, 0, 0},
};

// KytBinaryRepo_Get takes this lock while it holds g_repoLock, so code holding this one must not
// ask for g_repoLock.
std::mutex g_baseLock;
std::string g_base = KYT_BINARY_REPO_DEFAULT_BASE;

// Goes by the machine name the kernel reports: "i686" gives KYT_BINARY_ARCH_X86, while a name not
// listed, such as "aarch64", gives 0. No package row has architecture 0, so lookups then find
// nothing.
uint8_t OwnArchitecture()
{
    struct utsname u {};
    if (::uname(&u) != 0)
        return 0;
    const std::string m = u.machine;
    if (m == "x86_64")
        return KYT_BINARY_ARCH_X86_64;
    if (m == "i386" || m == "i486" || m == "i586" || m == "i686")
        return KYT_BINARY_ARCH_X86;
    return 0;
}

// An empty HOME counts as unset and the password database is asked instead. Its record lies in
// static storage, so the path is returned as a copy.
std::string HomeFolder()
{
    if (const char* home = std::getenv("HOME"); home && *home)
        return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir)
        return pw->pw_dir;
    return {};
}

} // namespace

struct KytBinaryPackage {
    KytBinaryPackageInfo info{};
    kyt_event semaphore = nullptr; // auto-reset, initially set: count 1, maximum 1
    kyt_event stop = nullptr;      // manual reset
    int32_t major = 0, minor = 0, patch = 0, build = 0;
    std::string baseAddress;
    std::string packageAddress;
    std::string repoFolder;
    // Holds the repository's folder until InitLocked replaces it with the folder of the version.
    std::string installFolder;
    std::string versionText;
    std::atomic<bool> initialised{false}; // set last: the version, addresses and folder are fixed from then on
    std::string expectedDigest;
    bool validated = false;
    // Atomic because the status getters and the first test in KytBinaryPackage_Update read it
    // without the semaphore.
    std::atomic<int32_t> status{KYT_BINARY_STATUS_NEW};

    // Either event can be null here, because KytBinaryRepo_GetPackage also deletes a package whose
    // events could not be created.
    ~KytBinaryPackage()
    {
        if (stop) {
            kyt_event_set(stop);
            kyt_event_close(stop);
        }
        if (semaphore)
            kyt_event_close(semaphore);
    }
};

struct KytBinaryRepo {
    std::string folder;
    uint8_t os = KYT_BINARY_OS_LINUX;
    uint8_t architecture = 0;
    std::string base;
    std::mutex lock;
    // Owns the packages. Entries stay until the repository is destroyed, so a pointer from
    // KytBinaryRepo_GetPackage is valid until then.
    std::map<std::string, KytBinaryPackage*> packages;

    ~KytBinaryRepo()
    {
        for (auto& entry : packages)
            delete entry.second;
    }
};

namespace {

std::mutex g_repoLock; // the pointer and its count
KytBinaryRepo* g_repo = nullptr;
// Can be above 0 while g_repo is null, after a creation that failed.
int g_references = 0;

bool Abandoned(KytBinaryPackage* p, kyt_event cancel)
{
    return kyt_event_is_set(p->stop) || (cancel && kyt_event_is_set(cancel));
}

// The state one GET shares with its curl callbacks. The caller sets either text or file as the
// destination; WriteReply looks at text first.
struct Transfer {
    CURL* handle = nullptr;
    std::string* text = nullptr;
    FILE* file = nullptr;
    unsigned long long limit = 0;
    unsigned long long written = 0;
    kyt_event stop = nullptr;
    kyt_event cancel = nullptr;
    bool writeFailed = false;
};

// Receives the body piece by piece. Returning fewer bytes than were offered makes curl abort,
// which is how a bad status, an oversized reply or a short disk write becomes a failed Get.
size_t WriteReply(char* data, size_t size, size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    if (size && count > SIZE_MAX / size)
        return 0;
    const size_t n = size * count;
    long status = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    // The limit is tested before the piece is stored: with a limit of 4096 and 4000 bytes written,
    // 96 more are accepted and 97 are refused.
    if (status < 200 || status > 299 || t->written + n > t->limit)
        return 0; // an error page is never stored, nor an oversized reply
    if (t->text) {
        t->text->append(data, n);
        t->written += n;
        return n;
    }
    const size_t done = std::fwrite(data, 1, n, t->file);
    if (done != n)
        t->writeFailed = true;
    t->written += done;
    return done;
}

// A nonzero result makes curl abort the transfer, so a signalled event ends a download midway.
int WatchAbandon(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto* t = static_cast<Transfer*>(user);
    return (t->stop && kyt_event_is_set(t->stop)) || (t->cancel && kyt_event_is_set(t->cancel)) ? 1 : 0;
}

// One GET; true when it completed with a 2xx status.
bool Get(const std::string& url, Transfer& t, bool noTimeout)
{
    CURL* h = curl_easy_init();
    if (!h)
        return false;
    // WriteReply asks this handle for the response status, so it must be set before the transfer
    // starts.
    t.handle = h;
    KytCurl_Config(h);
    bool ok = KytCurl_SetUrl(h, url.c_str()) == 1;
    if (ok) {
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteReply);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
        // Progress reporting is off by default in curl. Without this line WatchAbandon would not
        // be called and neither event could end a transfer.
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, WatchAbandon);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
        // A large archive may take any length of time, so the total timeout is lifted. A stalled
        // transfer still ends once it stays below 1 byte per second for 60 seconds.
        if (noTimeout) {
            curl_easy_setopt(h, CURLOPT_TIMEOUT, 0L);
            curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
            curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
        }
        const CURLcode rc = KytCurl_Perform(h, false, nullptr);
        ok = KytCurl_IsSuccess(h, rc) && !t.writeFailed;
        // Covers the case where curl itself reports no error but the reply does not count as a
        // success.
        if (rc == CURLE_OK && !ok)
            KYT_LOG_D(TAG, "GET %s answered HTTP status %ld", url.c_str(), KytCurl_GetResponseCode(h));
    }
    KytCurl_Cleanup(h);
    return ok;
}

bool GetText(const std::string& url, std::string* text, KytBinaryPackage* p, kyt_event cancel)
{
    Transfer t;
    t.text = text;
    t.limit = kSmallReply;
    t.stop = p->stop;
    t.cancel = cancel;
    return Get(url, t, false);
}

bool GetFile(const std::string& url, const std::string& path, KytBinaryPackage* p, kyt_event cancel)
{
    // O_TRUNC discards what an earlier attempt left under this name, and O_NOFOLLOW makes the open
    // fail when the name is a symbolic link.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    FILE* file = ::fdopen(fd, "wb");
    if (!file) {
        ::close(fd);
        ::unlink(path.c_str());
        return false;
    }
    Transfer t;
    t.file = file;
    t.limit = kArchiveLimit;
    t.stop = p->stop;
    t.cancel = cancel;
    bool ok = Get(url, t, true);
    // Closing flushes the buffered bytes, so a full disk may show up only here. It must come
    // before the result is trusted and before the caller renames the file.
    if (std::fclose(file) != 0)
        ok = false;
    if (!ok)
        ::unlink(path.c_str());
    return ok;
}

// The folder with its missing parents (mode 0700); true also when it is there.
bool MakeFolder(const std::string& path)
{
    // stat follows links, so a link to a folder is accepted. A folder that exists keeps its mode.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    const uint32_t mode = 0700;
    return PathMakePathX(path.c_str(), &mode);
}

// lstat does not follow links: a symbolic link under the program's name does not count as
// installed, and the update downloads a new copy.
bool IsRegularFile(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The file's SHA-256 as 64 lower-case hexadecimal digits; empty when it cannot be read.
std::string FileDigest(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return {};
    mbedtls_md_context_t ctx;
    if (!kyt_Digest_Init(&ctx, KYT_DIGEST_SHA256)) {
        ::close(fd);
        return {};
    }
    bool ok = true;
    std::vector<uint8_t> buffer(65536);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        // A read interrupted by a signal has lost nothing and is simply repeated.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        if (!kyt_Digest_Update(&ctx, buffer.data(), static_cast<size_t>(n))) {
            ok = false;
            break;
        }
    }
    ::close(fd);
    uint8_t digest[32];
    // The digest is finished before ok is tested, so this call is made after a read error too.
    if (!kyt_Digest_Final(&ctx, digest, sizeof(digest)) || !ok)
        return {};
    char hex[65];
    KytString_BinToHex(digest, hex, sizeof(digest), 0);
    return std::string(hex, 64);
}

// The package's version from latest.txt: four numbers "%d.%d.%d-%d" and nothing else but trailing white space.
bool ParseLatest(const std::string& text, int32_t v[4])
{
    // %n stores how many characters were consumed and does not add to the result of 4. For
    // "1.2.3-4\n" it gives 7, so the check below starts at the newline; "1.2.3-4b" stops at the
    // "b" and is refused.
    int n = 0;
    int a = 0, b = 0, c = 0, d = 0;
    if (std::sscanf(text.c_str(), "%d.%d.%d-%d%n", &a, &b, &c, &d, &n) != 4)
        return false;
    for (size_t i = static_cast<size_t>(n); i < text.size(); ++i)
        if (text[i] != '\n' && text[i] != '\r' && text[i] != ' ' && text[i] != '\t')
            return false;
    // %d accepts a sign, so "1.2.3--4" parses with d = -4 and has to be refused here.
    if (a < 0 || b < 0 || c < 0 || d < 0)
        return false;
    v[0] = a;
    v[1] = b;
    v[2] = c;
    v[3] = d;
    return true;
}

// Reads the current version, then derives the address and makes the folder. Returns 1 at once when
// that is already done. Callers that share the package must hold its semaphore, since the strings
// set here are plain members.
int InitLocked(KytBinaryPackage* p)
{
    if (p->initialised)
        return 1;
    std::string reply;
    int32_t v[4] = {};
    if (!GetText(p->baseAddress + "/latest.txt", &reply, p, nullptr) || !ParseLatest(reply, v)) {
        KYT_LOG_W(TAG, "failed to download package version (%s)", p->info.name);
        return -1;
    }
    // A version whose first number is 0, such as 0.9.1-3, is refused.
    if (v[0] == 0)
        return -1;
    char version[kVersionTextMax + 1];
    // The text is rebuilt from the four numbers, so nothing else from the reply reaches the folder
    // name or the address. Up to 16 characters fit: "100.200.300-4000" is accepted, one digit more
    // is refused.
    const int n = std::snprintf(version, sizeof(version), "%d.%d.%d-%d", v[0], v[1], v[2], v[3]);
    if (n < 0 || static_cast<size_t>(n) > kVersionTextMax)
        return -1;
    const std::string address = p->baseAddress + "/" + version + "/" + KytBinaryRepo_OsName(p->info.os) + "/" +
                                KytBinaryRepo_ArchitectureName(p->info.architecture);
    const std::string folder = p->repoFolder + "/" + p->info.name + "/" + version;
    if (address.size() > kAddressMax || folder.size() > kFolderMax)
        return -1;
    if (!MakeFolder(folder))
        return -1;
    // The members change only after every check has passed. A failed call leaves the package as it
    // was, and the next one starts again from latest.txt.
    p->major = v[0];
    p->minor = v[1];
    p->patch = v[2];
    p->build = v[3];
    p->versionText = version;
    p->packageAddress = address;
    p->installFolder = folder;
    p->initialised = true;
    KYT_LOG_I(TAG, "initialised package %s (%s) in %s", p->info.name, version, folder.c_str());
    return 1;
}

int Ready(KytBinaryPackage* p)
{
    return p->status.load() == KYT_BINARY_STATUS_READY ? 1 : -1;
}

// The format must contain exactly one %s, which receives the package name.
void Fail(KytBinaryPackage* p, const char* format)
{
    KYT_LOG_W(TAG, format, p->info.name);
    p->status = KYT_BINARY_STATUS_FAILED;
}

// The update under the semaphore.
void UpdateLocked(KytBinaryPackage* p, kyt_event cancel)
{
    // The loop runs at most twice. A second round happens only when a program already on disk
    // fails its check: it is deleted, and the next round finds no file and downloads one.
    bool retryAllowed = true;
    for (;;) {
        p->status = KYT_BINARY_STATUS_UPDATING;
        KYT_LOG_D(TAG, "updating binary package (%s)", p->info.name);
        if (InitLocked(p) != 1) {
            Fail(p, "failed to initialize package (%s)");
            return;
        }
        // An abandoned update returns without Fail. The status stays UPDATING, which Ready reports
        // as -1, and a later update may run again.
        if (Abandoned(p, cancel))
            return;
        const std::string binary = p->installFolder + "/" + p->info.binary;
        std::string candidate = binary; // the file the digest is checked on
        bool fresh = false;
        if (!IsRegularFile(binary)) {
            const std::string archive = p->installFolder + "/" + p->info.archive;
            const std::string archivePart = archive + ".part";
            // The archive gets its final name only after a complete download, so a partial file
            // exists only under the ".part" name.
            if (!GetFile(p->packageAddress + "/" + p->info.archive, archivePart, p, cancel) ||
                ::rename(archivePart.c_str(), archive.c_str()) != 0) {
                ::unlink(archivePart.c_str());
                if (Abandoned(p, cancel))
                    return;
                Fail(p, "failed to download binary package (%s)");
                return;
            }
            if (Abandoned(p, cancel))
                return;
            // The program is unpacked beside its final place under another name, so an unchecked
            // file does not appear as the installed program. Staying in the same folder also lets
            // a plain rename move it.
            candidate = binary + ".part";
            KytArchive* a = KytArchive_New();
            const bool extracted = a && KytArchive_LoadFile(a, archive.c_str()) == 1 &&
                                   KytArchive_ExtractFile(a, p->info.binary, candidate.c_str()) == 1;
            KytArchive_Free(a);
            if (!extracted) {
                ::unlink(candidate.c_str());
                Fail(p, "failed to extract binary package (%s)");
                return;
            }
            if (Abandoned(p, cancel)) {
                ::unlink(candidate.c_str());
                return;
            }
            // A program that has just been downloaded and fails its check is not fetched again in
            // this call.
            retryAllowed = false;
            fresh = true;
        }
        if (!p->validated || fresh) {
            std::string digest;
            if (!GetText(p->packageAddress + "/" + p->info.binary + ".sha256", &digest, p, cancel)) {
                if (fresh)
                    ::unlink(candidate.c_str());
                if (Abandoned(p, cancel))
                    return;
                Fail(p, "failed to download hash for binary package (%s)");
                return;
            }
            if (Abandoned(p, cancel)) {
                if (fresh)
                    ::unlink(candidate.c_str());
                return;
            }
            // sha256sum writes the file name after the digest; the first 64 characters leave it
            // out.
            p->expectedDigest = digest.substr(0, 64);
            // FileDigest returns an empty string on failure, so an empty expected digest must be
            // ruled out first or the two would compare equal.
            p->validated = !p->expectedDigest.empty() && FileDigest(candidate) == p->expectedDigest;
        }
        // The mode is set before the rename, so the program is already executable when it appears
        // under its final name. If either step fails, the package is treated as not validated.
        if (p->validated && fresh &&
            (::chmod(candidate.c_str(), 0700) != 0 || ::rename(candidate.c_str(), binary.c_str()) != 0)) {
            p->validated = false;
        }
        if (p->validated) {
            KYT_LOG_D(TAG, "the binary package is now ready (%s)", p->info.name);
            p->status = KYT_BINARY_STATUS_READY;
            return;
        }
        // From here candidate is either the old program or the new ".part" file; whichever failed
        // is removed below.
        Fail(p, "failed to validate binary package (%s)");
        ::unlink(candidate.c_str());
        if (!retryAllowed)
            return;
        KYT_LOG_W(TAG, "retrying binary package (%s)", p->info.name);
        retryAllowed = false;
    }
}

} // namespace

const KytBinaryPackageInfo* KytBinaryRepo_GetPackageTable()
{
    return kTable;
}

const char* KytBinaryRepo_OsName(uint8_t os)
{
    switch (os) {
    case KYT_BINARY_OS_WINDOWS:
        return "windows";
    case KYT_BINARY_OS_MACOS:
        return "macos";
    case KYT_BINARY_OS_LINUX:
        return "linux";
    default:
        return "unknown";
    }
}

const char* KytBinaryRepo_ArchitectureName(uint8_t arch)
{
    switch (arch) {
    case KYT_BINARY_ARCH_X86:
        return "x86";
    case KYT_BINARY_ARCH_X86_64:
        return "x86_64";
    default:
        return "unknown";
    }
}

void KytBinaryRepo_SetDownloadBase(const char* base)
{
    std::lock_guard<std::mutex> guard(g_baseLock);
    // An empty string restores the default just as null does. A repository that exists keeps the
    // base it copied at creation.
    g_base = base && *base ? base : KYT_BINARY_REPO_DEFAULT_BASE;
}

KytBinaryRepo* KytBinaryRepo_Get()
{
    std::lock_guard<std::mutex> guard(g_repoLock);
    ++g_references;
    // After a failed creation g_repo is still null, so the next call tries again.
    if (g_repo)
        return g_repo;
    const std::string home = HomeFolder();
    if (home.empty())
        return nullptr;
    const std::string folder = home + "/.drex";
    if (folder.size() > kFolderMax)
        return nullptr;
    if (!MakeFolder(folder)) {
        KYT_LOG_W(TAG, "cannot create %s", folder.c_str());
        return nullptr;
    }
    auto* repo = new (std::nothrow) KytBinaryRepo;
    if (!repo)
        return nullptr;
    repo->folder = folder;
    repo->architecture = OwnArchitecture();
    {
        std::lock_guard<std::mutex> guard(g_baseLock);
        repo->base = g_base;
    }
    g_repo = repo;
    return g_repo;
}

int KytBinaryRepo_Release()
{
    std::lock_guard<std::mutex> guard(g_repoLock);
    // An extra release leaves the count at 0 instead of making it negative.
    if (g_references > 0)
        --g_references;
    if (g_references == 0 && g_repo) {
        delete g_repo;
        g_repo = nullptr;
    }
    return g_references;
}

const char* KytBinaryRepo_GetFolder(const KytBinaryRepo* repo)
{
    // The text belongs to the repository and must not be used after the last release.
    return repo ? repo->folder.c_str() : nullptr;
}

bool KytBinaryRepo_HasPackage(uint32_t id)
{
    // Reads the architecture directly and needs no repository, so asking creates no folder and
    // adds no reference.
    const uint8_t arch = OwnArchitecture();
    for (const KytBinaryPackageInfo* r = kTable; r->id != 0; ++r)
        if (r->id == id && r->os == KYT_BINARY_OS_LINUX && r->architecture == arch)
            return true;
    return false;
}

KytBinaryPackage* KytBinaryRepo_GetPackage(KytBinaryRepo* repo, uint32_t id, bool initialise)
{
    if (!repo)
        return nullptr;
    KytBinaryPackage* package = nullptr;
    {
        // Held over both the search and the insertion, so two threads asking for the same package
        // get one object.
        std::lock_guard<std::mutex> guard(repo->lock);
        const KytBinaryPackageInfo* row = nullptr;
        for (const KytBinaryPackageInfo* r = kTable; r->id != 0; ++r) {
            if (r->id == id && r->os == repo->os && r->architecture == repo->architecture) {
                row = r;
                break;
            }
        }
        if (!row)
            return nullptr;
        char key[kKeyMax + 1];
        // The row for Linux on x86_64 gives the key "sondr_linux_x86_64".
        const int n = std::snprintf(key, sizeof(key), "%s_%s_%s", row->name, KytBinaryRepo_OsName(row->os),
                                    KytBinaryRepo_ArchitectureName(row->architecture));
        if (n < 0 || static_cast<size_t>(n) > kKeyMax)
            return nullptr;
        auto found = repo->packages.find(key);
        if (found != repo->packages.end()) {
            package = found->second;
        } else {
            const std::string base = repo->base + "/" + row->name;
            if (base.size() > kAddressMax)
                return nullptr;
            auto* p = new (std::nothrow) KytBinaryPackage;
            if (!p)
                return nullptr;
            p->info = *row;
            p->semaphore = kyt_event_create(false, true);
            p->stop = kyt_event_create(true, false);
            p->repoFolder = repo->folder;
            p->installFolder = repo->folder;
            p->baseAddress = base;
            if (!p->semaphore || !p->stop) {
                delete p;
                return nullptr;
            }
            // Inserting may throw when memory runs out. The map does not own the package yet, so
            // it is deleted here.
            try {
                repo->packages.emplace(key, p);
            } catch (...) {
                delete p;
                return nullptr;
            }
            package = p;
        }
    }
    // Done after the map's lock is released, so a slow server does not block other lookups. The
    // result is not passed on: a package is returned even when initialising failed, and an update
    // tries it again.
    if (initialise)
        KytBinaryPackage_Init(package, true);
    return package;
}

// With wait set, takes the semaphore for the work and gives it back. Without it the semaphore is
// left alone, so the caller must already have exclusive use of the package.
int KytBinaryPackage_Init(KytBinaryPackage* package, bool wait)
{
    if (!package)
        return -1;
    if (wait) {
        if (package->initialised)
            return 1;
        if (kyt_wait_single(package->semaphore, kInitWaitMs) != KYT_WAIT_OBJECT_0) {
            KYT_LOG_D(TAG, "package initialization timed out waiting on sempaphore");
            return -1;
        }
    }
    const int result = InitLocked(package);
    // The wait reset the semaphore, so it must be set on failure too, or later waiters would stay
    // blocked.
    if (wait)
        kyt_event_set(package->semaphore);
    return result;
}

int KytBinaryPackage_Update(KytBinaryPackage* package, kyt_event cancel)
{
    if (!package)
        return -1;
    if (package->status.load() == KYT_BINARY_STATUS_READY)
        return 1;
    // The semaphore comes first because only KYT_WAIT_OBJECT_0, the first handle, means that this
    // thread may do the update.
    kyt_event handles[3] = {package->semaphore, package->stop, cancel};
    const uint32_t count = cancel ? 3 : 2;
    // When the wait ends for another reason the semaphore is not held and must not be set. Ready
    // still gives 1 if another thread has finished the package by then.
    if (kyt_wait_multi(count, handles, false, KYT_INFINITE) != KYT_WAIT_OBJECT_0)
        return Ready(package);
    // Tested again because another thread may have completed the update while this one waited.
    if (package->status.load() != KYT_BINARY_STATUS_READY)
        UpdateLocked(package, cancel);
    kyt_event_set(package->semaphore);
    return Ready(package);
}

bool KytBinaryPackage_GetBinaryPath(KytBinaryPackage* package, char* buffer, size_t size)
{
    // Being initialised is enough: the path is given even before the program is in place, so
    // callers check the status before they use it.
    if (!package || !buffer || !package->initialised)
        return false;
    const std::string path = package->installFolder + "/" + package->info.binary;
    // The terminating null counts: a path of 40 characters needs a buffer of 41.
    if (path.size() + 1 > size)
        return false;
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return true;
}

int KytBinaryPackage_GetStatus(KytBinaryPackage* package)
{
    return package && package->status.load() == KYT_BINARY_STATUS_READY ? 1 : -1;
}

int32_t KytBinaryPackage_GetStatusCode(KytBinaryPackage* package)
{
    return package ? package->status.load() : -1;
}
