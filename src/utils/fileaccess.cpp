/*
 * Sets the protection of files and folders through permission bits and POSIX access lists, and
 * copies regular files with their permission bits. Restricting and resetting both turn symbolic
 * links away first, then set the mode, then strip access lists; they stop at the first step that
 * fails and do not undo the earlier ones. Restricting uses fixed owner-only modes, while resetting
 * derives the mode from the parent folder and the process's umask. Copying works on open
 * descriptors and logs its failures.
 */
#include "utils/fileaccess.h"

#include "utils/file.h"
#include "utils/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char* kLogger = "KytFs";
constexpr mode_t kPrivateFileMode = 0600;
constexpr mode_t kPrivateFolderMode = 0700;
constexpr mode_t kDefaultUmask = 022;
constexpr mode_t kExecuteBits = 0111;
// The extended access lists that would grant more than the permission bits.
constexpr const char* kAccessAclName = "system.posix_acl_access";
constexpr const char* kDefaultAclName = "system.posix_acl_default";

// Removes an access list attribute; its absence, or a file system without them, counts as success.
bool RemoveAcl(const char* path, const char* name)
{
    // removexattr follows links, so both callers turn symbolic links away before they get here.
    if (removexattr(path, name) == 0)
        return true;
    return errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP;
}

// The process's umask, read without changing it (changing it would race with other threads).
mode_t CurrentUmask()
{
    FILE* status = std::fopen("/proc/self/status", "re");
    if (!status)
        return kDefaultUmask;
    mode_t mask = kDefaultUmask;
    char line[256];
    while (std::fgets(line, sizeof(line), status)) {
        unsigned value = 0;
        // The blank in the format matches the tab in the status line and %o reads octal, so a
        // value of 0027 gives 027. When no line matches, the default mask stands.
        if (std::sscanf(line, "Umask: %o", &value) == 1) {
            mask = static_cast<mode_t>(value & 0777);
            break;
        }
    }
    std::fclose(status);
    return mask;
}

// Trailing slashes go first, so that "/a/b/" gives "/a" and not "/a/b". A bare name gives ".", and
// both "/a" and "/" give "/".
std::string ParentFolder(const char* path)
{
    std::string text(path);
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    const size_t slash = text.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : text.substr(0, slash);
}

bool CopyContents(int from, int to)
{
    char block[65536];
    for (;;) {
        const ssize_t got = read(from, block, sizeof(block));
        if (got == 0)
            return true;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        for (ssize_t done = 0; done < got;) {
            // write may take less than it was offered: if 4096 of 65536 bytes go out, the next
            // round offers the remaining 61440 from offset 4096.
            const ssize_t put = write(to, block + done, static_cast<size_t>(got - done));
            if (put < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            done += put;
        }
    }
}

} // namespace

int KytFs_RestrictAccess(const char* path)
{
    if (!path)
        return -1;
    struct stat st {};
    if (lstat(path, &st) != 0 || S_ISLNK(st.st_mode)) // never change what a link points at
        return -1;
    // Ownership comes before the mode, because chmod is only permitted to the owner or a
    // privileged process. The group id -1 leaves the group as it is.
    const uid_t self = geteuid();
    if (st.st_uid != self && lchown(path, self, static_cast<gid_t>(-1)) != 0)
        return -1;
    const mode_t mode = S_ISDIR(st.st_mode) ? kPrivateFolderMode : kPrivateFileMode;
    if (chmod(path, mode) != 0)
        return -1;
    if (!RemoveAcl(path, kAccessAclName))
        return -1;
    // Only folders carry a default list; entries created inside would inherit from it.
    if (S_ISDIR(st.st_mode) && !RemoveAcl(path, kDefaultAclName))
        return -1;
    return 1;
}

int KytFs_ResetAccess(const char* path)
{
    if (!path)
        return -1;
    struct stat st {};
    struct stat folder {};
    if (lstat(path, &st) != 0 || S_ISLNK(st.st_mode))
        return -1;
    if (stat(ParentFolder(path).c_str(), &folder) != 0)
        return -1;
    // With a folder of 0775 and a umask of 027, a file goes from 0775 to 0664 and ends as 0640,
    // while a subfolder ends as 0750.
    mode_t mode = folder.st_mode & 0777;
    if (!S_ISDIR(st.st_mode))
        mode &= ~kExecuteBits;
    mode &= ~CurrentUmask();
    if (chmod(path, mode) != 0)
        return -1;
    return RemoveAcl(path, kAccessAclName) ? 1 : -1;
}

int KytFs_CopyFile(const char* source, const char* destination)
{
    if (!KytFile_IsValidUtf8(source)) {
        KYT_LOG_E(kLogger, "path isn't a valid utf8 string");
        return -1;
    }
    if (!KytFile_IsValidUtf8(destination)) {
        KYT_LOG_E(kLogger, "dest isn't a valid utf8 string");
        return -1;
    }
    const int from = open(source, O_RDONLY | O_CLOEXEC);
    if (from < 0) {
        KYT_LOG_E(kLogger, "cannot open %s: %s", source, std::strerror(errno));
        return -1;
    }
    struct stat st {};
    struct stat existing {};
    int result = -1;
    if (fstat(from, &st) != 0 || !S_ISREG(st.st_mode)) {
        KYT_LOG_E(kLogger, "%s is not a regular file", source);
    } else if (stat(destination, &existing) == 0 && existing.st_dev == st.st_dev && existing.st_ino == st.st_ino) {
        // Truncating the destination would empty the source.
        KYT_LOG_E(kLogger, "%s and %s are the same file", source, destination);
    } else {
        const mode_t mode = st.st_mode & 0777;
        // open applies the mode only to a file it creates, and less the umask; the fchmod below
        // sets the exact bits in both cases.
        const int to = open(destination, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
        if (to < 0) {
            KYT_LOG_E(kLogger, "cannot create %s: %s", destination, std::strerror(errno));
        } else {
            // An existing destination takes the source's bits too, so a private file never lands in an open one.
            if (fchmod(to, mode) == 0 && CopyContents(from, to))
                result = 1;
            // A delayed write error may surface only at close, so a copy counts as done only after
            // close succeeds.
            if (close(to) != 0)
                result = -1;
            if (result != 1)
                KYT_LOG_E(kLogger, "copying %s to %s failed: %s", source, destination, std::strerror(errno));
        }
    }
    close(from);
    return result;
}
