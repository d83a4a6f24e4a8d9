/*
 * Picks the machine's usable IPv4 addresses for the listening server and keeps the listeners
 * matched to them. The server asks first, through the OnDetectInterfaces callback, which records
 * the addresses handed out in the served list and then starts a netlink thread. A change seen by
 * that thread re-reads the whole table, compares it with the served list and opens or closes
 * listeners for the differences. The served list is shared by the server's call and the thread, so
 * a lock guards it, while listeners are changed with that lock released.
 */
#include "session/serverex.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <strings.h>
#include <system_error>
#include <thread>

#include "rtc/resolver.h"
#include "session/server.h"
#include "utils/arraylist.h"
#include "utils/log.h"

namespace {

constexpr const char* TAG = "KytServerEx";
constexpr int MAX_ADDRESSES = 64;

// Guards the two values below as a pair, so that a reader never combines one source's function
// with another's context.
std::mutex g_sourceLock;
KytServerExAddressSourceFn g_source = nullptr;
void* g_sourceContext = nullptr;

void CopyAddressText(char (&slot)[KYT_INTERFACE_ADDRESS_SIZE], const sockaddr* address)
{
    // The slot gets a readable default first, so a null address or one of another family still
    // leaves a terminated text.
    std::strcpy(slot, "0.0.0.0");
    if (address && address->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, slot, sizeof(slot));
}

// The system's table: every IPv4 address of every interface, sorted by address.
int ReadSystemTable(void*, std::vector<KytServerExAddressRow>* rows)
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return -1;
    std::vector<std::pair<uint32_t, KytServerExAddressRow>> sorted;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        KytServerExAddressRow row{};
        CopyAddressText(row.address, entry->ifa_addr);
        CopyAddressText(row.netmask, entry->ifa_netmask);
        // The broadcast field shares its storage with the peer address of a point-to-point link,
        // so it is read only when the interface flags say that it holds a broadcast address.
        CopyAddressText(row.broadcast, (entry->ifa_flags & IFF_BROADCAST) ? entry->ifa_broadaddr : nullptr);
        // Both flags are required: an interface that is switched on but has no carrier is up
        // without running and counts as disconnected.
        row.connected = (entry->ifa_flags & (IFF_UP | IFF_RUNNING)) == (IFF_UP | IFF_RUNNING);
        const uint32_t key = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
        sorted.emplace_back(key, row);
    }
    freeifaddrs(list);
    // Stable, so that rows with the same address on several interfaces keep the order in which the
    // system listed them.
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    rows->clear();
    for (const auto& item : sorted)
        rows->push_back(item.second);
    return 1;
}

// Comparison for the served list, also used directly by the change step. Null equals only null.
bool AddressEquals(const void* item, const void* other)
{
    if (!item || !other)
        return item == other;
    return strcasecmp(static_cast<const char*>(item), static_cast<const char*>(other)) == 0;
}

// Returns a malloc copy because the served list releases its items with std::free; null when
// memory runs out.
char* CopyText(const char* text)
{
    const size_t length = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(std::malloc(length));
    if (copy)
        std::memcpy(copy, text, length);
    return copy;
}

} // namespace

struct KytServerEx {
    KytServer* server = nullptr;
    KytArrayList* served = nullptr; // address texts (owned); under lock
    std::mutex lock;
    int netlink = -1; // the kernel's address and link notifications
    int wake = -1;    // eventfd that stops the thread
    std::thread watcher;
    std::atomic<int> changes{0}; // change steps asked for and not yet finished
};

