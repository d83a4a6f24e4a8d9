// Session tokens come from the broker in a request header: any text may reach the token decoder.
#include "pki/jwt/jwt.h"
#include "fuzz_rsa_key.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace pki::jwt;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const pki::x509::SubjectPublicKeyInfo& key = kyt_fuzz::FuzzPublicKey();

    (void)Jwt::decode(text, JwtValidator(key, session_token_date(1700000000, 0)));
    // The steps after the signature, which a fuzzer cannot forge its way to through decode.
    auto parts = split_token(text);
    if (parts) {
        (void)read_header(parts->header);
        for (ClaimCheck check : {ClaimCheck::Optional, ClaimCheck::Required}) {
            (void)read_claims(parts->payload, session_token_date(1700000000, 0), check, check);
            (void)read_claims(parts->payload, std::nullopt, check, ClaimCheck::Optional);
        }
    }
    // The input as the JSON of a header or the claims.
    auto value = read_json(text);
    if (value) {
        (void)algorithm_from_json(*value);
        (void)value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return 0;
}
