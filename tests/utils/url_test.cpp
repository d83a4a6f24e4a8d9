/*
 * Checks splitting URL text into parts, reading a query, building URL text again, and IPv4 address
 * records and their text form. Most tests run tables of input and expected result. Parts filled in
 * by KytUrl_Split are released with KytUrl_Free, while text from KytUrl_Make is released with
 * std::free. Addresses and ports in a KytAddr are in network byte order.
 */
#include "utils/url.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Keeps a missing part distinct from an empty one: the query of "/p?" is an empty string, while
// without the question mark it is null.
const char* Or(const char* text)
{
    return text ? text : "(null)";
}

TEST(Url, SplitTable)
{
    // The defaults let a row for a failing URL stop after the result, since no parts are compared
    // for it.
    struct Case {
        const char* text;
        int flags;
        int result;
        const char* scheme = nullptr;
        const char* host = nullptr;
        int32_t port = 0;
        const char* path = nullptr;
        const char* query = nullptr;
    };
    // A port comes from the text or else from the scheme, and port 0 is refused unless the flag
    // allows it. Port 65616 is in the table because 65616 - 65536 = 80: stored in 16 bits it would
    // look like a valid port.
    const Case cases[] = {
        {"wss://h/a/b?x=1&y", 0, 1, "wss", "h", 443, "/a/b", "x=1&y"},
        {"ws://h:8443", 0, 1, "ws", "h", 8443, "/", nullptr},
        {"ftp://h", 0, 1, "ftp", "h", 21, "/", nullptr},
        {"http://example.org/index", 0, 1, "http", "example.org", 80, "/index", nullptr},
        {"https://example.org:8443/p?", 0, 1, "https", "example.org", 8443, "/p", ""},
        {"h:0", KYT_URL_NO_SCHEME, -1},
        {"h:0", KYT_URL_NO_SCHEME | KYT_URL_ALLOW_ZERO_PORT, 1, nullptr, "h", 0, "/", nullptr},
        {"h/x", 0, -1},
        {"h:5900/x", KYT_URL_NO_SCHEME, 1, nullptr, "h", 5900, "/x", nullptr},
        {"h", KYT_URL_NO_SCHEME, -1}, // no scheme, so no default port
        {"tcp://h", 0, -1},
        {"tcp://h", KYT_URL_ALLOW_ZERO_PORT, 1, "tcp", "h", 0, "/", nullptr},
        {"HTTP://h", 0, -1}, // default ports are case-sensitive
        {"http://h:", 0, -1},
        {"http://h:80abc/x", 0, 1, "http", "h", 80, "/x", nullptr}, // digits as far as they go
        {"http://h:65535", 0, 1, "http", "h", 65535, "/", nullptr},
        {"http://h:65616", 0, -1}, // above the largest port, not cut to 80
        {"http://h:99999999999999999999", 0, -1},
        {"http://h?a=b/c://d", 0, 1, "http", "h", 80, "/", "a=b/c://d"},
        // IPv6 literals in brackets.
        {"wss://[::1]:8443/x", 0, 1, "wss", "::1", 8443, "/x", nullptr},
        {"https://[fe80::1%25eth0]/", 0, 1, "https", "fe80::1%25eth0", 443, "/", nullptr},
        {"[2001:db8::5]:5900", KYT_URL_NO_SCHEME, 1, nullptr, "2001:db8::5", 5900, "/", nullptr},
        {"http://[::1", 0, -1},
        {"http://[::1]x:80", 0, -1},
        // Hostile and empty forms.
        {"", KYT_URL_NO_SCHEME, -1},
        {"://h:80", 0, -1},
        {"http://", 0, -1},
        {"http://:80/x", 0, -1},
        {"http://[]:80", 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " flags " + std::to_string(c.flags));
        KytUrl url;
        // Junk in each field shows that Split sets the whole record itself, also when it fails.
        std::memset(&url, 0x5A, sizeof(url));
        const int result = KytUrl_Split(c.text, &url, c.flags);
        // This has to be an ASSERT: after an unexpected failure the lines below would compare and
        // free parts that were not filled in.
        ASSERT_EQ(result, c.result);
        if (result != 1) {
            EXPECT_EQ(url.scheme, nullptr); // cleared, nothing allocated
            EXPECT_EQ(url.host, nullptr);
            EXPECT_EQ(url.path, nullptr);
            EXPECT_EQ(url.query, nullptr);
            continue;
        }
        EXPECT_STREQ(Or(url.scheme), Or(c.scheme));
        EXPECT_STREQ(url.host, c.host);
        EXPECT_EQ(url.port, c.port);
        EXPECT_STREQ(url.path, c.path);
        EXPECT_STREQ(Or(url.query), Or(c.query));
        KytUrl_Free(&url);
        // Free also resets the pointers, so the record holds no stale ones afterwards.
        EXPECT_EQ(url.host, nullptr);
    }
    EXPECT_EQ(KytUrl_Split(nullptr, nullptr, 0), -1);
    KytUrl_Free(nullptr);
}

