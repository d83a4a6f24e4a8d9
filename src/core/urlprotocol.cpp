#include "core/urlprotocol.h"

#include "utils/url.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

std::mutex g_linkLock;
std::string g_linkService = KYT_URL_PROTOCOL_LINK_SERVICE_DEFAULT;

char* Copy(const std::string& text)
{
    return strdup(text.c_str());
}

} // namespace

void KytUrlProtocol_SetLinkServiceUrl(const char* url)
{
    std::lock_guard<std::mutex> guard(g_linkLock);
    g_linkService = url && *url ? url : KYT_URL_PROTOCOL_LINK_SERVICE_DEFAULT;
    while (g_linkService.size() > 1 && g_linkService.back() == '/')
        g_linkService.pop_back();
}

char* KytUrlProtocol_GetLinkServiceUrl()
{
    std::lock_guard<std::mutex> guard(g_linkLock);
    return Copy(g_linkService);
}

char* KytUrlProtocol_CreateUrl(const char* link)
{
    if (!link || !*link)
        return nullptr;
    std::string text = link;
    const std::string own = std::string(KYT_URL_PROTOCOL_SCHEME) + ":";
    if (text.size() > own.size() && strncasecmp(text.c_str(), own.c_str(), own.size()) == 0) {
        text = text.substr(own.size());
        while (!text.empty() && text.front() == '/')
            text.erase(0, 1);
        if (text.empty())
            return nullptr;
    }
    const size_t scheme = text.find("://");
    if (scheme != std::string::npos) {
        if (strncasecmp(text.c_str(), "https://", 8) != 0)
            return nullptr;
        return Copy(text);
    }
    if (text.find('/') != std::string::npos)
        return Copy("https://" + text);
    char* base = KytUrlProtocol_GetLinkServiceUrl();
    if (!base)
        return nullptr;
    std::string result = std::string(base) + "/" + text;
    std::free(base);
    return Copy(result);
}

char* KytUrlProtocol_CreateKeyUrl(const char* url)
{
    if (!url)
        return nullptr;
    KytUrl parts{};
    if (KytUrl_Split(url, &parts, 0) != 1)
        return nullptr;
    char* result = nullptr;
    if (parts.scheme && strcasecmp(parts.scheme, "https") == 0 && parts.path && std::strlen(parts.path) >= 2) {
        std::string host = parts.host;
        if (host.find(':') != std::string::npos)
            host = "[" + host + "]";
        std::string text = "https://" + host;
        if (parts.port != 443)
            text.append(":").append(std::to_string(parts.port));
        text += std::string("/key") + parts.path;
        if (parts.query)
            text += std::string("?") + parts.query;
        result = Copy(text);
    }
    KytUrl_Free(&parts);
    return result;
}
