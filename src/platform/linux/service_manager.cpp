/*
 * Opens a systemd unit over D-Bus, answers queries about its state and reports its changes to a
 * registered callback. Creating a monitor connects to the bus, loads the unit and keeps its object
 * path, which doubles as the "open" mark that status queries and monitoring need. Queries read
 * properties on the monitor's own connection, one at a time under its lock. The monitoring thread
 * opens a second connection, subscribes, reads the unit once and then keeps a cached copy current
 * from signals. Both sides turn systemd's texts into state numbers through the same mapping, and
 * the thread clears the object path when it ends.
 */
#include "platform/linux/service_manager.h"

#include <poll.h>
#include <systemd/sd-bus.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <new>
#include <string>
#include <thread>

#include "utils/event.h"
#include "utils/log.h"

namespace {

constexpr const char* TAG = "KytServiceManager";
constexpr const char* kNameVariable = "DREX_UNATTENDED_SERVICE_NAME";
constexpr const char* kDefaultName = "DrexKytService";
// The default service name is the one name that is not its unit's own name, so UnitNameOf maps it
// here explicitly.
constexpr const char* kDefaultUnit = "drexkyt-service.service";
constexpr size_t kMaxNameLength = 254;
// Five seconds in microseconds, the unit sd-bus expects. It bounds each single method call, so
// reading three properties can take several such waits.
constexpr uint64_t kCallTimeoutUs = 5 * 1000 * 1000;

constexpr const char* kSystemd = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnitInterface = "org.freedesktop.systemd1.Unit";
constexpr const char* kNoSuchUnit = "org.freedesktop.systemd1.NoSuchUnit";

// Indexed by the KYT_SERVICE_STATE_ values, so the order must follow them: index 4 is "running",
// index 7 is "paused".
const char* const kStateNames[] = {"unknown",          "stopped",       "start pending", "stop pending",
                                   "running",          "continue pending", "pause pending", "paused"};

// The all-null entry ends the list. The callbacks array in KytServiceManager has the same two
// slots, and Report reads the state change entry from slot 0, so a new entry has to go between the
// two and the array has to grow.
const KytCallback kCallbackTemplate[] = {
    KytCallback_Declare<KytServiceStateChangeFn>(KYT_SERVICE_MANAGER_ON_SERVICE_STATE_CHANGE),
    {nullptr, nullptr, nullptr},
};

// Guards gBusAddress, which is process-wide while monitors and their threads open connections
// independently.
std::mutex gAddressLock;
std::string gBusAddress; // empty: the system bus

const char* StateName(uint32_t state)
{
    // A number past the end of the table gets the text of index 0, "unknown", instead of reading
    // outside the array.
    return state < sizeof(kStateNames) / sizeof(kStateNames[0]) ? kStateNames[state] : kStateNames[0];
}

// The errno of a failed sd-bus call as the positive number the log lines print.
unsigned long ErrorCode(int rc)
{
    // sd-bus returns failures as negative errno values, so -9 is printed as 9; a value that is
    // already positive passes unchanged.
    return static_cast<unsigned long>(rc < 0 ? -rc : rc);
}

// Sends what is still queued, closes the connection and drops the reference, so each early return
// that destroys a Bus also disconnects.
struct BusDeleter {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusDeleter>;

// Owns the texts that sd-bus may allocate inside an error. Copying is disabled because two copies
// would free the same texts.
struct BusError {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ~BusError() { sd_bus_error_free(&error); }
    BusError() = default;
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;
};

struct MessageDeleter {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageDeleter>;

// A client connection to the configured bus; rc receives the failure.
Bus OpenBus(int& rc)
{
    std::string address;
    {
        // The lock is held only for the copy; connecting can block and must not hold up
        // KytServiceManager_SetBusAddress.
        std::lock_guard<std::mutex> lock(gAddressLock);
        address = gBusAddress;
    }
    sd_bus* bus = nullptr;
    if (address.empty()) {
        rc = sd_bus_open_system(&bus);
    } else {
        // Each step runs only if the one before succeeded, so rc keeps the first failure. The
        // address and the client flag have to be set before sd_bus_start.
        rc = sd_bus_new(&bus);
        if (rc >= 0)
            rc = sd_bus_set_address(bus, address.c_str());
        // Marks the other end as a message bus, so that sd-bus performs the Hello handshake;
        // without it the connection would be treated as a direct peer link with no named services.
        if (rc >= 0)
            rc = sd_bus_set_bus_client(bus, 1);
        if (rc >= 0)
            rc = sd_bus_start(bus);
    }
    if (rc < 0) {
        // bus may still be null here, when creating it failed; sd_bus_unref accepts that.
        sd_bus_unref(bus);
        return Bus();
    }
    sd_bus_set_method_call_timeout(bus, kCallTimeoutUs);
    return Bus(bus);
}

// Plain ASCII ranges keep the answer independent of the locale. Quotes and commas are excluded,
// which matters because Subscribe puts the unit name between quotes in a match rule.
bool ValidUnitChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '_' ||
           c == '.' || c == '-' || c == '@' || c == '\\';
}

// The unit that the service name names; empty when the name cannot be one.
std::string UnitNameOf(const std::string& name)
{
    if (name.empty() || name.size() > kMaxNameLength)
        return {};
    for (char c : name) {
        if (!ValidUnitChar(c))
            return {};
    }
    if (name == kDefaultName)
        return kDefaultUnit;
    // Any dot counts as the start of a unit suffix: "foo.timer" stays as it is, "foo" becomes
    // "foo.service", and ".foo" or "foo." gives the empty text.
    if (name.find('.') != std::string::npos)
        return name.front() == '.' || name.back() == '.' ? std::string() : name;
    return name + ".service";
}

// systemd's ActiveState and FreezerState as a service state.
uint32_t MapState(const std::string& active, const std::string& freezer)
{
    // The freezer state counts only while the unit is active or reloading. An empty text, as when
    // systemd has no such property, matches none of the three cases and leaves the unit running.
    if (active == "active" || active == "reloading") {
        if (freezer == "frozen")
            return KYT_SERVICE_STATE_PAUSED;
        if (freezer == "freezing")
            return KYT_SERVICE_STATE_PAUSE_PENDING;
        if (freezer == "thawing")
            return KYT_SERVICE_STATE_CONTINUE_PENDING;
        return KYT_SERVICE_STATE_RUNNING;
    }
    if (active == "inactive" || active == "failed")
        return KYT_SERVICE_STATE_STOPPED;
    if (active == "activating")
        return KYT_SERVICE_STATE_START_PENDING;
    if (active == "deactivating")
        return KYT_SERVICE_STATE_STOP_PENDING;
    return KYT_SERVICE_STATE_UNKNOWN;
}

// Reads one text property of the unit object. On failure value keeps its old content and the
// negative errno is returned, with details in error.
int GetString(sd_bus* bus, const std::string& path, const char* property, std::string& value, sd_bus_error* error)
{
    char* text = nullptr;
    const int rc = sd_bus_get_property_string(bus, kSystemd, path.c_str(), kUnitInterface, property, error, &text);
    if (rc >= 0)
        value = text ? text : "";
    // sd-bus hands over an allocated text; on failure it is still null, which free accepts.
    free(text);
    return rc;
}

// The unit's properties that its state is made of.
struct UnitState {
    std::string load;
    std::string active;
    std::string freezer;
};

// Reads the three properties; FreezerState is optional (older systemd has none). A negative errno on failure.
int ReadUnitState(sd_bus* bus, const std::string& path, UnitState& state)
{
    BusError error;
    int rc = GetString(bus, path, "LoadState", state.load, &error.error);
    // The second read happens only after a successful first one, so the shared error object is
    // still unset when it is passed again.
    if (rc >= 0)
        rc = GetString(bus, path, "ActiveState", state.active, &error.error);
    if (rc < 0)
        return rc;
    // A separate error object keeps a missing FreezerState out of the result: the failure is
    // dropped and the text emptied, which MapState reads as not frozen.
    BusError optional;
    if (GetString(bus, path, "FreezerState", state.freezer, &optional.error) < 0)
        state.freezer.clear();
    return 0;
}

} // namespace

// The state shared by the callers and the monitor thread. The thread holds a plain pointer to it,
// so the object has to outlive the thread; KytServiceManager_Free joins before it deletes.
struct KytServiceManager {
    KytCallback callbacks[2] = {};
    Bus bus; // the connection of status queries ("service control manager")
    std::string name;
    std::string unit;
    // Set while KytServiceManager_New runs and not updated later, even when the thread finds the
    // unit gone.
    uint8_t installState = KYT_SERVICE_INSTALL_UNKNOWN;
    std::thread thread;
    // Ends the monitor thread. It is set by KytServiceManager_Free, and by Evaluate on the thread
    // itself when the unit's file is gone.
    kyt_event stopEvent = nullptr;
    // Asks the monitor loop for a fresh read. The signal callbacks set it instead of calling
    // systemd from inside message dispatch.
    kyt_event rearmEvent = nullptr;

