// Local IPC: request/response round trips of 64-byte payloads and one-way 1 MiB messages over inproc and ipc,
// through the channel (KytNngChannel) against nng's bare pair1 send/recv loop moving the same payloads between
// the same two threads.
#include "rtc/nng_channel.h"
#include "rtc/nng_socket.h"

#include <benchmark/benchmark.h>
#include <nng/nng.h>
#include <nng/protocol/pair1/pair.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace {

// Times every case with one message in flight at a time, so each iteration is a full hand-over
// between two threads. ChannelPair and BarePair each connect two endpoints on a URL that Url makes
// unique, and the listening side either echoes or counts. Round-trip cases wait for the reply
// before sending again; one-way cases wait on a Counter that the listening side advances. Setup
// and teardown stay outside the timed loops, and a missing dialer or a pair not marked ok is
// reported as an error.
constexpr uint32_t kSmall = 64;
constexpr uint32_t kLarge = 1u << 20;

std::string Url(bool ipc, const char* name)
{
    // The process id keeps parallel runs apart and the counter keeps pairs within one run apart,
    // so no pair can meet an address that an earlier one is still releasing.
    static std::atomic<int> counter{0};
    const std::string unique = std::string(name) + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    if (!ipc)
        return "inproc://" + unique;
    char url[KYT_NNG_URL_SIZE];
    return KytNngTransport_FormatUrl(url, sizeof(url), KYT_NNG_TRANSPORT_IPC, unique.c_str()) > 0 ? url : "";
}

KytNngMessage* Message(uint32_t size)
{
    KytNngMessage* m = KytNngMessage_New();
    if (m && KytNngMessage_SetLength(m, size) == 1) {
        std::memset(KytNngMessage_GetData(m), 0x5A, size);
        return m;
    }
    KytNngMessage_Free(m);
    return nullptr;
}

// Counts arrivals so that the sender can wait for each one.
struct Counter {
    std::mutex m;
    std::condition_variable cv;
    // Only ever grows, so callers wait for a running total, not for a number of new arrivals.
    uint64_t count = 0;
    void Add()
    {
        std::lock_guard<std::mutex> g(m);
        ++count;
        cv.notify_all();
    }
    void WaitFor(uint64_t n)
    {
        std::unique_lock<std::mutex> g(m);
        // The predicate is tested before sleeping, so an arrival that beats the wait is not lost:
        // with count already 3, WaitFor(3) returns at once.
        cv.wait(g, [&] { return count >= n; });
    }
};

KytNngMessage* Echo(KytNngMessage* request, void*)
{
    // The response is a message of its own; the request pointer is not handed back.
    return KytNngMessage_Clone(request);
}

void Arrived(KytNngMessage*, void* context)
{
    static_cast<Counter*>(context)->Add();
}

struct ChannelPair {
    KytNngChannel* listener = nullptr;
    KytNngChannel* dialer = nullptr;
    explicit ChannelPair(const std::string& url, Counter* counter)
    {
        // The listener comes first so that the address exists when the dialer connects to it.
        listener = KytNngChannel_New(KytNngSocket_Listen(url.c_str()));
        dialer = KytNngChannel_New(KytNngSocket_Connect(url.c_str()));
        if (!listener || !dialer)
            return;
        // Callbacks are registered before either channel starts, so no message can arrive without
        // its handler.
        KytNngChannel_RegisterCallback(listener, KYT_NNG_CALLBACK_REQUEST, &Echo, nullptr);
        KytNngChannel_RegisterCallback(listener, KYT_NNG_CALLBACK_NOTIFICATION, &Arrived, counter);
        if (KytNngChannel_Start(listener) != 1 || KytNngChannel_Start(dialer) != 1) {
            // Both pointers are cleared after freeing: the destructor then has nothing to free
            // twice, and callers recognise the failure by the null dialer.
            KytNngChannel_Free(dialer);
            KytNngChannel_Free(listener);
            dialer = listener = nullptr;
        }
    }
    ~ChannelPair()
    {
        KytNngChannel_Free(dialer);
        KytNngChannel_Free(listener);
    }
};

