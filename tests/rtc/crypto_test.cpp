/*
 * Checks digests, HMACs, the random source, the start-up counter and Base64 against published
 * vectors and edge inputs. The digest and HMAC tables drive both the one-shot calls and the init,
 * update, final sequence, with results compared as lower-case hex made by Hex. No size is stored
 * in those tables: half the length of the expected text gives it. The streaming tests free no
 * context themselves and rely on the final call for that. The start-up counter outlives a single
 * test, so its test first brings it down to zero.
 */
#include "rtc/crypto.h"

#include "support/log_capture.h"
#include "utils/log.h"
#include "utils/string.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The buffer has two characters beyond the 2 * n digits, and the result is cut to exactly the
// digits: 20 bytes give a string of 40.
std::string Hex(const uint8_t* data, size_t n)
{
    std::vector<char> text(2 * n + 2);
    KytString_BinToHex(data, text.data(), n, 0);
    return std::string(text.data(), 2 * n);
}

// Must be defined above kDigestCases, which copies it during start-up. A million bytes are exactly
// 15625 blocks of 64, so SHA-1 has to put its padding in a block of its own.
const std::string kMillionA(1000000, 'a');

// expected is lower-case hex and its length sets the digest size the tests use: 40 digits mean 20
// bytes.
struct DigestCase {
    KytDigestType type;
    std::string input;
    const char* expected;
};