    std::mutex lock;  // guards unitPath, and the query bus during a call
    std::string unitPath; // the unit's object path ("service handle"); empty when not open

    // Monitor thread only.
    int lastObserved = -1; // the last state the thread saw; -1 before the first
    // The last known properties, kept because a signal may carry only some of them; the others are
    // taken from here.
    UnitState cache;

    // Returns a copy, so the caller can go on using the path after the lock is released and after
    // CloseUnit has emptied the original.
    std::string Path()
    {
        std::lock_guard<std::mutex> guard(lock);
        return unitPath;
    }
    void CloseUnit()
    {
        // A status query holds this lock during its bus calls, so closing waits until that query
        // has finished.
        std::lock_guard<std::mutex> guard(lock);
        unitPath.clear();
    }
};

namespace {

// Runs the callback on the calling thread, which is the monitor thread, and does nothing when none
// is registered.
void Report(KytServiceManager* m, uint32_t state)
{
    auto* fn = KytCallback_Get<KytServiceStateChangeFn>(m->callbacks[0]);
    if (fn)
        fn(m, state, m->callbacks[0].context);
}

// The thread's view of the unit after a notification or a fresh read: ends monitoring when the unit's file is
// gone, reports an entry into running or stopped.
void Evaluate(KytServiceManager* m)
{
    if (m->cache.load == "not-found") {
        KYT_LOG_I(TAG, "service %s marked for deletion", m->name.c_str());
        // Only asks for the end: the monitor loop sees the event after the current dispatch or
        // read and then closes the unit. The cached state is not reported.
        kyt_event_set(m->stopEvent);
        return;
    }
    const uint32_t state = MapState(m->cache.active, m->cache.freezer);
    // lastObserved starts at -1, which no state equals, so the first state seen always counts as a
    // change.
    const bool changed = m->lastObserved != static_cast<int>(state);
    m->lastObserved = static_cast<int>(state);
    if (!changed)
        return;
    // Passing states are remembered but not reported. Running, stop pending, running (4, 3, 4)
    // therefore reports running twice, while two signals in a row that both map to 4 report it
    // once.
    if (state != KYT_SERVICE_STATE_RUNNING && state != KYT_SERVICE_STATE_STOPPED) {
        KYT_LOG_D(TAG, "service %s is %s", m->name.c_str(), StateName(state));
        return;
    }
    KYT_LOG_I(TAG, "service %s is %s", m->name.c_str(), StateName(state));
    Report(m, state);
}

// PropertiesChanged of the unit: takes the values it carries; a state property that is only invalidated asks the
// thread to read the unit again (the re-arm event).
int KytServiceManager_NotifyCallback(sd_bus_message* message, void* user, sd_bus_error*)
{
    auto* m = static_cast<KytServiceManager*>(user);
    const char* interface = nullptr;
    if (sd_bus_message_read(message, "s", &interface) < 0 || !interface || std::strcmp(interface, kUnitInterface))
        return 0;
    // Changes are collected in a copy, so a message that fails halfway leaves the cache as it was.
    UnitState next = m->cache;
    bool relevant = false;
    bool reread = false;
    // The body is an array of name and variant pairs followed by a list of invalidated names.
    // Entering a container gives 0 at the end of the array, which ends the loop without an error.
    int rc = sd_bus_message_enter_container(message, 'a', "{sv}");
    while (rc > 0) {
        rc = sd_bus_message_enter_container(message, 'e', "sv");
        if (rc <= 0)
            break;
        const char* property = nullptr;
        rc = sd_bus_message_read(message, "s", &property);
        if (rc < 0)
            break;
        std::string* target = nullptr;
        if (!std::strcmp(property, "LoadState"))
            target = &next.load;
        else if (!std::strcmp(property, "ActiveState"))
            target = &next.active;
        else if (!std::strcmp(property, "FreezerState"))
            target = &next.freezer;
        char type = 0;
        const char* contents = nullptr;
        // The variant's type is checked before reading, since reading it as text when it holds
        // something else would fail the whole message.
        if (target && sd_bus_message_peek_type(message, &type, &contents) > 0 && type == 'v' && contents &&
            !std::strcmp(contents, "s")) {
            const char* value = nullptr;
            rc = sd_bus_message_read(message, "v", "s", &value);
            if (rc > 0 && value) {
                *target = value;
                relevant = true;
            }
        } else {
            reread = reread || target; // a value of another type: ask the unit itself
            // The value has to be consumed even when it is of no interest; otherwise the pair
            // could not be left and the next one not reached.
            rc = sd_bus_message_skip(message, "v");
        }
        if (rc < 0 || sd_bus_message_exit_container(message) < 0) {
            rc = -1;
            break;
        }
    }
    if (rc < 0) {
        KYT_LOG_W(TAG, "unexpected result in service %s notification callback (%lu)", m->name.c_str(),
                  ErrorCode(rc));
        // A message that cannot be parsed may still have announced a change, so the unit is read
        // afresh instead of the signal being ignored.
        kyt_event_set(m->rearmEvent);
        return 0;
    }
    // Leaves the array, so that the next read finds the list of invalidated names.
    sd_bus_message_exit_container(message);
    char** invalidated = nullptr;
    if (sd_bus_message_read_strv(message, &invalidated) >= 0 && invalidated) {
        for (char** p = invalidated; *p; ++p) {
            if (!std::strcmp(*p, "LoadState") || !std::strcmp(*p, "ActiveState") || !std::strcmp(*p, "FreezerState"))
                reread = true;
        }
    }
    // The list and each text in it are separate allocations owned by the caller.
    if (invalidated) {
        for (char** p = invalidated; *p; ++p)
            free(*p);
        free(invalidated);
    }
    // A fresh read replaces the whole cache, so it takes precedence, and the values this message
    // carried are dropped.
    if (reread) {
        kyt_event_set(m->rearmEvent);
        return 0;
    }
    // Messages without a state property, such as one that only changes a description, end here
    // with no evaluation.
    if (relevant) {
        m->cache = next;
        Evaluate(m);
    }
    return 0;
}

// UnitRemoved of the unit: systemd dropped it from memory, which it does with an idle unit and with one whose file
// is gone; reading it again tells which.
int KytServiceManager_RemovedCallback(sd_bus_message*, void* user, sd_bus_error*)
{
    kyt_event_set(static_cast<KytServiceManager*>(user)->rearmEvent);
    return 0;
}

// Connects, installs the matches and subscribes to systemd's signals. A negative errno on failure.
int Subscribe(KytServiceManager* m, Bus& bus, const std::string& path)
{
    int rc = 0;
    // The thread gets its own connection because an sd-bus connection must not be used by two
    // threads at once, and the query connection serves the callers.
    bus = OpenBus(rc);
    if (!bus)
        return rc;
    // systemd's well-known name as sender: the bus delivers only what its owner sent.
    const std::string changed = "type='signal',sender='" + std::string(kSystemd) + "',path='" + path +
                                "',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',arg0='" +
                                kUnitInterface + "'";
    const std::string removed = "type='signal',sender='" + std::string(kSystemd) + "',path='" + kManagerPath +
                                "',interface='" + kManagerInterface + "',member='UnitRemoved',arg0='" + m->unit + "'";
    // The matches are installed before the first read, so a change that happens during or after
    // that read arrives as a signal. Passing no slot ties each match to the lifetime of the
    // connection.
    rc = sd_bus_add_match(bus.get(), nullptr, changed.c_str(), &KytServiceManager_NotifyCallback, m);
    if (rc >= 0)
        rc = sd_bus_add_match(bus.get(), nullptr, removed.c_str(), &KytServiceManager_RemovedCallback, m);
    if (rc < 0)
        return rc;
    BusError error;
    // systemd sends its unit signals on the bus only while some client is subscribed; the
    // subscription ends with this connection.
    rc = sd_bus_call_method(bus.get(), kSystemd, kManagerPath, kManagerInterface, "Subscribe", &error.error,
                            nullptr, "");
    return rc < 0 ? rc : 0;
}

// A fresh read of the unit on the monitor's connection, then its evaluation.
int Reread(KytServiceManager* m, sd_bus* bus, const std::string& path)
{
    UnitState state;
    const int rc = ReadUnitState(bus, path, state);
    if (rc < 0)
        return rc;
    // The cache changes only after a complete read; a failed one returns earlier and leaves it
    // alone.
    m->cache = state;
    Evaluate(m);
    return 0;
}

// How long the loop may sleep before sd-bus needs attention: -1 for no limit, 0 for at once.
// sd-bus gives an absolute time on the monotonic clock, in microseconds, so the same clock is read
// here.
int64_t WaitTimeoutMs(sd_bus* bus)
{
    uint64_t deadline = 0;
    if (sd_bus_get_timeout(bus, &deadline) < 0 || deadline == UINT64_MAX)
        return -1;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t nowUs = static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
    // Rounds up: 1500 microseconds left become (1500 + 999) / 1000 = 2 ms. Rounding down would
    // wake the loop just before the deadline and make it spin.
    return deadline <= nowUs ? 0 : static_cast<int64_t>((deadline - nowUs + 999) / 1000);
}

void KytServiceManager_MonitorThread(KytServiceManager* m)
{
    const std::string path = m->Path();
    Bus bus;
    // The unit may have been closed since the start was requested; the empty path then ends the
    // thread as a bad descriptor error.
    int rc = path.empty() ? -EBADF : Subscribe(m, bus, path);
    // The first read also delivers the starting state to the callback, before any signal has been
    // handled.
    if (rc >= 0)
        rc = Reread(m, bus.get(), path);
    if (rc < 0) {
        KYT_LOG_E(TAG, "failed to subscribe to status notifications from service %s (%lu)", m->name.c_str(),
                  ErrorCode(rc));
        m->CloseUnit();
        return;
    }
    kyt_event busEvent = kyt_event_create(true, false);
    if (!busEvent) {
        KYT_LOG_E(TAG, "failed to subscribe to status notifications from service %s (%lu)", m->name.c_str(),
                  static_cast<unsigned long>(ENOMEM));
        m->CloseUnit();
        return;
    }
    const kyt_event handles[] = {m->stopEvent, m->rearmEvent, busEvent};
    while (!kyt_event_is_set(m->stopEvent)) {
        // Everything queued first: a wait only starts on an empty queue.
        do {
            rc = sd_bus_process(bus.get(), nullptr);
        } while (rc > 0 && !kyt_event_is_set(m->stopEvent));
        // A callback inside sd_bus_process may have set the event through Evaluate, so it is
        // tested again before more work is done.
        if (kyt_event_is_set(m->stopEvent))
            break;
        if (rc < 0 || !sd_bus_is_open(bus.get())) {
            KYT_LOG_E(TAG, "lost the connection to the service control manager while monitoring service %s (%lu)",
                      m->name.c_str(), ErrorCode(rc < 0 ? rc : -ENOTCONN));
            break;
        }
        if (kyt_event_is_set(m->rearmEvent)) {
            kyt_event_reset(m->rearmEvent);
            rc = Reread(m, bus.get(), path);
            if (rc < 0) {
                KYT_LOG_E(TAG, "failed to subscribe to status notifications from service %s (%lu)", m->name.c_str(),
                          ErrorCode(rc));
                break;
            }
            // Back to processing instead of waiting: while Reread waited for its replies, sd-bus
            // may have taken signals off the socket into its own queue, and the socket would not
            // become readable again for them.
            continue;
        }
        const int events = sd_bus_get_events(bus.get());
        uint32_t network = KYT_FD_READ;
        // Writability is watched only when sd-bus has output pending; an idle socket is nearly
        // always writable and would end each wait immediately.
        if (events > 0 && (events & POLLOUT))
            network |= KYT_FD_WRITE;
        kyt_event_select(busEvent, sd_bus_get_fd(bus.get()), network);
        const int64_t timeout = WaitTimeoutMs(bus.get());
        const uint32_t wait = kyt_wait_multi(3, handles, false,
                                             timeout < 0 ? KYT_INFINITE : static_cast<uint32_t>(timeout));
        // Which event ended the wait does not matter, because the loop starts over and checks the
        // stop event, the bus and the re-arm event in turn. Only a failed wait needs handling.
        if (wait == KYT_WAIT_FAILED) {
            KYT_LOG_E(TAG, "lost the connection to the service control manager while monitoring service %s (%lu)",
                      m->name.c_str(), static_cast<unsigned long>(errno));
            break;
        }
    }
    // The event is detached before the reset closes the connection's socket, so it does not keep
    // watching a closed descriptor.
    kyt_event_select(busEvent, -1, 0);
    bus.reset();
    kyt_event_close(busEvent);
    // Reached on a requested stop as well as on an error, so the unit is closed however the loop
    // ended.
    m->CloseUnit();
}

} // namespace

char* KytServiceManager_GetServiceName()
{
    const char* value = std::getenv(kNameVariable);
    // The copy gives the caller a text of its own, since the one from getenv belongs to the
    // environment. A variable that is set but empty yields an empty name, not the default.
    return strdup(value ? value : kDefaultName);
}

KytServiceManager* KytServiceManager_New(const char* name)
{
    if (!name)
        return nullptr;
    auto* m = new (std::nothrow) KytServiceManager();
    if (!m)
        return nullptr;
    try {
        m->name = name;
        m->unit = UnitNameOf(m->name);
    } catch (const std::bad_alloc&) {
        delete m;
        return nullptr;
    }
    if (!KytCallback_Init(m->callbacks, kCallbackTemplate)) {
        delete m;
        return nullptr;
    }
    int rc = 0;
    m->bus = OpenBus(rc);
    if (m->bus) {
        // The bus is there; systemd must be on it too.
        BusError error;
        sd_bus_message* reply = nullptr;
        // Connecting proves only that the bus runs. Asking who owns systemd's name fails when
        // nobody does, and creation then fails as well.
        rc = sd_bus_call_method(m->bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "GetNameOwner", &error.error, &reply, "s", kSystemd);
        sd_bus_message_unref(reply);
    }
    if (rc < 0) {
        KYT_LOG_W(TAG, "failed to open the service control manager (%lu)", ErrorCode(rc));
        delete m;
        return nullptr;
    }
    // A name that cannot be a unit still yields a monitor. Its path stays empty, so status queries
    // answer unknown and monitoring cannot start.
    if (m->unit.empty()) {
        KYT_LOG_W(TAG, "failed to open service %s (%lu)", m->name.c_str(), static_cast<unsigned long>(EINVAL));
        return m;
    }
    BusError error;
    sd_bus_message* reply = nullptr;
    // LoadUnit also finds units that are not in memory, such as a stopped service, and may return
    // an object even when there is no unit file; the load state read below tells the difference.
    rc = sd_bus_call_method(m->bus.get(), kSystemd, kManagerPath, kManagerInterface, "LoadUnit", &error.error, &reply,
                            "s", m->unit.c_str());
    // path points into the reply, so the reply has to live until the path has been copied into
    // unitPath.
    Message owned(reply);
    const char* path = nullptr;
    if (rc >= 0)
        rc = sd_bus_message_read(reply, "o", &path);
    UnitState state;
    if (rc >= 0 && path)
        rc = ReadUnitState(m->bus.get(), path, state);
    if (rc < 0 || !path) {
        KYT_LOG_W(TAG, "failed to open service %s (%lu)", m->name.c_str(), ErrorCode(rc < 0 ? rc : -EBADMSG));
        // Only this error proves that the unit does not exist. After others, such as a timeout,
        // the install state stays unknown.
        if (sd_bus_error_has_name(&error.error, kNoSuchUnit)) {
            m->installState = KYT_SERVICE_INSTALL_NOT_INSTALLED;
            KYT_LOG_I(TAG, "service %s is not installed", m->name.c_str());
        }
        return m;
    }
    if (state.load == "not-found") {
        KYT_LOG_W(TAG, "failed to open service %s (%lu)", m->name.c_str(), static_cast<unsigned long>(ENOENT));
        m->installState = KYT_SERVICE_INSTALL_NOT_INSTALLED;
        KYT_LOG_I(TAG, "service %s is not installed", m->name.c_str());
        return m;
    }
    // Set only when all checks have passed; from here on the unit counts as open.
    m->unitPath = path;
    m->installState = KYT_SERVICE_INSTALL_INSTALLED;
    KYT_LOG_I(TAG, "service %s is installed", m->name.c_str());
    return m;
}

void KytServiceManager_Free(KytServiceManager* monitor)
{
    if (!monitor)
        return;
    // The order matters: signal, join, then close the events, because the thread waits on them
    // until it ends. They are null when monitoring was never requested.
    if (monitor->stopEvent)
        kyt_event_set(monitor->stopEvent);
    if (monitor->thread.joinable())
        monitor->thread.join();
    if (monitor->stopEvent)
        kyt_event_close(monitor->stopEvent);
    if (monitor->rearmEvent)
        kyt_event_close(monitor->rearmEvent);
    delete monitor;
}

bool KytServiceManager_IsInstalled(KytServiceManager* monitor)
{
    // Answers from what creation found, without a call to systemd; an unknown install state gives
    // false.
    return monitor && monitor->installState == KYT_SERVICE_INSTALL_INSTALLED;
}

uint32_t KytServiceManager_GetServiceStatus(KytServiceManager* monitor)
{
    if (!monitor)
        return KYT_SERVICE_STATE_UNKNOWN;
    UnitState state;
    // Stays in place when the unit is closed, so that case is logged and answered like a failed
    // read.
    int rc = -EBADF;
    {
        // Held during the bus calls, because callers on different threads share this one
        // connection.
        std::lock_guard<std::mutex> guard(monitor->lock);
        if (!monitor->unitPath.empty() && monitor->bus)
            rc = ReadUnitState(monitor->bus.get(), monitor->unitPath, state);
    }
    if (rc < 0) {
        KYT_LOG_W(TAG, "failed to query the status of service %s (%lu)", monitor->name.c_str(), ErrorCode(rc));
        return KYT_SERVICE_STATE_UNKNOWN;
    }
    const uint32_t current = MapState(state.active, state.freezer);
    KYT_LOG_I(TAG, "service %s is %s", monitor->name.c_str(), StateName(current));
    return current;
}

bool KytServiceManager_IsRunning(KytServiceManager* monitor)
{
    // A reloading unit counts as running and a frozen one does not; a failed query also gives
    // false.
    return KytServiceManager_GetServiceStatus(monitor) == KYT_SERVICE_STATE_RUNNING;
}

int KytServiceManager_StartMonitor(KytServiceManager* monitor)
{
    // The thread stays joinable after it has ended, until KytServiceManager_Free joins it, so a
    // monitor can be started successfully only once.
    if (!monitor || monitor->Path().empty() || monitor->thread.joinable())
        return -1;
    // Events left from an earlier attempt that failed are used again; KytServiceManager_Free
    // closes them in any case.
    if (!monitor->stopEvent)
        monitor->stopEvent = kyt_event_create(true, false);
    if (!monitor->rearmEvent)
        monitor->rearmEvent = kyt_event_create(true, false);
    if (!monitor->stopEvent || !monitor->rearmEvent)
        return -1;
    try {
        monitor->thread = std::thread(&KytServiceManager_MonitorThread, monitor);
    } catch (const std::system_error&) {
        return -1;
    }
    return 1;
}

bool KytServiceManager_RegisterCallback(KytServiceManager* monitor, const char* name, KytCallbackFunction function,
                                        void* context)
{
    // The name is compared before the callback table is touched, so only the state change entry
    // can be set.
    if (!monitor || !name || std::strcmp(name, KYT_SERVICE_MANAGER_ON_SERVICE_STATE_CHANGE))
        return false;
    return KytCallback_Register(monitor->callbacks, name, function, context);
}

const char* KytServiceManager_GetUnitName(KytServiceManager* monitor)
{
    // The text is empty, not null, when the service name could not be a unit name.
    return monitor ? monitor->unit.c_str() : nullptr;
}

void KytServiceManager_SetBusAddress(const char* address)
{
    std::lock_guard<std::mutex> lock(gAddressLock);
    gBusAddress = address ? address : "";
}
