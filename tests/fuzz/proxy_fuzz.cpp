// Runs the proxy reply checks and the proxy URL readers over one input: the first byte picks the reply (SOCKS4
// connect, SOCKS5 greeting, SOCKS5 connect, HTTP CONNECT), the rest is the reply's bytes and, as text, a proxy URL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "rtc/proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t* reply = data + 1;
    size_t length = size - 1;
    switch (data[0] % 4) {
    case 0:
        KytProxy_CheckSocks4Reply(reply, length);
        break;
    case 1:
        KytProxy_CheckSocks5Greeting(reply, length);
        break;
    case 2:
        KytProxy_CheckSocks5Reply(reply, length);
        break;
    default: {
        size_t head = 0;
        if (KytProxy_CheckHttpReply(reinterpret_cast<const char*>(reply), length, &head) > 0 &&
            (head == 0 || head > length))
            __builtin_trap();
        break;
    }
    }
    std::string url(reinterpret_cast<const char*>(reply), length);
    int kind = 0, port = 0;
    char* host = nullptr;
    if (KytProxy_Parse(url.c_str(), &kind, &host, &port) == 1 && !host)
        __builtin_trap();
    std::free(host);
    char masked[KYT_PROXY_URL_SIZE];
    KytProxy_MaskUrl(url.c_str(), masked, sizeof(masked));
    return 0;
}