// RFC 1320 (MD4), RFC 1321 (MD5), FIPS 180 (SHA-1 and SHA-2), the RIPEMD-160 authors' vectors.
const DigestCase kDigestCases[] = {
    {KYT_DIGEST_MD4, "", "31d6cfe0d16ae931b73c59d7e0c089c0"},
    {KYT_DIGEST_MD4, "abc", "a448017aaf21d8525fc10ae87aa6729d"},
    {KYT_DIGEST_MD4, "message digest", "d9130a8164549fe818874806e1c7014b"},
    {KYT_DIGEST_MD5, "", "d41d8cd98f00b204e9800998ecf8427e"},
    {KYT_DIGEST_MD5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {KYT_DIGEST_MD5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {KYT_DIGEST_SHA1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {KYT_DIGEST_SHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {KYT_DIGEST_SHA1, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {KYT_DIGEST_SHA1, kMillionA, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {KYT_DIGEST_SHA224, "", "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f"},
    {KYT_DIGEST_SHA224, "abc", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
    {KYT_DIGEST_SHA256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {KYT_DIGEST_SHA256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {KYT_DIGEST_SHA256, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {KYT_DIGEST_SHA384, "",
     "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b"},
    {KYT_DIGEST_SHA384, "abc",
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
    {KYT_DIGEST_SHA512, "",
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a"
     "5"
     "38327af927da3e"},
    {KYT_DIGEST_SHA512, "abc",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2"
     "a"
     "9ac94fa54ca49f"},
    {KYT_DIGEST_RIPEMD160, "", "9c1185a5c5e9fc54612808977ee8f548b2258d31"},
    {KYT_DIGEST_RIPEMD160, "abc", "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
    {KYT_DIGEST_RIPEMD160, "message digest", "5d0689ef49d2fae572b881b123a85ffa21595f36"},
};

// Both ways of computing a digest must agree with the table, including for the empty message.
TEST(CryptoDigest, StandardVectorsOneShotAndStreaming)
{
    for (const DigestCase& c : kDigestCases) {
        SCOPED_TRACE(std::string("type ") + std::to_string(c.type) + " input length " + std::to_string(c.input.size()));
        const size_t size = std::strlen(c.expected) / 2;
        // Checked with ASSERT first, since size then decides how many bytes are read from the
        // output and how much room Final is told it has.
        ASSERT_EQ(kyt_Digest_Size(c.type), size);

        // kyt_Digest takes no output size, so the buffer has to fit the largest digest in the
        // table, the 64 bytes of SHA-512.
        uint8_t out[64] = {};
        ASSERT_TRUE(kyt_Digest(c.type, c.input.data(), c.input.size(), out));
        EXPECT_EQ(Hex(out, size), c.expected);

        // The same digest fed in two uneven parts.
        uint8_t streamed[64] = {};
        mbedtls_md_context_t context;
        // This is a third of the input, despite the name: 14 bytes split into 4 and 10. The empty
        // message gives two updates of length 0, which must succeed, and the million bytes split
        // at 333333, inside a block.
        const size_t half = c.input.size() / 3;
        ASSERT_TRUE(kyt_Digest_Init(&context, c.type));
        ASSERT_TRUE(kyt_Digest_Update(&context, c.input.data(), half));
        ASSERT_TRUE(kyt_Digest_Update(&context, c.input.data() + half, c.input.size() - half));
        ASSERT_TRUE(kyt_Digest_Final(&context, streamed, size));
        EXPECT_EQ(Hex(streamed, size), c.expected);
    }
}

// These wrappers take the output size, unlike kyt_Digest, so they can be tested one byte short as
// well as with the exact size.
TEST(CryptoDigest, FixedFamiliesMatchVectorsAndCheckOutputSize)
{
    using OneShot = bool (*)(const void*, size_t, uint8_t*, size_t);
    // size is the digest length and so the smallest output that fn accepts.
    struct Family {
        KytDigestType type;
        OneShot fn;
        size_t size;
    };
    const Family families[] = {
        {KYT_DIGEST_MD4, kyt_MD4, 16},
        {KYT_DIGEST_MD5, kyt_MD5, 16},
        {KYT_DIGEST_SHA1, kyt_SHA1, 20},
    };
    for (const Family& f : families) {
        for (const DigestCase& c : kDigestCases) {
            // The shared table also holds other types; just the rows of this family apply.
            if (c.type != f.type)
                continue;
            SCOPED_TRACE(std::string("type ") + std::to_string(c.type) + " " + c.input.substr(0, 20));
            uint8_t out[32];
            std::memset(out, 0xAA, sizeof out);
            // The short call has to come first, while the 0xAA fill is intact. MD5 is offered 15
            // bytes and SHA-1 19; both must fail and leave the first byte alone.
            EXPECT_FALSE(f.fn(c.input.data(), c.input.size(), out, f.size - 1));
            EXPECT_EQ(out[0], 0xAA);
            ASSERT_TRUE(f.fn(c.input.data(), c.input.size(), out, f.size));
            EXPECT_EQ(Hex(out, f.size), c.expected);
        }
    }
}

// Uses the typed mbedtls contexts. The expected texts repeat rows of kDigestCases, so a mismatch
// here points at the streaming wrappers.
TEST(CryptoDigest, FixedFamiliesStreaming)
{
    const char* text = "message digest";
    const size_t n = std::strlen(text);
    // Exactly one SHA-1 digest. MD4 fills 16 of the 20 bytes, which also shows that a larger
    // output than needed is accepted.
    uint8_t out[20];

    mbedtls_md4_context md4;
    ASSERT_TRUE(kyt_MD4_Init(&md4));
    EXPECT_TRUE(kyt_MD4_Update(&md4, text, 7));
    EXPECT_TRUE(kyt_MD4_Update(&md4, text + 7, n - 7));
    ASSERT_TRUE(kyt_MD4_Final(&md4, out, sizeof out));
    EXPECT_EQ(Hex(out, 16), "d9130a8164549fe818874806e1c7014b");

    mbedtls_md5_context md5;
    ASSERT_TRUE(kyt_MD5_Init(&md5));
    EXPECT_TRUE(kyt_MD5_Update(&md5, text, n));
    EXPECT_FALSE(kyt_MD5_Final(&md5, out, 15)); // too small, and the context is freed all the same

    mbedtls_sha1_context sha1;
    ASSERT_TRUE(kyt_SHA1_Init(&sha1));
    // Feeding "ab" and then "c" must give the digest of "abc", the same value as in the table.
    EXPECT_TRUE(kyt_SHA1_Update(&sha1, "ab", 2));
    EXPECT_TRUE(kyt_SHA1_Update(&sha1, "c", 1));
    ASSERT_TRUE(kyt_SHA1_Final(&sha1, out, 20));
    EXPECT_EQ(Hex(out, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

// Each entry point must refuse these types: the one-shot digest and HMAC return false, the size is
// 0, and both init calls fail.
TEST(CryptoDigest, UnavailableTypesFailWithoutTouchingOutput)
{
    // MD2 (1) is refused even though the installed library carries it.
    const int types[] = {0, 1, 10, -1, 1000};
    for (int t : types) {
        SCOPED_TRACE(t);
        const auto type = static_cast<KytDigestType>(t);
        uint8_t out[64];
        std::memset(out, 0xAA, sizeof out);
        EXPECT_FALSE(kyt_Digest(type, "abc", 3, out));
        EXPECT_FALSE(kyt_HMAC(type, "key", 3, "abc", 3, out));
        for (uint8_t b : out)
            ASSERT_EQ(b, 0xAA);
        EXPECT_EQ(kyt_Digest_Size(type), 0u);
        mbedtls_md_context_t context;
        // No final call follows these, so a refused init must leave nothing in the context that
        // needs freeing.
        EXPECT_FALSE(kyt_Digest_Init(&context, type));
        EXPECT_FALSE(kyt_HMAC_Init(&context, type, "key", 3));
    }
}

// SHA-256 needs 32 bytes and is told it has 31. The whole buffer is compared with its fill, so a
// truncated digest would be noticed too.
TEST(CryptoDigest, FinalRefusesAnOutputSmallerThanTheDigest)
{
    uint8_t out[32];
    std::memset(out, 0xAA, sizeof out);
    mbedtls_md_context_t context;
    ASSERT_TRUE(kyt_Digest_Init(&context, KYT_DIGEST_SHA256));
    ASSERT_TRUE(kyt_Digest_Update(&context, "abc", 3));
    EXPECT_FALSE(kyt_Digest_Final(&context, out, 31));
    for (uint8_t b : out)
        ASSERT_EQ(b, 0xAA);
}

// A null pointer is an error when its length is not zero, but a null message of length 0 counts as
// the empty message and succeeds.
TEST(CryptoDigest, BadArgumentsFail)
{
    uint8_t out[32];
    EXPECT_FALSE(kyt_Digest(KYT_DIGEST_SHA256, nullptr, 3, out));
    EXPECT_FALSE(kyt_Digest(KYT_DIGEST_SHA256, "abc", 3, nullptr));
    EXPECT_TRUE(kyt_Digest(KYT_DIGEST_SHA256, nullptr, 0, out));
    // The type is valid, so the null context is the reason for this failure.
    EXPECT_FALSE(kyt_Digest_Init(nullptr, KYT_DIGEST_SHA256));
    EXPECT_FALSE(kyt_SHA1(nullptr, 5, out, sizeof out));
    EXPECT_FALSE(kyt_HMAC(KYT_DIGEST_SHA256, nullptr, 4, "abc", 3, out));
}

// key and data are std::string so that their lengths travel with them. As with digests, half the
// length of expected is the size of the result.
struct HmacCase {
    KytDigestType type;
    std::string key;
    std::string data;
    const char* expected;
};

// HMAC hashes a key longer than the digest's block before using it. 80 bytes exceed the 64-byte
// block of MD5 and SHA-1, and 131 exceed the 128-byte block of SHA-512; 16 and 20 stay below both.
// These must be defined above kHmacCases, which copies them.
const std::string kKey20(20, '\x0b');
const std::string kKey16(16, '\x0b');
const std::string kKey131(131, '\xaa');
const std::string kKey80(80, '\xaa');
const char kLargeKeyFirst[] = "Test Using Larger Than Block-Size Key - Hash Key First";
const char kLargeKeyAndData[] =
    "This is a test using a larger than block-size key and a larger than block-size data. The "
    "key needs to be hashed before being used by the HMAC algorithm.";

// RFC 2202 (MD5, SHA-1) and RFC 4231 (SHA-2) test cases 1, 2, 6 and 7.
const HmacCase kHmacCases[] = {
    {KYT_DIGEST_MD5, kKey16, "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
    {KYT_DIGEST_MD5, "Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
    {KYT_DIGEST_MD5, kKey80, kLargeKeyFirst, "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
    {KYT_DIGEST_SHA1, kKey20, "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
    {KYT_DIGEST_SHA1, "Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
    {KYT_DIGEST_SHA1, kKey80, kLargeKeyFirst, "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
    {KYT_DIGEST_SHA224, kKey20, "Hi There", "896fb1128abbdf196832107cd49df33f47b4b1169912ba4f53684b22"},
    {KYT_DIGEST_SHA256, kKey20, "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
    {KYT_DIGEST_SHA256, "Jefe", "what do ya want for nothing?",
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    {KYT_DIGEST_SHA256, kKey131, kLargeKeyFirst, "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    {KYT_DIGEST_SHA256, kKey131, kLargeKeyAndData, "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    {KYT_DIGEST_SHA384, kKey20, "Hi There",
     "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6"},
    {KYT_DIGEST_SHA512, kKey20, "Hi There",
     "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f170"
     "2e696c203a126854"},
    {KYT_DIGEST_SHA512, kKey131, kLargeKeyFirst,
     "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec"
     "8b915a985d786598"},
};

TEST(CryptoHmac, RfcVectorsOneShotAndStreaming)
{
    for (const HmacCase& c : kHmacCases) {
        SCOPED_TRACE(std::string("type ") + std::to_string(c.type) + " key length " + std::to_string(c.key.size()));
        const size_t size = std::strlen(c.expected) / 2;
        uint8_t out[64] = {};
        // No output size is passed, so the buffer must hold the longest result, 64 bytes for
        // SHA-512.
        ASSERT_TRUE(kyt_HMAC(c.type, c.key.data(), c.key.size(), c.data.data(), c.data.size(), out));
        EXPECT_EQ(Hex(out, size), c.expected);

        uint8_t streamed[64] = {};
        mbedtls_md_context_t context;
        ASSERT_TRUE(kyt_HMAC_Init(&context, c.type, c.key.data(), c.key.size()));
        // Splits after 5 bytes, so each row needs at least that much data, or the subtraction
        // below would wrap around. The shortest, "Hi There", splits into 5 and 3.
        ASSERT_TRUE(kyt_HMAC_Update(&context, c.data.data(), 5));
        ASSERT_TRUE(kyt_HMAC_Update(&context, c.data.data() + 5, c.data.size() - 5));
        ASSERT_TRUE(kyt_HMAC_Final(&context, streamed));
        EXPECT_EQ(Hex(streamed, size), c.expected);
    }
}

// The function follows mbedtls's random callback convention: 0 means success, and the first
// argument is a context, passed here as null.
TEST(CryptoRandom, FillsTheBufferAndReportsASourceFailure)
{
    std::vector<uint8_t> a(64, 0), b(64, 0);
    ASSERT_EQ(mbedtls_f_rng(nullptr, a.data(), a.size()), 0);
    ASSERT_EQ(mbedtls_f_rng(nullptr, b.data(), b.size()), 0);
    EXPECT_NE(a, b); // equal 64 random bytes would be a 2^-512 event
    // Asking for no bytes succeeds even with a null buffer, whereas the same buffer with length 16
    // is the failure checked below.
    EXPECT_EQ(mbedtls_f_rng(nullptr, nullptr, 0), 0);

    // Created after the successful calls, so the count of exactly one error line covers the
    // failing call alone.
    kyt_test::LogCapture log;
    EXPECT_EQ(mbedtls_f_rng(nullptr, nullptr, 16), KYT_CRYPTO_ERR_ENTROPY_SOURCE_FAILED);
    EXPECT_EQ(log.Count(KYT_LOG_ERROR, "entropy source failure!"), 1);
}

TEST(CryptoStartup, CountNeverGoesBelowZero)
{
    // Brings down any count left by earlier code in the process. The limit of 1000 ends the loop
    // even if the clean-up keeps returning true.
    for (int i = 0; i < 1000 && KytCrypto_Cleanup(); ++i) {
    }
    EXPECT_FALSE(KytCrypto_Cleanup()); // more clean-ups than start-ups
    EXPECT_TRUE(KytCrypto_Startup());
    EXPECT_TRUE(KytCrypto_Startup());
    // Clean-up returns true while starts remain: two starts, then the first clean-up leaves 1 and
    // returns true, and the second reaches 0 and returns false. Another at zero also returns
    // false.
    EXPECT_TRUE(KytCrypto_Cleanup());
    EXPECT_FALSE(KytCrypto_Cleanup());
    EXPECT_FALSE(KytCrypto_Cleanup());
    EXPECT_TRUE(KytCrypto_Startup()); // a start after the extra clean-ups counts from zero
    EXPECT_FALSE(KytCrypto_Cleanup());
}

// data is a std::string because the 48-byte row begins with a zero byte and so needs an explicit
// length. The url column has no padding. The bytes fb ff split into the six-bit values 62, 63 and
// 60, which give "+/8=" in one alphabet and "-_8" in the other.
struct Base64Case {
    std::string data;
    const char* standard;
    const char* url;
};

// RFC 4648 section 10, and bytes that use the characters where the two alphabets differ.
const Base64Case kBase64Cases[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xfb\xff", "+/8=", "-_8"},
    {std::string("\x00\x10\x83\x10\x51\x87\x20\x92\x8b\x30\xd3\x8f\x41\x14\x93\x51\x55\x97\x61\x96\x9b\x71\xd7\x9f"
                 "\x82\x18\xa3\x92\x59\xa7\xa2\x9a\xab\xb2\xdb\xaf\xc3\x1c\xb3\xd3\x5d\xb7\xe3\x9e\xbb\xf3\xdf\xbf",
                 48),
     "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/",
     "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"},
};

// Both encoders share one contract: a null buffer asks for the size needed, too little room
// returns -1, and success returns the size written, terminating zero included.
TEST(CryptoBase64, EncodesBothAlphabetsWithBufferEdges)
{
    using Encode = int (*)(const void*, size_t, char*, size_t);
    for (const Base64Case& c : kBase64Cases) {
        const std::pair<Encode, const char*> encoders[] = {{KytBase64_Encode, c.standard},
                                                           {KytBase64_EncodeUrl, c.url}};
        for (const auto& [encode, expected] : encoders) {
            SCOPED_TRACE(expected);
            // The extra one is the terminating zero: "Zg==" needs 5 characters.
            const int needed = static_cast<int>(std::strlen(expected)) + 1;
            EXPECT_EQ(encode(c.data.data(), c.data.size(), nullptr, 0), needed);

            // Four spare characters sit past the needed size, so a write beyond the end changes a
            // '#' instead of memory outside the buffer.
            std::vector<char> buffer(needed + 4, '#');
            // One character short must fail before anything is written. For the empty input this
            // means a real buffer with room 0, which is refused, unlike the null buffer above.
            EXPECT_EQ(encode(c.data.data(), c.data.size(), buffer.data(), needed - 1), -1);
            EXPECT_EQ(buffer[0], '#');
            ASSERT_EQ(encode(c.data.data(), c.data.size(), buffer.data(), needed), needed);
            EXPECT_STREQ(buffer.data(), expected);
            EXPECT_EQ(buffer[needed], '#');
        }
    }
}

// 32 bytes are ten groups of three and two bytes over: 40 characters plus 3 make 43, and the zero
// makes 44. Standard text adds one '=' and so needs 45.
TEST(CryptoBase64, ThirtyTwoBytesNeed44UrlAnd45Standard)
{
    const std::vector<uint8_t> data(32, 0x5A);
    EXPECT_EQ(KytBase64_EncodeUrl(data.data(), data.size(), nullptr, 0), 44);
    EXPECT_EQ(KytBase64_Encode(data.data(), data.size(), nullptr, 0), 45);
}

TEST(CryptoBase64, DecodesUrlTextWithOrWithoutPadding)
{
    for (const Base64Case& c : kBase64Cases) {
        std::string padded = c.url;
        // Fills up to a multiple of four: "Zg" becomes "Zg==" and "Zm8" becomes "Zm8=". Text
        // already at a multiple stays as it is and simply runs twice.
        while (padded.size() % 4 != 0)
            padded += '=';
        for (const std::string& text : {std::string(c.url), padded}) {
            SCOPED_TRACE(text);
            // The size reported is exact, not an estimate from the text length: "Zg" and "Zg=="
            // both need 2, one data byte and the zero.
            const int needed = static_cast<int>(c.data.size()) + 1;
            EXPECT_EQ(KytBase64_DecodeUrl(text.data(), text.size(), nullptr, 0), needed);
            std::vector<uint8_t> buffer(needed + 2, 0xAA);
            // There is room for the decoded data here but not for its terminating zero, and that
            // is already a failure.
            EXPECT_EQ(KytBase64_DecodeUrl(text.data(), text.size(), buffer.data(), needed - 1), -1);
            ASSERT_EQ(KytBase64_DecodeUrl(text.data(), text.size(), buffer.data(), needed), needed);
            // Compared by length, because the decoded data can contain zero bytes itself.
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), c.data.size()), c.data);
            EXPECT_EQ(buffer[c.data.size()], 0); // the terminating zero
            EXPECT_EQ(buffer[needed], 0xAA);
        }
    }
}

TEST(CryptoBase64, RejectsInvalidUrlText)
{
    const char* invalid[] = {
        "Zm9v+g", // standard-alphabet character
        "Zm9v/g", // standard-alphabet character
        "Zm 9v",  // space
        "Zm9vY",  // a single character cannot end a group
        "Zg=",    // padding that does not close a group of four
        "Z===",   // too much padding
        "Zg==Zg", // padding in the middle
        "====",
    };
    // 16 bytes are more than any of these texts could decode to, so a -1 comes from the text and
    // not from lack of room.
    uint8_t buffer[16];
    for (const char* text : invalid) {
        SCOPED_TRACE(text);
        // The size query checks the text as well, so a caller learns that it is invalid before
        // allocating anything.
        EXPECT_EQ(KytBase64_DecodeUrl(text, std::strlen(text), nullptr, 0), -1);
        EXPECT_EQ(KytBase64_DecodeUrl(text, std::strlen(text), buffer, sizeof buffer), -1);
    }
    EXPECT_EQ(KytBase64_DecodeUrl(nullptr, 4, buffer, sizeof buffer), -1);
    EXPECT_EQ(KytBase64_DecodeUrl("Zg\0g", 4, buffer, sizeof buffer), -1); // a zero inside the given length
}

} // namespace
