/*
 * Cuts a URL into separately allocated parts, builds one back from them, and handles IPv4 address
 * values. Splitting peels the text from the outside in: query, scheme, path, then host and port. A
 * failure at any step ends in KytUrl_Split, which frees the parts already stored. Query pairs are
 * not copies but pointers into the record's query text, so they end with KytUrl_Free.
 */
#include "utils/url.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

constexpr const char* kSchemeMark = "://";
constexpr int32_t kMaxPort = 65535;

struct DefaultPort {
    const char* scheme;
    int32_t port;
};
constexpr DefaultPort kDefaultPorts[] = {{"ftp", 21}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}};

char* CopyText(const std::string& text)
{
    // Allocated with malloc to match the free calls in KytUrl_Free; the extra byte holds the NUL.
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy)
        std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// Decimal digits as far as they go; -1 when the value is above the largest port.
int32_t ConvertPort(const std::string& text)
{
    int32_t port = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            break;
        port = port * 10 + (c - '0');
        // Testing after each digit keeps port from overflowing on long input. "8080x" gives 8080,
        // no digits give 0, and "70000" gives -1 at its last digit.
        if (port > kMaxPort)
            return -1;
    }
    return port;
}

// Splits "host", "host:port", "[v6]" or "[v6]:port"; FALSE for a malformed bracket form.
bool SplitHostPort(const std::string& text, std::string& host, bool& hasPort, std::string& port)
{
    size_t colon = std::string::npos;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos)
            return false;
        // For "[::1]:443" close is 4, so the host is "::1" and the port text "443". Without
        // brackets the first colon ends the host, so an IPv6 literal needs them.
        host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':')
                return false;
            colon = close + 1;
        }
    } else {
        colon = text.find(':');
        host = text.substr(0, colon);
    }
    hasPort = colon != std::string::npos;
    if (hasPort)
        port = text.substr(colon + 1);
    return true;
}

bool SplitInto(const char* text, KytUrl* url, int flags)
{
    std::string rest(text);
    // The query goes first so that a "://" or "/" inside it is not taken for the scheme mark or
    // the path.
    const size_t question = rest.find('?');
    if (question != std::string::npos) {
        if (!(url->query = CopyText(rest.substr(question + 1))))
            return false;
        rest.resize(question);
    }
    const size_t mark = rest.find(kSchemeMark);
    int32_t port = 0;
    if (mark != std::string::npos) {
        if (mark == 0)
            return false;
        if (!(url->scheme = CopyText(rest.substr(0, mark))))
            return false;
        port = KytUrl_GetDefaultPort(url->scheme);
        rest.erase(0, mark + std::strlen(kSchemeMark));
    } else if (!(flags & KYT_URL_NO_SCHEME)) {
        return false;
    }
    const size_t slash = rest.find('/');
    std::string host;
    std::string portText;
    bool hasPort = false;
    if (!SplitHostPort(rest.substr(0, slash), host, hasPort, portText) || host.empty())
        return false;
    if (hasPort)
        port = ConvertPort(portText);
    if (port < 0 || (port == 0 && !(flags & KYT_URL_ALLOW_ZERO_PORT)))
        return false;
    url->port = port;
    url->host = CopyText(host);
    url->path = CopyText(slash == std::string::npos ? std::string("/") : rest.substr(slash));
    return url->host && url->path;
}

} // namespace

int32_t KytUrl_GetDefaultPort(const char* scheme)
{
    if (!scheme)
        return 0;
    for (const DefaultPort& entry : kDefaultPorts) {
        if (std::strcmp(entry.scheme, scheme) == 0)
            return entry.port;
    }
    return 0;
}

