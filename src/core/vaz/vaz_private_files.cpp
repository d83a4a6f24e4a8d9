/*
 * Makes owner-only folders and replaces files in one step. Modes are checked and set through an
 * open descriptor rather than the path, so they apply to the very object that was opened.
 * KytVazFiles_WritePrivate does not create the folder, so it must exist beforehand.
 */
#include "core/vaz/vaz_private_files.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

bool MakeOne(const std::string& path)
{
    if (::mkdir(path.c_str(), kFolderMode) == 0)
        return true;
    // EEXIST also stands for a plain file or a link of that name; for the last component the
    // caller's open with O_DIRECTORY and O_NOFOLLOW rejects these.
    return errno == EEXIST;
}

} // namespace

bool KytVazFiles_MakePrivateFolder(const char* path)
{
    if (!path || !*path)
        return false;
    std::string text(path);
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    // Parents first; only the folder itself is narrowed (its parents may be shared folders such as the data folder's
    // own parents).
    for (size_t slash = text.find('/', 1); slash != std::string::npos; slash = text.find('/', slash + 1)) {
        if (!MakeOne(text.substr(0, slash)))
            return false;
    }
    if (!MakeOne(text))
        return false;
    int fd = ::open(text.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
    // The mask includes the set-id and sticky bits, so a mode of 02700 counts as different and
    // becomes 0700.
    if (ok && (st.st_mode & 07777) != kFolderMode)
        ok = ::fchmod(fd, kFolderMode) == 0;
    ::close(fd);
    return ok;
}

bool KytVazFiles_WritePrivate(const char* path, const void* data, size_t size)
{
    if (!path || !*path || (!data && size))
        return false;
    std::string target(path);
    size_t slash = target.rfind('/');
    // The temporary file shares the target's folder because rename() cannot cross file systems:
    // "oauth.cfg" gives ".", "/a" gives "/".
    std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
    std::string temp = folder + "/.kyt-XXXXXX";
    int fd = ::mkstemp(temp.data()); // 0600 by definition
    if (fd < 0)
        return false;
    bool ok = ::fchmod(fd, kFileMode) == 0;
    const char* bytes = static_cast<const char*>(data);
    size_t written = 0;
    while (ok && written < size) {
        ssize_t n = ::write(fd, bytes + written, size - written);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            written += static_cast<size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    // close() stands first so that it runs even after a failed write or flush.
    ok = ::close(fd) == 0 && ok;
    // rename() replaces a link at the target rather than following it.
    ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
    if (!ok)
        ::unlink(temp.c_str());
    return ok;
}
