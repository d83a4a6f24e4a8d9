// File-transfer throughput: a 200 MB file sent from the viewer's file-transfer channel to the sharer's, each loaded
// by its channel manager, the two managers joined by a TLS session transport over a loopback socket pair (one
// receiving thread per end reading framed messages into RecvMsg), chunks paced only by the session (no 100 ms
// interval). The source is read from and the target written to the temporary folder.
//
// Baseline: the same 200 MB through a bare mbed TLS write/read loop in writes of 8192 bytes, the channel's largest
// chunk, with the same certificate and socket options; the ratio is what the channel, its framing, its worker and
// the file work add over moving the bytes through TLS.
#include "raw_loops.h"

#include "channel/access.h"
#include "channel/filetransfer/filetransfer.h"
#include "channel/host.h"
#include "channel/manager.h"
#include "channel/registry/registry.h"
#include "core/proto.h"
#include "rtc/bio.h"
#include "rtc/cert.h"
#include "rtc/tcp.h"
#include "rtc/tls.h"
#include "rtc/transport.h"
#include "utils/file.h"
#include "utils/platform.h"

#include "net_fixture.h"
#include "pki_fixture.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// 200 * 1,048,576 = 209,715,200 bytes.
constexpr uint64_t kBytes = 200ull << 20;
constexpr uint32_t kChunk = 8192;
constexpr uint32_t kWaitMs = 30000;

// Made on the first call and kept for the whole process, so both benchmarks use the same
// certificate. A null result is checked in Session.
KytCert* Identity()
{
    static KytCert* identity = kyt_test::MakeIdentity();
    return identity;
}

int AcceptAny(void*, KytCert*, const char*, const char*, uint32_t*, void*)
{
    return 1;
}

// The descriptor travels inside the pointer argument as a value, not as the address of a variable.
// The control call answers 0 on success.
bool Attach(KytTransport* transport, int fd)
{
    KytBio* tcp = KytTransport_GetBio(transport, KYT_BIO_TYPE_TCP);
    return tcp && KytBio_Call(tcp, KYT_BIO_CTRL_SET_SOCKET, reinterpret_cast<void*>(static_cast<intptr_t>(fd)), 0) == 0;
}

bool IsEnabled(KytAccessControl*, uint16_t)
{
    return true;
}

// Gives the managers an opaque non-null handle, the address of a static int. IsEnabled ignores it,
// and nothing may read it as a real KytAccessControl.
KytAccessControl* AccessControl()
{
    static int object;
    return reinterpret_cast<KytAccessControl*>(&object);
}

struct HostCompanion {
    KytChannelHostCompanion base;
};

void FreeHostCompanion(void* companion)
{
    delete static_cast<HostCompanion*>(companion);
}

// Loads the server end of the file-transfer channel into the host. The returned object carries
// FreeHostCompanion, which matches the new used here. Session registers this function under
// "KytChannelHost".
void* MakeHostCompanion(KytChannelHost* host)
{
    const KytChannelEntryFn entries[] = {KytFileTransferServer_ChannelEntry};
    KytChannelHost_LoadChannels(host, entries, 1);
    return new HostCompanion{{nullptr, FreeHostCompanion}};
}

// Picks the file-transfer channel out of those opened and stores it where context points, which is
// the clientChannel or serverChannel member of Session.
void OnOpen(void* context, const char* name, int32_t, void* channel)
{
    if (std::string(name) == "KytFileTransfer")
        *static_cast<KytFileTransferChannel**>(context) = static_cast<KytFileTransferChannel*>(channel);
}

int32_t Write(void* context, const uint8_t* data, uint32_t length)
{
    return KytTransport_Send(static_cast<KytTransport*>(context), data, length);
}

