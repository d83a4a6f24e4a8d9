/*
 * Builds Windows-style events and waits on Linux from eventfd and poll. Every wait goes through
 * kyt_wait_multi, which collects the descriptors of the handles in a Poller and then loops in
 * WaitAny or WaitAll until the handles are signalled or a fixed deadline passes. A manual-reset
 * event stays set until it is reset, while a successful wait that was satisfied by an auto-reset
 * event takes its signal by reading the counter. A tied socket counts as a second source of the
 * same handle and is polled beside the eventfd.
 */
#include "utils/event.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

// Owns the eventfd but not the socket. The socket fields are atomic because kyt_event_select may
// change them while another thread starts a wait.
struct KytEvent {
    int fd = -1; // eventfd: a non-zero counter means "set"
    bool manualReset = false;
    std::atomic<int> socket{-1};
    std::atomic<uint32_t> networkEvents{0};
};

namespace {

// KYT_FD_CLOSE maps to POLLIN because a peer's orderly close makes a socket readable. Errors and
// hang-ups need no bit, as poll reports them unasked.
short PollMask(uint32_t networkEvents)
{
    short mask = 0;
    if (networkEvents & (KYT_FD_READ | KYT_FD_ACCEPT | KYT_FD_CLOSE))
        mask |= POLLIN;
    if (networkEvents & (KYT_FD_WRITE | KYT_FD_CONNECT))
        mask |= POLLOUT;
    if (networkEvents & KYT_FD_OOB)
        mask |= POLLPRI;
    return mask;
}

// Takes the "set" state of an auto-reset event; FALSE when another waiter got it first.
bool Consume(kyt_event event)
{
    // One read returns the whole counter and zeroes it, so three sets before a wait release one
    // waiter, not three. The descriptor does not block, so a lost race shows as a failed read.
    uint64_t value = 0;
    return read(event->fd, &value, sizeof(value)) == sizeof(value);
}

// The poll entries of one handle: its eventfd, then its socket when tied.
struct Slot {
    int eventIndex;
    int socketIndex; // -1 when not tied
};

// Holds the poll array for one wait call. Build has to succeed before Poll, and Poll before the
// Ready tests, which read the results of the latest poll. The arrays have room for
// KYT_MAXIMUM_WAIT_OBJECTS handles with two entries each; kyt_wait_multi checks that limit.
class Poller {
public:
    bool Build(uint32_t count, const kyt_event* handles)
    {
        n_ = 0;
        for (uint32_t i = 0; i < count; ++i) {
            kyt_event e = handles[i];
            if (!e || e->fd < 0)
                return false;
            slots_[i].eventIndex = Add(e->fd, POLLIN);
            // The socket is read before its mask, the reverse of the order in kyt_event_select, so
            // a newly tied socket is seen together with its events. The pair is fixed for this
            // wait; tying a socket later does not affect a wait already running.
            int sock = e->socket.load();
            short mask = PollMask(e->networkEvents.load());
            slots_[i].socketIndex = (sock >= 0 && mask) ? Add(sock, mask) : -1;
        }
        return true;
    }

    // poll(2) over every entry but those of the skipped handles; FALSE on a real failure.
    bool Poll(int timeoutMs, const bool* skip = nullptr, uint32_t count = 0)
    {
        for (uint32_t i = 0; skip && i < count; ++i)
            if (skip[i])
                Hide(i);
        bool ok = PollOnce(timeoutMs);
        for (uint32_t i = 0; skip && i < count; ++i)
            if (skip[i])
                Hide(i); // the same flip shows it again
        return ok;
    }

