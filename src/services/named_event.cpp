/*
 * Keeps a named on/off state in a one-byte file and mirrors it in an in-process event. Create and
 * Open share one path that first looks in a per-process registry, so a name has one record here
 * however many handles are out. Set and Reset write the file before the event, while IsSet reads
 * the file and corrects the event. The registry lock guards lookup, opening and the reference
 * count; the record's own lock guards its state.
 */
#include "services/named_event.h"

#include "rtc/nng_socket.h"
#include "utils/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>

namespace {

constexpr const char* TAG = "KytNamedEvent";

} // namespace

// One per name and process, shared by the process's handles.
struct KytNamedEvent {
    std::string name;
    std::string path;
    int fd = -1;
    bool created = false; // this process made the file and removes it with its last handle
    int references = 0;
    kyt_event event = nullptr;
    std::mutex lock; // guards the file's byte and the event together
};

namespace {

std::mutex g_registryLock;
std::map<std::string, KytNamedEvent*>& Registry()
{
    static std::map<std::string, KytNamedEvent*> registry;
    return registry;
}

bool ValidName(const char* name)
{
    // The name becomes the last component of a path, so a slash or a dot name would lead out of
    // the runtime folder.
    return name && name[0] && !std::strchr(name, '/') && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

bool WriteState(KytNamedEvent* e, bool set)
{
    const char c = set ? '1' : '0';
    // The file goes first: if the write fails, the event keeps its old state and stays in step
    // with the file.
    if (pwrite(e->fd, &c, 1, 0) != 1) {
        KYT_LOG_W(TAG, "named event %s cannot be written (%d)", e->name.c_str(), errno);
        return false;
    }
    return set ? kyt_event_set(e->event) : kyt_event_reset(e->event);
}

KytNamedEvent* OpenEvent(const char* name, bool create, bool initialState)
{
    if (!ValidName(name)) {
        KYT_LOG_W(TAG, "invalid event name %s", name ? name : "(null)");
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(g_registryLock);
    auto found = Registry().find(name);
    if (found != Registry().end()) {
        // A second handle shares the record, so create and initialState have no effect here.
        ++found->second->references;
        return found->second;
    }
    char folder[KYT_NNG_URL_SIZE];
    if (KytNngTransport_GetRuntimeFolder(folder, sizeof(folder)) < 0)
        return nullptr;
    const std::string path = std::string(folder) + "/" + name;
    bool created = false;
    int fd = -1;
    if (create) {
        // O_EXCL lets exactly one process create the file; one that loses the race gets EEXIST and
        // opens the existing file below, without claiming its removal.
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        created = fd >= 0;
    }
    if (fd < 0 && (!create || errno == EEXIST))
        fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (create || errno != ENOENT)
            KYT_LOG_W(TAG, "named event %s cannot be opened (%d)", path.c_str(), errno);
        return nullptr;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        KYT_LOG_W(TAG, "named event %s is not a private file of this user", path.c_str());
        close(fd);
        return nullptr;
    }
    auto* e = new (std::nothrow) KytNamedEvent;
    if (!e || !(e->event = kyt_event_create(true, false))) {
        delete e;
        close(fd);
        if (created)
            unlink(path.c_str());
        return nullptr;
    }
    e->name = name;
    e->path = path;
    e->fd = fd;
    e->created = created;
    e->references = 1;
    if (created) {
        // No lock on the record is needed yet, as it enters the registry further down.
        WriteState(e, initialState);
    } else {
        char c = '0';
        if (pread(fd, &c, 1, 0) == 1 && c == '1')
            kyt_event_set(e->event);
    }
    Registry()[e->name] = e;
    return e;
}

} // namespace

KytNamedEvent* KytNamedEvent_Create(const char* name, bool initialState)
{
    return OpenEvent(name, true, initialState);
}

KytNamedEvent* KytNamedEvent_Open(const char* name)
{
    return OpenEvent(name, false, false);
}

bool KytNamedEvent_Set(KytNamedEvent* event)
{
    if (!event)
        return false;
    std::lock_guard<std::mutex> guard(event->lock);
    return WriteState(event, true);
}

bool KytNamedEvent_Reset(KytNamedEvent* event)
{
    if (!event)
        return false;
    std::lock_guard<std::mutex> guard(event->lock);
    return WriteState(event, false);
}

bool KytNamedEvent_IsSet(KytNamedEvent* event)
{
    if (!event)
        return false;
    std::lock_guard<std::mutex> guard(event->lock);
    char c = '0';
    const bool set = pread(event->fd, &c, 1, 0) == 1 && c == '1';
    // Nothing here watches the file, so a change by another process reaches waits in this one when
    // this call copies it to the event.
    if (set)
        kyt_event_set(event->event);
    else
        kyt_event_reset(event->event);
    return set;
}

kyt_event KytNamedEvent_GetEvent(KytNamedEvent* event)
{
    return event ? event->event : nullptr;
}

void KytNamedEvent_Free(KytNamedEvent* event)
{
    if (!event)
        return;
    // Held to the end, so that OpenEvent cannot find a record that is being torn down.
    std::lock_guard<std::mutex> guard(g_registryLock);
    if (--event->references > 0)
        return;
    Registry().erase(event->name);
    if (event->created)
        unlink(event->path.c_str());
    close(event->fd);
    kyt_event_close(event->event);
    delete event;
}
