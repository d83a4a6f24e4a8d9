// The relay association on loopback: session-transport throughput over the chain that connect selected, with the
// session's own end-to-end TLS on it, through a host candidate (the sharer's own listener, handed over as the
// sharing server's listener hook does) and through a relay candidate (a bare forwarding relay of this benchmark's
// own: one framed request and reply, then two threads copying bytes). 32 MiB in 64 KiB messages, as the transport
// benchmark moves them.
//
// Baselines: a bare mbed TLS write/read loop on a loopback pair (RelayHost/baseline, RelayRelay/baseline), so the
// ratio is what the association's chain and the session transport add over TLS itself (goals: host >= 0.9x, relay
// >= 0.7x throughput, so time ratios <= 1.11 and <= 1.43). RelayConnect/kyt is the time from VynAssociation_Connect
// to a selected host candidate (goal < 300 ms; the waiter's 250 ms grace after the first success is part of it).
#include "raw_loops.h"

#include "core/vaz/vyn/vyn_association.h"
#include "core/vaz/vyn/vyn_handshake.h"
#include "rtc/acceptor.h"
#include "rtc/bio.h"
#include "rtc/cert.h"
#include "rtc/tls.h"
#include "rtc/transport.h"

#include "pki_fixture.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t kBytes = 32ull << 20;
constexpr uint32_t kMessage = 64 << 10;
constexpr uint32_t kWaitMs = 30000;

KytCert* Identity()
{
    static KytCert* identity = kyt_test::MakeIdentity();
    return identity;
}

int AcceptAny(void*, KytCert*, const char*, const char*, uint32_t*, void*)
{
    return 1;
}

std::vector<std::string> NoLocalAddresses() { return {}; }

std::string NewId()
{
    vaz::Uuid id;
    KytGuid_Generate(&id.guid);
    return id.to_string();
}

// A listening socket on 127.0.0.1 with a port of the system's choice.
int Listen(int* port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return fd;
}