TEST(Url, DefaultPorts)
{
    EXPECT_EQ(KytUrl_GetDefaultPort("ftp"), 21);
    EXPECT_EQ(KytUrl_GetDefaultPort("http"), 80);
    EXPECT_EQ(KytUrl_GetDefaultPort("https"), 443);
    EXPECT_EQ(KytUrl_GetDefaultPort("ws"), 80);
    EXPECT_EQ(KytUrl_GetDefaultPort("wss"), 443);
    // The lookup compares case exactly, and 0 means that the scheme has no known default.
    EXPECT_EQ(KytUrl_GetDefaultPort("Wss"), 0);
    EXPECT_EQ(KytUrl_GetDefaultPort(nullptr), 0);
}

TEST(Url, ParseQuery)
{
    KytUrl url;
    ASSERT_EQ(KytUrl_Split("wss://h/a/b?x=1&y&z=a=b", &url, 0), 1);
    KytUrlQueryPair pairs[4];
    // Three pairs fit into the four slots. A name without "=" gets a null value, which differs
    // from an empty one.
    ASSERT_EQ(KytUrl_ParseQuery(&url, '&', 4, pairs), 3);
    EXPECT_STREQ(pairs[0].name, "x");
    EXPECT_STREQ(pairs[0].value, "1");
    EXPECT_STREQ(pairs[1].name, "y");
    EXPECT_EQ(pairs[1].value, nullptr);
    EXPECT_STREQ(pairs[2].name, "z");
    EXPECT_STREQ(pairs[2].value, "a=b"); // cut at the first "="
    KytUrl_Free(&url);

    ASSERT_EQ(KytUrl_Split("http://h/?a=1;b=2;c=3", &url, 0), 1);
    EXPECT_EQ(KytUrl_ParseQuery(&url, ';', 2, pairs), 2); // at most the pairs asked for
    // The last pair returned still ends at its separator, so the value is "2" and not "2;c=3".
    EXPECT_STREQ(pairs[1].value, "2");
    EXPECT_EQ(KytUrl_ParseQuery(&url, ';', 2, nullptr), -1);
    KytUrl_Free(&url);

    ASSERT_EQ(KytUrl_Split("http://h/", &url, 0), 1);
    // A URL without a query is an error and not a result of zero pairs.
    EXPECT_EQ(KytUrl_ParseQuery(&url, '&', 4, pairs), -1); // no query
    KytUrl_Free(&url);
}

TEST(Url, MakeTable)
{
    struct Case {
        const char* scheme;
        const char* host;
        int32_t port;
        const char* path;
        const char* expected; // nullptr: -1
    };
    // A port of 0 is left out of the text, while a port that is set is written even if it is the
    // default, as with 443. A host with colons gets its brackets back. Scheme and host are both
    // required.
    const Case cases[] = {
        {"ws", "h", 0, nullptr, "ws://h"},
        {"ws", "h", 8080, "/x", "ws://h:8080/x"},
        {"https", "::1", 443, "/", "https://[::1]:443/"},
        {nullptr, "h", 80, "/", nullptr},
        {"ws", nullptr, 80, "/", nullptr},
    };
    for (const Case& c : cases) {
        // The fields are not const, hence the casts, but they point to string literals, so this
        // record must not be given to KytUrl_Free.
        KytUrl url{const_cast<char*>(c.scheme), const_cast<char*>(c.host), c.port, const_cast<char*>(c.path), nullptr};
        char* text = nullptr;
        const int result = KytUrl_Make(&url, &text);
        if (!c.expected) {
            EXPECT_EQ(result, -1);
            continue;
        }
        ASSERT_EQ(result, 1);
        EXPECT_STREQ(text, c.expected);
        std::free(text);
    }

    // A URL that would not fit 512 bytes fails instead of being cut.
    std::string path = "/" + std::string(500, 'p');
    KytUrl url{const_cast<char*>("wss"), const_cast<char*>("host"), 0, path.data(), nullptr};
    char* text = nullptr;
    EXPECT_EQ(KytUrl_Make(&url, &text), 1);
    std::free(text);
    path += "qqqq";
    // Appending may move the string's buffer, so the pointer has to be taken again.
    url.path = path.data();
    EXPECT_EQ(KytUrl_Make(&url, &text), -1);
    // The variable still held the address freed above, so a failing Make has to reset it to null.
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(KytUrl_Make(nullptr, &text), -1);
}

