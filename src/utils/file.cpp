/*
 * Offers file, folder, search, account-name and path helpers with Windows-like shapes on top of
 * POSIX calls. Most functions that take a path pass it through ValidPath first, which refuses
 * NULL, empty and malformed UTF-8 text and sets errno, so that a failure can be read there. A
 * search keeps its state in a KytFindHandle from FindFirstFileX through FindNextFileX to
 * FindCloseX. The path builders work in caller buffers and all end in KytPath_Combine and
 * KytPath_Append, which refuse a result that does not fit instead of cutting it. Known folders
 * come from absolute environment values first and from fixed or account defaults after that.
 */
#include "utils/file.h"

#include "utils/env.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

// State of one search, created by FindFirstFileX and released by FindCloseX. dir is still NULL
// when opening the folder failed, and FindCloseX allows for that.
struct KytFindHandle {
    DIR* dir = nullptr;
    std::string folder;  // with a trailing "/", empty for the current folder
    std::string pattern; // the last part of the search pattern
};

namespace {

constexpr char kSeparator = '/';
constexpr uint64_t kFileTimeEpochOffset = 11644473600ULL; // seconds from 1601-01-01 to 1970-01-01
constexpr size_t kNetBiosMaxChars = 15;
constexpr const char* kUnsafeNameChars = "<>:\"/\\|?*%";

bool ValidPath(const char* path)
{
    if (!path || !*path || !KytFile_IsValidUtf8(path)) {
        errno = EINVAL;
        return false;
    }
    return true;
}

// Windows wildcards: "*" any run of characters, "?" any one character.
bool MatchWildcard(const char* pattern, const char* name)
{
    // Remembers the latest star and where its run ends. On a mismatch the run grows by one byte
    // and matching resumes behind the star: "*.log" against "a.b.log" fails at "b", moves on, and
    // succeeds from the second dot. Earlier stars need no memory, because the latest one can
    // absorb whatever they could have given up. Letters are compared exactly, so case counts.
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*name) {
        if (*pattern == '*') {
            star = pattern++;
            resume = name;
        } else if (*pattern == '?' || *pattern == *name) {
            ++pattern;
            ++name;
        } else if (star) {
            pattern = star + 1;
            name = ++resume;
        } else {
            return false;
        }
    }
    // Stars left at the end match an empty run, so "log*" accepts "log".
    while (*pattern == '*')
        ++pattern;
    return *pattern == '\0';
}

KytFileTime ToFileTime(const timespec& ts)
{
    // Counts in steps of 100 ns since 1601. The Unix time 0 gives 11644473600 * 10000000 =
    // 116444736000000000, stored as low word 0xD53E8000 and high word 0x019DB1DE.
    const uint64_t value = (static_cast<uint64_t>(ts.tv_sec) + kFileTimeEpochOffset) * 10000000ULL +
                           static_cast<uint64_t>(ts.tv_nsec) / 100;
    return KytFileTime{static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32)};
}