// The sharer's listener: every accepted connection goes to the association's hand-over, as the sharing server's
// listener check passes relay connect requests on.
class HostListener {
public:
    HostListener()
    {
        fd_ = Listen(&port_);
        if (fd_ >= 0)
            thread_ = std::thread([this] { Run(); });
    }
    ~HostListener()
    {
        stop_ = true;
        if (fd_ >= 0)
            ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            ::close(fd_);
    }
    int port() const { return port_; }

private:
    void Run()
    {
        while (!stop_) {
            const int socket = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (socket < 0)
                return;
            KytAcceptor* acceptor = KytAcceptor_New(0);
            KytAcceptor_SetSocket(acceptor, socket);
            if (!KytAcceptor_TcpInit(acceptor)) {
                KytAcceptor_Free(acceptor);
                ::close(socket);
                continue;
            }
            (void)VynAssociation_TakeIncoming(acceptor);
        }
    }
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A bare forwarding relay: reads one frame holding "GET /vyn/accept|connect/<association>/<candidate> ...",
// answers 200 in one frame, keeps an accepting end per candidate and joins a connecting end to it.
class ForwardingRelay {
public:
    ForwardingRelay()
    {
        fd_ = Listen(&port_);
        if (fd_ >= 0)
            thread_ = std::thread([this] { Run(); });
    }
    ~ForwardingRelay()
    {
        stop_ = true;
        if (fd_ >= 0)
            ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable())
            thread_.join();
        for (auto& t : forwarders_)
            t.join();
        for (auto& [key, fd] : waiting_)
            ::close(fd);
        if (fd_ >= 0)
            ::close(fd_);
    }
    int port() const { return port_; }

private:
    static bool ReadAll(int fd, uint8_t* data, size_t size)
    {
        for (size_t done = 0; done < size;) {
            const ssize_t n = ::recv(fd, data + done, size - done, 0);
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    static bool WriteAll(int fd, const uint8_t* data, size_t size)
    {
        for (size_t done = 0; done < size;) {
            const ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    static void Forward(int from, int to)
    {
        std::vector<uint8_t> buffer(256 << 10);
        while (true) {
            const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
            if (n <= 0 || !WriteAll(to, buffer.data(), static_cast<size_t>(n)))
                break;
        }
        ::shutdown(to, SHUT_WR);
    }
    void Run()
    {
        while (!stop_) {
            const int socket = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (socket < 0)
                return;
            const int one = 1;
            ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            uint8_t header[8];
            if (!ReadAll(socket, header, 8) || header[0] != 'V' || header[1] != 'Y' || header[2] != 'N') {
                ::close(socket);
                continue;
            }
            const size_t length = (size_t{header[4]} << 8 | header[5]);
            std::string text(length > 8 ? length - 8 : 0, '\0');
            if (!ReadAll(socket, reinterpret_cast<uint8_t*>(text.data()), text.size())) {
                ::close(socket);
                continue;
            }
            for (char& c : text)
                c = static_cast<char>(c ^ header[7]);
            const size_t start = text.find(' ') + 1;
            const std::string path = text.substr(start, text.find(' ', start) - start);
            const bool accept = path.rfind("/vyn/accept/", 0) == 0;
            const std::string key = path.substr(path.find('/', 5) + 1);
            const std::string reply = "HTTP/1.1 200 OK\r\nVyn-Version: 2\r\n\r\n";
            std::vector<uint8_t> frame = {'V', 'Y', 'N', 0, 0, static_cast<uint8_t>(reply.size() + 8), 0, 0};
            frame.insert(frame.end(), reply.begin(), reply.end());
            std::lock_guard guard(lock_);
            if (accept) {
                waiting_[key] = socket;
                WriteAll(socket, frame.data(), frame.size());
                continue;
            }
            const auto it = waiting_.find(key);
            if (it == waiting_.end()) {
                ::close(socket);
                continue;
            }
            const int other = it->second;
            waiting_.erase(it);
            WriteAll(socket, frame.data(), frame.size());
            forwarders_.emplace_back([socket, other] {
                std::thread back([socket, other] { Forward(other, socket); });
                Forward(socket, other);
                back.join();
                ::close(socket);
                ::close(other);
            });
        }
    }
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex lock_;
    std::map<std::string, int> waiting_;
    std::vector<std::thread> forwarders_;
};

struct AssociationDeleter {
    void operator()(VynAssociation* a) const { VynAssociation_Free(a); }
};
using Association = std::unique_ptr<VynAssociation, AssociationDeleter>;

struct Chains {
    KytBio* sharer = nullptr;
    KytBio* viewer = nullptr;
    double connectSeconds = 0;
};

// Accept with the given candidate list (host or relay), connect, select on both sides and take both chains.
Chains Meet(const std::string& candidateUrl, bool relay)
{
    Chains chains;
    const std::string id = NewId();
    kyt_event cancel = kyt_event_create(true, false);
    Association server(VynAssociation_New(1));
    VynAssociation_SetId(server.get(), id.c_str());
    const std::string list =
        nlohmann::json{{"id", id}, {"candidates", {{{"id", NewId()}, {"url", candidateUrl}}}}}.dump();
    if (relay)
        server->add_relay_candidates(list);
    else
        VynAssociation_AddHostCandidates(server.get(), list.c_str());
    // A host-only accept waits its whole time-out: keep it short.
    if (VynAssociation_Accept(server.get(), relay ? 5000 : 20, &cancel) == 1) {
        char* answer = VynAssociation_GetLocalDescription(server.get());
        Association client(VynAssociation_New(0));
        VynAssociation_SetId(client.get(), id.c_str());
        VynAssociation_SetRemoteDescription(client.get(), answer);
        VynAssociation_FreeText(answer);
        const auto start = std::chrono::steady_clock::now();
        if (VynAssociation_Connect(client.get(), 5000, &cancel) == 1) {
            chains.connectSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            char* selected = VynAssociation_GetSelectedCandidateId(client.get());
            chains.viewer = VynAssociation_TakeSelectedBio(client.get());
            if (VynAssociation_SelectCandidate(server.get(), selected))
                chains.sharer = VynAssociation_TakeSelectedBio(server.get());
            VynAssociation_FreeText(selected);
        }
    }
    kyt_event_close(cancel);
    return chains;
}

struct Pair {
    KytTransport* sender = nullptr;
    KytTransport* receiver = nullptr;
    ~Pair()
    {
        KytTransport_Free(sender);
        KytTransport_Free(receiver);
    }
};

// The session's transports on both chains, with its own TLS over them.
bool MakeSession(Chains chains, Pair& pair)
{
    if (!chains.sharer || !chains.viewer || !Identity()) {
        KytBio_ChainFree(chains.sharer);
        KytBio_ChainFree(chains.viewer);
        return false;
    }
    VynSessionTlsOptions viewerTls;
    viewerTls.serverName = "localhost";
    viewerTls.verify = AcceptAny;
    VynSessionTlsOptions sharerTls;
    sharerTls.cert = Identity();
    KytBio* viewerHead = VynSessionTls_Wrap(chains.viewer, viewerTls);
    KytBio* sharerHead = VynSessionTls_Wrap(chains.sharer, sharerTls);
    if (!viewerHead || !sharerHead) {
        KytBio_ChainFree(viewerHead ? viewerHead : chains.viewer);
        KytBio_ChainFree(sharerHead ? sharerHead : chains.sharer);
        return false;
    }
    pair.sender = KytTransport_New(KYT_TRANSPORT_FLAG_CHAIN);
    pair.receiver = KytTransport_New(KYT_TRANSPORT_FLAG_CHAIN);
    KytTransport_BioAccept(pair.sender, viewerHead);
    KytTransport_BioAccept(pair.receiver, sharerHead);
    int accepted = 0;
    std::thread accepting([&] { accepted = KytTransport_TlsAccept(pair.receiver, kWaitMs, nullptr); });
    const int connected = KytTransport_TlsConnect(pair.sender, kWaitMs, nullptr);
    accepting.join();
    return connected == 1 && accepted == 1;
}

void RunSession(benchmark::State& state, Pair& pair)
{
    const std::vector<uint8_t> message(kMessage, 0x5A);
    for (auto _ : state) {
        std::thread writer([&] {
            for (uint64_t sent = 0; sent < kBytes; sent += kMessage)
                if (KytTransport_Send(pair.sender, message.data(), kMessage) != static_cast<int>(kMessage))
                    return;
        });
        bool ok = true;
        for (uint64_t received = 0; ok && received < kBytes; received += kMessage) {
            ok = KytTransport_WaitData(pair.receiver, kMessage, kWaitMs) == 1;
            benchmark::DoNotOptimize(KytTransport_ViewData(pair.receiver, kMessage));
            KytTransport_SeekData(pair.receiver, kMessage);
        }
        writer.join();
        if (!ok) {
            state.SkipWithError("transfer failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void RelayHostKyt(benchmark::State& state)
{
    VynLocalAddresses_SetSourceForTesting(NoLocalAddresses);
    HostListener listener;
    Pair pair;
    if (!MakeSession(Meet("tcp://127.0.0.1:" + std::to_string(listener.port()), false), pair)) {
        state.SkipWithError("no session over the host candidate");
        return;
    }
    RunSession(state, pair);
}

void RelayRelayKyt(benchmark::State& state)
{
    VynLocalAddresses_SetSourceForTesting(NoLocalAddresses);
    ForwardingRelay relay;
    Pair pair;
    if (!MakeSession(Meet("tcp://127.0.0.1:" + std::to_string(relay.port()) + "?ctype=relay", true), pair)) {
        state.SkipWithError("no session over the relay candidate");
        return;
    }
    RunSession(state, pair);
    KytTransport_Disconnect(pair.sender);
    KytTransport_Disconnect(pair.receiver);
}

void RunTlsBaseline(benchmark::State& state)
{
    kyt_bench::RawTlsPair pair(Identity());
    if (!pair.ready) {
        state.SkipWithError("handshake failed");
        return;
    }
    const std::vector<uint8_t> message(kMessage, 0x5A);
    for (auto _ : state) {
        if (!kyt_bench::TlsTransfer(pair, message.data(), kMessage, kBytes)) {
            state.SkipWithError("transfer failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

// The time from connect to a selected candidate, measured by hand (accept and taking the chains are left out).
void RelayConnectKyt(benchmark::State& state)
{
    VynLocalAddresses_SetSourceForTesting(NoLocalAddresses);
    HostListener listener;
    for (auto _ : state) {
        Chains chains = Meet("tcp://127.0.0.1:" + std::to_string(listener.port()), false);
        const bool ok = chains.viewer && chains.sharer;
        KytBio_ChainFree(chains.viewer);
        KytBio_ChainFree(chains.sharer);
        if (!ok) {
            state.SkipWithError("connect failed");
            return;
        }
        state.SetIterationTime(chains.connectSeconds);
    }
}

} // namespace

BENCHMARK(RelayHostKyt)->Name("RelayHost/kyt")->Unit(benchmark::kMillisecond);
BENCHMARK(RunTlsBaseline)->Name("RelayHost/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK(RelayRelayKyt)->Name("RelayRelay/kyt")->Unit(benchmark::kMillisecond);
BENCHMARK(RunTlsBaseline)->Name("RelayRelay/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK(RelayConnectKyt)->Name("RelayConnect/kyt")->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
