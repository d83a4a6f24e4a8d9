// The product-information page comes from a web site: the version's extraction and parsing, and the comparison
// with the running version.
#include "core/client_update.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string page(reinterpret_cast<const char*>(data), size);
    KytClientUpdate* update = KytClientUpdate_New();
    if (!update)
        return 0;
    const int result = KytClientUpdate_Evaluate(update, page.c_str());
    const char* latest = KytClientUpdate_GetLatestVersion(update);
    if (result < -1 || result > 1 || !latest || std::strlen(latest) >= KYT_CLIENT_UPDATE_VERSION_SIZE)
        std::abort();
    if ((result == -1) != (latest[0] == '\0'))
        std::abort();
    char value[KYT_CLIENT_UPDATE_VALUE_SIZE];
    const int length = KytClientUpdate_ExtractVersion(page.c_str(), value);
    if (length >= static_cast<int>(KYT_CLIENT_UPDATE_VALUE_SIZE) ||
        (length > 0 && std::strlen(value) != size_t(length)))
        std::abort();
    KytClientUpdate_Free(update);
    return 0;
}
