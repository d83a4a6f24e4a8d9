// Accept and connect: every candidate at once on a pool made for the call, a waiter ending the attempt.
#include "core/vaz/vyn/vyn_attempt.h"

#include "core/vaz/vyn/vyn_association.h"
#include "core/vaz/vyn/vyn_handshake.h"
#include "utils/log.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

// Log target of the candidate messages below.
constexpr const char* kTarget = "vyn::association";

// A manual-reset event, closed with its owner.
class Event {
public:
    // Created unset. Once set it stays set, so Wait can test connected again after its wait has
    // returned, and every job that looks at stop later still sees it.
    Event() : handle_(kyt_event_create(true, false)) {}
    ~Event()
    {
        if (handle_)
            kyt_event_close(handle_);
    }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    kyt_event get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    kyt_event handle_;
};

RequestError TransportError() { return RequestError{RequestErrorKind::Transport, 0}; }

void LogCandidate(const VynCandidate& candidate)
{
    KytLogFacade_LogF(KYT_LOG_FACADE_DEBUG, kTarget, "candidate %s %s %s", candidate.id.to_string().c_str(),
                      VynCandidate_UrlText(candidate).c_str(), VynCandidateState_Name(candidate.state));
}

// Attempt makes jobs for these two transports alone; a candidate with another transport is passed
// over and keeps its state.
bool HasJobTransport(const VynCandidate& candidate)
{
    return candidate.transport == VynTransport::Tcp || candidate.transport == VynTransport::Wss;
}

enum class Side { Accept, Connect };

// The waiter: until the time-out, the caller's cancel or the first success; then the grace period (cut short by
// the caller's cancel); then the stop event.
void Wait(uint32_t timeoutMs, uint32_t graceMs, kyt_event cancel, kyt_event connected, kyt_event stop)
{
    const kyt_event handles[2] = {cancel, connected};
    // Either event ends this wait. The return value does not decide which one it was: the events
    // are tested again, so a cancel that comes together with a success wins and skips the grace
    // period.
    const uint32_t woke = kyt_wait_multi(2, handles, false, timeoutMs);
    if (woke != KYT_WAIT_TIMEOUT && woke != KYT_WAIT_FAILED && kyt_event_is_set(connected) &&
        !kyt_event_is_set(cancel)) {
        KytLogFacade_LogF(KYT_LOG_FACADE_DEBUG, kTarget, "candidate connected, waiting %ums for further candidates...",
                          graceMs);
        // Waiting on cancel is what cuts the grace period short. The result is not needed, because
        // stop is set next in either case.
        kyt_wait_single(cancel, graceMs);
    }
    // Reached on every path. The jobs take stop as their cancel event, so this is what ends
    // requests still running and lets the pool be joined.
    kyt_event_set(stop);
}

// Versions other than 1. Accept: relay candidates get jobs, host candidates count as usable at once.
pki::Result<void, RequestError> Attempt(VynAssociation& association, Side side, uint32_t timeoutMs, kyt_event cancel)
{
    // Must come before the loop below: the jobs keep pointers to candidates in the map, so no
    // candidate may be removed once they are made.
    association.apply_transport_policy(side == Side::Connect);
    Event stop;
    Event connected;
    if (!stop || !connected)
        return pki::Err<RequestError>{TransportError()};

    std::mutex resultLock;
    VynConnectionMap results; // candidate id to connection, filled by the jobs

    std::vector<std::function<void()>> jobs;
    // Queued first, so the pool hands it out ahead of the candidate jobs and the time-out starts
    // with them.
    jobs.emplace_back([&] {
        Wait(timeoutMs, side == Side::Accept ? VYN_ACCEPT_GRACE_MS : VYN_CONNECT_GRACE_MS, cancel, connected.get(),
             stop.get());
    });
    bool usable = false;
    const uint32_t version = association.version;
    for (auto& [id, candidate] : association.candidates) {
        if (!HasJobTransport(candidate))
            continue;
        // The state stays as it is and no job is made. One such candidate makes accept succeed
        // even when every relay candidate fails.
        if (side == Side::Accept && candidate.kind == VynCandidateKind::Host) {
            usable = true; // reached directly: nothing to register
            LogCandidate(candidate);
            continue;
        }
        // A candidate that an earlier attempt has already moved on from Created is not tried
        // again.
        if (side == Side::Connect && candidate.state != VynCandidateState::Created)
            continue;
        // Captured by value, since this pointer ends with the loop pass while the job runs later.
        // The other captures are locals of Attempt, which outlive the jobs because VynPool_Run
        // joins its threads.
        VynCandidate* own = &candidate;
        jobs.emplace_back([&, own] {
            auto outcome = side == Side::Accept ? VynCandidate_Accept(*own, version, timeoutMs, stop.get())
                                                : VynCandidate_Connect(*own, version, timeoutMs, stop.get());
            if (outcome) {
                own->state = side == Side::Accept ? VynCandidateState::Accepted : VynCandidateState::Connected;
                {
                    // Several jobs can succeed during the grace period, so inserts into the shared
                    // map take turns. The state needs no lock, as each job writes its own
                    // candidate's.
                    std::lock_guard guard(resultLock);
                    results.insert(own->id, std::move(outcome.value()));
                }
                // Set once the connection is stored. The first success starts the grace period;
                // later ones find the event already set.
                kyt_event_set(connected.get());
            } else {
                // A failure after stop was set counts as Cancelled. That covers the time-out and
                // the end of the grace period as well as the caller's cancel; a request that fails
                // earlier counts as Failed.
                own->state = kyt_event_is_set(stop.get()) ? VynCandidateState::Cancelled : VynCandidateState::Failed;
            }
            LogCandidate(*own);
        });
    }
    // With 3 candidates that all get jobs there are 4 jobs with the waiter; max(6, 3) offers 6
    // threads and VynPool_Run starts 4, one for each job.
    VynPool_Run(std::max(VYN_POOL_MIN_THREADS, association.candidates.size()), std::move(jobs));

    const VynCandidateState done = side == Side::Accept ? VynCandidateState::Accepted : VynCandidateState::Connected;
    for (auto& [id, candidate] : association.candidates) {
        if (candidate.state != done)
            continue;
        // No lock is needed now that the pool is joined. A candidate may hold this state from
        // before the call, so a missing entry is normal and is skipped.
        if (auto connection = results.take(id)) {
            association.connections.insert(id, std::move(*connection));
            usable = true;
        }
    }

    if (side == Side::Accept) {
        VynPending_Make(association.id);
        return usable ? pki::Result<void, RequestError>() : pki::Err<RequestError>{TransportError()};
    }
    // Success has to leave selected set, because the log line below dereferences it.
    if (!association.select_automatically())
        return pki::Err<RequestError>{TransportError()};
    KytLogFacade_LogF(KYT_LOG_FACADE_DEBUG, kTarget, "selected %s %s", association.selected->id.to_string().c_str(),
                      VynCandidate_UrlText(*association.selected).c_str());
    return {};
}

