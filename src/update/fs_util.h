// Removal of a file at the next start of the application (what a removal after the system's restart is on
// Windows): the file's name is added to the list ".remove-at-start" in its own folder, and the start-up empties
// the list of the updates folder, removing each listed file of that folder. The list holds bare file names only,
// so it can never name a file elsewhere; a listed name that is a link or not a regular file is left alone.
#pragma once

#include <optional>
#include <string>

namespace kyt_update::fs_util {

constexpr const char* PENDING_LIST = ".remove-at-start";

// Marks the file; the error text when the path cannot be handled ("Path can't be converted to wide string" for a
// path holding a zero character). When the list cannot be written it logs "Can't mark file for removal after
// reboot" at warning level and succeeds anyway.
std::optional<std::string> remove_file_after_reboot(const std::string& path);

// Removes the files listed in the folder's list and the list itself; the number of files removed.
int remove_pending_files(const std::string& folder);

} // namespace kyt_update::fs_util
