/*
 * Keeps a per-folder list of files to delete later and works through it on request.
 * remove_file_after_reboot splits the path and appends the bare name to the list in that folder;
 * remove_pending_files reads the list back, deletes what it names and then drops the list. Both
 * apply PlainName, so a line edited in between is checked again.
 */
#include "update/fs_util.h"

#include "utils/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>

namespace kyt_update::fs_util {
namespace {

constexpr const char* kTarget = "kyt_update::fs_util";
constexpr size_t kListLimit = 64 * 1024;

// A newline would split one name into two entries, and a slash would lead out of the folder. The
// list's own name is refused because the list is removed separately.
bool PlainName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\n') == std::string::npos && name != PENDING_LIST;
}

} // namespace

std::optional<std::string> remove_file_after_reboot(const std::string& path)
{
    if (path.find('\0') != std::string::npos)
        return std::string("Path can't be converted to wide string");
    const size_t slash = path.rfind('/');
    // "/tmp/a.deb" gives folder "/tmp", "/a.deb" gives "/" and a bare "a.deb" gives ".".
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    bool marked = false;
    if (PlainName(name)) {
        const std::string list = folder + "/" + PENDING_LIST;
        const int fd = ::open(list.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            const std::string line = name + "\n";
            // A short write counts as not marked.
            marked = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
            // close stands first so that it runs even when the write failed.
            marked = ::close(fd) == 0 && marked;
        }
    }
    if (!marked)
        KytLogFacade_Log(KYT_LOG_FACADE_WARN, kTarget, "Can't mark file for removal after reboot");
    return std::nullopt;
}

int remove_pending_files(const std::string& folder)
{
    const std::string list = folder + "/" + PENDING_LIST;
    struct stat st {};
    if (::lstat(list.c_str(), &st) != 0)
        return 0;
    int removed = 0;
    // A list over the limit, or one that is not a regular file, is not read, yet it is still
    // unlinked below.
    if (S_ISREG(st.st_mode) && st.st_size <= static_cast<off_t>(kListLimit)) {
        std::ifstream in(list);
        // The set folds duplicates, so a file marked twice is removed and counted once.
        std::set<std::string> names;
        std::string line;
        while (std::getline(in, line))
            if (PlainName(line))
                names.insert(line);
        for (const std::string& name : names) {
            const std::string path = folder + "/" + name;
            struct stat fs {};
            if (::lstat(path.c_str(), &fs) != 0 || !S_ISREG(fs.st_mode))
                continue;
            if (::unlink(path.c_str()) == 0) {
                ++removed;
                KytLogFacade_Log(KYT_LOG_FACADE_INFO, kTarget, "removed " + path);
            } else {
                KytLogFacade_Log(KYT_LOG_FACADE_WARN, kTarget, "cannot remove " + path);
            }
        }
    }
    ::unlink(list.c_str());
    return removed;
}

} // namespace kyt_update::fs_util