void FillFindData(const KytFindHandle* handle, const char* name, KytFindData* findData)
{
    std::memset(findData, 0, sizeof(*findData));
    // A longer name is cut; the memset above supplies the final NUL.
    std::strncpy(findData->fileName, name, sizeof(findData->fileName) - 1);
    const std::string full = handle->folder + name;
    struct stat st {};
    // stat describes the target of a symbolic link. For a dangling link lstat describes the link
    // itself, and if that fails too the entry carries its name and zeros.
    if (stat(full.c_str(), &st) != 0 && lstat(full.c_str(), &st) != 0)
        return;
    uint32_t attributes = 0;
    if (S_ISDIR(st.st_mode))
        attributes |= KYT_FILE_ATTRIBUTE_DIRECTORY;
    // Reflects the owner's write bit, not whether the calling user may write.
    if (!(st.st_mode & S_IWUSR))
        attributes |= KYT_FILE_ATTRIBUTE_READONLY;
    if (name[0] == '.' && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0)
        attributes |= KYT_FILE_ATTRIBUTE_HIDDEN;
    // NORMAL stands alone, for an entry without any other attribute.
    findData->attributes = attributes ? attributes : KYT_FILE_ATTRIBUTE_NORMAL;
    // Filled from the time of the last status change, so a chmod or rename can move it.
    findData->creationTime = ToFileTime(st.st_ctim);
    findData->lastAccessTime = ToFileTime(st.st_atim);
    findData->lastWriteTime = ToFileTime(st.st_mtim);
    if (S_ISREG(st.st_mode)) {
        const uint64_t size = static_cast<uint64_t>(st.st_size);
        // The size is split into 32-bit halves: 5368709120 bytes (5 GiB) give high 1 and low
        // 1073741824. Folders and other special entries keep 0.
        findData->sizeHigh = static_cast<uint32_t>(size >> 32);
        findData->sizeLow = static_cast<uint32_t>(size);
    }
}

// Reads the search's next matching entry into the find data.
bool NextMatch(KytFindHandle* handle, KytFindData* findData)
{
    // readdir returns NULL both at the end and on an error, and only errno tells them apart, so it
    // has to be zero beforehand. The plain end is reported as ENOENT.
    errno = 0;
    while (dirent* entry = readdir(handle->dir)) {
        if (MatchWildcard(handle->pattern.c_str(), entry->d_name)) {
            FillFindData(handle, entry->d_name, findData);
            return true;
        }
    }
    if (errno == 0)
        errno = ENOENT;
    return false;
}

// Hands a name to a caller's buffer the way the Windows name queries do.
bool ReturnName(const std::string& name, char* buffer, size_t* size)
{
    if (!size) {
        errno = EINVAL;
        return false;
    }
    // The size includes the NUL on both outcomes. For "HOST" it is 5: a buffer of 4, or NULL,
    // fails with KYT_ERROR_MORE_DATA and stores 5, so the caller can allocate and ask again.
    const size_t needed = name.size() + 1;
    if (!buffer || *size < needed) {
        *size = needed;
        errno = KYT_ERROR_MORE_DATA;
        return false;
    }
    std::memcpy(buffer, name.c_str(), needed);
    *size = needed;
    return true;
}

bool GetHostName(std::string& name)
{
    // The zeroed extra byte guarantees a terminator even if gethostname fills the space it is
    // given.
    char host[KYT_COMPUTER_NAME_MAX_CHARS + 1] = {};
    if (gethostname(host, sizeof(host) - 1) != 0)
        return false;
    name = host;
    return true;
}

// Looks up the effective user. The text pointers in pw lead into storage, so storage must outlive
// pw and must not be resized while they are in use.
bool GetAccount(passwd& pw, std::vector<char>& storage)
{
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    storage.resize(hint > 0 ? static_cast<size_t>(hint) : 16384);
    passwd* result = nullptr;
    int rc = getpwuid_r(geteuid(), &pw, storage.data(), storage.size(), &result);
    if (rc != 0 || !result) {
        // getpwuid_r returns its error code instead of setting errno; code 0 without a result
        // means that there is no such account.
        errno = rc ? rc : ENOENT;
        return false;
    }
    return true;
}

// A folder taken from an environment variable must be an absolute path to count.
bool AbsoluteEnv(const char* name, std::string& value)
{
    char* text = KytEnv_GetString(name);
    // A relative value would depend on the current directory. On failure the output text is left
    // alone.
    const bool ok = text && text[0] == kSeparator;
    if (ok)
        value = text;
    std::free(text);
    return ok;
}

bool HomeFolder(std::string& home)
{
    // HOME wins over the account database, so a changed HOME moves every folder derived from it.
    if (AbsoluteEnv("HOME", home))
        return true;
    passwd pw{};
    std::vector<char> storage;
    if (!GetAccount(pw, storage) || !pw.pw_dir || pw.pw_dir[0] != kSeparator)
        return false;
    home = pw.pw_dir;
    return true;
}

