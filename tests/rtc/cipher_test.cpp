/*
 * Checks the AES cryptor calls (create, update, final, reset, and the one-shot form) against
 * published vectors and against mbedtls's own GCM. Test data is kept as hex text, turned into
 * bytes by Bytes, and run through cryptors that Create wraps in an owning pointer. The table
 * kVectors is shared: the ECB and CBC update tests take their expected ciphertext from it by
 * index, so the order of its rows matters. CBC and GCM cryptors carry state from one update to the
 * next, so those tests feed data in order and create a new cryptor for each fresh start.
 */
#include "rtc/cipher.h"

#include "utils/string.h"

#include <mbedtls/gcm.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

// Two hex digits make one byte, so 32 digits give a 16-byte key. The length must be even, because
// the division drops an odd last digit from the size.
std::vector<uint8_t> Bytes(const std::string& hex)
{
    std::vector<uint8_t> bytes(hex.size() / 2);
    if (!bytes.empty()) // an empty target would make the helper allocate one
        KytString_HexToBin(hex.c_str(), bytes.data(), bytes.size());
    return bytes;
}

// Lets unique_ptr release through the library's own call instead of delete. unique_ptr skips the
// deleter for a null pointer, so an empty Cryptor releases nothing.
struct CryptorDeleter {
    void operator()(KytCCCryptor* c) const { KytCCCryptorRelease(c); }
};
using Cryptor = std::unique_ptr<KytCCCryptor, CryptorDeleter>;

// The caller owns the result. The checks are EXPECT because gtest's ASSERT needs a function
// returning void; after a failure the test therefore goes on with whatever pointer came back. An
// empty iv is passed as null, which lets an ECB caller write {}.
Cryptor Create(uint32_t operation, uint32_t options, const std::vector<uint8_t>& key, const std::vector<uint8_t>& iv)
{
    KytCCCryptor* c = nullptr;
    EXPECT_EQ(KytCCCryptorCreate(operation, 0, options, key.data(), key.size(), iv.empty() ? nullptr : iv.data(), &c),
              KYT_CC_SUCCESS);
    EXPECT_NE(c, nullptr);
    return Cryptor(c);
}

// These strings must stay above kVectors, which copies them: globals in one source file are
// initialised from top to bottom. kPlain4 is 128 digits, that is 64 bytes or four AES blocks.
const std::string kIv = "000102030405060708090a0b0c0d0e0f";
const std::string kKey128 = "2b7e151628aed2a6abf7158809cf4f3c";
const std::string kKey256 = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
const std::string kPlain4 = "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                            "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";

// All data fields are hex text, and an empty iv stands for a null pointer. No padding is involved,
// so plain and cipher have the same length, a multiple of 16 bytes.
struct VectorCase {
    const char* name;
    uint32_t options;
    std::string key;
    std::string iv;
    std::string plain;
    std::string cipher;
};