    bool EventReady(uint32_t i) const { return fds_[slots_[i].eventIndex].revents & POLLIN; }
    bool SocketReady(uint32_t i) const
    {
        int s = slots_[i].socketIndex;
        return s >= 0 && fds_[s].revents != 0;
    }

private:
    // poll(2) ignores entries with a negative descriptor; ~fd flips between the two.
    void Hide(uint32_t i)
    {
        // The complement is used because it also works for descriptor 0: 0 becomes -1 and 5
        // becomes -6, and a second flip restores both. Negation would leave 0 visible.
        fds_[slots_[i].eventIndex].fd = ~fds_[slots_[i].eventIndex].fd;
        if (slots_[i].socketIndex >= 0)
            fds_[slots_[i].socketIndex].fd = ~fds_[slots_[i].socketIndex].fd;
    }

    bool PollOnce(int timeoutMs)
    {
        // Old results are cleared because an interrupted poll is reported as success; without this
        // the callers would take the previous round's readiness for news.
        for (nfds_t k = 0; k < n_; ++k)
            fds_[k].revents = 0;
        for (;;) {
            int rc = poll(fds_, n_, timeoutMs);
            if (rc >= 0)
                return true;
            if (errno != EINTR)
                return false;
            // A poll with time-out 0 is repeated instead, since its callers rely on having a real
            // look at the descriptors.
            if (timeoutMs != 0)
                return true; // interrupted: the caller looks again with the time left
        }
    }

    int Add(int fd, short events)
    {
        fds_[n_] = {fd, events, 0};
        return static_cast<int>(n_++);
    }

