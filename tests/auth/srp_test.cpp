/*
 * Checks the SRP login code from its arithmetic up to whole exchanges between a client and a
 * server. The first tests compare tables and single computations with known values, the next ones
 * encode and decode the four messages, and the last ones run the two objects against each other or
 * feed one of them hand-made input. Pair holds a client and a server and takes and returns
 * messages as byte vectors; with fixed random bytes its messages can be compared by digest. A step
 * returns 1 to go on, 0 when that side is done and another value on failure.
 */
#include "auth/srp.h"

#include "support/log_capture.h"
#include "utils/log.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Two digits make one byte, so "beb2" gives be b2. The condition i + 1 < size leaves out a lone
// last digit and also works for an empty string, where size - 1 would wrap round.
Bytes FromHex(const std::string& hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string ToHex(const uint8_t* data, size_t n)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

std::string ToHex(const Bytes& b)
{
    return ToHex(b.data(), b.size());
}

// Borrows the bytes without a copy, so the vector must outlive the view. A temporary, as in
// View(FromHex(kRfcB)), lasts until the end of the full expression, which is long enough for the
// call.
KytSrpBytes View(const Bytes& b)
{
    return KytSrpBytes{b.data(), b.size()};
}

KytSrpBytes Text(const char* text)
{
    return KytSrpBytes{reinterpret_cast<const uint8_t*>(text), std::strlen(text)};
}

Bytes Sha256(const Bytes& b)
{
    Bytes out(32);
    EXPECT_TRUE(kyt_Digest(KYT_DIGEST_SHA256, b.data(), b.size(), out.data()));
    return out;
}

Bytes GroupN(int index)
{
    const KytSrpGroup* g = KytSrp_GetGroup(index);
    return Bytes(g->n, g->n + g->nLength);
}

// 2·value, one byte longer.
Bytes Twice(const Bytes& value)
{
    Bytes out(value.size() + 1, 0);
    unsigned carry = 0;
    // Goes from the last byte to the first, carrying the ninth bit. For ff 01 the last byte gives
    // 02 with carry 0, the first gives 1fe, stored as fe with carry 1, and that carry becomes the
    // extra leading byte: 01 fe 02.
    for (size_t i = value.size(); i-- > 0;) {
        const unsigned doubled = value[i] * 2u + carry;
        out[i + 1] = static_cast<uint8_t>(doubled);
        carry = doubled >> 8;
    }
    out[0] = static_cast<uint8_t>(carry);
    return out;
}

// RFC 5054, Appendix B.
const char* const kRfcSalt = "beb25379d1a8581eb5a727673a2441ee";
const char* const kRfcA = "60975527035cf2ad1989806f0407210bc81edc04e2762a56afd529ddda2d4393";
const char* const kRfcB = "e487cb59d31ac550471e81f00f6928e01dda08e974a004f49e61f5d105284d20";

// Serves fixed bytes to the SRP objects' random source, in the order they are drawn.
struct FixedRandom {
    Bytes bytes;
    size_t used = 0;

    // The context is the FixedRandom itself. A draw beyond the stored bytes fails with -1 rather
    // than starting again, so an object that draws more than expected is noticed.
    static int Fill(void* context, unsigned char* out, size_t length)
    {
        auto* self = static_cast<FixedRandom*>(context);
        if (self->used + length > self->bytes.size())
            return -1;
        std::memcpy(out, self->bytes.data() + self->used, length);
        self->used += length;
        return 0;
    }
};

// A value of `width` bytes: zeros followed by the given bytes.
Bytes LeftPad(const Bytes& value, size_t width)
{
    // The value must not be longer than width, or the unsigned subtraction wraps to a huge size.
    // Zeros in front leave the big-endian number as it was.
    Bytes out(width - value.size(), 0);
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

// One output buffer of an Authenticate call.
struct Output {
    // Owns the buffer that an Authenticate call hands out, which is released with free. A second
    // call that hands out data into the same Output would overwrite the pointer and lose the first
    // buffer.
    uint8_t* data = nullptr;
    size_t length = 0;
    ~Output() { std::free(data); }
    Bytes ToBytes() const { return data ? Bytes(data, data + length) : Bytes(); }
};

// One client and one server for a single exchange. The random callbacks are given the addresses of
// clientRandom and serverRandom, so a Pair must stay where it was built.
struct Pair {
    KytSrpClient* client = KytSrpClient_New();
    KytSrpServer* server = KytSrpServer_New();
    FixedRandom clientRandom, serverRandom;

    Pair(bool extended, const char* clientPassword, const char* serverPassword, bool fixed = false)
    {
        if (fixed) {
            // The fixed bytes are laid out in the order of the draws: the client takes its private
            // value as 256 bytes, the server first 16 bytes of salt and then 256 for its own
            // value. With the two server parts swapped, the salt would be made of padding zeros.
            clientRandom.bytes = LeftPad(FromHex(kRfcA), 256);
            serverRandom.bytes = FromHex(kRfcSalt);
            const Bytes b = LeftPad(FromHex(kRfcB), 256);
            serverRandom.bytes.insert(serverRandom.bytes.end(), b.begin(), b.end());
            KytSrpClient_SetRandom(client, FixedRandom::Fill, &clientRandom);
            KytSrpServer_SetRandom(server, FixedRandom::Fill, &serverRandom);
        }
        EXPECT_EQ(KytSrpClient_Init(client, extended, "alice", clientPassword), 1);
        EXPECT_EQ(KytSrpServer_Init(server, extended), 1);
        // With a null identity the server accepts the one that message 1 brings.
        EXPECT_EQ(KytSrpServer_SetCredentials(server, nullptr, serverPassword), 1);
    }
    ~Pair()
    {
        KytSrpClient_Free(client);
        KytSrpServer_Free(server);
    }

    // Runs one client step. Empty input goes in as a null pointer, which the first step needs,
    // since it refuses any input. The output is copied into a vector, and the C buffer is freed
    // with o.
    int Client(const Bytes& in, Bytes* out)
    {
        Output o;
        const int rc =
            KytSrpClient_Authenticate(client, in.empty() ? nullptr : in.data(), in.size(), &o.data, &o.length);
        *out = o.ToBytes();
        return rc;
    }
    int Server(const Bytes& in, Bytes* out)
    {
        Output o;
        const int rc =
            KytSrpServer_Authenticate(server, in.empty() ? nullptr : in.data(), in.size(), &o.data, &o.length);
        *out = o.ToBytes();
        return rc;
    }
};

// ---- Hash types and groups ----

TEST(SrpTables, HashTypes)
{
    struct Case {
        int hashType;
        KytDigestType digest;
        size_t length;
    };
    // 5 and -1 lie just outside the range on either side and give no digest and length 0.
    const Case cases[] = {
        {0, KYT_DIGEST_SHA1, 20},   {1, KYT_DIGEST_SHA224, 28}, {2, KYT_DIGEST_SHA256, 32}, {3, KYT_DIGEST_SHA384, 48},
        {4, KYT_DIGEST_SHA512, 64}, {5, KYT_DIGEST_NONE, 0},    {-1, KYT_DIGEST_NONE, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KytSrp_GetDigestType(c.hashType), c.digest) << c.hashType;
        EXPECT_EQ(KytSrp_GetHashLength(c.hashType), c.length) << c.hashType;
    }
    EXPECT_EQ(KYT_SRP_HASH_TYPE, 2);
    uint8_t out[64];
    EXPECT_FALSE(KytSrp_Hash(5, Text("a"), Text("b"), out));
}

TEST(SrpTables, Groups)
{
    struct Case {
        uint32_t nLength;
        uint8_t g;
        const char* head; // first 8 bytes of N
        const char* tail; // last 4 bytes of N
    };
    // nLength counts bytes, so the groups have 1024, 2048, 4096 and 8192 bits. Eight bytes from
    // the front and four from the end are enough to notice a shifted or cut entry.
    const Case cases[] = {
        {128, 2, "eeaf0ab9adb38dd6", "c0eb06e3"},
        {256, 2, "ac6bdb41324a9a9b", "9e4aff73"},
        {512, 5, "ffffffffffffffff", "ffffffff"},
        {1024, 19, "ffffffffffffffff", "ffffffff"},
    };
    // The table has four rows, so a fifth group needs a fifth row before this loop may reach it.
    for (int i = 0; i < KYT_SRP_GROUP_COUNT; ++i) {
        const KytSrpGroup* g = KytSrp_GetGroup(i);
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(g->nLength, cases[i].nLength);
        ASSERT_EQ(g->gLength, 1u);
        EXPECT_EQ(g->g[0], cases[i].g);
        EXPECT_EQ(ToHex(g->n, 8), cases[i].head);
        EXPECT_EQ(ToHex(g->n + g->nLength - 4, 4), cases[i].tail);
    }
    // The array ends with an empty entry, at which a walk over it can stop; KytSrp_GetGroup does
    // not hand it out.
    EXPECT_EQ(KYT_SRP_GROUPS[KYT_SRP_GROUP_COUNT].nLength, 0u);
    EXPECT_EQ(KYT_SRP_GROUPS[KYT_SRP_GROUP_COUNT].n, nullptr);
    EXPECT_EQ(KytSrp_GetGroup(KYT_SRP_GROUP_COUNT), nullptr);
    EXPECT_EQ(KytSrp_GetGroup(-1), nullptr);
    // Group 1 has a 256-byte N, the length that the hand-made messages below use.
    EXPECT_EQ(KYT_SRP_CLIENT_GROUP, 1);
}

// ---- Computations ----

// RFC 5054 Appendix B: 1024-bit group, SHA-1 (hash type 0, group 0), padded hashes.
TEST(SrpComputations, Rfc5054Vectors)
{
    const int h = KYT_SRP_HASH_SHA1;
    const int group = KYT_SRP_GROUP_1024;
    const Bytes salt = FromHex(kRfcSalt);
    const Bytes a = FromHex(kRfcA);
    const Bytes b = FromHex(kRfcB);
    const std::string kExpected = "7556aa045aef2cdd07abaf0f665c3e818913186f";
    const std::string xExpected = "94b7555aabe9127cc58ccf4993db6cf84d16c124";
    const std::string vExpected =
        "7e273de8696ffc4f4e337d05b4b375beb0dde1569e8fa00a9886d8129bada1f1822223ca1a605b530e379ba4729fdc59f105b478"
        "7e5186f5c671085a1447b52a48cf1970b4fb6f8400bbf4cebfbb168152e08ab5ea53d15c1aff87b2b9da6e04e058ad51cc72bfc9"
        "033b564e26480d78e955a5e29e7ab245db2be315e2099afb";
    const std::string AExpected =
        "61d5e490f6f1b79547b0704c436f523dd0e560f0c64115bb72557ec44352e8903211c04692272d8b2d1a5358a2cf1b6e0bfcf99f"
        "921530ec8e39356179eae45e42ba92aeaced825171e1e8b9af6d9c03e1327f44be087ef06530e69f66615261eef54073ca11cf58"
        "58f0edfdfe15efeab349ef5d76988a3672fac47b0769447b";
    const std::string BExpected =
        "bd0c61512c692c0cb6d041fa01bb152d4916a1e77af46ae105393011baf38964dc46a0670dd125b95a981652236f99d9b681cbf8"
        "7837ec996c6da04453728610d0c6ddb58b318885d7d82c7f8deb75ce7bd4fbaa37089e6f9c6059f388838e7a00030b331eb76840"
        "910440b1b27aaeaeeb4012b7d7665238a8e3fb004b117b58";
    const std::string uExpected = "ce38b9593487da98554ed47d70a7ae5f462ef019";
    const std::string SExpected =
        "b0dc82babcf30674ae450c0287745e7990a3381f63b387aaf271a10d233861e359b48220f7c4693c9ae12b0a6f67809f0876e2d0"
        "13800d6c41bb59b6d5979b5c00a172b4a2a5903a0bdcaf8a709585eb2afafa8f3499b200210dcc1f10eb33943cd67fc88a2f39a4"
        "be5bec4ec0a3212dc346d7e474b29ede8a469ffeca686e5a";

    // 20 bytes hold a SHA-1 digest and 128 a number below N. The functions with a size argument
    // return the length used, and the vector is cut to it; a return of -1 would become a huge
    // size_t and make resize throw.
    Bytes k(20), x(20), u(20), v(128), A(128), B(129), S(128), S2(128);
    ASSERT_TRUE(KytSrp_ComputeK(h, group, true, k.data()));
    EXPECT_EQ(ToHex(k), kExpected);
    ASSERT_TRUE(KytSrp_ComputeX(h, View(salt), Text("alice"), Text("password123"), x.data()));
    EXPECT_EQ(ToHex(x), xExpected);
    // The values build on each other: x gives the verifier v, v goes into B, A and B go into u,
    // and the secrets rest on all of these. The first comparison that fails therefore points to
    // the step to look at.
    v.resize(KytSrp_ComputeVerifier(group, View(x), v.data(), v.size()));
    EXPECT_EQ(ToHex(v), vExpected);
    A.resize(KytSrp_ComputeA(group, View(a), A.data(), A.size()));
    EXPECT_EQ(ToHex(A), AExpected);
    B.resize(KytSrp_ComputeB(h, group, true, View(v), View(b), B.data(), B.size()));
    EXPECT_EQ(ToHex(B), BExpected);
    ASSERT_TRUE(KytSrp_ComputeU(h, group, true, View(A), View(B), u.data()));
    EXPECT_EQ(ToHex(u), uExpected);
    // The client computes (B − k·g^x)^(a + u·x) and the server (A·v^u)^b, both mod N. Neither call
    // gets the other side's private value, yet both must reach the same S.
    S.resize(KytSrp_ComputeClientSecret(group, View(k), View(x), View(a), View(u), View(B), S.data(), S.size()));
    EXPECT_EQ(ToHex(S), SExpected);
    S2.resize(KytSrp_ComputeServerSecret(group, View(v), View(A), View(b), View(u), S2.data(), S2.size()));
    EXPECT_EQ(ToHex(S2), SExpected);
}

// The same construction with our hash and group (SHA-256, 2048 bits) against an independent computation of the
// RFC inputs, in both forms; the legacy B is not reduced and is longer than N.
TEST(SrpComputations, Sha256Group2048BothForms)
{
    const int h = KYT_SRP_HASH_SHA256;
    const int group = KYT_SRP_GROUP_2048;
    const Bytes salt = FromHex(kRfcSalt);
    Bytes x(32), v(256), k(32);
    ASSERT_TRUE(KytSrp_ComputeX(h, View(salt), Text("alice"), Text("password123"), x.data()));
    v.resize(KytSrp_ComputeVerifier(group, View(x), v.data(), v.size()));
    ASSERT_EQ(v.size(), 256u);

    Bytes B(257);
    // The legacy B is k·v + g^b with the sum left unreduced. A 32-byte k times a 256-byte v takes
    // up to 32 + 256 = 288 bytes, so a buffer with one byte to spare over N is still too small.
    const int legacyLength = KytSrp_ComputeB(h, group, false, View(v), View(FromHex(kRfcB)), B.data(), B.size());
    EXPECT_EQ(legacyLength, -1); // 288 bytes do not fit in 257
    B.resize(300);
    EXPECT_EQ(KytSrp_ComputeB(h, group, false, View(v), View(FromHex(kRfcB)), B.data(), B.size()), 288);

    ASSERT_TRUE(KytSrp_ComputeK(h, group, false, k.data()));
    Bytes kPadded(32);
    ASSERT_TRUE(KytSrp_ComputeK(h, group, true, kPadded.data()));
    // Padding changes the bytes that are hashed, so the two forms must not agree on k.
    EXPECT_NE(k, kPadded);
}

TEST(SrpComputations, HashPad)
{
    // Hpad(x, y) over the 1024-bit group equals H over both values left-padded to 128 bytes.
    const Bytes x = {0x01, 0x02};
    const Bytes y = {0x00, 0x00, 0x03}; // leading zeros do not count
    // Two fields of 128 bytes: x fills the end of the first, indexes 126 and 127, and the 03 of y
    // lands on the last index of the second, 255.
    Bytes padded(256, 0);
    padded[126] = 0x01;
    padded[127] = 0x02;
    padded[255] = 0x03;
    Bytes expected(32), out(32);
    ASSERT_TRUE(kyt_Digest(KYT_DIGEST_SHA256, padded.data(), padded.size(), expected.data()));
    ASSERT_TRUE(KytSrp_HashPad(KYT_SRP_HASH_SHA256, KYT_SRP_GROUP_1024, View(x), View(y), out.data()));
    EXPECT_EQ(out, expected);

    // A value longer than N cannot be padded.
    const Bytes tooLong(129, 0x01);
    EXPECT_FALSE(KytSrp_HashPad(KYT_SRP_HASH_SHA256, KYT_SRP_GROUP_1024, View(tooLong), View(y), out.data()));
    EXPECT_FALSE(KytSrp_HashPad(KYT_SRP_HASH_SHA256, 7, View(x), View(y), out.data()));

    // H(x, y) is the plain concatenation.
    const Bytes xy = {0x01, 0x02, 0x00, 0x00, 0x03};
    // Without padding the zeros in front of y count, so five bytes are hashed.
    ASSERT_TRUE(KytSrp_Hash(KYT_SRP_HASH_SHA256, View(x), View(y), out.data()));
    EXPECT_EQ(out, Sha256(xy));
}

TEST(SrpComputations, ZeroValuesAbort)
{
    const int group = KYT_SRP_GROUP_1024;
    const Bytes N = GroupN(group);
    const Bytes twoN = Twice(N);
    const Bytes one = {1}, zero = {0}, empty;
    const Bytes a = FromHex(kRfcA), b = FromHex(kRfcB);
    Bytes S(128);
    // These are four spellings of 0 mod N: no bytes, a zero byte, N and 2N. With A ≡ 0 the
    // server's (A·v^u)^b would be 0 whatever the password, so the value has to be reduced before
    // it is compared with 0.
    for (const Bytes* value : {&empty, &zero, &N, &twoN}) {
        EXPECT_EQ(KytSrp_ComputeClientSecret(group, View(one), View(one), View(a), View(one), View(*value), S.data(),
                                             S.size()),
                  -1);
        EXPECT_EQ(KytSrp_ComputeServerSecret(group, View(one), View(*value), View(b), View(one), S.data(), S.size()),
                  -1);
    }
    // u = 0 aborts on both sides.
    const Bytes two = {2};
    // With u = 0 the verifier drops out of (A·v^u)^b, which leaves A^b, a secret that does not
    // depend on the password.
    EXPECT_EQ(
        KytSrp_ComputeClientSecret(group, View(one), View(one), View(a), View(zero), View(two), S.data(), S.size()),
        -1);
    EXPECT_EQ(KytSrp_ComputeServerSecret(group, View(one), View(two), View(b), View(zero), S.data(), S.size()), -1);
    // A non-zero B with u = 1 gives a secret: B − k·g = 3 − 2 = 1, so S = 1.
    const Bytes three = {3};
    EXPECT_EQ(
        KytSrp_ComputeClientSecret(group, View(one), View(one), View(a), View(one), View(three), S.data(), S.size()),
        1);
    // The 1 returned above is the length: the secret comes out without leading zeros, not padded
    // to 128 bytes.
    EXPECT_EQ(S[0], 1);
}

// ---- Wire records ----

struct WireCase {
    const char* name;
    int message; // 1 to 4
    bool extended;
    size_t size;
};

// Builds a message with recognizable filler bytes. The same struct serves both forms: with
// extended false the writer leaves out the header, the parameters and the MAC, although they are
// set here.
Bytes Encode(const WireCase& c)
{
    Bytes A(256, 0xA5), B(256, 0xB6), salt(16, 0x5A), proof(32, 0x33);
    char identity[] = "drex";
    KytStream* s = KytStream_New(nullptr, 64, true);
    int rc = -1;
    if (c.message == 1) {
        KytSrpMsg1 m{};
        m.header = KytSrpHeader{KYT_SRP_SIGNATURE, 1, KYT_SRP_VERSION, 0};
        m.params = KytSrpParams{256, KYT_SRP_PARAMS_FIXED, 0};
        m.identity = KytProtoString{4, identity};
        m.a = KytProtoBuffer{256, A.data()};
        rc = KytSrp_WriteMsg1(s, c.extended, &m);
    } else if (c.message == 2) {
        KytSrpMsg2 m{};
        m.header = KytSrpHeader{KYT_SRP_SIGNATURE, 2, KYT_SRP_VERSION, 0};
        m.params = KytSrpParams{256, KYT_SRP_PARAMS_FIXED, 0};
        m.salt = KytProtoBuffer{16, salt.data()};
        m.b = KytProtoBuffer{256, B.data()};
        rc = KytSrp_WriteMsg2(s, c.extended, &m);
    } else {
        KytSrpProofMsg m{};
        m.header = KytSrpHeader{KYT_SRP_SIGNATURE, static_cast<uint8_t>(c.message), KYT_SRP_VERSION, KYT_SRP_FLAG_MAC};
        m.proof = KytProtoBuffer{32, proof.data()};
        std::memset(m.mac, 0x77, sizeof m.mac);
        rc = KytSrp_WriteProofMsg(s, c.extended, &m);
    }
    EXPECT_EQ(rc, 1);
    Bytes out(s->buffer, s->buffer + KytStream_GetPosition(s));
    KytStream_Free(s);
    return out;
}

// 1 when the bytes read as the case's message, consuming all of them.
int Decode(const WireCase& c, const Bytes& bytes)
{
    // The stream reads straight from the caller's vector, so the const_casts are sound only as
    // long as the readers do not write.
    KytStream s{const_cast<uint8_t*>(bytes.data()), const_cast<uint8_t*>(bytes.data()), bytes.size(), bytes.size(),
                false};
    int rc = -1;
    if (c.message == 1) {
        KytSrpMsg1 m{};
        rc = KytSrp_ReadMsg1(&s, c.extended, &m);
        if (rc == 1) {
            EXPECT_STREQ(m.identity.text, "drex");
            EXPECT_EQ(m.a.length, 256);
            // The legacy form carries no parameters, so the field keeps the zero from m{}; the
            // same goes for the MAC of a proof message below.
            EXPECT_EQ(m.params.fixed, c.extended ? KYT_SRP_PARAMS_FIXED : 0);
        }
        // Called after a failed read as well, when some fields may be filled and others still
        // zero.
        KytSrp_FreeMsg1(&m);
    } else if (c.message == 2) {
        KytSrpMsg2 m{};
        rc = KytSrp_ReadMsg2(&s, c.extended, &m);
        if (rc == 1) {
            EXPECT_EQ(m.salt.length, 16);
            EXPECT_EQ(m.b.length, 256);
        }
        KytSrp_FreeMsg2(&m);
    } else {
        KytSrpProofMsg m{};
        rc = c.message == 3 ? KytSrp_ReadMsg3(&s, c.extended, &m) : KytSrp_ReadMsg4(&s, c.extended, &m);
        if (rc == 1) {
            EXPECT_EQ(m.proof.length, 32);
            EXPECT_EQ(m.mac[0], c.extended ? 0x77 : 0);
        }
        KytSrp_FreeProofMsg(&m);
    }
    if (rc == 1) {
        EXPECT_EQ(KytStream_GetRemainingLength(&s), 0u);
    }
    return rc;
}

// Extended message 1 is 8 bytes of header, 8 of parameters, 2 + 4 + 1 for the identity with its
// closing zero and 2 + 256 for A: 281. Message 2 is 16 + (2 + 16) + (2 + 256) = 292, and a proof
// message 8 + (2 + 32) + 32 = 74. The legacy sizes lack the header, parameters and MAC.
// HeaderBytesAndChecks picks rows by index, so the order matters.
const WireCase kWireCases[] = {
    {"extended 1", 1, true, 281}, {"extended 2", 2, true, 292}, {"extended 3", 3, true, 74},
    {"extended 4", 4, true, 74},  {"legacy 1", 1, false, 265},  {"legacy 2", 2, false, 276},
    {"legacy 3", 3, false, 34},   {"legacy 4", 4, false, 34},
};

TEST(SrpWire, MessageSizesRoundTripsAndPrefixes)
{
    for (const WireCase& c : kWireCases) {
        const Bytes bytes = Encode(c);
        EXPECT_EQ(bytes.size(), c.size) << c.name;
        EXPECT_EQ(Decode(c, bytes), 1) << c.name;
        // Each shorter prefix, from empty to one byte short, must fail and not pass for a message
        // with missing fields.
        for (size_t n = 0; n < bytes.size(); ++n)
            EXPECT_EQ(Decode(c, Bytes(bytes.begin(), bytes.begin() + n)), -1) << c.name << " prefix " << n;
    }
}

TEST(SrpWire, HeaderBytesAndChecks)
{
    const Bytes bytes = Encode(kWireCases[0]);
    // In order: SRP and a zero byte, type 01, version 06, two bytes of flags, then 0001 and 1200,
    // the little-endian 256 and 18 of the parameters, four zero bytes, the identity length 0400
    // and its first two letters, 6472.
    EXPECT_EQ(ToHex(Bytes(bytes.begin(), bytes.begin() + 20)), "5352500001060000000112000000000004006472");

    struct Case {
        size_t offset;
        uint8_t value;
        const char* what;
    };
    const Case cases[] = {
        {0, 'X', "signature"},
        {4, 2, "message type"},
        {5, 5, "version"},
    };
    for (const Case& c : cases) {
        Bytes broken = bytes;
        broken[c.offset] = c.value;
        EXPECT_EQ(Decode(kWireCases[0], broken), -1) << c.what;
    }
    // Messages 3 and 4 need the MAC flag; each reader takes only its own type.
    Bytes proof = Encode(kWireCases[2]);
    // Byte 6 is the low byte of the flags, which follow the type at 4 and the version at 5.
    proof[6] = 0;
    EXPECT_EQ(Decode(kWireCases[2], proof), -1);
    EXPECT_EQ(Decode(kWireCases[3], Encode(kWireCases[2])), -1);
}

TEST(SrpWire, TranscriptAppend)
{
    KytStream* t = KytStream_New(nullptr, 16, true);
    const Bytes noMac = {'S', 'R', 'P', 0, 1, 6, 0, 0, 0xAA};
    Bytes withMac = {'S', 'R', 'P', 0, 3, 6, 1, 0};
    // An 8-byte header with its flag byte set to 1 and 32 bytes after it, exactly the size of a
    // MAC.
    withMac.resize(40, 0xEE);
    struct Case {
        Bytes message;
        int rc;
        size_t appended;
    };
    // 7 bytes are less than a header, and 39 are less than a header with its MAC. A refused
    // message adds nothing, which the running total over the one shared stream shows.
    const Case cases[] = {
        {Bytes(noMac.begin(), noMac.begin() + 7), -1, 0},
        {noMac, 1, 9},
        {Bytes(withMac.begin(), withMac.begin() + 39), -1, 0},
        {withMac, 1, 8}, // the MAC is left out
    };
    size_t total = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(KytSrp_AppendTranscript(t, c.message.data(), c.message.size()), c.rc);
        total += c.appended;
        EXPECT_EQ(KytStream_GetPosition(t), total);
    }
    KytStream_Free(t);
}

// ---- Exchanges ----

TEST(SrpExchange, FixedValuesGoldenExtended)
{
    Pair p(true, "password123", "password123", true);
    Bytes m1, m2, m3, m4, none;
    ASSERT_EQ(p.Client({}, &m1), 1);
    // One byte more than the 281 in kWireCases, because alice has five letters and drex four.
    EXPECT_EQ(m1.size(), 282u);
    EXPECT_EQ(ToHex(Sha256(m1)), "8f29bc2d9f34ff3990969e3c1ab453c483cf67e3f417b26029ef26348b0ec420");
    ASSERT_EQ(p.Server(m1, &m2), 1);
    EXPECT_EQ(m2.size(), 292u);
    EXPECT_EQ(ToHex(Sha256(m2)), "51ea5bd9c188d2f26effff4a70aab8f6a80e7769a0d4d5f9ca4df79555f8f3d5");
    ASSERT_EQ(p.Client(m2, &m3), 1);
    ASSERT_EQ(m3.size(), 74u);
    // The proof starts behind 8 bytes of header and 2 of length and ends at 42; the MAC takes the
    // remaining 32 of the 74 bytes.
    EXPECT_EQ(ToHex(Bytes(m3.begin() + 10, m3.begin() + 42)),
              "7b1867ca8cc93ab5a9e40a5fd504b28f757a41b5cc5ac7de7ac1078130601c42"); // M
    EXPECT_EQ(ToHex(Bytes(m3.end() - 32, m3.end())),
              "0680a8749664215b572abb19e1be246d5779c2589931d61cfae584e5c190e9cd"); // MAC
    // The server is done and returns 0, yet it still hands out message 4, which has to reach the
    // client.
    ASSERT_EQ(p.Server(m3, &m4), 0);
    ASSERT_EQ(m4.size(), 74u);
    EXPECT_EQ(ToHex(Bytes(m4.begin() + 10, m4.begin() + 42)),
              "91385641bf84309d0321b32ae665d508de8dba72342030d0a5bf46a2f05a53ca"); // H(A, M, K)
    EXPECT_EQ(ToHex(Bytes(m4.end() - 32, m4.end())),
              "b5f20ef917acf7ad68622842900f9857d694cd31db69aad6451a515ce72c03d2");
    EXPECT_EQ(p.Client(m4, &none), 0);
    EXPECT_TRUE(none.empty());
    // Each object serves one exchange.
    EXPECT_EQ(p.Client(m4, &none), -1);
    EXPECT_EQ(p.Server(m3, &none), -1);
}

TEST(SrpExchange, FixedValuesGoldenLegacy)
{
    Pair p(false, "password123", "password123", true);
    Bytes m1, m2, m3, m4, none;
    ASSERT_EQ(p.Client({}, &m1), 1);
    EXPECT_EQ(m1.size(), 266u);
    EXPECT_EQ(ToHex(Sha256(m1)), "8692699a5af798e6aec42aaa13e9a222046a3c8a035cb5af3ca8e6ccc1e65bbd");
    ASSERT_EQ(p.Server(m1, &m2), 1);
    // 2 + 16 bytes for the salt and 2 + 288 for B make 308.
    EXPECT_EQ(m2.size(), 308u); // B is 288 bytes: longer than N, and accepted by the client
    EXPECT_EQ(ToHex(Sha256(m2)), "94731da0c3b43ea736396fba7608fd3c41ec2334e19723b0d58d0e2bb78268dd");
    ASSERT_EQ(p.Client(m2, &m3), 1);
    ASSERT_EQ(m3.size(), 34u);
    EXPECT_EQ(ToHex(Bytes(m3.begin() + 2, m3.end())),
              "a1ca32835c680c44b361f31923930384e688adcde02d018be0263116e8437105");
    ASSERT_EQ(p.Server(m3, &m4), 0);
    ASSERT_EQ(m4.size(), 34u);
    EXPECT_EQ(ToHex(Bytes(m4.begin() + 2, m4.end())),
              "bfe2685f75c74c741e113363bb0b3cc83e89bf4bcb5a2e0dd239b5d08f7ee0b3");
    EXPECT_EQ(p.Client(m4, &none), 0);
}

TEST(SrpExchange, RandomValuesAndWrongPassword)
{
    struct Case {
        bool extended;
        const char* serverPassword;
        int serverResult; // of the second server step
        int clientResult; // of the client's last step, when reached
    };
    // The wrong passwords differ only in case or by a trailing blank, so neither may be folded or
    // trimmed. The legacy form has no MAC, so there the difference shows only when the proof is
    // compared, hence the other code.
    const Case cases[] = {
        {true, "secret", 0, 0},
        {false, "secret", 0, 0},
        {true, "Secret", -1, 0}, // the MAC, keyed with a different K, fails before M is compared
        {false, "secret ", KYT_SRP_SERVER_BAD_PROOF, 0},
    };
    for (const Case& c : cases) {
        Pair p(c.extended, "secret", c.serverPassword);
        Bytes m1, m2, m3, m4, none;
        ASSERT_EQ(p.Client({}, &m1), 1);
        ASSERT_EQ(p.Server(m1, &m2), 1);
        // This step succeeds with a wrong password too: message 2 gives the client nothing to
        // compare its key with.
        ASSERT_EQ(p.Client(m2, &m3), 1);
        EXPECT_EQ(p.Server(m3, &m4), c.serverResult) << c.serverPassword;
        if (c.serverResult == 0) {
            EXPECT_EQ(p.Client(m4, &none), c.clientResult);
        } else {
            EXPECT_TRUE(m4.empty());
        }
    }
}

// True when the text holds at least `length` hexadecimal digits in a row.
bool HoldsHexRun(const std::string& text, size_t length)
{
    // Any other character sets the count back to 0. The letters a to f in ordinary words count as
    // well, so length must be well above what a word can hold.
    size_t run = 0;
    for (char ch : text) {
        run = std::isxdigit(static_cast<unsigned char>(ch)) ? run + 1 : 0;
        if (run >= length)
            return true;
    }
    return false;
}

TEST(SrpExchange, TamperedMessagesFail)
{
    kyt_test::LogCapture log;
    KytLog_Get("KytAuthSrp");
    struct Case {
        const char* what;
        int message; // 3: tampered on the way to the server, 4: to the client
        size_t offsetFromEnd;
        bool zeroMac;
        const char* record;
    };
    // Offset 40 of a 74-byte message is index 34, inside the proof at 10 to 41. The MAC covers the
    // proof as well, so the MAC check reports this change before the proof is compared.
    const Case cases[] = {
        {"zero MAC of 3", 3, 0, true, "SRP MAC is zero!"},
        {"flipped MAC bit of 3", 3, 1, false, "SRP MAC mismatch!"},
        {"flipped M bit of 3", 3, 40, false, "SRP MAC mismatch!"},
        {"zero MAC of 4", 4, 0, true, "SRP MAC is zero!"},
        {"flipped MAC bit of 4", 4, 32, false, "SRP MAC mismatch!"},
    };
    for (const Case& c : cases) {
        log.Clear();
        Pair p(true, "secret", "secret");
        Bytes m1, m2, m3, m4, none;
        ASSERT_EQ(p.Client({}, &m1), 1);
        ASSERT_EQ(p.Server(m1, &m2), 1);
        ASSERT_EQ(p.Client(m2, &m3), 1);
        // target may refer to m4 before it is filled; the server step below fills it for the rows
        // of message 4.
        Bytes& target = c.message == 3 ? m3 : m4;
        if (c.message == 4) {
            ASSERT_EQ(p.Server(m3, &m4), 0);
        }
        if (c.zeroMac)
            std::memset(target.data() + target.size() - 32, 0, 32);
        else
            target[target.size() - c.offsetFromEnd] ^= 0x01;
        const int rc = c.message == 3 ? p.Server(m3, &m4) : p.Client(m4, &none);
        EXPECT_LT(rc, 0) << c.what;
        EXPECT_EQ(log.Count(KYT_LOG_WARN, c.record), 1) << c.what;
        // Nothing derived from a key reaches the log: no MAC line and no hex run of a digest's length.
        EXPECT_EQ(log.Count(KYT_LOG_WARN, "MAC:"), 0) << c.what;
        for (const kyt_test::LogRecord& record : log.Records())
            EXPECT_FALSE(HoldsHexRun(record.text, 2 * KYT_SRP_MAC_SIZE)) << c.what << ": " << record.text;
    }
}

// A message 1 or 2 carrying A or B ≡ 0 (mod N). The legacy B = N and 2N are not 0 as numbers: a check of B = 0 alone
// would let them through.
TEST(SrpExchange, ZeroPublicValuesAbort)
{
    const Bytes N = GroupN(KYT_SRP_CLIENT_GROUP);
    const Bytes twoN = Twice(N);
    const Bytes zero = {0}, empty;
    for (bool extended : {true, false}) {
        for (const Bytes* value : {&empty, &zero, &N, &twoN}) {
            if (extended && value == &twoN)
                continue; // longer than N: refused already by the padded hash
            // Zero A to the server.
            {
                // Each half has a Pair of its own, since an object serves one exchange. The
                // message is written by hand because the client of the Pair would put its own A
                // into it.
                Pair p(extended, "secret", "secret");
                KytStream* s = KytStream_New(nullptr, 64, true);
                char identity[] = "alice";
                KytSrpMsg1 m{};
                m.header = KytSrpHeader{KYT_SRP_SIGNATURE, 1, KYT_SRP_VERSION, 0};
                m.params = KytSrpParams{256, KYT_SRP_PARAMS_FIXED, 0};
                m.identity = KytProtoString{5, identity};
                m.a = KytProtoBuffer{static_cast<uint16_t>(value->size()), const_cast<uint8_t*>(value->data())};
                ASSERT_EQ(KytSrp_WriteMsg1(s, extended, &m), 1);
                Bytes m1(s->buffer, s->buffer + KytStream_GetPosition(s)), m2;
                KytStream_Free(s);
                EXPECT_EQ(p.Server(m1, &m2), KYT_SRP_SERVER_NO_B) << extended << " " << value->size();
                EXPECT_TRUE(m2.empty());
            }
            // Zero B to the client.
            {
                Pair p(extended, "secret", "secret");
                Bytes m1, m3;
                // The client must have made message 1 before it takes message 2; m1 itself goes
                // nowhere.
                ASSERT_EQ(p.Client({}, &m1), 1);
                KytStream* s = KytStream_New(nullptr, 64, true);
                Bytes salt(16, 0x42);
                KytSrpMsg2 m{};
                m.header = KytSrpHeader{KYT_SRP_SIGNATURE, 2, KYT_SRP_VERSION, 0};
                m.params = KytSrpParams{256, KYT_SRP_PARAMS_FIXED, 0};
                m.salt = KytProtoBuffer{16, salt.data()};
                m.b = KytProtoBuffer{static_cast<uint16_t>(value->size()), const_cast<uint8_t*>(value->data())};
                ASSERT_EQ(KytSrp_WriteMsg2(s, extended, &m), 1);
                Bytes m2(s->buffer, s->buffer + KytStream_GetPosition(s));
                KytStream_Free(s);
                EXPECT_EQ(p.Client(m2, &m3), -1) << extended << " " << value->size();
                EXPECT_TRUE(m3.empty());
            }
        }
    }
}

// ---- Server rules ----

Bytes ExtendedMsg1(uint16_t nLength, uint16_t fixed, const char* identity)
{
    // 256 bytes of 0x11 are below the N of the 2048-bit group, which begins with ac, and of the
    // longer groups, so this A is not 0 mod N there. The parameters are left to the caller, who
    // can ask for unsupported ones.
    Bytes A(256, 0x11);
    KytStream* s = KytStream_New(nullptr, 64, true);
    KytSrpMsg1 m{};
    m.header = KytSrpHeader{KYT_SRP_SIGNATURE, 1, KYT_SRP_VERSION, 0};
    m.params = KytSrpParams{nLength, fixed, 0};
    m.identity = KytProtoString{static_cast<uint16_t>(std::strlen(identity)), const_cast<char*>(identity)};
    m.a = KytProtoBuffer{256, A.data()};
    EXPECT_EQ(KytSrp_WriteMsg1(s, true, &m), 1);
    Bytes out(s->buffer, s->buffer + KytStream_GetPosition(s));
    KytStream_Free(s);
    return out;
}

TEST(SrpServer, FirstStepChecks)
{
    struct Case {
        const char* what;
        Bytes message;
        const char* storedIdentity;
        int rc;
        size_t replyLength;
    };
    // The 1024-bit group is in the table, yet the server refuses its length of 128; 300 matches no
    // group at all. With the 512-byte group only B grows, by 256 bytes, so the reply has 292 + 256
    // = 548.
    const Case cases[] = {
        {"group 1", ExtendedMsg1(256, 18, "alice"), nullptr, 1, 292},
        {"group 2", ExtendedMsg1(512, 18, "alice"), nullptr, 1, 548},
        {"N length 128", ExtendedMsg1(128, 18, "alice"), nullptr, -1, 0},
        {"N length 300", ExtendedMsg1(300, 18, "alice"), nullptr, -1, 0},
        {"parameter 17", ExtendedMsg1(256, 17, "alice"), nullptr, -1, 0},
        {"same identity", ExtendedMsg1(256, 18, "alice"), "alice", 1, 292},
        {"other identity", ExtendedMsg1(256, 18, "alice"), "bob", KYT_SRP_SERVER_IDENTITY_DIFFERS, 0},
        {"no input", Bytes(), nullptr, KYT_SRP_SERVER_NO_INPUT_1, 0},
        {"short", Bytes(7, 0), nullptr, -1, 0},
    };
    for (const Case& c : cases) {
        KytSrpServer* server = KytSrpServer_New();
        ASSERT_EQ(KytSrpServer_Init(server, true), 1);
        // A null stored identity accepts the one in the message; a given one must equal it.
        ASSERT_EQ(KytSrpServer_SetCredentials(server, c.storedIdentity, "secret"), 1);
        Output out;
        EXPECT_EQ(KytSrpServer_Authenticate(server, c.message.empty() ? nullptr : c.message.data(), c.message.size(),
                                            &out.data, &out.length),
                  c.rc)
            << c.what;
        // B goes out in its minimal big-endian form, so about one reply in 256
        // is a byte shorter than the group's size (and one in 2^32 four bytes).
        EXPECT_LE(out.length, c.replyLength) << c.what;
        // Up to three missing bytes are accepted. For a refusal replyLength is 0, and the check
        // before this one already demands an empty output.
        EXPECT_GE(out.length + 3, c.replyLength) << c.what;
        KytSrpServer_Free(server);
    }
}

TEST(SrpServer, LegacyFirstStepCodes)
{
    // Identity length 5, the name with its closing zero, A length 1 and the value 7. Cut after 5
    // bytes the name is incomplete; cut after 10 the single byte of A is missing.
    Bytes good = {5, 0, 'a', 'l', 'i', 'c', 'e', 0, 1, 0, 7};
    struct Case {
        Bytes message;
        int rc;
    };
    const Case cases[] = {
        {good, 1},
        {Bytes(good.begin(), good.begin() + 5), KYT_SRP_SERVER_BAD_IDENTITY},
        {Bytes(good.begin(), good.begin() + 10), KYT_SRP_SERVER_BAD_A},
    };
    for (const Case& c : cases) {
        KytSrpServer* server = KytSrpServer_New();
        ASSERT_EQ(KytSrpServer_Init(server, false), 1);
        ASSERT_EQ(KytSrpServer_SetCredentials(server, nullptr, "secret"), 1);
        Output out;
        EXPECT_EQ(KytSrpServer_Authenticate(server, c.message.data(), c.message.size(), &out.data, &out.length), c.rc);
        KytSrpServer_Free(server);
    }
}

TEST(SrpServer, ConfigureResults)
{
    const Bytes ext = ExtendedMsg1(256, 18, "carol");
    const Bytes legacy = {5, 0, 'c', 'a', 'r', 'o', 'l', 0, 1, 0, 7};
    Bytes notMsg1 = ext;
    notMsg1[4] = 3;
    struct Case {
        bool extended;
        Bytes message;
        int rc;
    };
    // The cuts fall just inside a field: 7 of 8 header bytes, 15 of the 16 with the parameters, 22
    // of the 24 at which the identity ends. The legacy cut at 7 keeps the whole name but not its
    // closing zero, so that byte is required.
    const Case cases[] = {
        {true, ext, 1},
        {true, Bytes(), KYT_SRP_CONFIGURE_NO_INPUT},
        {true, Bytes(ext.begin(), ext.begin() + 7), KYT_SRP_CONFIGURE_NO_HEADER},
        {true, notMsg1, KYT_SRP_CONFIGURE_NOT_MSG1},
        {true, Bytes(ext.begin(), ext.begin() + 15), KYT_SRP_CONFIGURE_NO_PARAMS},
        {true, Bytes(ext.begin(), ext.begin() + 22), KYT_SRP_CONFIGURE_BAD_IDENTITY},
        {false, legacy, 1},
        {false, Bytes(legacy.begin(), legacy.begin() + 7), KYT_SRP_CONFIGURE_BAD_LEGACY_IDENTITY},
    };
    for (const Case& c : cases) {
        KytSrpServer* server = KytSrpServer_New();
        ASSERT_EQ(KytSrpServer_Init(server, c.extended), 1);
        EXPECT_EQ(KytSrpServer_Configure(server, c.message.empty() ? nullptr : c.message.data(), c.message.size()),
                  c.rc);
        if (c.rc == 1) {
            EXPECT_STREQ(KytSrpServer_GetUsername(server), "carol");
        } else {
            EXPECT_EQ(KytSrpServer_GetUsername(server), nullptr);
        }
        KytSrpServer_Free(server);
    }
}

// The framework's order: Configure, SetCredentials, then one step per message; Configure after the start reports 0.
TEST(SrpServer, CredentialsAndConfigureDuringExchange)
{
    KytSrpClient* client = KytSrpClient_New();
    KytSrpServer* server = KytSrpServer_New();
    ASSERT_EQ(KytSrpClient_Init(client, true, "dave", "first"), 1);
    ASSERT_EQ(KytSrpServer_Init(server, true), 1);
    Output m1, m2, m3, m4, none;
    ASSERT_EQ(KytSrpClient_Authenticate(client, nullptr, 0, &m1.data, &m1.length), 1);
    EXPECT_EQ(KytSrpServer_Authenticate(server, m1.data, m1.length, &m2.data, &m2.length), -1); // no password yet
    KytSrpServer_Free(server);

    // A new server, because the one above failed; m1 is used again unchanged.
    server = KytSrpServer_New();
    ASSERT_EQ(KytSrpServer_Init(server, true), 1);
    // Configure reads the identity but does not count as a step, so the same m1 goes to
    // Authenticate below.
    EXPECT_EQ(KytSrpServer_Configure(server, m1.data, m1.length), 1);
    EXPECT_STREQ(KytSrpServer_GetUsername(server), "dave");
    // The refused null password does not count as set, so the next call can still set one.
    EXPECT_EQ(KytSrpServer_SetCredentials(server, nullptr, nullptr), -1);
    EXPECT_EQ(KytSrpServer_SetCredentials(server, nullptr, "first"), 1);
    EXPECT_EQ(KytSrpServer_SetCredentials(server, "eve", "second"), -1); // keeps the first password and identity
    EXPECT_STREQ(KytSrpServer_GetUsername(server), "dave");
    ASSERT_EQ(KytSrpServer_Authenticate(server, m1.data, m1.length, &m2.data, &m2.length), 1);
    ASSERT_EQ(KytSrpClient_Authenticate(client, m2.data, m2.length, &m3.data, &m3.length), 1);
    EXPECT_EQ(KytSrpServer_Configure(server, m3.data, m3.length), KYT_SRP_CONFIGURE_STARTED);
    // The late Configure did not take m3 as input: the server still waits for message 3 and
    // reports its absence with the code of the second step.
    EXPECT_EQ(KytSrpServer_Authenticate(server, nullptr, 0, &m4.data, &m4.length), KYT_SRP_SERVER_NO_INPUT_2);
    KytSrpServer_Free(server);
    KytSrpClient_Free(client);
}

// ---- Client rules ----

TEST(SrpClient, InitAndStepRules)
{
    KytSrpClient* client = KytSrpClient_New();
    Output out;
    // This failure and those of Init leave the object usable: the Init further down succeeds.
    EXPECT_EQ(KytSrpClient_Authenticate(client, nullptr, 0, &out.data, &out.length), -1); // before Init
    EXPECT_EQ(KytSrpClient_Init(client, true, "drex", nullptr), -1);
    EXPECT_EQ(KytSrpClient_Init(client, true, nullptr, "secret"), -1);
    // 65536 characters, one more than a 16-bit length field can hold.
    const std::string longIdentity(0x10000, 'i');
    EXPECT_EQ(KytSrpClient_Init(client, true, longIdentity.c_str(), "secret"), -1);
    EXPECT_EQ(KytSrpClient_Init(nullptr, true, "drex", "secret"), -1);
    ASSERT_EQ(KytSrpClient_Init(client, true, "drex", "secret"), 1);
    const uint8_t input[1] = {0};
    EXPECT_EQ(KytSrpClient_Authenticate(client, input, 1, &out.data, &out.length), -1); // no input at step 0
    EXPECT_EQ(out.data, nullptr);
    // Null input would be right for step 0, so only the earlier failure explains this refusal.
    EXPECT_EQ(KytSrpClient_Authenticate(client, nullptr, 0, &out.data, &out.length), -1); // a failed object stays so
    KytSrpClient_Free(client);

    client = KytSrpClient_New();
    ASSERT_EQ(KytSrpClient_Init(client, true, "drex", "secret"), 1);
    Output m1, m3;
    ASSERT_EQ(KytSrpClient_Authenticate(client, nullptr, 0, &m1.data, &m1.length), 1);
    EXPECT_EQ(KytSrpClient_Authenticate(client, nullptr, 0, &m3.data, &m3.length), -1); // step 1 needs input
    KytSrpClient_Free(client);
    KytSrpClient_Free(nullptr);
    KytSrpServer_Free(nullptr);
}

} // namespace