// Reads framed messages from the transport into the manager until the transport closes or stop is set.
void Receive(KytTransport* transport, KytChannelManager* manager, const std::atomic<bool>* stop)
{
    while (!stop->load()) {
        // The wait is cut to 100 ms so that stop is noticed on an idle connection. A negative
        // result ends the thread, and zero means nothing has arrived yet.
        const int ready = KytTransport_WaitData(transport, KYT_PROTO_SHORT_HEADER_SIZE, 100);
        if (ready < 0)
            return;
        if (ready == 0)
            continue;
        const uint8_t* head = KytTransport_ViewData(transport, KYT_PROTO_SHORT_HEADER_SIZE);
        size_t total;
        // In a short header the first two bytes hold the body length, low byte first: 0x34, 0x12
        // means 0x1234 = 4660 bytes after the header. Otherwise the first four bytes form a 32-bit
        // length in the same order.
        if (head[3] & KYT_PROTO_FLAG_SHORT_HEADER) {
            total = KYT_PROTO_SHORT_HEADER_SIZE + (head[0] | (head[1] << 8));
        } else {
            total = KYT_PROTO_LONG_HEADER_SIZE +
                    (static_cast<uint32_t>(head[0]) | (static_cast<uint32_t>(head[1]) << 8) |
                     (static_cast<uint32_t>(head[2]) << 16) | (static_cast<uint32_t>(head[3]) << 24));
        }
        if (KytTransport_WaitData(transport, total, kWaitMs) != 1)
            return;
        KytStream s{};
        // The stream points straight into the transport's data, with no copy, so RecvMsg has to be
        // finished before SeekData moves on.
        s.buffer = s.pointer = KytTransport_ViewData(transport, total);
        s.length = s.capacity = total;
        KytProtoHeader header{};
        if (KytProto_ReadHeader(&s, &header) == 1)
            KytChannelManager_RecvMsg(manager, &header);
        // Done even when the header could not be read, so that message is skipped and the loop
        // goes on with the next.
        KytTransport_SeekData(transport, total);
    }
}

// Both ends of one session with their file-transfer channels started.
struct Session {
    KytTransport* clientTransport = nullptr;
    KytTransport* serverTransport = nullptr;
    KytChannelManager* client = nullptr;
    KytChannelManager* server = nullptr;
    KytFileTransferChannel* clientChannel = nullptr;
    KytFileTransferChannel* serverChannel = nullptr;
    std::atomic<bool> stop{false};
    std::thread clientReceiver;
    std::thread serverReceiver;
    std::string folder;
    // Set by the last step of the constructor. An early return leaves it false, and the destructor
    // then cleans up whatever had been built.
    bool ok = false;

    Session()
    {
        char pattern[] = "/tmp/kyt_ft_bench_XXXXXX";
        if (!mkdtemp(pattern))
            return;
        folder = pattern;
        int a = -1, b = -1;
        if (!Identity() || !kyt_test::LoopbackSocketPair(a, b))
            return;
        clientTransport = KytTransport_New(KYT_TRANSPORT_FLAG_TLS);
        serverTransport = KytTransport_New(KYT_TRANSPORT_FLAG_TLS);
        if (!Attach(clientTransport, a) || !Attach(serverTransport, b))
            return;
        KytTransport_RegisterCallback(clientTransport, KYT_TLS_CALLBACK_VERIFY, AcceptAny, nullptr);
        KytTransport_SetCert(serverTransport, KytCert_Clone(Identity()));
        int accepted = 0;
        // The accepting end needs its own thread because a handshake has both sides waiting on
        // each other. accepted may be read only after the join.
        std::thread accepting([&] { accepted = KytTransport_TlsAccept(serverTransport, kWaitMs, nullptr); });
        const int connected = KytTransport_TlsConnect(clientTransport, kWaitMs, nullptr);
        accepting.join();
        if (connected != 1 || accepted != 1)
            return;

        // Static, so the table outlives the constructor.
        static const KytChannelAccessHooks hooks{IsEnabled, IsEnabled, nullptr};
        KytChannel_SetAccessHooks(&hooks);
        KytChannelRegistry_Install();
        KytPlatform_SetEntry(nullptr, "KytChannelHost", reinterpret_cast<KytPlatformFn>(&MakeHostCompanion));
        client = KytChannelManager_New(false, false, AccessControl());
        server = KytChannelManager_New(true, false, AccessControl());
        if (!client || !server)
            return;
        KytChannelManager_RegisterCallback(client, "Open", OnOpen, &clientChannel);
        KytChannelManager_RegisterCallback(server, "Open", OnOpen, &serverChannel);
        KytChannelManager_RegisterCallback(client, "Write", Write, clientTransport);
        KytChannelManager_RegisterCallback(server, "Write", Write, serverTransport);
        // The client channel is loaded directly through its entry function; the server one is
        // loaded in MakeHostCompanion.
        KytFileTransferClient_ChannelEntry(KytChannelManager_GetEntryPoints(client));
        // Both receivers run before Load and Begin, so that whatever the managers send each other
        // while starting is read.
        clientReceiver = std::thread(Receive, clientTransport, client, &stop);
        serverReceiver = std::thread(Receive, serverTransport, server, &stop);
        if (KytChannelManager_Load(server) != 1 || KytChannelManager_Load(client) != 1 ||
            KytChannelManager_Begin(server) != 1 || KytChannelManager_Begin(client) <= 0)
            return;
        // Being ready is not enough: OnOpen must also have stored both channel pointers, which are
        // used right after this.
        if (!WaitUntil([&] {
                return KytChannelManager_GetState(client) == KYT_CHANNEL_MANAGER_READY &&
                       KytChannelManager_GetState(server) == KYT_CHANNEL_MANAGER_READY;
            }) ||
            !clientChannel || !serverChannel)
            return;
        // The received file keeps the name source.bin, so it needs a folder of its own beside the
        // source.
        KytFileTransferChannel_SetDownloadDirectory(serverChannel, (folder + "/in").c_str());
        for (KytFileTransferChannel* c : {clientChannel, serverChannel}) {
            KytFileTransferChannel_SetChunkInterval(c, 0);
            KytFileTransferChannel_SetProgressInterval(c, 1000);
            KytFileTransferChannel_Start(c);
        }
        KytChannelManager_Activate(server);
        KytChannelManager_Activate(client);
        ok = WaitUntil([&] { return KytFileTransferChannel_HasAccess(clientChannel); });
    }

