// Signed requests and session tokens reach the broker entry points from peers and the broker. The first byte picks
// the road, the rest is the input: Grell_HttpSignature_Verify in key mode (the key of fuzz_rsa_key.h, key id
// "vaz-server") or in certificate mode (the fixture chain tests/pki/data/chain/{int,root}.pem, common name
// "leaf.kyt.test"), with the request bytes fuzzed; or the session-token entry points with the token text fuzzed
// (DecodeV3 with CheckV3, GetUserId and Free on success, and CheckV2). The clock is fixed at the seeds' time,
// 2026-12-15 01:00:00 UTC, so that seeds reach the signature checks. Seeds: tests/grell_ffi/make_fuzz_seeds.py.
#include "fuzz_rsa_key.h"
#include "grell_ffi/http_signatures.h"
#include "grell_ffi/jwt.h"
#include "grell_ffi/utc_clock.h"

#include <cstdint>
#include <string>

namespace {

constexpr int64_t kSeedTime = 1797296400;

constexpr const char* kCaChain =
    "-----BEGIN CERTIFICATE-----\n"
    "MIICwzCCAaugAwIBAgICEAIwDQYJKoZIhvcNAQELBQAwMDEWMBQGA1UECgwNRHJl\n"
    "eEt5dCBUZXN0czEWMBQGA1UEAwwNS3l0IFRlc3QgUm9vdDAeFw0yMDAxMDEwMDAw\n"
    "MDBaFw00OTEyMzEyMzU5NTlaMDgxFjAUBgNVBAoMDURyZXhLeXQgVGVzdHMxHjAc\n"
    "BgNVBAMMFUt5dCBUZXN0IEludGVybWVkaWF0ZTCBnzANBgkqhkiG9w0BAQEFAAOB\n"
    "jQAwgYkCgYEApumuZMT0CsXcFrXGm9iyDqfx5cMWQlMu1bvO6fgUyIVmAutywqKC\n"
    "yJvhYynBXBxRvevJo/I6J57mImjVMDmDg1wH0omosbp13GCc6tDc6QmJf9rQMC2y\n"
    "VS3K07ti5W2NLmRiS1HCxZxlh293psujUd9IneYxclsbHaQb1FGmR2UCAwEAAaNj\n"
    "MGEwDwYDVR0TAQH/BAUwAwEB/zAOBgNVHQ8BAf8EBAMCAQYwHQYDVR0OBBYEFLpo\n"
    "woQBcYMsqObYEkShZKsO+QntMB8GA1UdIwQYMBaAFNLL3Qk0dqNLVBnW0x97+/A2\n"
    "nsX6MA0GCSqGSIb3DQEBCwUAA4IBAQCpm5U2OPd71vJdZTCLmdk/j5if3XKurL7g\n"
    "818Gb6gTxyWlCKDDUggzhnHIKjNjuc+UYILsQEIU/4xYW/zyrFjmThyz/wEt3MFE\n"
    "Aa5H79k7aJ5eqF/vpGI93AqsjtCkDD9PUJBBg/fKAOBP6uc/P8o2PJA7JXL1Qxo8\n"
    "AYJGw2WrLoSCs4NPKTRWHQvNlmQFNYTYyhub4gGWK7aRFzJZlSUdmU1X48MWFRXH\n"
    "n1s/hdTgl8AgEo3EjZmkfjKc5I3UlC/sJKikqLK/Pep2RSx+tjKiK0Eh7xmtGa59\n"
    "f8rkdwoT5dBHv7Am8NGTWrK7DBRzcfIz51RArkDm4Bo5M9V4tts9\n"
    "-----END CERTIFICATE-----\n"
    "-----BEGIN CERTIFICATE-----\n"
    "MIIDPzCCAiegAwIBAgICEAAwDQYJKoZIhvcNAQELBQAwMDEWMBQGA1UECgwNRHJl\n"
    "eEt5dCBUZXN0czEWMBQGA1UEAwwNS3l0IFRlc3QgUm9vdDAeFw0yMDAxMDEwMDAw\n"
    "MDBaFw00OTEyMzEyMzU5NTlaMDAxFjAUBgNVBAoMDURyZXhLeXQgVGVzdHMxFjAU\n"
    "BgNVBAMMDUt5dCBUZXN0IFJvb3QwggEiMA0GCSqGSIb3DQEBAQUAA4IBDwAwggEK\n"
    "AoIBAQC9oOMn9V0VOffW3o7l5Th0DB3h7o5A6QVme3aUospORPPffL6TezHtB+vD\n"
    "Z/knbQm3P5IeDnIbC68egXbb2spCDUG+dVetR7j5onVk+n4opXe/ngv882xUaV7k\n"
    "qmm9/oaxuJW0TeexBEnlF1PEKaKenlE4ERyjne/bVAKH6GJOCFRbuOkrgU8/a/J2\n"
    "yBSWumftT4dGbnqz/vhOc3cf7CtM/SJaUBREa/JYrztuSd7deRZRleXsEKGGVvu2\n"
    "/COfIajH916eotgM7/128KYt+h9pZI4mh9w1WjDhzn+W7zy5FH+u0xfkvK7mQaqI\n"
    "gHFS6twWQIy8ondxy75mHPcBW8ztAgMBAAGjYzBhMA8GA1UdEwEB/wQFMAMBAf8w\n"
    "DgYDVR0PAQH/BAQDAgEGMB0GA1UdDgQWBBTSy90JNHajS1QZ1tMfe/vwNp7F+jAf\n"
    "BgNVHSMEGDAWgBTSy90JNHajS1QZ1tMfe/vwNp7F+jANBgkqhkiG9w0BAQsFAAOC\n"
    "AQEAJzyGMnRcT98mx6Ag2+CcbHv2EtpgUXtmcMYELC2JUTIXi3uUcLShO+xTJAKq\n"
    "MAb3ZOWiwVPgl6z3HQWEvrMrzALk4LlttFl4YOsUSlCh9npjVJZi/8QnOFVRbKUO\n"
    "Pq/FFCArWGVWO6eMTMmQAMi07OK0eUVp5vouQ4awzI1NtFr9GnDLlXxpktpWMS4i\n"
    "KPyBf/Wk6DHrIoMMT8i/xk1NZnqs2lIQiSvx4jP87wU9NSNntqwqLBKkx3bRnRlq\n"
    "bGt+/AOy/JKbCp9FsBHjW8CFHFF8Ei9MzLqkaqnycbS8snuTPC2pBwGLXsk9KXcR\n"
    "z1SZKd4srmvpcDE8TwWsV+oDlQ==\n"
    "-----END CERTIFICATE-----\n";

int64_t SeedTime()
{
    return kSeedTime;
}

void Verify(const uint8_t* data, size_t size, bool key_mode)
{
    GrellHttpSignatureArgs args{};
    args.ca_chain_pem = kCaChain;
    args.request = data;
    args.request_len = size;
    args.has_public_key = key_mode ? 1 : 0;
    args.key_id = "vaz-server";
    args.public_key_pem = kyt_fuzz::kFuzzPublicKeyPem;
    GrellHttpSignatureExpected expected{};
    expected.has_common_name = key_mode ? 0 : 1;
    expected.common_name = "leaf.kyt.test";
    (void)Grell_HttpSignature_Verify(&args, &expected, 0);
}

void Token(const uint8_t* data, size_t size)
{
    const std::string token(reinterpret_cast<const char*>(data), size); // NUL-terminated; a NUL inside cuts it
    const GrellSessionTokenArgs args{token.c_str(), kyt_fuzz::kFuzzPublicKeyPem};
    if (GrellSessionToken* decoded = Grell_SessionToken_DecodeV3(&args, 0)) {
        const GrellSessionTokenExpected expected{"0b9e3a1c-7d0f-4c2b-9a55-3f2d8e6c1a07",
                                                 "d2c4f6a8-1b3d-4e5f-8a9b-0c1d2e3f4a5b",
                                                 "67e55044-10b1-426f-9247-bb680e5fe0c8"};
        (void)Grell_SessionToken_CheckV3(decoded, &expected);
        char user[128];
        (void)Grell_SessionToken_GetUserId(decoded, user, sizeof user);
        Grell_SessionToken_Free(decoded);
    }
    (void)Grell_SessionToken_CheckV2(&args, 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    grell_ffi::set_utc_clock(SeedTime);
    if (size == 0)
        return 0;
    switch (data[0] % 3) {
    case 0:
        Verify(data + 1, size - 1, true);
        break;
    case 1:
        Verify(data + 1, size - 1, false);
        break;
    default:
        Token(data + 1, size - 1);
        break;
    }
    return 0;
}
