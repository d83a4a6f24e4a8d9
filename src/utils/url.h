// URLs split into their parts with the default port of their scheme, and a small IPv4 socket address value.
#pragma once

#include <cstddef>
#include <cstdint>

// KytUrl_Split flags.
constexpr int KYT_URL_NO_SCHEME = 1;       // accept host[:port][/path] without "scheme://"
constexpr int KYT_URL_ALLOW_ZERO_PORT = 2; // accept a port of 0 (no digits, an explicit 0, or no default)

constexpr size_t KYT_URL_MAX_LENGTH = 512;       // the longest text KytUrl_Make builds, with its NUL
constexpr size_t KYT_ADDR_HOST_STRING_SIZE = 16; // a dotted IPv4 text and its NUL

// Owned texts are freed by KytUrl_Free. An IPv6 host is kept without its brackets.
struct KytUrl {
    char* scheme; // NULL when the URL had none
    char* host;
    int32_t port;
    char* path;  // at least "/"
    char* query; // the text after "?", NULL when absent
};

// One name and value of a query; both point into the URL's query text.
struct KytUrlQueryPair {
    char* name;
    char* value; // NULL when the part has no "="
};

// Default ports by scheme (exact, case-sensitive): ftp 21, http 80, https 443, ws 80, wss 443; others 0.
int32_t KytUrl_GetDefaultPort(const char* scheme);
// 1 on success, -1 on failure (url then cleared and nothing allocated). A host in brackets is an IPv6 literal; the
// port is decimal and at most 65535.
int KytUrl_Split(const char* text, KytUrl* url, int flags);
// 1 with a new text "scheme://host[:port]path" (brackets around a host holding ":"); -1 without scheme or host,
// when the text would not fit in 512 bytes, or when memory runs out.
int KytUrl_Make(const KytUrl* url, char** text);
// Cuts the URL's query text in place at each separator and each part at its first "="; at most maxPairs pairs.
// The number of pairs; -1 when there is no query or no output array.
int KytUrl_ParseQuery(KytUrl* url, char separator, int maxPairs, KytUrlQueryPair* pairs);
void KytUrl_Free(KytUrl* url); // frees the texts and clears the record; NULL ignored

// An IPv4 socket address in the sockaddr_in layout; address and port are kept as given (network byte order when
// the caller hands them over so).
struct KytAddr {
    uint16_t family; // 2: IPv4
    uint16_t port;
    uint32_t address;
    uint8_t zero[8];
};
static_assert(sizeof(KytAddr) == 16, "an IPv4 socket address is 16 bytes");

constexpr uint16_t KYT_ADDR_FAMILY_IPV4 = 2;

void KytAddr_Set(KytAddr* addr, uint32_t address, uint16_t port); // NULL ignored
bool KytAddr_Equals(const KytAddr* a, const KytAddr* b);          // TRUE also when both are NULL
// The dotted text of the four bytes, lowest byte first, into out (at least 16 bytes); returns out.
char* KytAddr_GetHostString(uint32_t address, char* out);
bool KytAddr_Parse(const char* text, uint32_t* address); // TRUE for a valid dotted IPv4 text (network byte order)
void KytAddr_Zero(KytAddr* addr);
void KytAddr_Copy(KytAddr* destination, const KytAddr* source);
