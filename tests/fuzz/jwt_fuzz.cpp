// Compact tokens arrive from the broker and the OAuth server: any text may reach the loader and the getters.
#include "rtc/jwt.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    KytJwt* token = KytJwt_New();
    if (!token)
        return 0;
    if (KytJwt_Load(token, text.c_str()) == 1) {
        KytJwt_GetRaw(token);
        for (const char* name : {"exp", "sub", "a.b", "a.b.c", ".", "", "a..b"}) {
            KytJwt_GetPayloadDoubleValue(token, name);
            KytJwt_GetPayloadStringValue(token, name);
            KytJwt_HasPayloadDoubleValue(token, name);
            KytJwt_HasPayloadStringValue(token, name);
        }
        KytJwt_IsValid(token, "/nonexistent/public.pem");
    }
    // The same bytes as header and payload JSON.
    KytJwt_SetHeader(token, text.c_str());
    KytJwt_SetPayload(token, text.c_str());
    KytJwt_GetPayloadStringValue(token, text.c_str());
    KytJwt_Free(token);
    return 0;
}
