// Helpers of the relay tests: a connected TCP pair on 127.0.0.1 whose one end is a KytBio chain (through an
// acceptor, as the sharing server's listener hands it over) and whose other end is a plain socket.
#pragma once

#include "rtc/acceptor.h"
#include "rtc/bio.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace vyn_test {

// A listening socket on 127.0.0.1 with a port chosen by the system.
struct Listener {
    int fd = -1;
    int port = 0;
    Listener()
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 8) != 0)
            return;
        socklen_t size = sizeof(address);
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
        port = ntohs(address.sin_port);
    }
    ~Listener()
    {
        if (fd >= 0)
            close(fd);
    }
    int Accept() const { return accept(fd, nullptr, nullptr); }
};

inline int ConnectTo(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// An acceptor holding a TCP chain over one end of a fresh connection; `peer` is the other end.
struct Pair {
    Listener listener;
    int peer = -1;
    KytAcceptor* acceptor = nullptr;
    Pair()
    {
        peer = ConnectTo(listener.port);
        const int own = listener.Accept();
        acceptor = KytAcceptor_New(0);
        KytAcceptor_SetSocket(acceptor, own);
        if (!KytAcceptor_TcpInit(acceptor)) {
            close(own);
            KytAcceptor_Free(acceptor);
            acceptor = nullptr;
        }
    }
    ~Pair()
    {
        if (acceptor) {
            KytBio_ChainFree(KytAcceptor_GetBio(acceptor));
            KytAcceptor_Free(acceptor);
        }
        if (peer >= 0)
            close(peer);
    }
    KytBio* chain() const { return acceptor ? KytAcceptor_GetBio(acceptor) : nullptr; }
    // Hands the acceptor (and its chain) to the caller.
    KytAcceptor* Release()
    {
        KytAcceptor* taken = acceptor;
        acceptor = nullptr;
        return taken;
    }
    void Send(const std::vector<uint8_t>& bytes) const { (void)send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    void Send(const std::string& text) const { (void)send(peer, text.data(), text.size(), MSG_NOSIGNAL); }
    // Everything the peer receives until the other end closes or `limitMs` passes without a byte.
    std::string ReceiveAll(int limitMs = 2000) const
    {
        timeval tv{limitMs / 1000, (limitMs % 1000) * 1000};
        setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        std::string all;
        char buffer[4096];
        while (true) {
            const ssize_t n = recv(peer, buffer, sizeof(buffer), 0);
            if (n <= 0)
                break;
            all.append(buffer, static_cast<size_t>(n));
        }
        return all;
    }
};

inline std::vector<uint8_t> Frame(const std::string& text, uint8_t mask)
{
    const size_t length = text.size() + 8;
    std::vector<uint8_t> frame = {'V', 'Y', 'N', 0, static_cast<uint8_t>(length >> 8),
                                  static_cast<uint8_t>(length & 0xFF), 0, mask};
    for (char c : text)
        frame.push_back(static_cast<uint8_t>(c) ^ mask);
    return frame;
}

} // namespace vyn_test