// FIPS-197 appendix C and SP 800-38A F.1 (ECB) and F.2 (CBC).
const VectorCase kVectors[] = {
    {"FIPS-197 AES-128", KYT_CC_OPTION_ECB, "000102030405060708090a0b0c0d0e0f", "", "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"FIPS-197 AES-256", KYT_CC_OPTION_ECB, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "",
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
    {"ECB-AES128", KYT_CC_OPTION_ECB, kKey128, "", kPlain4,
     "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
     "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4"},
    {"ECB and CBC bits choose ECB", KYT_CC_OPTION_ECB | KYT_CC_OPTION_CBC, kKey128, kIv, kPlain4.substr(0, 32),
     "3ad77bb40d7a3660a89ecaf32466ef97"},
    {"CBC-AES128", KYT_CC_OPTION_CBC, kKey128, kIv, kPlain4,
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
    {"CBC-AES256", KYT_CC_OPTION_CBC, kKey256, kIv, kPlain4,
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
};

// Runs each row through the one-shot call in both directions, reusing one output buffer sized from
// the plaintext.
TEST(Cipher, StandardVectorsBothDirections)
{
    for (const VectorCase& c : kVectors) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> key = Bytes(c.key), iv = Bytes(c.iv), plain = Bytes(c.plain),
                                   cipher = Bytes(c.cipher);
        // data() of an empty vector may or may not be null, so the null is chosen explicitly for
        // the rows without an IV.
        const uint8_t* ivp = iv.empty() ? nullptr : iv.data();
        std::vector<uint8_t> out(plain.size());
        // 99 is a length no row can produce (they move 16 or 64 bytes), so the check below fails
        // unless the call stored its count.
        size_t moved = 99;
        ASSERT_EQ(KytCCCrypt(KYT_CC_ENCRYPT, 0, c.options, key.data(), key.size(), ivp, plain.data(), plain.size(),
                             out.data(), out.size(), &moved),
                  KYT_CC_SUCCESS);
        EXPECT_EQ(moved, plain.size());
        EXPECT_EQ(out, cipher);
        // The buffer still holds the ciphertext at this point, so a decryption that wrote nothing
        // could not pass the comparison with the plaintext.
        ASSERT_EQ(KytCCCrypt(KYT_CC_DECRYPT, 0, c.options, key.data(), key.size(), ivp, cipher.data(), cipher.size(),
                             out.data(), out.size(), &moved),
                  KYT_CC_SUCCESS);
        EXPECT_EQ(out, plain);
    }
}

// Each row breaks one requirement and keeps the rest valid, so a failure points at one rule.
// Options value 1 sets a bit that selects no mode, and 24 bytes is a legal AES-192 size that this
// interface still refuses.
TEST(Cipher, CreateRefusesMissingModeBadKeysAndOperations)
{
    // Filled to 32 bytes so that the lengths in the table, up to 24, stay inside the buffer.
    const std::vector<uint8_t> key(32, 1);
    struct Case {
        const char* name;
        uint32_t operation;
        uint32_t options;
        const uint8_t* key;
        size_t keyLength;
    };
    const Case cases[] = {
        {"no mode bit", KYT_CC_ENCRYPT, 1, key.data(), 16},
        {"no options", KYT_CC_ENCRYPT, 0, key.data(), 16},
        {"24-byte key", KYT_CC_ENCRYPT, KYT_CC_OPTION_CBC, key.data(), 24},
        {"empty key", KYT_CC_ENCRYPT, KYT_CC_OPTION_GCM, key.data(), 0},
        {"null key", KYT_CC_ENCRYPT, KYT_CC_OPTION_ECB, nullptr, 16},
        {"operation 2", 2, KYT_CC_OPTION_ECB, key.data(), 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts as a non-null dummy, its own address, so the later null check proves that a
        // failed create clears the result. It must not be released.
        KytCCCryptor* cryptor = reinterpret_cast<KytCCCryptor*>(&cryptor);
        EXPECT_EQ(KytCCCryptorCreate(c.operation, 0, c.options, c.key, c.keyLength, nullptr, &cryptor), KYT_CC_FAILURE);
        EXPECT_EQ(cryptor, nullptr);
    }
    // Every argument is valid here except the place to store the new cryptor.
    EXPECT_EQ(KytCCCryptorCreate(KYT_CC_ENCRYPT, 0, KYT_CC_OPTION_ECB, key.data(), 16, nullptr, nullptr),
              KYT_CC_FAILURE);
}

// The count moved is the smaller of input and room, rounded down to 16: 64 in with 40 room gives
// 32. Less than one block on either side is a success with 0 moved, whereas CBC reports a failure.
TEST(Cipher, EcbProcessesOnlyWholeBlocksOfInputAndOutput)
{
    const std::vector<uint8_t> key = Bytes(kKey128);
    const std::vector<uint8_t> plain = Bytes(kPlain4);
    // Index 2 is the ECB-AES128 row, which uses this same key and plaintext. A row inserted before
    // it would break the comparison.
    const std::vector<uint8_t> expected = Bytes(kVectors[2].cipher);
    // One cryptor can serve all the cases because ECB keeps nothing between blocks: each update
    // starting at the first plaintext block gives the first ciphertext block again.
    Cryptor c = Create(KYT_CC_ENCRYPT, KYT_CC_OPTION_ECB, key, {});
    struct Case {
        size_t inLength;
        size_t capacity;
        size_t moved;
    };
    const Case cases[] = {
        {64, 40, 32}, // the output holds two blocks
        {20, 64, 16}, // the input holds one whole block: nothing past it is read
        {15, 64, 0},  {64, 15, 0}, {0, 64, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.inLength) + " in, " + std::to_string(k.capacity) + " room");
        // Input and output live in buffers of exactly the stated sizes, so AddressSanitizer sees any overrun.
        const std::vector<uint8_t> in(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(k.inLength));
        std::vector<uint8_t> out(k.capacity, 0xAA);
        size_t moved = 99;
        ASSERT_EQ(KytCCCryptorUpdate(c.get(), in.data(), in.size(), out.data(), out.size(), &moved), KYT_CC_SUCCESS);
        // This has to be ASSERT: moved bounds the range compared next, and a count that is too
        // large would read past the output.
        ASSERT_EQ(moved, k.moved);
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(moved), expected.begin()));
        for (size_t i = moved; i < out.size(); ++i)
            ASSERT_EQ(out[i], 0xAA) << i;
    }
}