// The variable is used as it is, while the fallback goes below the home folder: with HOME
// "/home/kyt" and no XDG_CACHE_HOME, "/.cache" gives "/home/kyt/.cache".
bool XdgFolder(const char* variable, const char* fallback, std::string& folder)
{
    if (AbsoluteEnv(variable, folder))
        return true;
    if (!HomeFolder(folder))
        return false;
    folder += fallback;
    return true;
}

// The upper limit matters to KytPath_Combine, whose work array has KYT_PATH_MAX_SIZE bytes; a
// larger size would let its copies run past that array.
bool ValidBuffer(const char* buffer, size_t size)
{
    return buffer && size > 0 && size <= KYT_PATH_MAX_SIZE;
}

} // namespace

bool KytFile_IsValidUtf8(const char* text)
{
    if (!text)
        return false;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p) {
        const unsigned char lead = *p++;
        if (lead < 0x80)
            continue;
        int more = 0;
        unsigned char low = 0x80; // the range of the first continuation byte rules out overlong forms and surrogates
        unsigned char high = 0xBF;
        // The lead bytes C0 and C1 are refused because they could only start overlong forms, and
        // those from F5 up because they lie beyond U+10FFFF.
        if (lead >= 0xC2 && lead <= 0xDF) {
            more = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            more = 2;
            // After E0 a byte below A0 would be overlong. After ED a byte above 9F would form a
            // surrogate: ED A0 80 is U+D800 and is refused.
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            more = 3;
            // F0 needs at least 90 to avoid an overlong form, and F4 at most 8F to stay within
            // U+10FFFF.
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        for (int i = 0; i < more; ++i, ++p) {
            // The terminating NUL is below every lower bound, so a sequence cut off by the end of
            // the text fails here before the pointer can pass the NUL.
            if (*p < low || *p > high)
                return false;
            // The narrowed range concerns the first continuation byte; the rest may be anything
            // from 80 to BF.
            low = 0x80;
            high = 0xBF;
        }
    }
    return true;
}

// Removes a symbolic link itself, not the file it names.
bool DeleteFileX(const char* path)
{
    return ValidPath(path) && unlink(path) == 0;
}

bool RemoveDirectoryX(const char* path)
{
    return ValidPath(path) && rmdir(path) == 0;
}

// Follows symbolic links, so a dangling link counts as missing.
bool PathFileExistsX(const char* path)
{
    struct stat st {};
    return ValidPath(path) && stat(path, &st) == 0;
}

// Creates a folder with its missing parents. A path that already exists is a failure with EEXIST,
// even when it is a folder; KytFile_MakePath can turn that into success. An explicit mode goes to
// every level created here, so it must let an ordinary owner write and search, or the next level
// cannot be made.
bool PathMakePathX(const char* path, const uint32_t* mode)
{
    if (!ValidPath(path))
        return false;
    const mode_t bits = mode ? static_cast<mode_t>(*mode & 07777) : 0777;
    struct stat st {};
    if (stat(path, &st) == 0) {
        errno = EEXIST;
        return false;
    }
    std::string partial(path);
    // Each prefix that ends before a separator, then the whole path.
    for (size_t i = 1; i <= partial.size(); ++i) {
        if (i < partial.size() && partial[i] != kSeparator)
            continue;
        // Skips the root, doubled separators and a trailing one: "/a//b/" creates "/a" and "/a//b"
        // and nothing else.
        if (partial[i - 1] == kSeparator)
            continue;
        const std::string prefix = partial.substr(0, i);
        if (mkdir(prefix.c_str(), bits) == 0) {
            if (mode && chmod(prefix.c_str(), bits) != 0) // the umask must not weaken an explicit mode
                return false;
            continue;
        }
        // An existing parent is expected, and another process may have created it a moment ago. It
        // just has to be a folder, and its mode is left unchanged.
        if (errno != EEXIST)
            return false;
        if (stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            return false;
        }
    }
    return true;
}

