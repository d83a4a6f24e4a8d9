// Connection URLs come from the command line and from links a user clicks: the parser, the expansion into the
// settings of a session and the link-service URLs made from them.
#include "core/settings.h"
#include "core/urlprotocol.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const char* url = text.c_str();

    const bool matches = KytUrlProtocol_Parse(nullptr, url);
    KytUrlProtocol* record = nullptr;
    if (KytUrlProtocol_Parse(&record, url) != matches)
        std::abort();
    if (record) {
        const uint32_t kind = KytUrlProtocol_GetKind(record);
        if (kind < KYT_URL_PROTOCOL_KIND_TARGET_ID || kind > KYT_URL_PROTOCOL_KIND_UNIQUE)
            std::abort();
        if ((kind == KYT_URL_PROTOCOL_KIND_TARGET_ID) != (KytUrlProtocol_GetTargetId(record) != nullptr) ||
            (kind == KYT_URL_PROTOCOL_KIND_TARGET_ID) == (KytUrlProtocol_GetLink(record) != nullptr))
            std::abort();
        if (const char* password = KytUrlProtocol_GetPassword(record))
            (void)std::strlen(password);
        KytSettings* settings = KytSettings_New(0, nullptr);
        if (settings && KytUrlProtocol_Expand(record, settings) != 1)
            std::abort();
        KytSettings_Free(settings);
        if (const char* link = KytUrlProtocol_GetLink(record)) {
            char* linkUrl = KytUrlProtocol_CreateUrl(link);
            std::free(KytUrlProtocol_CreateKeyUrl(linkUrl));
            std::free(linkUrl);
        }
        KytUrlProtocol_Free(record);
    } else if (matches && text.size() < 400) {
        std::abort(); // short URLs of the scheme always give a record
    }
    char* linkUrl = KytUrlProtocol_CreateUrl(url);
    if (!linkUrl)
        std::abort();
    std::free(KytUrlProtocol_CreateKeyUrl(linkUrl));
    std::free(linkUrl);
    std::free(KytUrlProtocol_CreateKeyUrl(url));
    return 0;
}