// Three cryptors are used: c encrypts in four steps, d decrypts in two, and e takes the refused
// calls.
TEST(Cipher, CbcUpdatesChainAndRefuseBadLengths)
{
    const std::vector<uint8_t> key = Bytes(kKey128), iv = Bytes(kIv), plain = Bytes(kPlain4);
    // Index 4 is the CBC-AES128 row, made with the same key, IV and four-block plaintext.
    const std::vector<uint8_t> expected = Bytes(kVectors[4].cipher);

    Cryptor c = Create(KYT_CC_ENCRYPT, KYT_CC_OPTION_CBC, key, iv);
    std::vector<uint8_t> out(64, 0);
    size_t moved = 0;
    // Each block is mixed with the ciphertext block before it. If the cryptor went back to the IV
    // on each call, the first 16 bytes would match and the rest would not.
    for (size_t at = 0; at < 64; at += 16) {
        ASSERT_EQ(KytCCCryptorUpdate(c.get(), plain.data() + at, 16, out.data() + at, 16, &moved), KYT_CC_SUCCESS);
        EXPECT_EQ(moved, 16u);
    }
    EXPECT_EQ(out, expected); // four updates of one block equal the one-shot vector

    Cryptor d = Create(KYT_CC_DECRYPT, KYT_CC_OPTION_CBC, key, iv);
    std::vector<uint8_t> back(64, 0);
    ASSERT_EQ(KytCCCryptorUpdate(d.get(), expected.data(), 32, back.data(), 32, &moved), KYT_CC_SUCCESS);
    // Decrypting the third block needs the second ciphertext block, which was passed in the
    // previous call, so the cryptor has to remember it.
    ASSERT_EQ(KytCCCryptorUpdate(d.get(), expected.data() + 32, 32, back.data() + 32, 32, &moved), KYT_CC_SUCCESS);
    EXPECT_EQ(back, plain);

    Cryptor e = Create(KYT_CC_ENCRYPT, KYT_CC_OPTION_CBC, key, iv);
    moved = 99;
    // The room of 64 is ample, so the input length of 20, not a multiple of 16, is what causes the
    // refusal. The count must also fall from 99 to 0.
    EXPECT_EQ(KytCCCryptorUpdate(e.get(), plain.data(), 20, out.data(), 64, &moved), KYT_CC_FAILURE);
    EXPECT_EQ(moved, 0u);
    // An output smaller than the input is refused, not overrun.
    std::vector<uint8_t> small(16, 0xAA);
    EXPECT_EQ(KytCCCryptorUpdate(e.get(), plain.data(), 32, small.data(), small.size(), &moved), KYT_CC_FAILURE);
    EXPECT_EQ(small, std::vector<uint8_t>(16, 0xAA));
}

// Test case 6 of McGrew and Viega's GCM paper: AES-128 with a 60-byte IV, whose counter block comes from GHASH as the
// cryptor's 16-byte IV does.
const std::string kGcmKey = "feffe9928665731c6d6a8f9467308308";
// 60 bytes: three whole blocks and a last one of 12 bytes, so a partial block is covered.
const std::string kGcmPlain = "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
                              "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39";
// GCM uses a 12-byte IV directly and hashes any other length. These 60 bytes take the hashing
// path, and so do the first 16 of them, used below.
const std::string kGcmIv = "9313225df88406e555909c5aff5269aa6a7a9538534f7da1e4c303d2a318a728"
                           "c3c0c95156809539fcf0e2429a6b525416aedbf5a0de6a57a637b39b";