KytFindHandle* FindFirstFileX(const char* pattern, KytFindData* findData)
{
    if (findData)
        std::memset(findData, 0, sizeof(*findData));
    if (!findData || !ValidPath(pattern))
        return nullptr;
    const char* slash = std::strrchr(pattern, kSeparator);
    const char* last = slash ? slash + 1 : pattern;
    if (!*last) {
        errno = ENOENT;
        return nullptr;
    }
    auto* handle = new (std::nothrow) KytFindHandle;
    if (!handle) {
        errno = ENOMEM;
        return nullptr;
    }
    try {
        if (slash)
            handle->folder.assign(pattern, static_cast<size_t>(slash - pattern) + 1);
        handle->pattern = last;
    } catch (const std::bad_alloc&) {
        delete handle;
        errno = ENOMEM;
        return nullptr;
    }
    handle->dir = opendir(handle->folder.empty() ? "." : handle->folder.c_str());
    // A handle is returned only together with a first match, so a caller that gets NULL has
    // nothing to close. errno is saved because closing the folder may overwrite it.
    if (!handle->dir || !NextMatch(handle, findData)) {
        const int error = errno;
        FindCloseX(handle);
        errno = error;
        return nullptr;
    }
    return handle;
}

// FALSE with ENOENT means that the entries are used up. The handle stays open either way and still
// needs FindCloseX.
bool FindNextFileX(KytFindHandle* handle, KytFindData* findData)
{
    if (!handle || !findData) {
        errno = EINVAL;
        return false;
    }
    std::memset(findData, 0, sizeof(*findData));
    return NextMatch(handle, findData);
}

bool FindCloseX(KytFindHandle* handle)
{
    if (!handle)
        return false;
    if (handle->dir)
        closedir(handle->dir);
    delete handle;
    return true;
}

// Derives each format from the one host name: "media-workstation.lan" gives NetBIOS
// "MEDIA-WORKSTATI", host name "media-workstation" and domain "lan". The physical formats give the
// same answers as the others.
bool GetComputerNameExX(KytComputerNameFormat format, char* buffer, size_t* size)
{
    std::string host;
    if (!size) {
        errno = EINVAL;
        return false;
    }
    if (!GetHostName(host))
        return false;
    const size_t dot = host.find('.');
    std::string name;
    switch (format) {
    case KytComputerNameNetBIOS:
    case KytComputerNamePhysicalNetBIOS:
        // Without a dot the position is npos, so the minimum is the 15-character limit.
        name = host.substr(0, std::min(dot, kNetBiosMaxChars));
        // Changes ASCII letters alone, independent of the locale.
        for (char& c : name)
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
        break;
    case KytComputerNameDnsHostname:
    case KytComputerNamePhysicalDnsHostname:
        name = host.substr(0, dot);
        break;
    case KytComputerNameDnsDomain:
    case KytComputerNamePhysicalDnsDomain:
        // A host name without a dot has an empty domain, which is still a success with size 1 for
        // the NUL.
        name = dot == std::string::npos ? std::string() : host.substr(dot + 1);
        break;
    case KytComputerNameDnsFullyQualified:
    case KytComputerNamePhysicalDnsFullyQualified:
        name = host;
        break;
    default:
        errno = EINVAL;
        return false;
    }
    return ReturnName(name, buffer, size);
}

