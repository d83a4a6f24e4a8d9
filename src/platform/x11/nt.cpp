#include "platform/x11/nt.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <X11/Xlib.h>

#include "utils/log.h"
#include "utils/os.h"

namespace {
constexpr const char* TAG = "KytNt";
}

bool KytNt_IsDwmCompositionEnabled()
{
    return KytNt_IsDwmCompositionEnabledOn(nullptr);
}

bool KytNt_IsDwmCompositionEnabledOn(const char* displayName)
{
    KytOsVersion_Query();
    Display* display = XOpenDisplay(displayName);
    if (!display)
        return true; // the query failed
    int opcode = 0, event = 0, error = 0;
    const bool composite = XQueryExtension(display, "Composite", &opcode, &event, &error);
    XCloseDisplay(display);
    return composite;
}

uint32_t KytNt_GetTempPath(uint32_t size, char* buffer)
{
    if (!buffer || size == 0)
        return 0;
    buffer[0] = '\0';
    const char* base = std::getenv("TMPDIR");
    if (!base || base[0] != '/')
        base = "/tmp";
    std::string folder(base);
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    folder += "/drex-" + std::to_string(geteuid());
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        KYT_LOG_W(TAG, "KytNt_GetTempPath: %s cannot be made (%d)", folder.c_str(), errno);
        return 0;
    }
    struct stat st {};
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 0077) != 0) {
        KYT_LOG_W(TAG, "KytNt_GetTempPath: %s is not a private folder of this user", folder.c_str());
        return 0;
    }
    if (folder.size() + 1 > size)
        return 0;
    std::memcpy(buffer, folder.c_str(), folder.size() + 1);
    return static_cast<uint32_t>(folder.size());
}

uint32_t KytNt_GetTempFileName(const char* folder, const char* prefix, uint32_t unique, char* path, size_t size)
{
    if (!folder || !*folder || !path || size == 0 || unique != 0)
        return 0;
    path[0] = '\0';
    const std::string start = std::string(prefix ? prefix : "").substr(0, 3);
    if (start.find('/') != std::string::npos)
        return 0;
    for (int attempt = 0; attempt < 16; ++attempt) {
        uint32_t number = 0;
        if (getrandom(&number, sizeof(number), 0) != static_cast<ssize_t>(sizeof(number)) || number == 0)
            continue;
        char name[32];
        std::snprintf(name, sizeof(name), "%s%08x.tmp", start.c_str(), number);
        const std::string candidate = std::string(folder) + "/" + name;
        if (candidate.size() + 1 > size)
            return 0;
        const int fd = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return 0;
        }
        close(fd);
        std::memcpy(path, candidate.c_str(), candidate.size() + 1);
        return number;
    }
    return 0;
}