    // Takes the session down in dependency order: channels, managers, receiving threads, and then
    // the memory those threads were using. Freeing a manager or transport before the joins would
    // pull it from under Receive.
    ~Session()
    {
        if (clientChannel)
            KytFileTransferChannel_Stop(clientChannel);
        if (serverChannel)
            KytFileTransferChannel_Stop(serverChannel);
        if (client)
            KytChannelManager_Terminate(client);
        if (server)
            KytChannelManager_Terminate(server);
        stop = true;
        // Not joinable if the constructor returned before starting the threads.
        if (clientReceiver.joinable())
            clientReceiver.join();
        if (serverReceiver.joinable())
            serverReceiver.join();
        KytChannelManager_Free(client);
        KytChannelManager_Free(server);
        // These two settings are process-wide, so they are cleared for whatever runs next.
        KytPlatform_SetEntry(nullptr, "KytChannelHost", nullptr);
        KytChannel_SetAccessHooks(nullptr);
        KytTransport_Free(clientTransport);
        KytTransport_Free(serverTransport);
        if (!folder.empty()) {
            // Files go before folders and the inner folder before the outer, since a folder must
            // be empty to be removed.
            DeleteFileX((folder + "/source.bin").c_str());
            DeleteFileX((folder + "/in/source.bin").c_str());
            RemoveDirectoryX((folder + "/in").c_str());
            RemoveDirectoryX(folder.c_str());
        }
    }

    // Polls the condition until it holds or 30 seconds have passed. The 200 microsecond sleep
    // limits how late a finished transfer is noticed, which is tiny beside the time 200 MB takes.
    template <typename F> static bool WaitUntil(F condition)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }
};

void FileTransferKyt(benchmark::State& state)
{
    Session session;
    if (!session.ok) {
        state.SkipWithError("session could not be built");
        return;
    }
    const std::string source = session.folder + "/source.bin";
    {
        std::vector<uint8_t> bytes(kBytes, 0x5A);
        if (!KytFile_Save(source.c_str(), bytes.data(), bytes.size())) {
            state.SkipWithError("source could not be written");
            return;
        }
    }
    const std::string target = session.folder + "/in/source.bin";
    for (auto _ : state) {
        KytFileTransferSessionContext* transfer = nullptr;
        // A transfer counts as complete when neither end has a session left and the target has its
        // full size. The sender's count alone would not show that the receiver has finished
        // writing.
        if (KytFileTransferChannel_Create(session.clientChannel, &transfer, source.c_str()) != 1 ||
            !Session::WaitUntil([&] {
                return KytFileTransferChannel_GetSessionCount(session.clientChannel) == 0 &&
                       KytFileTransferChannel_GetSessionCount(session.serverChannel) == 0;
            }) ||
            KytFile_Size(target.c_str()) != kBytes) {
            state.SkipWithError("transfer failed");
            return;
        }
        // Removing the target is not timed, and it makes each iteration write a new file.
        state.PauseTiming();
        DeleteFileX(target.c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void FileTransferBaseline(benchmark::State& state)
{
    kyt_bench::RawTlsPair pair(Identity());
    if (!pair.ready) {
        state.SkipWithError("handshake failed");
        return;
    }
    const std::vector<uint8_t> chunk(kChunk, 0x5A);
    for (auto _ : state) {
        // 209,715,200 / 8192 = 25,600 writes per iteration.
        if (!kyt_bench::TlsTransfer(pair, chunk.data(), kChunk, kBytes)) {
            state.SkipWithError("transfer failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

} // namespace

// A fixed count of three keeps the library from choosing how many of these long transfers to run.
// Both names get the same iterations part, so the reporter still pairs them.
BENCHMARK(FileTransferKyt)->Name("FileTransfer200MB/kyt")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(FileTransferBaseline)->Name("FileTransfer200MB/baseline")->Unit(benchmark::kMillisecond)->Iterations(3);