namespace {

int OnDetectInterfaces(void* context, KytServer* server, char (*addresses)[KYT_INTERFACE_ADDRESS_SIZE])
{
    return KytServerEx_OnGetInterfaces(static_cast<KytServerEx*>(context), server, addresses);
}

void FreeExtension(void* object)
{
    KytServerEx_Free(static_cast<KytServerEx*>(object));
}

// Empties the socket; true when it told of a change (or lost some of its messages, which may have).
bool DrainNotifications(int socket)
{
    bool changed = false;
    alignas(nlmsghdr) char buffer[8192];
    for (;;) {
        sockaddr_nl sender{};
        socklen_t length = sizeof(sender);
        // The socket is read until it would block, so a burst of messages ends in one result and
        // one change step. The contents are not parsed, because the step re-reads the whole table
        // anyway.
        const ssize_t n =
            recvfrom(socket, buffer, sizeof(buffer), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sender), &length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // ENOBUFS means that the kernel dropped messages because the receive buffer was full.
            // What they said is unknown, so a change is assumed and reading goes on.
            if (errno == ENOBUFS) {
                changed = true;
                continue;
            }
            return changed;
        }
        // Only the kernel speaks on these groups; anything else is ignored.
        if (length >= sizeof(sender) && sender.nl_pid == 0 && n > 0)
            changed = true;
    }
}

// Body of the watcher thread. Change steps run on this thread too, so joining it also waits for a
// step in progress.
void WatchThread(KytServerEx* extension)
{
    pollfd fds[2] = {{extension->netlink, POLLIN, 0}, {extension->wake, POLLIN, 0}};
    for (;;) {
        fds[0].revents = fds[1].revents = 0;
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            KYT_LOG_W(TAG, "NotifyAddrChange failed (%d)", errno);
            return;
        }
        // The stop signal is tested before the netlink socket, so a pending notification does not
        // start another change step once teardown has begun.
        if (fds[1].revents)
            return;
        if (fds[0].revents & POLLIN) {
            if (DrainNotifications(extension->netlink))
                KytServerEx_OnIpInterfaceChange(extension);
        } else if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            KYT_LOG_W(TAG, "NotifyAddrChange failed (%d)", EIO);
            return;
        }
    }
}

// Opens the notification socket and starts the thread that watches it; 0 or an errno value.
int Arm(KytServerEx* extension)
{
    // The server may ask for its interfaces more than once; a thread that was already started is
    // kept along with its descriptors.
    if (extension->watcher.joinable())
        return 0;
    const int socket = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (socket < 0)
        return errno;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    // Link events matter as well as address events, because an interface that goes up or down
    // changes the connected flag without changing its address.
    local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_LINK;
    if (bind(socket, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        // Saved before close, which may overwrite errno.
        const int error = errno;
        close(socket);
        return error;
    }
    const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        const int error = errno;
        close(socket);
        return error;
    }
    // Both descriptors are stored before the thread starts, since it reads them from the extension
    // as its first act.
    extension->netlink = socket;
    extension->wake = wake;
    try {
        extension->watcher = std::thread(WatchThread, extension);
    } catch (const std::system_error&) {
        close(socket);
        close(wake);
        // Back to -1, so that KytServerEx_Free does not close the same numbers a second time.
        extension->netlink = extension->wake = -1;
        return EAGAIN;
    }
    return 0;
}

// One change step: the differences are taken under the lock, the listeners changed after it.
void RunChange(KytServerEx* extension)
{
    char(*addresses)[KYT_INTERFACE_ADDRESS_SIZE] = nullptr;
    const int count = KytServerEx_GetAdaptersAddresses(&addresses);
    // An unreadable table leaves the listeners as they are. A count of 0 is different: it is a
    // valid answer and closes every served address.
    if (count < 0) {
        KYT_LOG_W(TAG, "KytServerEx_GetAdaptersAddresses failed");
        return;
    }
    std::vector<std::string> opened;
    std::vector<std::string> closed;
    {
        std::lock_guard guard(extension->lock);
        for (int i = 0; i < count; ++i) {
            if (KytArrayList_Contains(extension->served, addresses[i]))
                continue;
            char* copy = CopyText(addresses[i]);
            // The address is queued for opening only once it is in the served list, so a listener
            // opened here can be found again and closed later.
            if (!copy || KytArrayList_Add(extension->served, copy) < 0) {
                std::free(copy);
                continue; // tried again at the next change
            }
            opened.emplace_back(addresses[i]);
        }
        // Walks from the end because removing an item shifts those behind it; the indexes still to
        // be visited stay valid.
        for (int32_t i = KytArrayList_Count(extension->served) - 1; i >= 0; --i) {
            const auto* item = static_cast<const char*>(KytArrayList_GetItem(extension->served, i));
            bool present = false;
            for (int j = 0; j < count && !present; ++j)
                present = AddressEquals(item, addresses[j]);
            if (present)
                continue;
            // The text is copied before the removal, which disposes of the list's own string.
            closed.emplace_back(item);
            KytArrayList_RemoveAt(extension->served, i, true);
        }
    }
    std::free(addresses);
    // From here on only the local copies are used. Example: with A and B served and B and C
    // present, C is opened first and A is closed after it, while B is left alone.
    for (const std::string& address : opened)
        KytServer_OpenListener(extension->server, address.c_str());
    for (const std::string& address : closed)
        KytServer_CloseListener(extension->server, address.c_str());
}

} // namespace

