#include "core/urlprotocol.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

std::string Take(char* text)
{
    std::string value = text ? text : "<null>";
    std::free(text);
    return value;
}

TEST(UrlProtocol, LinkServiceUrlsOfLinks)
{
    KytUrlProtocol_SetLinkServiceUrl("https://links.example/");
    struct Case {
        const char* link;
        const char* url;
    } cases[] = {
        {"abc123", "https://links.example/abc123"},
        {"https://links.example/abc", "https://links.example/abc"},
        {"HTTPS://Links.Example/abc", "HTTPS://Links.Example/abc"},
        {"links.example/abc", "https://links.example/abc"},
        {"drexkyt://https://links.example/abc", "https://links.example/abc"},
        {"drexkyt:abc", "https://links.example/abc"},
        {"http://links.example/abc", "<null>"},
        {"ftp://x/y", "<null>"},
        {"drexkyt://", "<null>"},
        {"", "<null>"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Take(KytUrlProtocol_CreateUrl(c.link)), c.url) << c.link;
    EXPECT_EQ(Take(KytUrlProtocol_CreateUrl(nullptr)), "<null>");
    KytUrlProtocol_SetLinkServiceUrl(nullptr);
    EXPECT_EQ(Take(KytUrlProtocol_GetLinkServiceUrl()), KYT_URL_PROTOCOL_LINK_SERVICE_DEFAULT);
}

TEST(UrlProtocol, KeyUrls)
{
    struct Case {
        const char* url;
        const char* key;
    } cases[] = {
        {"https://links.example/abc", "https://links.example/key/abc"},
        {"https://links.example:443/abc", "https://links.example/key/abc"},
        {"https://links.example:8443/a/b?x=1", "https://links.example:8443/key/a/b?x=1"},
        {"https://[::1]:9000/abc", "https://[::1]:9000/key/abc"},
        {"https://links.example/", "<null>"}, // path too short
        {"https://links.example", "<null>"},
        {"http://links.example/abc", "<null>"},
        {"not a url", "<null>"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Take(KytUrlProtocol_CreateKeyUrl(c.url)), c.key) << c.url;
    EXPECT_EQ(Take(KytUrlProtocol_CreateKeyUrl(nullptr)), "<null>");
}

} // namespace