int KytUrl_Split(const char* text, KytUrl* url, int flags)
{
    if (!url)
        return -1;
    // Clearing first lets KytUrl_Free run on a half-filled record. Old pointers are dropped
    // without being freed, so free a used record before splitting into it again.
    std::memset(url, 0, sizeof(*url));
    if (!text)
        return -1;
    bool ok = false;
    try {
        ok = SplitInto(text, url, flags);
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    if (!ok) {
        KytUrl_Free(url);
        return -1;
    }
    return 1;
}

int KytUrl_Make(const KytUrl* url, char** text)
{
    if (!url || !text || !url->scheme || !url->host)
        return -1;
    *text = nullptr;
    const char* path = url->path ? url->path : "";
    const bool bracket = std::strchr(url->host, ':') != nullptr;
    const char* open = bracket ? "[" : "";
    const char* close = bracket ? "]" : "";
    char buffer[KYT_URL_MAX_LENGTH];
    // A port other than 0 is written even if it is the scheme's default. The query is left out.
    const int written = url->port != 0 ? std::snprintf(buffer, sizeof(buffer), "%s://%s%s%s:%d%s", url->scheme, open,
                                                       url->host, close, static_cast<int>(url->port), path)
                                       : std::snprintf(buffer, sizeof(buffer), "%s://%s%s%s%s", url->scheme, open,
                                                       url->host, close, path);
    // snprintf returns the full length it needed, so 511 characters fit and 512 do not.
    if (written < 0 || static_cast<size_t>(written) >= sizeof(buffer)) // a cut URL would name another place
        return -1;
    *text = static_cast<char*>(std::malloc(static_cast<size_t>(written) + 1));
    if (!*text)
        return -1;
    std::memcpy(*text, buffer, static_cast<size_t>(written) + 1);
    return 1;
}

int KytUrl_ParseQuery(KytUrl* url, char separator, int maxPairs, KytUrlQueryPair* pairs)
{
    if (!url || !url->query || !pairs)
        return -1;
    int count = 0;
    char* part = url->query;
    // With '&', "a=1&b" gives a with "1" and b with NULL; an empty part gives a pair with an empty
    // name. The cuts stay in the text, so a second call sees only the first name.
    while (part && count < maxPairs) {
        char* next = std::strchr(part, separator);
        if (next)
            *next++ = '\0';
        char* equals = std::strchr(part, '=');
        if (equals)
            *equals++ = '\0';
        pairs[count].name = part;
        pairs[count].value = equals;
        ++count;
        part = next;
    }
    return count;
}

void KytUrl_Free(KytUrl* url)
{
    if (!url)
        return;
    std::free(url->scheme);
    std::free(url->host);
    std::free(url->path);
    std::free(url->query);
    std::memset(url, 0, sizeof(*url));
}

void KytAddr_Set(KytAddr* addr, uint32_t address, uint16_t port)
{
    if (!addr)
        return;
    addr->family = KYT_ADDR_FAMILY_IPV4;
    addr->port = port;
    addr->address = address;
}

bool KytAddr_Equals(const KytAddr* a, const KytAddr* b)
{
    if (!a || !b)
        return !a && !b;
    // The family and the zero bytes are not compared.
    return a->port == b->port && a->address == b->address;
}

char* KytAddr_GetHostString(uint32_t address, char* out)
{
    if (!out)
        return nullptr;
    std::snprintf(out, KYT_ADDR_HOST_STRING_SIZE, "%u.%u.%u.%u", address & 0xFF, (address >> 8) & 0xFF,
                  (address >> 16) & 0xFF, (address >> 24) & 0xFF);
    return out;
}

bool KytAddr_Parse(const char* text, uint32_t* address)
{
    if (!text || !address)
        return false;
    in_addr value{};
    // On failure the caller's address keeps its old value.
    if (inet_pton(AF_INET, text, &value) != 1)
        return false;
    *address = value.s_addr;
    return true;
}

void KytAddr_Zero(KytAddr* addr)
{
    if (addr)
        std::memset(addr, 0, sizeof(*addr));
}

void KytAddr_Copy(KytAddr* destination, const KytAddr* source)
{
    if (destination && source)
        std::memcpy(destination, source, sizeof(*destination));
}