bool GetUserNameExX(KytUserNameFormat format, char* buffer, size_t* size)
{
    // A NULL buffer is an error here, so asking for the needed size takes a real buffer that is
    // too small, unlike in GetComputerNameExX.
    if (!buffer || !size) {
        errno = EINVAL;
        return false;
    }
    passwd pw{};
    std::vector<char> storage;
    if (!GetAccount(pw, storage))
        return false;
    std::string name;
    if (format == KytNameSamCompatible) {
        name = pw.pw_name ? pw.pw_name : "";
    } else if (format == KytNameDisplay) {
        // The full name is the first comma-separated field of the account's comment.
        const std::string gecos = pw.pw_gecos ? pw.pw_gecos : "";
        // "Kiosk,Room 4" gives "Kiosk"; an empty first field falls back to the login name.
        name = gecos.substr(0, gecos.find(','));
        if (name.empty() && pw.pw_name)
            name = pw.pw_name;
    } else {
        errno = EINVAL;
        return false;
    }
    return ReturnName(name, buffer, size);
}

bool KytFile_Exists(const char* path)
{
    return PathFileExistsX(path);
}

bool KytFile_Delete(const char* path)
{
    return DeleteFileX(path);
}

bool KytFile_Move(const char* source, const char* target, bool replace)
{
    if (!ValidPath(source) || !ValidPath(target))
        return false;
    // rename swaps the target in one step but works within one file system; across two it fails
    // with EXDEV, and nothing is copied here.
    if (replace)
        return rename(source, target) == 0;
    if (renameat2(AT_FDCWD, source, AT_FDCWD, target, RENAME_NOREPLACE) == 0)
        return true;
    // Other errors, such as EEXIST for a taken target, are final and must not reach the plain
    // rename below, which would replace the target.
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system without the no-replace rename: test first.
    struct stat st {};
    // lstat also finds a dangling link, which stat would report as missing and rename would then
    // replace.
    if (lstat(target, &st) == 0) {
        errno = EEXIST;
        return false;
    }
    return rename(source, target) == 0;
}

bool KytFile_MakePath(const char* path, void* /*reserved*/, bool skipExisting)
{
    // With skipExisting an existing path of any kind is accepted, not just a folder.
    if (skipExisting && KytFile_Exists(path))
        return true;
    return PathMakePathX(path, nullptr);
}

FILE* KytFile_Open(const char* path, const char* mode)
{
    if (!ValidPath(path) || !mode)
        return nullptr;
    return std::fopen(path, mode);
}

int KytFile_Seek(FILE* stream, int64_t offset, int origin)
{
    if (!stream) {
        errno = EINVAL;
        return -1;
    }
    return fseeko(stream, static_cast<off_t>(offset), origin);
}

int64_t KytFile_Tell(FILE* stream)
{
    if (!stream) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<int64_t>(ftello(stream));
}

// 0 stands for an empty file as well as for one that is missing, unreadable or not regular, so it
// does not prove that the file exists.
uint64_t KytFile_Size(const char* path)
{
    if (!ValidPath(path))
        return 0;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct stat st {};
    const bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    close(fd);
    return ok ? static_cast<uint64_t>(st.st_size) : 0;
}

// Returns the whole file in a buffer that the caller frees, with a NUL behind the content so that
// text can be used directly. An empty file gives a one-byte buffer, not NULL.
uint8_t* KytFile_Load(const char* path, size_t* size, int flags)
{
    if (size)
        *size = 0;
    FILE* stream = KytFile_Open(path, "rb");
    if (!stream)
        return nullptr;
    struct stat st {};
    uint8_t* data = nullptr;
    size_t length = 0;
    // The size must stay below SIZE_MAX, or the extra byte for the NUL would wrap the allocation
    // to 0. Pipes and devices are refused because their size says nothing about their content.
    if (fstat(fileno(stream), &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) < SIZE_MAX) {
        length = static_cast<size_t>(st.st_size);
        data = static_cast<uint8_t*>(std::malloc(length + 1));
    }
    // A file that shrank after the fstat gives a short read and fails as a whole, so no partly
    // filled buffer is returned.
    if (data && std::fread(data, 1, length, stream) != length) {
        std::free(data);
        data = nullptr;
    }
    std::fclose(stream);
    if (!data)
        return nullptr;
    data[length] = 0;
    if (size)
        *size = (flags & KYT_FILE_LOAD_COUNT_NUL) ? length + 1 : length;
    return data;
}