TEST(Url, SplitThenMakeRoundTrip)
{
    const char* texts[] = {"wss://relay.example:8443/session", "https://[2001:db8::1]:9000/api"};
    for (const char* original : texts) {
        KytUrl url;
        ASSERT_EQ(KytUrl_Split(original, &url, 0), 1);
        char* text = nullptr;
        ASSERT_EQ(KytUrl_Make(&url, &text), 1);
        EXPECT_STREQ(text, original);
        std::free(text);
        KytUrl_Free(&url);
    }
}

TEST(Addr, SetEqualsCopyZero)
{
    const uint32_t address = inet_addr("192.168.1.10");
    KytAddr a;
    KytAddr b;
    // Both records are zeroed first because the memcmp below compares each byte, including any
    // that Set does not write.
    KytAddr_Zero(&a);
    KytAddr_Zero(&b);
    KytAddr_Set(&a, address, htons(443));
    EXPECT_EQ(a.family, KYT_ADDR_FAMILY_IPV4);
    EXPECT_EQ(a.address, address);
    EXPECT_EQ(a.port, htons(443));
    EXPECT_FALSE(KytAddr_Equals(&a, &b));
    KytAddr_Copy(&b, &a);
    EXPECT_TRUE(KytAddr_Equals(&a, &b));
    EXPECT_EQ(std::memcmp(&a, &b, sizeof(a)), 0);
    b.port = htons(444);
    EXPECT_FALSE(KytAddr_Equals(&a, &b));
    // Two null pointers count as equal, while a null pointer never equals a real address.
    EXPECT_TRUE(KytAddr_Equals(nullptr, nullptr));
    EXPECT_FALSE(KytAddr_Equals(&a, nullptr));
    EXPECT_FALSE(KytAddr_Equals(nullptr, &a));
    KytAddr_Set(nullptr, 1, 2);

    // The layout is that of the system's IPv4 socket address.
    sockaddr_in native{};
    // Copying sizeof(a) bytes requires that KytAddr is no larger than sockaddr_in.
    std::memcpy(&native, &a, sizeof(a));
    EXPECT_EQ(native.sin_family, AF_INET);
    EXPECT_EQ(native.sin_port, htons(443));
    EXPECT_EQ(native.sin_addr.s_addr, address);
}

TEST(Addr, HostStringAndParse)
{
    char text[KYT_ADDR_HOST_STRING_SIZE];
    EXPECT_STREQ(KytAddr_GetHostString(inet_addr("192.168.1.10"), text), "192.168.1.10");
    // All bytes are the same, so the result does not depend on byte order. It is also the longest
    // text: 15 characters and the terminator.
    EXPECT_STREQ(KytAddr_GetHostString(0xFFFFFFFFu, text), "255.255.255.255");
    EXPECT_EQ(KytAddr_GetHostString(1, nullptr), nullptr);

    struct Case {
        const char* text;
        bool valid;
    };
    // Just four decimal parts of at most 255 are accepted, with nothing after them. The broadcast
    // address is a useful row because inet_addr returns that same value for an error, while here
    // the separate bool tells them apart.
    const Case cases[] = {
        {"10.0.0.1", true}, {"255.255.255.255", true}, {"256.0.0.1", false}, {"1.2.3", false}, {"::1", false},
        {"", false},        {"1.2.3.4 ", false}};
    for (const Case& c : cases) {
        uint32_t address = 0;
        EXPECT_EQ(KytAddr_Parse(c.text, &address), c.valid) << c.text;
        if (c.valid) {
            // Formatting the parsed value has to give the same text again, which checks the order
            // of the bytes as well.
            EXPECT_STREQ(KytAddr_GetHostString(address, text), c.text);
        }
    }
    uint32_t address = 0;
    EXPECT_FALSE(KytAddr_Parse(nullptr, &address));
    EXPECT_FALSE(KytAddr_Parse("1.2.3.4", nullptr));
}

} // namespace