void KytServerEx_SetAddressSource(KytServerExAddressSourceFn source, void* context)
{
    // A read that has already copied the old pair may still call the old function after this
    // returns, so its context has to outlive such a call.
    std::lock_guard guard(g_sourceLock);
    g_source = source;
    g_sourceContext = source ? context : nullptr;
}

KytServerEx* KytServerEx_New(KytServer* server)
{
    if (!server)
        return nullptr;
    auto* extension = new (std::nothrow) KytServerEx;
    if (!extension) {
        KYT_LOG_E(TAG, "failed to create serverex");
        return nullptr;
    }
    extension->server = server;
    extension->served = KytArrayList_New(false);
    if (!extension->served) {
        KYT_LOG_E(TAG, "failed to create serverex");
        delete extension;
        return nullptr;
    }
    KytObject* items = KytArrayList_Object(extension->served);
    // These two hooks make the list compare by text instead of by pointer and release the malloc
    // copies it holds. They are set before the first item can be added.
    items->fnObjectEquals = AddressEquals;
    items->fnObjectFree = std::free;
    if (!KytServer_RegisterCallback(server, "OnDetectInterfaces", OnDetectInterfaces, extension)) {
        KytServerEx_Free(extension);
        return nullptr;
    }
    // Done last, after every step that can fail. Now the server's teardown frees the watcher
    // through FreeExtension, so the returned pointer is not the caller's to free.
    KytServer_SetExtension(server, extension, FreeExtension);
    return extension;
}

void KytServerEx_Free(KytServerEx* extension)
{
    if (!extension)
        return;
    // The thread uses the descriptors, the list and the lock, so it is stopped before any of them
    // is released. Without a successful arming there is no thread to stop.
    if (extension->watcher.joinable()) {
        const uint64_t one = 1;
        // Any nonzero value makes the eventfd readable and ends the endless poll; a write
        // interrupted by a signal is repeated.
        while (write(extension->wake, &one, sizeof(one)) < 0 && errno == EINTR) {
        }
        if (extension->watcher.get_id() == std::this_thread::get_id())
            extension->watcher.detach(); // cannot happen from the server's own teardown; never wait on oneself
        else
            extension->watcher.join();
    }
    if (extension->netlink >= 0)
        close(extension->netlink);
    if (extension->wake >= 0)
        close(extension->wake);
    KytArrayList_Free(extension->served);
    delete extension;
}