// Opening with "wb" empties an existing file before anything is written, so a failed save does not
// keep the old content. NULL data with size 0 creates an empty file.
bool KytFile_Save(const char* path, const void* data, size_t size)
{
    if (!data && size > 0)
        return false;
    FILE* stream = KytFile_Open(path, "wb");
    if (!stream)
        return false;
    bool ok = size == 0 || std::fwrite(data, 1, size, stream) == size;
    if (std::fclose(stream) != 0) // a full disk may only show when the buffer is flushed
        ok = false;
    return ok;
}

// Counts entries of every kind in this folder without descending. -1 means NULL or too long a
// path, while a folder that cannot be opened gives 0, the same as an empty one.
int KytFile_Count(const char* folder)
{
    if (!folder)
        return -1;
    const size_t length = std::strlen(folder);
    const bool endsWithSeparator = length > 0 && folder[length - 1] == kSeparator;
    // The folder with "/*" appended must fit a path buffer.
    if (length + (endsWithSeparator ? 0 : 1) + 1 + 1 > KYT_PATH_MAX_SIZE)
        return -1;
    if (!ValidPath(folder))
        return 0;
    DIR* dir = opendir(folder);
    if (!dir)
        return 0;
    int count = 0;
    while (dirent* entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            ++count;
    }
    closedir(dir);
    return count;
}

bool KytFile_RemoveAfterReboot(const char* /*path*/)
{
    return false;
}

// Points into the given text, so it lives as long as that does. "a/b" gives "b", but "a/b/" has no
// last part and comes back whole.
const char* KytFile_Base(const char* path)
{
    if (!path)
        return nullptr;
    const char* slash = std::strrchr(path, kSeparator);
    if (!slash || slash[1] == '\0')
        return path;
    return slash + 1;
}

// A copy that the caller frees. "a/b" gives "a" and "/file" gives an empty text; without a
// separator, or with one at the end, the answer is NULL.
char* KytFile_Dir(const char* path)
{
    if (!path)
        return nullptr;
    const char* slash = std::strrchr(path, kSeparator);
    if (!slash || slash[1] == '\0')
        return nullptr;
    const size_t length = static_cast<size_t>(slash - path);
    char* dir = static_cast<char*>(std::malloc(length + 1));
    if (!dir)
        return nullptr;
    std::memcpy(dir, path, length);
    dir[length] = '\0';
    return dir;
}

const char* KytFile_Extension(const char* path, bool withDot)
{
    if (!path)
        return nullptr;
    // The last dot of the whole text, separators included: "dir.d/file" answers ".d/file".
    const char* dot = std::strrchr(path, '.');
    if (!dot)
        return nullptr;
    if (withDot)
        return dot;
    // "name." has no extension text and gives NULL, while withDot returns the dot alone.
    return dot[1] ? dot + 1 : nullptr;
}

// Makes one file name, not a path, since separators are replaced too. "a:b?. " becomes "a_b_":
// both marks are replaced, then the final space and dot are dropped, which Windows does not keep
// at the end of a name. The caller frees the copy.
char* KytFile_SanitizeName(const char* name, char replacement)
{
    if (!name)
        return nullptr;
    const char with = replacement ? replacement : '_';
    size_t length = std::strlen(name);
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (!copy)
        return nullptr;
    for (size_t i = 0; i < length; ++i)
        copy[i] = std::strchr(kUnsafeNameChars, name[i]) ? with : name[i];
    // At least one character stays, so a non-empty name cannot become empty.
    while (length > 1 && (copy[length - 1] == ' ' || copy[length - 1] == '.'))
        --length;
    copy[length] = '\0';
    return copy;
}

