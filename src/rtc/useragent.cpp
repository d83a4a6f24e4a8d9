/*
 * Builds a user-agent string from a version, the kernel's system name and two values of the
 * os-release file, and also hands out those two values singly. Each getter makes its text afresh,
 * with no cache or shared state, and passes it to one copy routine that sets the size and error
 * convention. The file is read anew for each value, so the full string reads it twice.
 */
#include "rtc/useragent.h"

#include "utils/file.h"
#include "utils/version.h"

#include <sys/utsname.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace {

constexpr const char* kProduct = "DrexKyt";
constexpr const char* kUnknown = "Unknown";
constexpr size_t kMaxOsReleaseSize = 64 * 1024;

std::string ReadOsRelease()
{
    // The first path that opens is final, even if its file is empty or lacks the key.
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream in(path, std::ios::binary);
        if (!in)
            continue;
        std::string text(kMaxOsReleaseSize, '\0');
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        // A shorter file leaves zero bytes at the end, so the text is cut to what was read.
        text.resize(static_cast<size_t>(in.gcount()));
        return text;
    }
    return "";
}

std::string OsValue(const char* key)
{
    std::string value = kyt_useragent_detail::OsReleaseValue(ReadOsRelease(), key);
    if (value.empty() || !KytFile_IsValidUtf8(value.c_str()))
        return kUnknown;
    return value;
}

std::string SystemName()
{
    struct utsname names {};
    if (uname(&names) != 0 || !names.sysname[0])
        return kUnknown;
    return names.sysname;
}

// Returns the size including the terminator: "Unknown" gives 8. A NULL buffer only asks for that
// size; a buffer too small gives -1 and stays untouched.
int CopyOut(const std::string& text, char* buffer, size_t size)
{
    const size_t needed = text.size() + 1;
    if (!buffer)
        return static_cast<int>(needed);
    if (size < needed)
        return -1;
    std::memcpy(buffer, text.c_str(), needed);
    return static_cast<int>(needed);
}

} // namespace

namespace kyt_useragent_detail {

std::string OsReleaseValue(const std::string& text, const char* key)
{
    if (!key || !*key)
        return "";
    const std::string prefix = std::string(key) + "=";
    std::istringstream lines(text);
    std::string line;
    std::string found;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        size_t start = line.find_first_not_of(" \t");
        // The match is anchored and includes the "=", so NAME finds neither PRETTY_NAME= nor
        // NAME_X=.
        if (start == std::string::npos || line.compare(start, prefix.size(), prefix) != 0)
            continue;
        std::string raw = line.substr(start + prefix.size());
        std::string value;
        if (!raw.empty() && (raw[0] == '"' || raw[0] == '\'')) {
            const char quote = raw[0];
            for (size_t i = 1; i < raw.size() && raw[i] != quote; ++i) {
                // Inside double quotes a backslash is dropped and the next character kept, so \"
                // does not end the value.
                if (quote == '"' && raw[i] == '\\' && i + 1 < raw.size())
                    ++i;
                value += raw[i];
            }
        } else {
            size_t end = raw.find_last_not_of(" \t");
            value = end == std::string::npos ? "" : raw.substr(0, end + 1);
        }
        found = value; // a later assignment wins, as in a shell
    }
    return found;
}

std::string Compose(const char* version, const char* system, const std::string& name, const std::string& release)
{
    // An absent or invalid version leaves nothing after the slash.
    std::string v = version && KytFile_IsValidUtf8(version) ? version : "";
    return std::string(kProduct) + "/" + v + " (" + (system ? system : kUnknown) + "; " + name + " " + release + ")";
}

} // namespace kyt_useragent_detail

int KytUserAgent_GetOsName(char* buffer, size_t size)
{
    return CopyOut(OsValue("NAME"), buffer, size);
}

int KytUserAgent_GetOsRelease(char* buffer, size_t size)
{
    return CopyOut(OsValue("VERSION_ID"), buffer, size);
}

int KytUserAgent_GetString(char* buffer, size_t size)
{
    const std::string system = SystemName();
    return CopyOut(
        kyt_useragent_detail::Compose(KytVersion_GetString(), system.c_str(), OsValue("NAME"), OsValue("VERSION_ID")),
        buffer, size);
}
