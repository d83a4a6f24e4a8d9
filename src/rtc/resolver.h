// Name resolution: the system's getaddrinfo raced against mDNS and LLMNR
// queries, one thread per method, bounded by a time-out and a cancel event.
// Lists come back as struct addrinfo chains that only KytFreeAddrInfo frees.
#pragma once

#include "utils/event.h"

#include <cstdint>
#include <netdb.h>

// Methods of KytGetAddrInfoEx (bits).
constexpr uint32_t KYT_RESOLVE_GETADDRINFO = 1;
constexpr uint32_t KYT_RESOLVE_MDNS = 2;
constexpr uint32_t KYT_RESOLVE_LLMNR = 4;
constexpr uint32_t KYT_RESOLVE_ALL = 7;

// Time-outs of a query: 0 means the default, larger ones are cut to the maximum.
constexpr uint32_t KYT_RESOLVE_DEFAULT_TIMEOUT = 10000;
constexpr uint32_t KYT_RESOLVE_MAX_TIMEOUT = 30000;

// Results of the resolution calls.
constexpr int KYT_RESOLVE_OK = 1;
constexpr int KYT_RESOLVE_CANCELLED = 0;
constexpr int KYT_RESOLVE_FAILED = -1;
constexpr int KYT_RESOLVE_TIMEOUT = -2;

struct KytNameResolver;

// 1 with the list, 0 cancelled, -2 timed out, -1 failure; *result is set to NULL
// first and holds a list only with 1. The entries of mDNS and LLMNR answers are
// IPv4 with the hints' socket type and protocol (stream and TCP without hints).
int KytGetAddrInfoEx(const char* host, const char* service, const struct addrinfo* hints, struct addrinfo** result,
                     uint32_t timeoutMs, kyt_event cancel, uint32_t methods);
int KytGetAddrInfo(const char* host, const char* service, const struct addrinfo* hints, struct addrinfo** result,
                   uint32_t timeoutMs, kyt_event cancel); // getaddrinfo only
int KytGetAddrInfoDns(const char* host, const char* service, const struct addrinfo* hints, struct addrinfo** result,
                      uint32_t timeoutMs, kyt_event cancel); // all three methods
void KytFreeAddrInfo(struct addrinfo* list);

// Stream/TCP hints, or passive datagram/UDP hints when datagram is set.
int KytTransport_GetAddrInfo(const char* host, int port, struct addrinfo** result, bool datagram, uint32_t timeoutMs,
                             kyt_event cancel);
// Mode 0 first of either family, 1 first IPv4 else last IPv6, 2 first IPv6 else
// last IPv4, 3 first IPv4, 4 first IPv6; NULL when none (errno EINVAL for a bad mode).
struct addrinfo* KytTransport_FindAddrInfo(struct addrinfo* list, int mode);

// The process resolver: created by the first Get, freed when the last reference goes.
KytNameResolver* KytNameResolver_Get();
void KytNameResolver_Release();
// Where the mDNS or LLMNR queries of the process resolver go; a NULL address
// restores the group and port of the method (224.0.0.251:5353, 224.0.0.252:5355).
// Only a multicast destination is joined. FALSE without a resolver or for a bad address.
bool KytNameResolver_SetTarget(uint32_t method, const char* address, uint16_t port);

bool KytTransport_IsAddress(const char* text); // a dotted IPv4 address
// 1 for a loopback, unspecified or link-local address of the family (and a NULL text), -1 otherwise.
int KytTransport_IsPrivateAddress(int family, const char* text);