const std::string kGcmAad = "feedfacedeadbeeffeedfacedeadbeefabaddad2";
const std::string kGcmCipher = "8ce24998625615b603a033aca13fb894be9112a5c3a211a8ba262a3cca7e2ca7"
                               "01e4a9a4fba43c90ccdcb281d48c7c6fd62875d2aca417034c34aee5";
const std::string kGcmTag = "619cc5aefffe0bfa462af43c1699d050";

// AES-GCM encryption by the library's one-shot call: the reference for the cryptor.
std::vector<uint8_t> GcmReference(const std::vector<uint8_t>& key, const std::vector<uint8_t>& iv,
                                  const std::vector<uint8_t>& aad, const std::vector<uint8_t>& plain,
                                  std::vector<uint8_t>* tag)
{
    mbedtls_gcm_context gcm;
    mbedtls_gcm_init(&gcm);
    std::vector<uint8_t> out(plain.size());
    std::vector<uint8_t> t(16);
    // mbedtls takes the key length in bits: 16 bytes become 128, 32 become 256.
    EXPECT_EQ(mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, key.data(), static_cast<unsigned>(key.size() * 8)), 0);
    EXPECT_EQ(mbedtls_gcm_crypt_and_tag(&gcm, MBEDTLS_GCM_ENCRYPT, plain.size(), iv.data(), iv.size(), aad.data(),
                                        aad.size(), plain.data(), out.data(), t.size(), t.data()),
              0);
    // The checks above do not return early on failure, so the context is freed on that path too.
    mbedtls_gcm_free(&gcm);
    if (tag)
        *tag = t;
    return out;
}

// First proves the reference function against the published case, then uses it to supply expected
// bytes for the 16-byte IV and for both key sizes.
TEST(Cipher, GcmCounterModeMatchesTheGcmTestCase)
{
    const std::vector<uint8_t> key = Bytes(kGcmKey), plain = Bytes(kGcmPlain);
    std::vector<uint8_t> tag;
    ASSERT_EQ(GcmReference(key, Bytes(kGcmIv), Bytes(kGcmAad), plain, &tag), Bytes(kGcmCipher));
    ASSERT_EQ(tag, Bytes(kGcmTag));

    // The 16-byte key written twice gives 32 bytes, enough to select AES-256.
    const std::vector<uint8_t> key256 = Bytes(kGcmKey + kGcmKey);
    for (const std::vector<uint8_t>& k : {key, key256}) {
        SCOPED_TRACE(k.size());
        const std::vector<uint8_t> iv = Bytes(kGcmIv.substr(0, 32));
        // Additional data affects the tag but not the ciphertext in GCM, so the reference can
        // leave both out and still match the cryptor's output.
        const std::vector<uint8_t> expected = GcmReference(k, iv, {}, plain, nullptr);

        Cryptor enc = Create(KYT_CC_ENCRYPT, KYT_CC_OPTION_GCM, k, iv);
        std::vector<uint8_t> out(plain.size());
        size_t moved = 0;
        // Two updates (a whole number of blocks first) equal one pass.
        ASSERT_EQ(KytCCCryptorUpdate(enc.get(), plain.data(), 32, out.data(), 32, &moved), KYT_CC_SUCCESS);
        EXPECT_EQ(moved, 32u);
        // The remaining 28 bytes are one block and 12 bytes more. Counter mode accepts this
        // length, which a CBC update would refuse.
        ASSERT_EQ(KytCCCryptorUpdate(enc.get(), plain.data() + 32, plain.size() - 32, out.data() + 32, out.size() - 32,
                                     &moved),
                  KYT_CC_SUCCESS);
        EXPECT_EQ(moved, plain.size() - 32);
        EXPECT_EQ(out, expected);

        std::vector<uint8_t> back(plain.size());
        ASSERT_EQ(KytCCCrypt(KYT_CC_DECRYPT, 0, KYT_CC_OPTION_GCM, k.data(), k.size(), iv.data(), out.data(),
                             out.size(), back.data(), back.size(), &moved),
                  KYT_CC_SUCCESS);
        EXPECT_EQ(back, plain);

        std::vector<uint8_t> small(16, 0xAA);
        // A new cryptor is needed because enc has already moved its counter on. 32 bytes into 16
        // bytes of room must fail with the buffer unchanged.
        Cryptor again = Create(KYT_CC_ENCRYPT, KYT_CC_OPTION_GCM, k, iv);
        EXPECT_EQ(KytCCCryptorUpdate(again.get(), plain.data(), 32, small.data(), small.size(), &moved),
                  KYT_CC_FAILURE);
        EXPECT_EQ(small, std::vector<uint8_t>(16, 0xAA));
    }
}

