/*
 * Picks the address a sharing machine shows to viewers from the sockets its server listens on, and
 * finds what a host name resolves to. KytOwnAddress_Choose works on the lists it is given and
 * looks nothing up itself; KytOwnAddress_Resolve yields a list fit for its nameAddresses.
 * Addresses are matched as text, so a listener's address has to be spelled as inet_ntop spells it
 * for the name to be chosen.
 */
#include "app/own_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

bool KytOwnAddress_IsLoopback(const std::string& address)
{
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, address.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6) ||
               (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
    return false;
}

namespace {

// A wildcard tells where the server listens, not where a viewer can connect, so it cannot be
// shown.
bool IsUnspecified(const std::string& address)
{
    return address.empty() || address == "0.0.0.0" || address == "::";
}

// What a viewer types for a host and a port; an IPv6 address goes in brackets when a port follows.
std::string Target(const std::string& host, int port, int defaultPort)
{
    if (port == defaultPort)
        return host;
    // Without brackets the port would read as one more group of the address: 2001:db8::1 with port
    // 6000 becomes [2001:db8::1]:6000.
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

} // namespace

KytOwnAddress KytOwnAddress_Choose(const std::vector<KytOwnListener>& listeners, const std::string& name,
                                   const std::vector<std::string>& nameAddresses, int defaultPort)
{
    KytOwnAddress chosen;
    const KytOwnListener* first = nullptr;
    for (const KytOwnListener& l : listeners) {
        if (l.port <= 0 || l.port > 65535 || IsUnspecified(l.address))
            continue;
        if (!first)
            first = &l;
        if (!KytOwnAddress_IsLoopback(l.address)) {
            first = &l;
            break;
        }
    }
    if (!first)
        return chosen;
    chosen.host = first->address;
    chosen.port = first->port;
    chosen.id = Target(chosen.host, chosen.port, defaultPort);

    if (name.empty() || nameAddresses.empty())
        return chosen;
    const int port = chosen.port;
    // A viewer may try any address of the name, so a single one not served on this port rules the
    // name out.
    const bool allServed = std::all_of(nameAddresses.begin(), nameAddresses.end(), [&](const std::string& a) {
        return std::any_of(listeners.begin(), listeners.end(),
                           [&](const KytOwnListener& l) { return l.port == port && l.address == a; });
    });
    const bool reachesOut = std::any_of(nameAddresses.begin(), nameAddresses.end(),
                                        [](const std::string& a) { return !KytOwnAddress_IsLoopback(a); });
    if (allServed && reachesOut)
        chosen.id = Target(name, port, defaultPort);
    return chosen;
}

std::vector<std::string> KytOwnAddress_Resolve(const std::string& name)
{
    std::vector<std::string> found;
    if (name.empty())
        return found;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // One socket type keeps getaddrinfo from listing each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0 || !list)
        return found;
    for (const addrinfo* entry = list; entry; entry = entry->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* raw = nullptr;
        if (entry->ai_family == AF_INET)
            raw = &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr;
        else if (entry->ai_family == AF_INET6)
            raw = &reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr;
        if (!raw || !inet_ntop(entry->ai_family, raw, text, sizeof(text)))
            continue;
        if (std::find(found.begin(), found.end(), text) == found.end())
            found.emplace_back(text);
    }
    freeaddrinfo(list);
    return found;
}