    pollfd fds_[2 * KYT_MAXIMUM_WAIT_OBJECTS];
    Slot slots_[KYT_MAXIMUM_WAIT_OBJECTS];
    nfds_t n_ = 0;
};

using Clock = std::chrono::steady_clock;

// Milliseconds left until the deadline, as a poll time-out (-1 for INFINITE).
int TimeLeft(uint32_t timeoutMs, Clock::time_point deadline)
{
    if (timeoutMs == KYT_INFINITE)
        return -1;
    // Part milliseconds are cut off, so 0.7 ms left counts as 0.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

uint32_t WaitAny(Poller& poller, uint32_t count, const kyt_event* handles, uint32_t timeoutMs,
                 Clock::time_point deadline)
{
    for (;;) {
        int left = TimeLeft(timeoutMs, deadline);
        if (!poller.Poll(left))
            return KYT_WAIT_FAILED;
        // The lowest ready index wins. The socket is tested first, so a wake by network activity
        // leaves the event's own signal in place. If another waiter takes an auto-reset signal
        // first, the scan goes on with the next handle.
        for (uint32_t i = 0; i < count; ++i) {
            if (poller.SocketReady(i))
                return KYT_WAIT_OBJECT_0 + i;
            if (poller.EventReady(i) && (handles[i]->manualReset || Consume(handles[i])))
                return KYT_WAIT_OBJECT_0 + i;
        }
        // Tested after the scan, so a time-out of 0 still examines the handles once.
        if (left == 0)
            return KYT_WAIT_TIMEOUT;
    }
}

uint32_t WaitAll(Poller& poller, uint32_t count, const kyt_event* handles, uint32_t timeoutMs,
                 Clock::time_point deadline)
{
    for (;;) {
        // A look without sleeping, because all handles must be signalled at the same moment; one
        // that was ready before the last sleep may have been reset since.
        if (!poller.Poll(0))
            return KYT_WAIT_FAILED;
        bool ready[KYT_MAXIMUM_WAIT_OBJECTS];
        bool all = true;
        for (uint32_t i = 0; i < count; ++i) {
            ready[i] = poller.EventReady(i) || poller.SocketReady(i);
            all = all && ready[i];
        }
        if (all) {
            bool taken = true;
            // Signals are taken only once the whole set is ready, so a wait that times out on a
            // missing handle leaves the others set.
            for (uint32_t i = 0; i < count; ++i)
                if (!handles[i]->manualReset && !poller.SocketReady(i))
                    taken = Consume(handles[i]) && taken;
            if (taken)
                return KYT_WAIT_OBJECT_0;
            continue; // another waiter took one of them: look again
        }
        int left = TimeLeft(timeoutMs, deadline);
        if (left == 0)
            return KYT_WAIT_TIMEOUT;
        // Sleep until one of the handles not yet signalled is, then check the whole set again.
        if (!poller.Poll(left, ready, count))
            return KYT_WAIT_FAILED;
    }
}

} // namespace

kyt_event kyt_event_create(bool manualReset, bool initialState)
{
    // Non-blocking, so that Consume and kyt_event_reset return on an unset event instead of
    // hanging. Close-on-exec keeps the descriptor out of programs started later.
    int fd = eventfd(initialState ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0)
        return nullptr;
    auto* event = new KytEvent;
    event->fd = fd;
    event->manualReset = manualReset;
    return event;
}

bool kyt_event_set(kyt_event event)
{
    if (!event)
        return false;
    uint64_t one = 1;
    // The counter only saturates after 2^64-2 sets without a reset; EAGAIN still means "set".
    return write(event->fd, &one, sizeof(one)) == sizeof(one) || errno == EAGAIN;
}

bool kyt_event_reset(kyt_event event)
{
    if (!event)
        return false;
    uint64_t value = 0;
    // EAGAIN means that the counter was already zero, so resetting an unset event succeeds too.
    return read(event->fd, &value, sizeof(value)) == sizeof(value) || errno == EAGAIN;
}

// Frees the event, so no thread may still be waiting on it or setting it. A tied socket stays
// open.
bool kyt_event_close(kyt_event event)
{
    if (!event)
        return false;
    close(event->fd);
    delete event;
    return true;
}

// A wait with time-out 0, so asking about an auto-reset event also takes its signal. A ready tied
// socket answers TRUE as well, and NULL gives FALSE.
bool kyt_event_is_set(kyt_event event)
{
    return kyt_wait_single(event, 0) == KYT_WAIT_OBJECT_0;
}

bool kyt_event_select(kyt_event event, int socket, uint32_t networkEvents)
{
    if (!event)
        return false;
    if (socket < 0 || networkEvents == 0) {
        event->socket.store(-1);
        event->networkEvents.store(0);
        return true;
    }
    // Events first, socket second: a wait that already sees the new socket also finds its mask.
    event->networkEvents.store(networkEvents);
    event->socket.store(socket);
    return true;
}

uint32_t kyt_wait_single(kyt_event handle, uint32_t timeoutMs)
{
    return kyt_wait_multi(1, &handle, false, timeoutMs);
}

uint32_t kyt_wait_multi(uint32_t count, const kyt_event* handles, bool waitAll, uint32_t timeoutMs)
{
    if (count == 0 || count > KYT_MAXIMUM_WAIT_OBJECTS || !handles)
        return KYT_WAIT_FAILED;
    Poller poller;
    if (!poller.Build(count, handles))
        return KYT_WAIT_FAILED;
    // One deadline for the whole call, so repeated polls after interruptions or lost races do not
    // extend the time-out.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs == KYT_INFINITE ? 0 : timeoutMs);
    return waitAll ? WaitAll(poller, count, handles, timeoutMs, deadline)
                   : WaitAny(poller, count, handles, timeoutMs, deadline);
}

int32_t KytIncrementAtomic(int32_t* counter)
{
    return std::atomic_ref<int32_t>(*counter).fetch_add(1) + 1;
}

// Returns the new value: going from 1 to 0 returns 0, so exactly one of several threads releasing
// a reference sees the end.
int32_t KytDecrementAtomic(int32_t* counter)
{
    return std::atomic_ref<int32_t>(*counter).fetch_sub(1) - 1;
}

void KytSetThreadName(const char*)
{
}

KytThreadId KytGetCurrentThreadId()
{
    // The kernel's thread id, which is not 0 for a running thread; the dispatch queue relies on
    // this to use 0 for "no owner". An id may be used again after its thread has ended.
    return static_cast<KytThreadId>(gettid());
}