int KytServerEx_GetAdaptersAddresses(char (**addresses)[KYT_INTERFACE_ADDRESS_SIZE])
{
    if (!addresses)
        return -1;
    *addresses = nullptr;
    KytServerExAddressSourceFn source;
    void* context;
    {
        std::lock_guard guard(g_sourceLock);
        // Only the pair is copied under the lock. The source runs after it is released, so a slow
        // table read does not hold up KytServerEx_SetAddressSource.
        source = g_source ? g_source : ReadSystemTable;
        context = g_sourceContext;
    }
    std::vector<KytServerExAddressRow> rows;
    if (source(context, &rows) != 1) {
        KYT_LOG_E(TAG, "GetIpAddrTable failed");
        return -1;
    }
    // Holds pointers into the rows instead of copies, so rows must not grow or shrink until the
    // texts are copied out below.
    std::vector<const char*> kept;
    for (size_t i = 0; i < rows.size(); ++i) {
        KytServerExAddressRow& row = rows[i];
        // The rows may come from a replaced source, so termination is forced before the texts are
        // logged or parsed.
        row.address[KYT_INTERFACE_ADDRESS_SIZE - 1] = '\0';
        row.broadcast[KYT_INTERFACE_ADDRESS_SIZE - 1] = '\0';
        row.netmask[KYT_INTERFACE_ADDRESS_SIZE - 1] = '\0';
        KYT_LOG_D(TAG, "[%d] Address: %s Broadcast: %s Netmask: %s %s", static_cast<int>(i), row.address, row.broadcast,
                  row.netmask, row.connected ? "connected" : "disconnected");
        if (row.connected && KytTransport_IsPrivateAddress(AF_INET, row.address) != 1)
            kept.push_back(row.address);
    }
    // No usable address is a success with a null array, which callers may pass to free like any
    // other result.
    if (kept.empty())
        return 0;
    using Slot = char[KYT_INTERFACE_ADDRESS_SIZE];
    auto* list = static_cast<Slot*>(std::calloc(kept.size(), sizeof(Slot)));
    if (!list)
        return -1;
    for (size_t i = 0; i < kept.size(); ++i)
        std::memcpy(list[i], kept[i], sizeof(list[i]));
    *addresses = list;
    return static_cast<int>(kept.size());
}

int KytServerEx_OnGetInterfaces(KytServerEx* extension, KytServer*, char (*addresses)[KYT_INTERFACE_ADDRESS_SIZE])
{
    if (!extension || !addresses)
        return -1;
    char(*found)[KYT_INTERFACE_ADDRESS_SIZE] = nullptr;
    const int count = KytServerEx_GetAdaptersAddresses(&found);
    if (count < 0) {
        KYT_LOG_W(TAG, "KytServerEx_GetAdaptersAddresses failed");
        return -1;
    }
    int copied = 0;
    {
        std::lock_guard guard(extension->lock);
        // The list is rebuilt from nothing, so after a repeated call it describes only the
        // addresses handed out this time.
        KytArrayList_Clear(extension->served, true);
        for (int i = 0; i < count; ++i) {
            // The server's array has 64 slots. With 70 addresses found, indexes 0 to 63 are
            // written and 64 is returned; the other six are neither written nor remembered as
            // served.
            if (i == MAX_ADDRESSES) {
                KYT_LOG_W(TAG, "exceeded maximum address count (%d)", count);
                break;
            }
            std::memcpy(addresses[i], found[i], KYT_INTERFACE_ADDRESS_SIZE);
            char* copy = CopyText(found[i]);
            if (!copy || KytArrayList_Add(extension->served, copy) < 0)
                std::free(copy); // not remembered: a later change opens it once more
            ++copied;
        }
    }
    // The served list is complete before the thread can look at it.
    const int error = Arm(extension);
    if (error != 0) {
        KYT_LOG_W(TAG, "NotifyAddrChange failed (%d)", error);
        // With -1 the server detects its interfaces itself, so the served list must not go on
        // claiming addresses that this call did not hand over.
        std::lock_guard guard(extension->lock);
        KytArrayList_Clear(extension->served, true);
        std::free(found);
        return -1;
    }
    std::free(found);
    return copied;
}

void KytServerEx_OnIpInterfaceChange(KytServerEx* extension)
{
    if (!extension)
        return;
    // The first caller runs the step, again for every call that came in meanwhile.
    if (extension->changes.fetch_add(1) != 0)
        return;
    // Each call is worth one step. If a second call raises the counter from 1 to 2 during a step,
    // the subtraction after it yields 2 and the loop repeats; the next one yields 1 and ends it.
    do {
        RunChange(extension);
    } while (extension->changes.fetch_sub(1) != 1);
}