size_t KytFile_CurlWriteCallback(char* data, size_t size, size_t count, void* stream)
{
    if (!stream || (!data && size && count))
        return 0;
    // libcurl passes a size of 1, so the item count equals the byte count it expects back; a
    // smaller number makes it stop the transfer with a write error.
    return std::fwrite(data, size, count, static_cast<FILE*>(stream));
}

// Joins with exactly one separator at the seam: "/tmp" and "a", or "/tmp/" and "/a", both give
// "/tmp/a". An empty buffer takes the part unchanged, with its leading separator. On failure the
// buffer is unchanged. The part must not lie inside the buffer, as the bytes are copied with
// memcpy.
bool KytPath_Append(char* buffer, size_t size, const char* part)
{
    if (!ValidBuffer(buffer, size) || !part)
        return false;
    const size_t length = strnlen(buffer, size);
    if (length == size) // not terminated within its size
        return false;
    size_t partLength = std::strlen(part);
    bool addSeparator = false;
    if (length > 0) {
        const bool baseHas = buffer[length - 1] == kSeparator;
        const bool partHas = part[0] == kSeparator;
        if (baseHas && partHas) {
            ++part;
            --partLength;
        }
        addSeparator = !baseHas && !partHas;
    }
    const size_t total = length + (addSeparator ? 1 : 0) + partLength;
    // The extra 1 is for the NUL: "/tmp" plus a separator plus "a" is 6 characters and needs 7
    // bytes.
    if (total + 1 > size)
        return false;
    char* end = buffer + length;
    if (addSeparator)
        *end++ = kSeparator;
    std::memcpy(end, part, partLength);
    end[partLength] = '\0';
    return true;
}

bool KytPath_Combine(char* buffer, size_t size, const char* base, const char* part)
{
    if (!ValidBuffer(buffer, size) || !base)
        return false;
    const size_t length = std::strlen(base);
    if (length + 1 > size) // a cut base would name another path
        return false;
    // The result is built aside, so a failure leaves the caller's buffer as it was, and base or
    // part may point into that buffer.
    char work[KYT_PATH_MAX_SIZE];
    std::memcpy(work, base, length + 1);
    if (part && !KytPath_Append(work, size, part))
        return false;
    std::memcpy(buffer, work, std::strlen(work) + 1);
    return true;
}

bool KytPath_CombineEnv(char* buffer, size_t size, const char* name, const char* part)
{
    if (!name)
        return false;
    char* value = KytEnv_GetString(name);
    // An empty variable counts as unset. A relative value is accepted here, unlike in AbsoluteEnv.
    const bool ok = value && *value && KytPath_Combine(buffer, size, value, part);
    std::free(value);
    return ok;
}

// Resolves a folder id and joins the part to it; nothing is created on disk. The temporary folder
// has a fixed default, while the runtime folder has none and fails without its variable. Unknown
// ids fail too.
bool KytPath_CombineKnown(char* buffer, size_t size, int id, const char* part)
{
    std::string folder;
    bool found = false;
    try {
        switch (id) {
        case KytKnownPathHome:
            found = HomeFolder(folder);
            break;
        case KytKnownPathTemp:
            found = AbsoluteEnv("TMPDIR", folder);
            if (!found) {
                folder = "/tmp";
                found = true;
            }
            break;
        case KytKnownPathData:
            found = XdgFolder("XDG_DATA_HOME", "/.local/share", folder);
            break;
        case KytKnownPathConfig:
            found = XdgFolder("XDG_CONFIG_HOME", "/.config", folder);
            break;
        case KytKnownPathCache:
            found = XdgFolder("XDG_CACHE_HOME", "/.cache", folder);
            break;
        case KytKnownPathRuntime:
            found = AbsoluteEnv("XDG_RUNTIME_DIR", folder);
            break;
        default:
            break;
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return found && KytPath_Combine(buffer, size, folder.c_str(), part);
}