// Version 1: the first candidate alone, on the calling thread.
pki::Result<void, RequestError> AttemptFirst(VynAssociation& association, Side side, uint32_t timeoutMs,
                                             kyt_event cancel)
{
    // Guards the dereference of begin() below.
    if (association.candidates.empty())
        return pki::Err<RequestError>{TransportError()};
    auto& [id, candidate] = *association.candidates.begin();
    // There is no waiter and no stop event here, so the request gets the caller's cancel event
    // directly. Neither the transport policy nor the transport filter of Attempt is applied.
    auto outcome = side == Side::Accept ? VynCandidate_Accept(candidate, association.version, timeoutMs, cancel)
                                        : VynCandidate_Connect(candidate, association.version, timeoutMs, cancel);
    if (!outcome)
        return pki::Err<RequestError>{TransportError()};
    // Reached on success alone; a failed request returns above without this function setting a
    // state.
    candidate.state = side == Side::Accept ? VynCandidateState::Accepted : VynCandidateState::Connected;
    association.connections.insert(id, std::move(outcome.value()));
    association.selected = candidate;
    return {};
}

// A plain cast would turn -1 into 4294967295 ms.
uint32_t Milliseconds(int32_t timeoutMs) { return timeoutMs < 0 ? 0u : static_cast<uint32_t>(timeoutMs); }

} // namespace

// Threads draw indexes from one shared counter, so each job runs once, on whichever thread is
// free. A job must not let an exception escape, since on a pool thread that ends the process.
void VynPool_Run(size_t threads, std::vector<std::function<void()>> jobs)
{
    std::atomic<size_t> next{0};
    auto work = [&] {
        // Each thread stops at its first index past the end: with 4 jobs and 3 threads the counter
        // finishes at 7.
        for (size_t index = next++; index < jobs.size(); index = next++)
            jobs[index]();
    };
    std::vector<std::thread> pool;
    // 6 threads for 4 jobs gives 4, and 0 threads for 4 jobs gives 1. With no jobs, one thread
    // starts and ends at once.
    const size_t count = std::max<size_t>(1, std::min(threads, jobs.size()));
    // Reserving here keeps the vector from growing in the loop, where a failed allocation would
    // destroy threads not yet joined and end the process.
    pool.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        try {
            pool.emplace_back(work);
        } catch (const std::system_error&) {
            break; // the threads made so far (or this one) run the rest
        }
    }
    if (pool.empty())
        work();
    // The threads use next and jobs by reference, so they must end before this function returns.
    for (auto& thread : pool)
        thread.join();
}

pki::Result<void, RequestError> VynAssociation::accept(int32_t timeout_ms, kyt_event cancel)
{
    if (version == 1)
        return AttemptFirst(*this, Side::Accept, Milliseconds(timeout_ms), cancel);
    return Attempt(*this, Side::Accept, Milliseconds(timeout_ms), cancel);
}

pki::Result<void, RequestError> VynAssociation::connect(int32_t timeout_ms, kyt_event cancel)
{
    if (version == 1)
        return AttemptFirst(*this, Side::Connect, Milliseconds(timeout_ms), cancel);
    return Attempt(*this, Side::Connect, Milliseconds(timeout_ms), cancel);
}
