#include "proxy_fixture.h"

#include "pki_fixture.h"

#include "rtc/acceptor.h"
#include "rtc/bio.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace kyt_test {

namespace {
constexpr int kIoMs = 30000;
}

int ListenLoopback(int& port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

int ConnectLoopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

bool ReadExactly(int fd, std::vector<uint8_t>& out, size_t n)
{
    out.clear();
    while (out.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, kIoMs) != 1)
            return false;
        uint8_t buffer[512];
        ssize_t got = recv(fd, buffer, std::min(sizeof(buffer), n - out.size()), 0);
        if (got <= 0)
            return false;
        out.insert(out.end(), buffer, buffer + got);
    }
    return true;
}

bool WriteAll(int fd, const void* data, size_t n)
{
    const auto* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
        ssize_t sent = send(fd, p, n, MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        p += sent;
        n -= static_cast<size_t>(sent);
    }
    return true;
}

void Relay(int a, int b)
{
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, kIoMs) <= 0)
            return;
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            uint8_t buffer[4096];
            ssize_t got = recv(fds[i].fd, buffer, sizeof(buffer), 0);
            if (got <= 0 || !WriteAll(fds[1 - i].fd, buffer, static_cast<size_t>(got)))
                return;
        }
    }
}

ScriptedServer::ScriptedServer(Script script) : script_(std::move(script))
{
    listener_ = ListenLoopback(port_);
    if (listener_ < 0)
        return;
    thread_ = std::thread([this] {
        for (int index = 0; !stop_; ++index) {
            pollfd p{listener_, POLLIN, 0};
            if (poll(&p, 1, 100) != 1)
                continue;
            int fd = accept(listener_, nullptr, nullptr);
            if (fd < 0)
                continue;
            ++accepted_;
            script_(fd, index);
            close(fd);
            ++handled_;
        }
    });
}

bool ScriptedServer::WaitHandled(int n) const
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kIoMs);
    while (handled_ < n) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

ScriptedServer::~ScriptedServer()
{
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    if (listener_ >= 0)
        close(listener_);
}

TlsEchoServer::TlsEchoServer() : identity_(MakeIdentity("localhost"))
{
    server_ = std::make_unique<ScriptedServer>([this](int fd, int) {
        int own = dup(fd);
        KytAcceptor* acceptor = KytAcceptor_New(0);
        KytAcceptor_SetSocket(acceptor, own);
        bool ok = KytAcceptor_TcpInit(acceptor) && KytAcceptor_Detect(acceptor, kIoMs) &&
                  KytAcceptor_GetHint(acceptor) == KYT_PROTO_HINT_TLS;
        if (!ok && !KytAcceptor_GetBio(acceptor))
            close(own);
        KytAcceptor_SetCert(acceptor, identity_);
        ok = ok && KytAcceptor_TlsInit(acceptor) && KytAcceptor_TlsAccept(acceptor, kIoMs, nullptr) == 1 &&
             KytAcceptor_Detect(acceptor, kIoMs);
        if (ok) {
            innerHint_ = KytAcceptor_GetHint(acceptor);
            KytBio* head = KytAcceptor_GetBio(acceptor);
            uint8_t bytes[4];
            int got = 0;
            for (int tries = 0; got < 4 && tries < 100; ++tries) {
                int n = KytBio_Read(head, bytes + got, 4 - got, kIoMs);
                if (n < 0)
                    break;
                if (n == 0)
                    KytBio_Wait(head, 300, KYT_BIO_EVENT_DEFAULT);
                got += n;
            }
            // Counted before the echo goes out, so a client that has its echo
            // always sees its count.
            if (got == 4) {
                ++echoed_;
                if (KytBio_Write(head, bytes, 4, 0) != 4)
                    --echoed_;
            }
        }
        KytBio_ChainFree(KytAcceptor_GetBio(acceptor));
        KytAcceptor_Free(acceptor);
    });
}

TlsEchoServer::~TlsEchoServer()
{
    server_.reset();
    KytCert_Free(identity_);
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0)
        pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::~ChildProcess()
{
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid_, &status, WNOHANG) == pid_)
            return;
        usleep(50000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
}

bool ChildProcess::WaitListening(int port) const
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        int fd = ConnectLoopback(port);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_)
            return false;
        usleep(50000);
    }
    return false;
}

bool HaveProgram(const char* name)
{
    const char* path = std::getenv("PATH");
    std::string list = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(':', start);
        if (end == std::string::npos)
            end = list.size();
        std::string candidate = list.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

} // namespace kyt_test
