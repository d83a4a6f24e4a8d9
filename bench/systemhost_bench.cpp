// The system host: graphics-update round trips (a 4-byte request answered by about 500 KB of ready-framed session
// messages, a 1920x1080 frame's worth) from the client through the server to a platform object that copies a
// prepared frame into the reply, over inproc and ipc, against nng's bare pair1 exchange of the same sizes between
// the same two kinds of thread (the answering side copying the same frame into a fresh message).
#include "services/system_host_client.h"
#include "services/system_host_server.h"
#include "services/system_interface.h"

#include "rtc/nng_socket.h"

#include <benchmark/benchmark.h>
#include <nng/nng.h>
#include <nng/protocol/pair1/pair.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

namespace {

constexpr size_t kFrameBytes = 500000;

// Session messages of at most 60000 body bytes with the 4-byte header, kFrameBytes in all.
const std::string& Frame()
{
    static const std::string frame = [] {
        std::string out;
        while (out.size() < kFrameBytes) {
            const size_t body = std::min<size_t>(60000, kFrameBytes - out.size() - 4);
            const uint32_t word = static_cast<uint32_t>(body) | (66u << 16) | (0x80u << 24);
            for (int b = 0; b < 4; ++b)
                out.push_back(static_cast<char>(word >> (8 * b)));
            out.append(body, static_cast<char>(0x5A));
        }
        return out;
    }();
    return frame;
}

// The reply as the platform writes it: {1, status, the frame}.
void WriteUpdate(uint8_t* p)
{
    const std::string& frame = Frame();
    const uint32_t words[2] = {1, static_cast<uint32_t>(frame.size())};
    for (int w = 0; w < 2; ++w)
        for (int b = 0; b < 4; ++b)
            p[w * 4 + b] = static_cast<uint8_t>(words[w] >> (8 * b));
    std::memcpy(p + 8, frame.data(), frame.size());
}

int Ok(KytSystem*)
{
    return 1;
}

bool Register(KytSystem*, const char*, KytCallbackFunction, void*)
{
    return true;
}

int GraphicsUpdate(KytSystem*, KytSystemReply* reply)
{
    const int rv = reply->SetLength(reply->message, static_cast<uint32_t>(8 + Frame().size()));
    if (rv != 1)
        return rv;
    WriteUpdate(reply->GetData(reply->message));
    return 1;
}

KytSystem MakeSystem()
{
    KytSystem s{};
    s.Init = &Ok;
    s.Uninit = &Ok;
    s.Free = &Ok;
    s.RegisterCallback = &Register;
    s.GetGraphicsUpdate = &GraphicsUpdate;
    return s;
}

// A private runtime folder for the run's ipc endpoints.
struct RuntimeFolder {
    std::string path;
    RuntimeFolder()
    {
        char templ[] = "/tmp/kyt_systemhost_bench_XXXXXX";
        if (mkdtemp(templ)) {
            path = templ;
            setenv("XDG_RUNTIME_DIR", path.c_str(), 1);
        }
    }
    ~RuntimeFolder()
    {
        unsetenv("XDG_RUNTIME_DIR");
        if (!path.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    }
};

void UpdateKyt(benchmark::State& state, bool ipc)
{
    RuntimeFolder folder;
    KytSystem system = MakeSystem();
    KytSystemHostServer* server = KytSystemHostServer_NewWithSystem(&system, !ipc);
    KytSystemHostClient* client = KytSystemHostClient_New(nullptr, !ipc);
    if (!server || KytSystemHostServer_Listen(server) != 1 || KytSystemHostClient_Connect(client) != 1) {
        state.SkipWithError("no system host");
        KytSystemHostClient_Free(client);
        KytSystemHostServer_Free(server);
        return;
    }
    for (auto _ : state) {
        KytNngMessage* reply = nullptr;
        if (KytSystemHostClient_GetGraphicsUpdate(client, &reply) != 1) {
            state.SkipWithError("update failed");
            break;
        }
        benchmark::DoNotOptimize(KytNngMessage_GetData(reply));
        KytNngMessage_Free(reply);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (8 + Frame().size())));
    KytSystemHostClient_Free(client);
    KytSystemHostServer_Free(server);
}

// The bare exchange: a pair1 dialer sends 4 bytes, a thread on the listener answers each with the update.
struct BareExchange {
    nng_socket listener = NNG_SOCKET_INITIALIZER;
    nng_socket dialer = NNG_SOCKET_INITIALIZER;
    std::thread peer;
    bool ok = false;
    explicit BareExchange(const std::string& url)
    {
        if (nng_pair1_open(&listener) != 0 || nng_pair1_open(&dialer) != 0)
            return;
        nng_socket_set_size(listener, NNG_OPT_RECVMAXSZ, KYT_NNG_MAX_MESSAGE_SIZE);
        nng_socket_set_size(dialer, NNG_OPT_RECVMAXSZ, KYT_NNG_MAX_MESSAGE_SIZE);
        if (nng_listen(listener, url.c_str(), nullptr, 0) != 0 || nng_dial(dialer, url.c_str(), nullptr, 0) != 0)
            return;
        peer = std::thread([this] {
            nng_msg* request = nullptr;
            while (nng_recvmsg(listener, &request, 0) == 0) {
                nng_msg_free(request);
                nng_msg* reply = nullptr;
                if (nng_msg_alloc(&reply, 8 + Frame().size()) != 0)
                    break;
                WriteUpdate(static_cast<uint8_t*>(nng_msg_body(reply)));
                if (nng_sendmsg(listener, reply, 0) != 0)
                    nng_msg_free(reply);
            }
        });
        ok = true;
    }
    ~BareExchange()
    {
        nng_close(dialer);
        nng_close(listener);
        if (peer.joinable())
            peer.join();
    }
};

void UpdateBaseline(benchmark::State& state, bool ipc)
{
    RuntimeFolder folder;
    std::string url = "inproc://bare-update-" + std::to_string(getpid());
    if (ipc) {
        char buffer[KYT_NNG_URL_SIZE];
        url = KytNngTransport_FormatUrl(buffer, sizeof(buffer), KYT_NNG_TRANSPORT_IPC, "bare-update") > 0 ? buffer : "";
    }
    BareExchange pair(url);
    if (!pair.ok) {
        state.SkipWithError("no socket");
        return;
    }
    for (auto _ : state) {
        nng_msg* request = nullptr;
        nng_msg* reply = nullptr;
        if (nng_msg_alloc(&request, 4) != 0 || nng_sendmsg(pair.dialer, request, 0) != 0 ||
            nng_recvmsg(pair.dialer, &reply, 0) != 0) {
            state.SkipWithError("send/recv failed");
            return;
        }
        benchmark::DoNotOptimize(nng_msg_body(reply));
        nng_msg_free(reply);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (8 + Frame().size())));
}

} // namespace

BENCHMARK_CAPTURE(UpdateKyt, inproc, false)->Name("SystemHost_GraphicsUpdate_Inproc/kyt");
BENCHMARK_CAPTURE(UpdateBaseline, inproc, false)->Name("SystemHost_GraphicsUpdate_Inproc/baseline");
BENCHMARK_CAPTURE(UpdateKyt, ipc, true)->Name("SystemHost_GraphicsUpdate_Ipc/kyt");
BENCHMARK_CAPTURE(UpdateBaseline, ipc, true)->Name("SystemHost_GraphicsUpdate_Ipc/baseline");
