/* The broker client is written in C: the entry points' headers must compile as C (built, never run). */
#include "grell_ffi/http_signatures.h"
#include "grell_ffi/jwt.h"

uint8_t kyt_grell_ffi_c_headers_compile(void)
{
    GrellHttpSignatureConf conf = {0};
    GrellHttpSignatureArgs args = {0};
    GrellHttpSignatureExpected expected = {0};
    GrellSessionTokenArgs token_args = {0};
    GrellSessionTokenExpected token_expected = {0};
    char out[1024];
    GrellSessionToken* token = Grell_SessionToken_DecodeV3(&token_args, 0);
    uint8_t ok = Grell_HttpSignature_Create(&conf, out, sizeof out) && Grell_HttpSignature_Verify(&args, &expected, 0) &&
                 Grell_SessionToken_CheckV3(token, &token_expected) && Grell_SessionToken_CheckV2(&token_args, 0) &&
                 Grell_SessionToken_GetUserId(token, out, sizeof out) > 0;
    Grell_SessionToken_Free(token);
    return ok;
}