TEST(Cipher, FinalResetOutputLengthAndCreateFromData)
{
    const std::vector<uint8_t> key(16, 7), iv(16, 9);
    Cryptor c = Create(KYT_CC_ENCRYPT, KYT_CC_OPTION_CBC, key, iv);
    size_t moved = 99;
    uint8_t out[16];
    // Final succeeds and yields no bytes, even with no update before it.
    EXPECT_EQ(KytCCCryptorFinal(c.get(), out, sizeof out, &moved), KYT_CC_SUCCESS);
    EXPECT_EQ(moved, 0u);
    // Reset fails even with a valid IV, so starting a new message takes a new cryptor.
    EXPECT_EQ(KytCCCryptorReset(c.get(), iv.data()), KYT_CC_FAILURE);
    // The answer is the input length plus 15, not rounded to blocks: 0 gives 15 and 100 gives 115.
    // It is not the count an update would move.
    EXPECT_EQ(KytCCCryptorGetOutputLength(c.get(), 0), 15u);
    EXPECT_EQ(KytCCCryptorGetOutputLength(c.get(), 100), 115u);

    // The data buffer is neither read nor written; the cryptor works as a plain one.
    const uint8_t data[32] = {1, 2, 3};
    // The first pass gives a null buffer with a claimed size of 100, the second a real one of 32
    // bytes. Both must report 0 bytes used.
    for (const uint8_t* d : {static_cast<const uint8_t*>(nullptr), data}) {
        KytCCCryptor* made = nullptr;
        size_t used = 99;
        ASSERT_EQ(KytCCCryptorCreateFromData(KYT_CC_ENCRYPT, 0, KYT_CC_OPTION_CBC, key.data(), key.size(), iv.data(), d,
                                             d ? sizeof data : 100, &made, &used),
                  KYT_CC_SUCCESS);
        // Ownership is taken before any further ASSERT, so an early return still releases the
        // cryptor.
        Cryptor owned(made);
        EXPECT_EQ(used, 0u);
        const uint8_t block[16] = {};
        uint8_t a[16], b[16];
        ASSERT_EQ(KytCCCryptorUpdate(owned.get(), block, 16, a, 16, &moved), KYT_CC_SUCCESS);
        // Equal output from the one-shot call shows that the key and IV reached the cryptor made
        // with a data buffer.
        ASSERT_EQ(KytCCCrypt(KYT_CC_ENCRYPT, 0, KYT_CC_OPTION_CBC, key.data(), key.size(), iv.data(), block, 16, b, 16,
                             &moved),
                  KYT_CC_SUCCESS);
        EXPECT_EQ(std::vector<uint8_t>(a, a + 16), std::vector<uint8_t>(b, b + 16));
    }

    // A failed one-shot update still releases its cryptor (the leak checker watches this).
    uint8_t in[20] = {};
    EXPECT_EQ(KytCCCrypt(KYT_CC_ENCRYPT, 0, KYT_CC_OPTION_CBC, key.data(), key.size(), iv.data(), in, sizeof in, out,
                         sizeof out, &moved),
              KYT_CC_FAILURE);
    // Options value 1 selects no mode, so this call fails at creation, while the one above has
    // valid options and fails on its 20-byte input.
    EXPECT_EQ(KytCCCrypt(KYT_CC_ENCRYPT, 0, 1, key.data(), key.size(), iv.data(), in, 16, out, sizeof out, &moved),
              KYT_CC_FAILURE);
    EXPECT_EQ(KytCCCryptorUpdate(nullptr, in, 16, out, 16, &moved), KYT_CC_FAILURE);
}

} // namespace