void RoundTripKyt(benchmark::State& state, bool ipc)
{
    Counter unused;
    ChannelPair pair(Url(ipc, "kyt-rt"), &unused);
    if (!pair.dialer) {
        state.SkipWithError("no channel");
        return;
    }
    for (auto _ : state) {
        KytNngMessage* response = nullptr;
        if (KytNngChannel_SendRequestWithTimeout(pair.dialer, Message(kSmall), &response, -1) != 1) {
            state.SkipWithError("request failed");
            return;
        }
        KytNngMessage_Free(response);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void LargeKyt(benchmark::State& state, bool ipc)
{
    // Declared before the pair, hence destroyed after it; the listener's callback keeps a pointer
    // to this counter until the pair is gone.
    Counter counter;
    ChannelPair pair(Url(ipc, "kyt-large"), &counter);
    if (!pair.dialer) {
        state.SkipWithError("no channel");
        return;
    }
    uint64_t sent = 0;
    for (auto _ : state) {
        KytNngMessage* m = Message(kLarge);
        int attempts = 0;
        // A failed send leaves the message with this loop, which offers the same one again and
        // frees it itself on the hundredth failure. The attempt count starts afresh for each
        // message.
        while (KytNngChannel_SendNotification(pair.dialer, m) != 1) {
            if (++attempts == 100) { // a peer that takes nothing for 10 s
                KytNngMessage_Free(m);
                state.SkipWithError("send failed");
                return;
            }
        }
        // Waits for the total sent so far, so the iteration ends only once this message has
        // reached the callback.
        counter.WaitFor(++sent);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLarge));
}

// The bare loop: two pair1 sockets, a thread on the listening one that echoes (round trip) or counts (one-way).
struct BarePair {
    nng_socket listener = NNG_SOCKET_INITIALIZER;
    nng_socket dialer = NNG_SOCKET_INITIALIZER;
    std::thread peer;
    bool ok = false;
    BarePair(const std::string& url, bool echo, Counter* counter)
    {
        if (nng_pair1_open(&listener) != 0 || nng_pair1_open(&dialer) != 0)
            return;
        // Set before listening and dialing, so the connection is made with the size limit already
        // in force.
        nng_socket_set_size(listener, NNG_OPT_RECVMAXSZ, KYT_NNG_MAX_MESSAGE_SIZE);
        nng_socket_set_size(dialer, NNG_OPT_RECVMAXSZ, KYT_NNG_MAX_MESSAGE_SIZE);
        if (nng_listen(listener, url.c_str(), nullptr, 0) != 0 || nng_dial(dialer, url.c_str(), nullptr, 0) != 0)
            return;
        peer = std::thread([this, echo, counter] {
            nng_msg* msg = nullptr;
            while (nng_recvmsg(listener, &msg, 0) == 0) {
                if (echo) {
                    // nng takes over a message only when the send succeeds; after a failure it is
                    // still ours to free.
                    if (nng_sendmsg(listener, msg, 0) != 0)
                        nng_msg_free(msg);
                } else {
                    nng_msg_free(msg);
                    counter->Add();
                }
            }
        });
        ok = true;
    }
    ~BarePair()
    {
        // Closing the listener makes the blocked nng_recvmsg fail, which ends the peer's loop.
        // Joining before the close would wait forever.
        nng_close(dialer);
        nng_close(listener);
        if (peer.joinable())
            peer.join();
    }
};

nng_msg* BareMessage(uint32_t size)
{
    nng_msg* msg = nullptr;
    if (nng_msg_alloc(&msg, size) != 0)
        return nullptr;
    std::memset(nng_msg_body(msg), 0x5A, size);
    return msg;
}

void RoundTripBaseline(benchmark::State& state, bool ipc)
{
    BarePair pair(Url(ipc, "bare-rt"), true, nullptr);
    if (!pair.ok) {
        state.SkipWithError("no socket");
        return;
    }
    for (auto _ : state) {
        nng_msg* msg = BareMessage(kSmall);
        nng_msg* reply = nullptr;
        if (nng_sendmsg(pair.dialer, msg, 0) != 0 || nng_recvmsg(pair.dialer, &reply, 0) != 0) {
            state.SkipWithError("send/recv failed");
            return;
        }
        nng_msg_free(reply);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void LargeBaseline(benchmark::State& state, bool ipc)
{
    Counter counter;
    BarePair pair(Url(ipc, "bare-large"), false, &counter);
    if (!pair.ok) {
        state.SkipWithError("no socket");
        return;
    }
    uint64_t sent = 0;
    for (auto _ : state) {
        nng_msg* msg = BareMessage(kLarge);
        if (nng_sendmsg(pair.dialer, msg, 0) != 0) {
            state.SkipWithError("send failed");
            return;
        }
        counter.WaitFor(++sent);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLarge));
}

} // namespace

// The captured flag picks the transport (false for inproc, true for ipc), and Name replaces the
// generated name so that both sides of a pair share a prefix.
BENCHMARK_CAPTURE(RoundTripKyt, inproc, false)->Name("Ipc_RoundTrip_Inproc/kyt");
BENCHMARK_CAPTURE(RoundTripBaseline, inproc, false)->Name("Ipc_RoundTrip_Inproc/baseline");
BENCHMARK_CAPTURE(RoundTripKyt, ipc, true)->Name("Ipc_RoundTrip_Ipc/kyt");
BENCHMARK_CAPTURE(RoundTripBaseline, ipc, true)->Name("Ipc_RoundTrip_Ipc/baseline");
BENCHMARK_CAPTURE(LargeKyt, inproc, false)->Name("Ipc_1MiB_Inproc/kyt");
BENCHMARK_CAPTURE(LargeBaseline, inproc, false)->Name("Ipc_1MiB_Inproc/baseline");
BENCHMARK_CAPTURE(LargeKyt, ipc, true)->Name("Ipc_1MiB_Ipc/kyt");
BENCHMARK_CAPTURE(LargeBaseline, ipc, true)->Name("Ipc_1MiB_Ipc/baseline");
