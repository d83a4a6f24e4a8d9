// Access tokens arrive in the identity server's replies: any text may reach the holder, whose lifetime comes from
// the payload's "iat" and "exp". The bytes are tried as a compact token and as the payload JSON of one.
#include "pki/x509/base64.h"
#include "rtc/oauth_jwt.h"

#include <cstdint>
#include <span>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KytOAuthJwt* token = KytOAuthJwt_New();
    if (!token)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string wrapped =
        "eyJhbGciOiJSUzI1NiJ9." + pki::x509::base64url_encode(std::span<const uint8_t>(data, size)) + ".c2ln";
    for (const std::string* input : {&text, &wrapped}) {
        if (KytOAuthJwt_Load(token, input->c_str()) == 1) {
            const int left = KytOAuthJwt_GetTimeLeft(token);
            if (left < -1) // -1 never expires, 0 expired, else the milliseconds left
                __builtin_trap();
            KytOAuthJwt_GetRaw(token);
        }
    }
    KytOAuthJwt_Free(token);
    return 0;
}
