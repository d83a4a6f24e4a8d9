/*
 * Tests the SRD key exchange from its primitives up to whole conversations. The first tests
 * compare ciphers, HMAC, groups and key derivation with fixed vectors or with digests computed
 * here; the others drive client and server states in memory. Step makes one call on a state and
 * copies its output, and RunExchange passes each output to the other side, through an optional
 * hook that may alter it. The messages run Initiate, Offer, Accept, Confirm and, unless the
 * exchange is key-only, Delegate. Some tests play one side themselves, recomputing keys and MACs.
 * Order matters throughout, since a finished or failed state refuses further steps.
 */
#include "srd/srd_cipher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "rtc/bignum.h"
#include "rtc/crypto.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Blanks are dropped first, so fields can be spaced for reading: "01 00" gives the bytes 0x01 and
// 0x00. An odd digit at the end is ignored, and a pair that does not start with a hex digit makes
// std::stoul throw.
Bytes FromHex(const std::string& hex)
{
    Bytes bytes;
    std::string digits;
    for (char c : hex)
        if (c != ' ')
            digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Lets a unique_ptr free the state on every way out of a test, including the early return of a
// failed ASSERT.
struct StateFree {
    void operator()(KytSrdState* state) const { KytSrdState_Free(state); }
};
using State = std::unique_ptr<KytSrdState, StateFree>;

// The first argument picks the side, the second the mode without a Delegate. Both ends need the
// same mode, or the server refuses the Initiate.
State NewState(bool server, bool keyOnly)
{
    State state(KytSrdState_New(server, keyOnly));
    EXPECT_TRUE(state);
    return state;
}

// A snapshot of one step. The output is copied out of the state, so it stays usable after later
// steps and after the state is freed.
struct StepResult {
    bool ok = false;
    bool finished = false;
    bool hasOutput = false;
    Bytes output;
    KytSrdError error{};
};

// A null input pointer means that there is no message yet, as for the client's first step. That is
// different from a pointer to an empty message, which is passed on as input of length 0.
StepResult Step(KytSrdState* state, const Bytes* input)
{
    StepResult r;
    r.ok = KytSrdState_Step(state, input ? input->data() : nullptr, input ? input->size() : 0, &r.finished, &r.error);
    const uint8_t* data = nullptr;
    size_t length = 0;
    // The output is asked for after failed steps too, so that tests can check that a refused
    // message produces no answer.
    r.hasOutput = KytSrdState_GetOutput(state, &data, &length);
    if (r.hasOutput)
        r.output.assign(data, data + length);
    return r;
}

// The in-memory wire between a client and a server: each step's output goes to the other side, through the tamper
// hook, until a step produces nothing or fails.
struct Exchange {
    std::vector<StepResult> steps; // client, server, client, ...
    bool failed = false;
    bool failedOnServer = false;
    KytSrdError error{};
    // The messages as delivered, after the hook; the matching steps entry keeps the output as the
    // sender produced it.
    std::vector<Bytes> messages;
};

using Tamper = std::function<void(size_t index, Bytes& message)>;

Exchange RunExchange(KytSrdState* client, KytSrdState* server, const Tamper& tamper = nullptr)
{
    Exchange ex;
    Bytes inFlight;
    bool hasMessage = false;
    // A full exchange takes six steps: five messages and the server's last step without output.
    // The limit of eight keeps a faulty state machine from looping for ever. Even steps belong to
    // the client, odd ones to the server.
    for (size_t i = 0; i < 8; ++i) {
        const bool onServer = i % 2 == 1;
        StepResult r = Step(onServer ? server : client, hasMessage ? &inFlight : nullptr);
        ex.steps.push_back(r);
        if (!r.ok) {
            ex.failed = true;
            ex.failedOnServer = onServer;
            ex.error = r.error;
            break;
        }
        if (!r.hasOutput)
            break;
        // A copy, so the hook changes only what travels. The hook's index counts messages from 0,
        // the Initiate, to 4, the Delegate.
        inFlight = r.output;
        if (tamper)
            tamper(ex.messages.size(), inFlight);
        ex.messages.push_back(inFlight);
        hasMessage = true;
    }
    return ex;
}

// Key sizes count bytes, so 256 names the 2048-bit group.
const KytSrdGroup* Group256()
{
    return KytSrdCipher_GetGroup(256);
}

Bytes Prime(const KytSrdGroup* group)
{
    return Bytes(group->prime, group->prime + group->keySize);
}

struct NumFree {
    void operator()(KytCCBigNum* n) const { KytCCBigNumFree(n); }
};
using Num = std::unique_ptr<KytCCBigNum, NumFree>;

// base ^ exponent mod the group's prime, as big-endian bytes padded to the key size (or minimal, one zero byte for 0).
Bytes Pow(const Bytes& base, uint64_t exponent, const KytSrdGroup* group, bool padded)
{
    int32_t status = 0;
    Num b(KytCCBigNumFromData(&status, base.data(), base.size()));
    Num p(KytCCBigNumFromData(&status, group->prime, group->keySize));
    Num e(KytCCCreateBigNum(&status));
    Num r(KytCCCreateBigNum(&status));
    // The exponent is a plain 64-bit number, which is enough for the small secrets used when a
    // test plays one side.
    KytCCBigNumSetI(e.get(), exponent);
    EXPECT_EQ(KytCCBigNumModExp(r.get(), b.get(), e.get(), p.get()), 0);
    const uint32_t count = KytCCBigNumByteCount(r.get());
    // The number is written right-aligned into a zeroed buffer. Padded to 256 bytes, 2^8 = 256
    // becomes 254 zero bytes followed by 01 00. In the minimal form a result of 0 has a byte count
    // of 0 and still yields one zero byte.
    Bytes out(padded ? group->keySize : (count ? count : 1), 0);
    KytCCBigNumToData(&status, r.get(), out.data() + out.size() - count);
    return out;
}

// Two bytes, high byte first, as the Offer carries it: generator 2 becomes 00 02.
Bytes Generator(const KytSrdGroup* group)
{
    return {static_cast<uint8_t>(group->generator >> 8), static_cast<uint8_t>(group->generator)};
}

// HMAC-SHA256 over the transcript, computed here independently of the module.
Bytes TranscriptMac(const uint8_t key[32], const std::vector<Bytes>& transcript)
{
    Bytes all;
    // Each message goes in whole, except that one with the MAC flag leaves out its last 32 bytes.
    // This also holds for the message whose MAC is being computed, so it can be passed with its
    // MAC field still empty. A 368-byte Accept contributes 336 bytes.
    for (const Bytes& entry : transcript) {
        // Byte 6 is the low byte of the flags, after four signature bytes, the type and the
        // sequence number.
        const bool mac = (entry[6] & SRD_FLAG_MAC) != 0;
        all.insert(all.end(), entry.begin(), entry.end() - (mac ? 32 : 0));
    }
    Bytes out(32);
    EXPECT_TRUE(kyt_HMAC(KYT_DIGEST_SHA256, key, 32, all.data(), all.size(), out.data()));
    return out;
}

// The message only points to its prime and public value, so the buffers behind those pointers have
// to live until this call returns.
Bytes Encode(const KytSrdMessage& m)
{
    Bytes out;
    EXPECT_TRUE(KytSrdMessage_Encode(&m, &out));
    return out;
}

// An empty vector means that MakeOffer fills in the valid value. The default ciphers 0x300 offer
// both 0x100 and 0x200, and the nonce is this one byte repeated over its whole length.
struct OfferFields {
    uint32_t ciphers = 0x300;
    uint16_t keySize = 256;
    Bytes generator;
    Bytes prime;
    Bytes publicValue;
    uint8_t nonce = 0x5e;
};

// Replaces a single field through a pointer to member and leaves the others at their valid
// defaults, so a refused offer has just one cause.
OfferFields With(Bytes OfferFields::*field, Bytes value)
{
    OfferFields fields;
    fields.*field = std::move(value);
    return fields;
}

// An Offer as a server would send it (sequence 1, no flags), from the table unless the fields say otherwise.
Bytes MakeOffer(OfferFields fields)
{
    const KytSrdGroup* group = Group256();
    if (fields.generator.empty())
        fields.generator = Generator(group);
    if (fields.prime.empty())
        fields.prime = Prime(group);
    // A valid public value made with the private exponent 77: the generator to the power of 77
    // modulo the prime.
    if (fields.publicValue.empty())
        fields.publicValue = Pow(Generator(group), 77, group, true);
    KytSrdMessage m{};
    m.header = {KYT_SRD_SIGNATURE, KYT_SRD_MSG_OFFER, 1, 0};
    m.cipherFlags = fields.ciphers;
    m.keySize = fields.keySize;
    // Copies exactly two bytes, so a test that supplies its own generator has to give both of
    // them.
    std::memcpy(m.generator, fields.generator.data(), 2);
    // These pointers lead into the by-value parameter, which lives until Encode has returned.
    m.prime = fields.prime.data();
    m.publicValue = fields.publicValue.data();
    std::memset(m.nonce, fields.nonce, sizeof(m.nonce));
    return Encode(m);
}

// Prime, public value and blob are pointers in the message and not arrays, so callers keep the
// bytes alive for as long as they use the decoded message.
KytSrdMessage Decode(const Bytes& bytes)
{
    KytSrdMessage m{};
    KytSrdError error{};
    EXPECT_TRUE(KytSrdMessage_Decode(bytes.data(), bytes.size(), &m, &error)) << KytSrdError_Name(error.kind);
    return m;
}

// A client that has sent its Initiate and now receives the offer: the result of its step 1.
StepResult ClientAnswer(const Bytes& offer)
{
    State client = NewState(false, false);
    Step(client.get(), nullptr);
    return Step(client.get(), &offer);
}

// Has a zero byte in the middle, so its length must come from sizeof: 4 + 1 + 8 + 1 = 14 bytes
// with the final zero. A string function would stop after "user".
const char kCredentials[] = "user\0password";

// Has to run before the client reaches its Delegate step, which fails without a blob.
void SetLogonBlob(KytSrdState* client)
{
    ASSERT_TRUE(
        KytSrdState_SetBlob(client, "Logon", reinterpret_cast<const uint8_t*>(kCredentials), sizeof(kCredentials)));
}

} // namespace

// ---- Primitives ----

TEST(SrdCipherTest, ChaCha20OriginalVectors)
{
    // These vectors have an 8-byte nonce. The two nonces 00..01 and 01..00 hold the same bytes in
    // opposite order and must give different streams, which pins the byte order.
    struct Case {
        const char* name;
        Bytes key;
        Bytes nonce;
        std::string keystream;
    };
    Bytes zeroKey(32, 0), oneKey(32, 0), countingKey(32);
    oneKey[31] = 1;
    for (int i = 0; i < 32; ++i)
        countingKey[i] = static_cast<uint8_t>(i);
    const Case cases[] = {
        {"key 0, nonce 0", zeroKey, Bytes(8, 0),
         "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7da41597c5157488d7724e03fb8d84a376a43b8f41518a"
         "11cc387b669b2ee6586"},
        {"key 1, nonce 0", oneKey, Bytes(8, 0),
         "4540f05a9f1fb296d7736e7b208e3c96eb4fe1834688d2604f450952ed432d41bbe2a0b6ea7566d2a5d1e7e20d42af2c53d792b1c43fe"
         "a"
         "817e9ad275ae546963"},
        {"nonce 1", zeroKey, FromHex("0000000000000001"),
         "de9cba7bf3d69ef5e786dc63973f653a0b49e015adbff7134fcb7df137821031e85a050278a7084527214f73efc7fa5b5277062eb7a04"
         "33e445f41e3"},
        {"nonce 0100...", zeroKey, FromHex("0100000000000000"),
         "ef3fdfd6c61578fbf5cf35bd3dd33b8009631634d21e42ac33960bd138e50d32111e4caf237ee53ca8ad6426194a88545ddc497a0b466"
         "e"
         "7d6bbdb0041b2f586b"},
        {"counting key and nonce", countingKey, FromHex("0001020304050607"),
         "f798a189f195e66982105ffb640bb7757f579da31602fc93ec01ac56f85ac3c134a4547b733b46413042c9440049176905d3be59ea1c5"
         "3"
         "f15916155c2be8241a38008b9a26bc35941e2444177c8ade6689de95264986d95889fb60e84629c9bd9a5acb1cc118be563eb9b3a4a47"
         "2"
         "f82e09a7e778492b562ef7130e88dfe031c79db9d4f7c7a899151b9a475032b63fc385245fe054e3dd5a97a5f576fe064025d3ce042c5"
         "66ab2c507b138db853e3d6959660996546cc9c4a6eafdc777c040d70eaf46f76dad3979e5c5360c3317166a1c894c94a371876a94df76"
         "28fe4eaaf2ccb27d5aaae0ad7ad0f9d4b6ad3b54098746d4524d38407a6deb3ab78fab78c9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes expected = FromHex(c.keystream);
        Bytes iv(32, 0xEE); // only the first 8 bytes are the nonce
        std::memcpy(iv.data(), c.nonce.data(), 8);
        // XOR with zeros leaves the keystream itself, so the result can be compared with the
        // vector directly. Input and output are the same buffer, which covers in-place use as
        // well.
        Bytes data(expected.size(), 0);
        ASSERT_TRUE(
            KytSrdCipher_Xor(KYT_SRD_CIPHER_CHACHA20, c.key.data(), iv.data(), data.data(), data.data(), data.size()));
        EXPECT_EQ(data, expected);
    }
}

TEST(SrdCipherTest, XChaCha20DraftVector)
{
    // draft-irtf-cfrg-xchacha, A.3.2: key 80..9f, nonce 40..56 58; its ciphertext starts at block 1, so one block of
    // zeros goes first here (our counter starts at 0).
    const std::string text =
        "The dhole (pronounced \"dole\") is also known as the Asiatic wild dog, red dog, and whistling dog. It is "
        "about "
        "the size of a German shepherd but looks more like a long-legged fox. This highly elusive and skilled jumper "
        "is classified with wolves, coyotes, jackals, and foxes in the taxonomic family Canidae.";
    const Bytes expected = FromHex(
        "7d0a2e6b7f7c65a236542630294e063b7ab9b555a5d5149aa21e4ae1e4fbce87ecc8e08a8b5e350abe622b2ffa617b202cfad72032a3"
        "037e76ffdcdc4376ee053a190d7e46ca1de04144850381b9cb29f051915386b8a710b8ac4d027b8b050f7cba5854e028d564e453b8a9"
        "68824173fc16488b8970cac828f11ae53cabd20112f87107df24ee6183d2274fe4c8b1485534ef2c5fbc1ec24bfc3663efaa08bc047d"
        "29d25043532db8391a8a3d776bf4372a6955827ccb0cdd4af403a7ce4c63d595c75a43e045f0cce1f29c8b93bd65afc5974922f214a4"
        "0b7c402cdb91ae73c0b63615cdad0480680f16515a7ace9d39236464328a37743ffc28f4ddb324f4d0f5bbdc270c65b1749a6efff1fb"
        "aa09536175ccd29fb9e6057b307320d316838a9c71f70b5b5907a66f7ea49aadc409");
    // The IV buffer holds 32 bytes while XChaCha20 takes a nonce of 24. The last eight stay at
    // 0xEE and must not influence the result.
    Bytes key(32), iv(32, 0xEE);
    for (int i = 0; i < 32; ++i)
        key[i] = static_cast<uint8_t>(0x80 + i);
    for (int i = 0; i < 23; ++i)
        iv[i] = static_cast<uint8_t>(0x40 + i);
    iv[23] = 0x58;
    // The 64 zero bytes use up block 0, so the text is encrypted from block 1 on, as in the draft.
    // The comparison below skips them.
    Bytes data(64 + text.size(), 0);
    std::memcpy(data.data() + 64, text.data(), text.size());
    ASSERT_TRUE(
        KytSrdCipher_Xor(KYT_SRD_CIPHER_XCHACHA20, key.data(), iv.data(), data.data(), data.data(), data.size()));
    EXPECT_EQ(Bytes(data.begin() + 64, data.end()), expected);
    // The same XOR decrypts.
    Bytes back(data);
    ASSERT_TRUE(
        KytSrdCipher_Xor(KYT_SRD_CIPHER_XCHACHA20, key.data(), iv.data(), back.data(), back.data(), back.size()));
    EXPECT_EQ(std::string(back.begin() + 64, back.end()), text);
    // Cipher 0 has no algorithm.
    EXPECT_FALSE(KytSrdCipher_Xor(KYT_SRD_CIPHER_RESERVED, key.data(), iv.data(), data.data(), data.data(), 16));
}

// Checks the same kyt_HMAC that TranscriptMac calls, so the transcript checks in the handshake
// tests rest on a function tested here against published values.
TEST(SrdCipherTest, HmacSha256Rfc4231)
{
    struct Case {
        Bytes key;
        Bytes data;
        std::string mac;
    };
    // The fourth key is the 25 bytes 0x01 to 0x19.
    Bytes key4;
    for (int i = 1; i <= 25; ++i)
        key4.push_back(static_cast<uint8_t>(i));
    const std::string hiThere = "Hi There", jefeData = "what do ya want for nothing?";
    const Case cases[] = {
        {Bytes(20, 0x0b), Bytes(hiThere.begin(), hiThere.end()),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {FromHex("4a656665"), Bytes(jefeData.begin(), jefeData.end()),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {Bytes(20, 0xaa), Bytes(50, 0xdd), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {key4, Bytes(50, 0xcd), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
    };
    for (const auto& c : cases) {
        Bytes out(32);
        ASSERT_TRUE(kyt_HMAC(KYT_DIGEST_SHA256, c.key.data(), c.key.size(), c.data.data(), c.data.size(), out.data()));
        EXPECT_EQ(out, FromHex(c.mac));
    }
}

TEST(SrdCipherTest, GroupTable)
{
    struct Case {
        uint16_t keySize;
        uint16_t generator;
        std::string head;
        std::string tail;
    };
    // Only the first and last 16 bytes of each prime are compared. The 512 and 1024 byte primes
    // share their first 16 bytes, so there the tail tells them apart.
    const Case cases[] = {
        {256, 2, "AC6BDB41324A9A9BF166DE5E1389582F", "9B65E372FCD68EF20FA7111F9E4AFF73"},
        {512, 5, "FFFFFFFFFFFFFFFFC90FDAA22168C234", "4DF435C934063199FFFFFFFFFFFFFFFF"},
        {1024, 19, "FFFFFFFFFFFFFFFFC90FDAA22168C234", "60C980DD98EDD3DFFFFFFFFFFFFFFFFF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keySize);
        const KytSrdGroup* group = KytSrdCipher_GetGroup(c.keySize);
        ASSERT_NE(group, nullptr);
        EXPECT_EQ(group->keySize, c.keySize);
        EXPECT_EQ(group->generator, c.generator);
        EXPECT_EQ(Bytes(group->prime, group->prime + 16), FromHex(c.head));
        EXPECT_EQ(Bytes(group->prime + c.keySize - 16, group->prime + c.keySize), FromHex(c.tail));
    }
    // The lookup needs an exact size: 255 and 257 do not fall back to 256, and any size without a
    // table entry gives null.
    for (uint16_t other : {0, 128, 255, 257, 2048})
        EXPECT_EQ(KytSrdCipher_GetGroup(other), nullptr) << other;
}

TEST(SrdCipherTest, DeriveKeysFromNoncesAndSecret)
{
    Bytes client(32, 0xC1), server(32, 0x5E);
    const Bytes secret = FromHex("0102030405");
    KytSrdKeys keys{};
    ASSERT_TRUE(KytSrdCipher_DeriveKeys(client.data(), secret.data(), secret.size(), server.data(), &keys));
    // Hashes the parts joined without separators or lengths, so the order of the parts is all that
    // sets the derived values apart.
    auto sha = [](std::initializer_list<const Bytes*> parts) {
        Bytes all, out(32);
        for (const Bytes* p : parts)
            all.insert(all.end(), p->begin(), p->end());
        EXPECT_TRUE(kyt_Digest(KYT_DIGEST_SHA256, all.data(), all.size(), out.data()));
        return out;
    };
    // The delegation key is the digest of client nonce, secret and server nonce, and the integrity
    // key swaps the two nonces. The IV is the digest of both nonces without the secret.
    EXPECT_EQ(Bytes(keys.delegationKey, keys.delegationKey + 32), sha({&client, &secret, &server}));
    EXPECT_EQ(Bytes(keys.integrityKey, keys.integrityKey + 32), sha({&server, &secret, &client}));
    EXPECT_EQ(Bytes(keys.delegationIv, keys.delegationIv + 32), sha({&client, &server}));
    // A secret of value 0 is one zero byte.
    const Bytes zero(1, 0);
    // An empty secret must give the same keys as a single zero byte. This matches the minimal form
    // of Pow, which writes the number 0 as one byte.
    KytSrdKeys zeroKeys{}, emptyKeys{};
    ASSERT_TRUE(KytSrdCipher_DeriveKeys(client.data(), zero.data(), 1, server.data(), &zeroKeys));
    ASSERT_TRUE(KytSrdCipher_DeriveKeys(client.data(), nullptr, 0, server.data(), &emptyKeys));
    EXPECT_EQ(Bytes(zeroKeys.delegationKey, zeroKeys.delegationKey + 32), sha({&client, &zero, &server}));
    EXPECT_EQ(std::memcmp(&zeroKeys, &emptyKeys, sizeof(zeroKeys)), 0);
}

// ---- Exchanges ----

TEST(SrdHandshakeTest, FullExchangeDelegatesTheBlob)
{
    // Neither side has certificate data, so the exact flag comparison below also shows that the
    // binding flag stays off.
    State client = NewState(false, false), server = NewState(true, false);
    SetLogonBlob(client.get());
    const Exchange ex = RunExchange(client.get(), server.get());
    ASSERT_FALSE(ex.failed) << KytSrdError_Name(ex.error.kind) << " " << ex.error.text;
    ASSERT_EQ(ex.steps.size(), 6u);
    // The client is finished as soon as it has produced the Delegate, in step 4. The server
    // finishes in step 5, when it has read that message, and has nothing left to send.
    const bool finished[] = {false, false, false, false, true, true};
    const bool output[] = {true, true, true, true, true, false};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(ex.steps[i].finished, finished[i]) << i;
        EXPECT_EQ(ex.steps[i].hasOutput, output[i]) << i;
    }
    const uint16_t flags[] = {0, 0, SRD_FLAG_MAC, SRD_FLAG_MAC, SRD_FLAG_MAC};
    // Offer: 48 fixed bytes plus prime and public value of 256 each, 560 in all. Accept: 112 plus
    // one public value, 368. Confirm: 8 for the header, 32 for the token, 32 for the MAC, 72. The
    // Delegate has no entry because its size depends on the blob, hence the check for i < 4.
    const size_t sizes[] = {16, 48 + 512, 112 + 256, 72};
    for (size_t i = 0; i < ex.messages.size(); ++i) {
        const KytSrdMessage m = Decode(ex.messages[i]);
        // Types count from 1 and sequence numbers from 0, both following the order of the
        // messages.
        EXPECT_EQ(m.header.type, i + 1);
        EXPECT_EQ(m.header.sequence, i);
        EXPECT_EQ(m.header.flags, flags[i]);
        if (i < 4) {
            EXPECT_EQ(ex.messages[i].size(), sizes[i]);
        }
    }
    // The server offers both ciphers and the client settles on XChaCha20 when it can.
    EXPECT_EQ(Decode(ex.messages[2]).cipherFlags, KYT_SRD_CIPHER_FLAG_XCHACHA20);
    const KytSrdBlob* blob = KytSrdState_GetBlob(server.get());
    ASSERT_NE(blob, nullptr);
    EXPECT_EQ(blob->type, "Logon");
    EXPECT_EQ(Bytes(blob->data.begin(), blob->data.end()), Bytes(kCredentials, kCredentials + sizeof(kCredentials)));
    // The encrypted blob does not show the credentials.
    const Bytes& delegate = ex.messages[4];
    EXPECT_EQ(std::search(delegate.begin(), delegate.end(), kCredentials, kCredentials + 4), delegate.end());

    // Payload protection works on both sides after the exchange.
    Bytes payload(48, 0x42), sealed(80), opened(48);
    size_t n = 0;
    ASSERT_EQ(KytSrdState_EncryptPayload(client.get(), payload.data(), 48, sealed.data(), sealed.size(), &n), 1);
    ASSERT_EQ(KytSrdState_DecryptPayload(server.get(), sealed.data(), n, opened.data(), opened.size(), &n), 1);
    EXPECT_EQ(opened, payload);

    // Every step after the last is BadSequence.
    for (KytSrdState* state : {client.get(), server.get()}) {
        // A finished state refuses even a message that was valid earlier in the same exchange, and
        // gives no output.
        const StepResult again = Step(state, &ex.messages[0]);
        EXPECT_FALSE(again.ok);
        EXPECT_EQ(again.error.kind, KYT_SRD_ERR_BAD_SEQUENCE);
        EXPECT_FALSE(again.hasOutput);
    }
}

TEST(SrdHandshakeTest, KeyOnlyExchangeAndPayloadProtection)
{
    // Both sides are key-only, so the exchange ends with the Confirm: four messages and five
    // steps, with the client's last step only checking what it received.
    State client = NewState(false, true), server = NewState(true, true);
    Bytes block(32, 7), out(64);
    size_t n = 0;
    // Before the keys exist, both directions fail.
    EXPECT_EQ(KytSrdState_EncryptPayload(client.get(), block.data(), 32, out.data(), out.size(), &n), -1);
    EXPECT_EQ(KytSrdState_DecryptPayload(server.get(), out.data(), 64, block.data(), block.size(), &n), -1);

    const Exchange ex = RunExchange(client.get(), server.get());
    ASSERT_FALSE(ex.failed) << KytSrdError_Name(ex.error.kind) << " " << ex.error.text;
    ASSERT_EQ(ex.steps.size(), 5u);
    EXPECT_FALSE(ex.steps[2].finished);
    EXPECT_TRUE(ex.steps[3].finished); // the server's Confirm step finishes and still has the Confirm to send
    EXPECT_TRUE(ex.steps[3].hasOutput);
    EXPECT_TRUE(ex.steps[4].finished); // the client ends with no output
    EXPECT_FALSE(ex.steps[4].hasOutput);
    for (const Bytes& message : ex.messages)
        EXPECT_TRUE(Decode(message).header.flags & SRD_FLAG_SKIP);
    // The server is already finished after its Confirm, so even a step without input is refused.
    const StepResult again = Step(server.get(), nullptr);
    EXPECT_EQ(again.error.kind, KYT_SRD_ERR_BAD_SEQUENCE);

    // Sizes: 20 bytes fail, 32 give 64; a missing or small buffer reports the size only; 31 bytes do not decrypt.
    Bytes twenty(20, 1);
    EXPECT_EQ(KytSrdState_EncryptPayload(client.get(), twenty.data(), 20, out.data(), out.size(), &n), -1);
    // Three outcomes are told apart: 1 for success, 0 when the buffer is missing or too small,
    // with the needed size in n, and -1 for failure. For 32 bytes the needed size is 32 + 32 = 64,
    // so a buffer of 63 is one byte short.
    EXPECT_EQ(KytSrdState_EncryptPayload(client.get(), block.data(), 32, nullptr, 0, &n), 0);
    EXPECT_EQ(n, 64u);
    EXPECT_EQ(KytSrdState_EncryptPayload(client.get(), block.data(), 32, out.data(), 63, &n), 0);
    Bytes first(64), second(64), opened(32);
    ASSERT_EQ(KytSrdState_EncryptPayload(client.get(), block.data(), 32, first.data(), 64, &n), 1);
    ASSERT_EQ(KytSrdState_EncryptPayload(server.get(), block.data(), 32, second.data(), 64, &n), 1);
    // Both sides seal the same block, yet the 32-byte prefixes in front of the ciphertext differ.
    EXPECT_NE(Bytes(first.begin(), first.begin() + 32), Bytes(second.begin(), second.begin() + 32));
    // A sealed payload starts with 32 bytes of prefix, so 31 bytes cannot even hold that.
    EXPECT_EQ(KytSrdState_DecryptPayload(server.get(), first.data(), 31, opened.data(), 32, &n), -1);
    EXPECT_EQ(KytSrdState_DecryptPayload(server.get(), first.data(), 64, nullptr, 0, &n), 0);
    EXPECT_EQ(n, 32u);
    ASSERT_EQ(KytSrdState_DecryptPayload(server.get(), first.data(), 64, opened.data(), 32, &n), 1);
    EXPECT_EQ(opened, block);
    // Decrypting the server's payload at the client covers the second direction.
    ASSERT_EQ(KytSrdState_DecryptPayload(client.get(), second.data(), 64, opened.data(), 32, &n), 1);
    EXPECT_EQ(opened, block);
}

TEST(SrdHandshakeTest, PayloadNoncesNeverRepeat)
{
    State client = NewState(false, true), server = NewState(true, true);
    ASSERT_FALSE(RunExchange(client.get(), server.get()).failed);
    // One set for both sides, so a nonce used once by the client and once by the server counts as
    // a repeat, just like one used twice by the same side.
    std::set<uint64_t> nonces; // ChaCha20 uses only the first 8 IV bytes
    Bytes block(16, 0), out(48);
    size_t n = 0;
    // 64 rounds with two senders give the 128 distinct values expected at the end.
    for (int i = 0; i < 64; ++i) {
        for (KytSrdState* state : {client.get(), server.get()}) {
            ASSERT_EQ(KytSrdState_EncryptPayload(state, block.data(), 16, out.data(), out.size(), &n), 1);
            uint64_t nonce = 0;
            std::memcpy(&nonce, out.data(), 8);
            EXPECT_TRUE(nonces.insert(nonce).second);
        }
    }
    EXPECT_EQ(nonces.size(), 128u);
}

TEST(SrdHandshakeTest, ModeMismatchIsRefused)
{
    struct Case {
        bool clientKeyOnly;
        bool serverKeyOnly;
        const char* text;
    };
    // The server notices the mismatch in the first message it reads, whichever side is key-only.
    // The exchange therefore ends after two steps, and only the error text tells the two cases
    // apart.
    const Case cases[] = {{true, false, "SRD_FLAG_SKIP not expected"}, {false, true, "SRD_FLAG_SKIP expected"}};
    for (const auto& c : cases) {
        State client = NewState(false, c.clientKeyOnly), server = NewState(true, c.serverKeyOnly);
        const Exchange ex = RunExchange(client.get(), server.get());
        ASSERT_TRUE(ex.failed);
        EXPECT_TRUE(ex.failedOnServer);
        EXPECT_EQ(ex.steps.size(), 2u);
        EXPECT_EQ(ex.error.kind, KYT_SRD_ERR_PROTO);
        EXPECT_STREQ(ex.error.text, c.text);
    }
}

TEST(SrdHandshakeTest, CertificateBinding)
{
    struct Case {
        const char* name;
        const char* clientCert;
        const char* serverCert;
        bool ok;
        bool failedOnServer;
        KytSrdErrorKind kind;
        bool tokensZero;
    };
    // The error kind is compared only when an exchange fails, so KYT_SRD_ERR_IO in the successful
    // rows is a filler. In the failing rows tokensZero is likewise not read.
    const Case cases[] = {
        {"both bound", "cert-A", "cert-A", true, false, KYT_SRD_ERR_IO, false},
        {"neither bound", nullptr, nullptr, true, false, KYT_SRD_ERR_IO, true},
        {"server alone bound: binding off", nullptr, "cert-A", true, false, KYT_SRD_ERR_IO, true},
        {"client alone bound", "cert-A", nullptr, false, true, KYT_SRD_ERR_INVALID_CERT, false},
        {"different data", "cert-A", "cert-B", false, true, KYT_SRD_ERR_INVALID_CBT, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        State client = NewState(false, false), server = NewState(true, false);
        SetLogonBlob(client.get());
        // The length 6 is that of "cert-A" and "cert-B" without the final zero. A null name leaves
        // the side without certificate data.
        if (c.clientCert)
            KytSrdState_SetCertData(client.get(), reinterpret_cast<const uint8_t*>(c.clientCert), 6);
        if (c.serverCert)
            KytSrdState_SetCertData(server.get(), reinterpret_cast<const uint8_t*>(c.serverCert), 6);
        const Exchange ex = RunExchange(client.get(), server.get());
        EXPECT_EQ(!ex.failed, c.ok);
        if (!c.ok) {
            EXPECT_EQ(ex.failedOnServer, c.failedOnServer);
            EXPECT_EQ(ex.error.kind, c.kind);
            continue;
        }
        ASSERT_EQ(ex.messages.size(), 5u);
        EXPECT_NE(KytSrdState_GetBlob(server.get()), nullptr);
        // With binding on, every message carries the flag. When the server alone has certificate
        // data, the client's Initiate comes without it and the whole exchange runs unbound with
        // zero tokens.
        for (const Bytes& message : ex.messages)
            EXPECT_EQ((Decode(message).header.flags & SRD_FLAG_CBT) != 0, !c.tokensZero);
        const KytSrdMessage accept = Decode(ex.messages[2]), confirm = Decode(ex.messages[3]);
        EXPECT_EQ(Bytes(accept.cbt, accept.cbt + 32) == Bytes(32, 0), c.tokensZero);
        EXPECT_EQ(Bytes(confirm.cbt, confirm.cbt + 32) == Bytes(32, 0), c.tokensZero);
    }
}

TEST(SrdHandshakeTest, ClientWithoutBlobFailsAtTheDelegate)
{
    State client = NewState(false, false), server = NewState(true, false);
    const Exchange ex = RunExchange(client.get(), server.get());
    ASSERT_TRUE(ex.failed);
    EXPECT_FALSE(ex.failedOnServer);
    // The client gets through Initiate and Accept and reads the Confirm. Its third turn, the fifth
    // step overall, is where the missing blob matters.
    EXPECT_EQ(ex.steps.size(), 5u);
    EXPECT_EQ(ex.error.kind, KYT_SRD_ERR_MISSING_BLOB);
    // A failed exchange cannot be resumed, even once the blob is there.
    SetLogonBlob(client.get());
    // Replays the Confirm it had already received. The failed state answers with BadSequence and
    // not with another complaint about the blob.
    const StepResult again = Step(client.get(), &ex.messages[3]);
    EXPECT_EQ(again.error.kind, KYT_SRD_ERR_BAD_SEQUENCE);
}

// The client takes only the table's generator and prime for the key size it proposed, and only a server public
// value in [2, p - 2].
TEST(SrdHandshakeTest, ClientRefusesAForeignGroupOrPublicValue)
{
    const KytSrdGroup* group = Group256();
    const Bytes p = Prime(group);
    // The prime ends in the byte 0x73, so changing its last byte needs no borrow or carry: p - 2
    // ends in 0x71, p - 1 in 0x72 and p + 1 in 0x74.
    Bytes pMinusOne = p, pMinusTwo = p, pPlusOne = p, otherPrime = p, one(256, 0), two(256, 0);
    pMinusOne[255] -= 1;
    pMinusTwo[255] -= 2;
    pPlusOne[255] += 1;
    otherPrime[100] ^= 0x10;
    one[255] = 1;
    two[255] = 2;
    const char* group_ = "Generator or prime received in offer message is not the group of its key size";
    const char* range = "Public value received is outside [2, p-2]";
    struct Case {
        const char* name;
        OfferFields fields;
        const char* text; // nullptr: accepted
    };
    // The public values probe both ends of the range: 1 is refused and 2 passes, p - 2 passes and
    // p - 1 is refused. A generator that belongs to another key size is refused as well, since the
    // pair must match the entry for 256.
    const Case cases[] = {
        {"table group", OfferFields(), nullptr},
        {"generator 0", With(&OfferFields::generator, {0, 0}), group_},
        {"generator 1", With(&OfferFields::generator, {0, 1}), group_},
        {"generator 3", With(&OfferFields::generator, {0, 3}), group_},
        {"generator of the 4096-bit group", With(&OfferFields::generator, {0, 5}), group_},
        {"generator 2 in the high byte", With(&OfferFields::generator, {2, 0}), group_},
        {"prime 0", With(&OfferFields::prime, Bytes(256, 0)), group_},
        {"prime 1", With(&OfferFields::prime, one), group_},
        {"prime p - 2", With(&OfferFields::prime, pMinusTwo), group_},
        {"another prime-sized number", With(&OfferFields::prime, otherPrime), group_},
        {"public 0", With(&OfferFields::publicValue, Bytes(256, 0)), range},
        {"public 1", With(&OfferFields::publicValue, one), range},
        {"public p - 1", With(&OfferFields::publicValue, pMinusOne), range},
        {"public p", With(&OfferFields::publicValue, p), range},
        {"public p + 1", With(&OfferFields::publicValue, pPlusOne), range},
        {"public all ones", With(&OfferFields::publicValue, Bytes(256, 0xFF)), range},
        {"public 2", With(&OfferFields::publicValue, two), nullptr},
        {"public p - 2", With(&OfferFields::publicValue, pMinusTwo), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const StepResult r = ClientAnswer(MakeOffer(c.fields));
        EXPECT_EQ(r.ok, c.text == nullptr);
        if (c.text) {
            EXPECT_EQ(r.error.kind, KYT_SRD_ERR_PROTO);
            EXPECT_STREQ(r.error.text, c.text);
            EXPECT_FALSE(r.hasOutput);
        }
    }
}

TEST(SrdHandshakeTest, ClientChecksOfferKeySizeAndCiphers)
{
    const KytSrdGroup* g512 = KytSrdCipher_GetGroup(512);
    // A consistent offer for the 512-byte group, with that group's own prime and generator, so
    // what the client objects to is that it had asked for 256.
    OfferFields bigger;
    bigger.keySize = 512;
    bigger.prime = Prime(g512);
    bigger.generator = Generator(g512);
    bigger.publicValue = Bytes(512, 3);
    StepResult r = ClientAnswer(MakeOffer(bigger));
    EXPECT_EQ(r.error.kind, KYT_SRD_ERR_PROTO);
    EXPECT_STREQ(r.error.text, "Key size received in offer message is not equal to key size sent to server");

    struct Case {
        uint32_t offered;
        uint32_t chosen; // 0: Cipher error
    };
    // XChaCha20, 0x200, wins whenever it is offered, otherwise ChaCha20, 0x100. Unknown bits are
    // ignored if a usable one is present: 0x101 gives 0x100, while 0x001, 0x400 and 0 leave
    // nothing to choose and fail.
    for (const Case c : {Case{0x300, 0x200}, Case{0x200, 0x200}, Case{0x100, 0x100}, Case{0x101, 0x100}, Case{0x001, 0},
                         Case{0, 0}, Case{0x400, 0}}) {
        SCOPED_TRACE(c.offered);
        OfferFields fields;
        fields.ciphers = c.offered;
        r = ClientAnswer(MakeOffer(fields));
        ASSERT_EQ(r.ok, c.chosen != 0);
        if (c.chosen) {
            EXPECT_EQ(Decode(r.output).cipherFlags, c.chosen);
        } else {
            EXPECT_EQ(r.error.kind, KYT_SRD_ERR_CIPHER);
        }
    }
}

TEST(SrdHandshakeTest, ServerChecksTheAccept)
{
    const KytSrdGroup* group = Group256();
    Bytes pMinusOne = Prime(group), one(256, 0);
    pMinusOne[255] -= 1;
    one[255] = 1;
    struct Case {
        const char* name;
        std::function<void(KytSrdMessage&)> change;
        KytSrdErrorKind kind;
        const char* text;
    };
    // Declared outside the lambdas because the message only points to the new public value: the
    // bytes must still be there when Encode runs after the change.
    Bytes replacement;
    const Case cases[] = {
        {"two ciphers", [](KytSrdMessage& m) { m.cipherFlags = 0x300; }, KYT_SRD_ERR_CIPHER, ""},
        {"cipher 0", [](KytSrdMessage& m) { m.cipherFlags = 0x001; }, KYT_SRD_ERR_CIPHER, ""},
        {"no cipher", [](KytSrdMessage& m) { m.cipherFlags = 0; }, KYT_SRD_ERR_CIPHER, ""},
        {"public 1",
         [&](KytSrdMessage& m) {
             replacement = one;
             m.publicValue = replacement.data();
         },
         KYT_SRD_ERR_PROTO, "Public value received is outside [2, p-2]"},
        {"public p - 1",
         [&](KytSrdMessage& m) {
             replacement = pMinusOne;
             m.publicValue = replacement.data();
         },
         KYT_SRD_ERR_PROTO, "Public value received is outside [2, p-2]"},
        {"short key size",
         [&](KytSrdMessage& m) {
             // The buffer shrinks together with the announced size, so the message still encodes
             // and the server meets a proper Accept with the wrong key size.
             replacement = Bytes(255, 9);
             m.keySize = 255;
             m.publicValue = replacement.data();
         },
         KYT_SRD_ERR_PROTO, "Key size received in accept message is not equal to key size sent to client"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        State client = NewState(false, false), server = NewState(true, false);
        // Plays the exchange by hand up to the Accept, since the server has to have sent its Offer
        // before it will look at one.
        const Bytes initiate = Step(client.get(), nullptr).output;
        const Bytes offer = Step(server.get(), &initiate).output;
        const Bytes accept = Step(client.get(), &offer).output;
        KytSrdMessage m = Decode(accept);
        c.change(m);
        // The MAC is not computed again after the change. That the server reports a cipher or
        // protocol error, not a bad MAC, shows that it makes these checks first.
        const Bytes changed = Encode(m);
        const StepResult r = Step(server.get(), &changed);
        EXPECT_FALSE(r.ok);
        EXPECT_FALSE(r.hasOutput);
        EXPECT_EQ(r.error.kind, c.kind);
        EXPECT_STREQ(r.error.text, c.text);
    }
}

TEST(SrdHandshakeTest, ServerTakesTheGroupOfTheInitiate)
{
    // The server follows the key size of the client. The Offer holds prime and public value at
    // that size: 48 + 2 * 256 = 560 bytes, or 48 + 2 * 512 = 1072.
    for (uint16_t keySize : {256, 512}) {
        SCOPED_TRACE(keySize);
        KytSrdMessage m{};
        m.header = {KYT_SRD_SIGNATURE, KYT_SRD_MSG_INITIATE, 0, 0};
        m.cipherFlags = 0x100; // not consulted
        m.keySize = keySize;
        const Bytes initiate = Encode(m);
        State server = NewState(true, false);
        const StepResult r = Step(server.get(), &initiate);
        ASSERT_TRUE(r.ok);
        ASSERT_EQ(r.output.size(), 48u + 2 * keySize);
        const KytSrdMessage offer = Decode(r.output);
        const KytSrdGroup* group = KytSrdCipher_GetGroup(keySize);
        EXPECT_EQ(offer.keySize, keySize);
        EXPECT_EQ(offer.cipherFlags, 0x300u);
        EXPECT_EQ(Bytes(offer.generator, offer.generator + 2), Generator(group));
        EXPECT_EQ(Bytes(offer.prime, offer.prime + keySize), Prime(group));
    }
}

TEST(SrdHandshakeTest, HostileInputsAreRefused)
{
    // The empty message and the seven bytes are both shorter than the 8-byte header. The last
    // entry claims 0xffffffff blob bytes and carries ten, so the length has to be checked against
    // what is really there.
    const std::vector<Bytes> inputs = {
        {},
        Bytes(7, 0x53),
        FromHex("53524400 01 00 0000 00030000 0001"),                 // Initiate one field short
        FromHex("53524400 01 01 0000 00030000 0001 0000"),            // sequence 1 first
        FromHex("53524400 03 00 0100 00020000 ffff 0000"),            // Accept in place of the Initiate
        FromHex("53524400 05 00 0100 ffffffff 00000000000000000000"), // Delegate of 4 GiB
    };
    for (size_t i = 0; i < inputs.size(); ++i) {
        // A new server for each input, because a failed state answers everything with BadSequence
        // and would hide the result of the next one.
        State server = NewState(true, false);
        const StepResult r = Step(server.get(), &inputs[i]);
        EXPECT_FALSE(r.ok) << i;
        EXPECT_FALSE(r.hasOutput) << i;
    }
    // The client's first step ignores its input.
    State client = NewState(false, false);
    const Bytes junk(3, 0xAA);
    EXPECT_TRUE(Step(client.get(), &junk).ok);
    // A null state gives false, and the pointers for the finished flag and the error may be null
    // here too.
    EXPECT_FALSE(KytSrdState_Step(nullptr, nullptr, 0, nullptr, nullptr));
}

// The test plays the client with a tiny exponent, so that its public value is much shorter than the key size: it
// goes left-padded, and the server derives the same keys (it accepts the Accept's MAC and its Confirm's MAC checks
// here). This also pins the transcript MAC and the key derivation against an independent computation.
TEST(SrdHandshakeTest, ShortPublicValueAndTranscriptMacAgainstATestClient)
{
    const KytSrdGroup* group = Group256();
    State server = NewState(true, false);
    KytSrdMessage init{};
    init.header = {KYT_SRD_SIGNATURE, KYT_SRD_MSG_INITIATE, 0, 0};
    init.cipherFlags = 0x300;
    init.keySize = 256;
    const Bytes initiate = Encode(init);
    const Bytes offer = Step(server.get(), &initiate).output;
    const KytSrdMessage o = Decode(offer);

    const uint64_t x = 8;
    const Bytes publicValue = Pow(Generator(group), x, group, true); // 2^8 = 256: two significant bytes
    ASSERT_EQ(publicValue[253], 0);
    ASSERT_EQ(publicValue[254], 1);
    // The secret goes into the key derivation in its minimal form, without the left padding that
    // public values get on the wire.
    const Bytes secret = Pow(Bytes(o.publicValue, o.publicValue + 256), x, group, false);
    uint8_t clientNonce[32];
    std::memset(clientNonce, 0xC1, sizeof(clientNonce));
    KytSrdKeys keys{};
    ASSERT_TRUE(KytSrdCipher_DeriveKeys(clientNonce, secret.data(), secret.size(), o.nonce, &keys));

    KytSrdMessage a{};
    a.header = {KYT_SRD_SIGNATURE, KYT_SRD_MSG_ACCEPT, 2, SRD_FLAG_MAC};
    a.cipherFlags = KYT_SRD_CIPHER_FLAG_CHACHA20;
    a.keySize = 256;
    a.publicValue = publicValue.data();
    std::memcpy(a.nonce, clientNonce, 32);
    // Encoded first with a zero MAC, because the MAC covers the encoded bytes of this very
    // message. TranscriptMac leaves out the last 32 bytes, and the result is then copied over
    // them.
    Bytes accept = Encode(a);
    const Bytes mac = TranscriptMac(keys.integrityKey, {initiate, offer, accept});
    std::copy(mac.begin(), mac.end(), accept.end() - 32);

    const StepResult r = Step(server.get(), &accept);
    ASSERT_TRUE(r.ok) << KytSrdError_Name(r.error.kind);
    const KytSrdMessage confirm = Decode(r.output);
    // The Confirm's MAC covers all messages so far and the Confirm itself up to its MAC, under the
    // same integrity key.
    EXPECT_EQ(Bytes(confirm.mac, confirm.mac + 32),
              TranscriptMac(keys.integrityKey, {initiate, offer, accept, r.output}));
    // Neither side set certificate data, so the binding token is all zeros.
    EXPECT_EQ(Bytes(confirm.cbt, confirm.cbt + 32), Bytes(32, 0));

    // The server's payloads decrypt under the test's keys with the chosen cipher (ChaCha20).
    Bytes block(16, 0x33), sealed(48), plain(16);
    size_t n = 0;
    ASSERT_EQ(KytSrdState_EncryptPayload(server.get(), block.data(), 16, sealed.data(), 48, &n), 1);
    // The first 32 bytes of a sealed payload are passed as its IV and the ciphertext follows: 48
    // bytes hold 32 + 16.
    ASSERT_TRUE(KytSrdCipher_Xor(KYT_SRD_CIPHER_CHACHA20, keys.delegationKey, sealed.data(), sealed.data() + 32,
                                 plain.data(), 16));
    EXPECT_EQ(plain, block);
}

// The test plays the server with a tiny exponent and sends a Confirm with 36 extra bytes before its MAC: the client
// accepts it because the MAC covered them, and its Delegate decrypts under the test's keys.
TEST(SrdHandshakeTest, ConfirmWithExtraBytesUnderTheMacFromATestServer)
{
    const KytSrdGroup* group = Group256();
    const uint64_t x = 123457;
    // The second run changes one of the extra bytes after the MAC was computed. Its failure shows
    // that the client includes those bytes in the MAC and does not just skip them.
    for (bool flipExtra : {false, true}) {
        SCOPED_TRACE(flipExtra);
        State client = NewState(false, false);
        SetLogonBlob(client.get());
        const Bytes initiate = Step(client.get(), nullptr).output;
        OfferFields fields;
        fields.publicValue = Pow(Generator(group), x, group, true);
        const Bytes offer = MakeOffer(fields);
        const Bytes accept = Step(client.get(), &offer).output;
        const KytSrdMessage a = Decode(accept);
        const Bytes secret = Pow(Bytes(a.publicValue, a.publicValue + 256), x, group, false);
        KytSrdKeys keys{};
        // The same repeated byte that MakeOffer put into the Offer. With any other nonce the keys
        // would differ and the Accept's MAC would not match below.
        const Bytes serverNonce(32, fields.nonce);
        ASSERT_TRUE(KytSrdCipher_DeriveKeys(a.nonce, secret.data(), secret.size(), serverNonce.data(), &keys));
        // Checks the client's own MAC before going on, which shows that both sides hold the same
        // integrity key.
        ASSERT_EQ(Bytes(a.mac, a.mac + 32), TranscriptMac(keys.integrityKey, {initiate, offer, accept}));

        // Header of a Confirm: signature, type 4, sequence 3 and the MAC flag, with the low byte
        // first. The token fills offsets 8 to 39, the extra bytes 40 to 75 and the MAC the last
        // 32, for 108 bytes in all.
        Bytes confirm = FromHex("53524400 04 03 0100");
        confirm.resize(8 + 32, 0);           // zero binding token
        confirm.resize(8 + 32 + 36, 0x99);   // extra bytes
        confirm.resize(8 + 32 + 36 + 32, 0); // MAC
        const Bytes mac = TranscriptMac(keys.integrityKey, {initiate, offer, accept, confirm});
        std::copy(mac.begin(), mac.end(), confirm.end() - 32);
        // Offset 50 lies inside the extra bytes, so header, token and MAC stay as they were.
        if (flipExtra)
            confirm[50] ^= 1;
        const StepResult r = Step(client.get(), &confirm);
        if (flipExtra) {
            EXPECT_EQ(r.error.kind, KYT_SRD_ERR_INVALID_MAC);
            continue;
        }
        ASSERT_TRUE(r.ok) << KytSrdError_Name(r.error.kind);
        EXPECT_TRUE(r.finished);
        const KytSrdMessage d = Decode(r.output);
        EXPECT_EQ(Bytes(d.mac, d.mac + 32),
                  TranscriptMac(keys.integrityKey, {initiate, offer, accept, confirm, r.output}));
        Bytes plain(d.blobSize);
        // The Delegate's blob uses the IV derived from the nonces. That differs from payloads,
        // which bring their own IV in front of the ciphertext.
        ASSERT_TRUE(KytSrdCipher_Xor(KYT_SRD_CIPHER_XCHACHA20, keys.delegationKey, keys.delegationIv, d.blob,
                                     plain.data(), plain.size()));
        KytSrdBlob blob;
        KytSrdError error{};
        ASSERT_TRUE(KytSrdBlob_Decode(plain.data(), plain.size(), &blob, &error));
        EXPECT_EQ(blob.type, "Logon");
        EXPECT_EQ(Bytes(blob.data.begin(), blob.data.end()), Bytes(kCredentials, kCredentials + sizeof(kCredentials)));
    }
}

// One flipped bit in any field of any message, in transit, ends the exchange before the server holds a blob: the
// header fields fail their checks, and every body field is under a MAC (the Initiate and Offer through the
// transcript).
TEST(SrdHandshakeTest, FlippedBitInEachFieldIsRefused)
{
    // Offsets common to all messages: the signature, the type, the sequence number and both bytes
    // of the flags.
    const size_t header[] = {0, 4, 5, 6, 7};
    const std::vector<std::vector<size_t>> fields = {
        {8, 11, 12, 13, 14, 15},                                 // Initiate: ciphers, key size, reserved
        {8, 12, 14, 15, 16, 16 + 255, 272, 272 + 255, 528, 559}, // Offer: ..., generator, prime, public, nonce
        {8, 12, 14, 16, 16 + 255, 272, 303, 304, 335, 336, 367}, // Accept: ..., public, nonce, token, MAC
        {8, 39, 40, 71},                                         // Confirm: token, MAC
        {8, 12, 13, 40, 41, 72},                                 // Delegate: size, blob, MAC (from the end)
    };
    size_t runs = 0;
    for (size_t message = 0; message < fields.size(); ++message) {
        std::vector<size_t> offsets(std::begin(header), std::end(header));
        offsets.insert(offsets.end(), fields[message].begin(), fields[message].end());
        for (size_t offset : offsets) {
            SCOPED_TRACE("message " + std::to_string(message) + " offset " + std::to_string(offset));
            // New states for every flip, since one refused message ends an exchange for good.
            State client = NewState(false, false), server = NewState(true, false);
            SetLogonBlob(client.get());
            bool flipped = false;
            const Exchange ex = RunExchange(client.get(), server.get(), [&](size_t index, Bytes& bytes) {
                // Offsets from 13 on in the Delegate are turned round: 13 becomes 5 bytes before
                // the end and 40 becomes 32, the first byte of the MAC. 41 becomes 33, the last
                // byte of the blob, and 72 becomes 64.
                if (index != message)
                    return;
                // Delegate offsets past the header count from the end, so they land in the blob and the MAC.
                const size_t at = message == 4 && offset >= 13 ? bytes.size() - (offset - 8) : offset;
                // A failed ASSERT here returns from the lambda only. flipped then stays false and
                // the check after the exchange stops the test.
                ASSERT_LT(at, bytes.size());
                bytes[at] ^= 0x01;
                flipped = true;
            });
            ASSERT_TRUE(flipped);
            EXPECT_TRUE(ex.failed);
            EXPECT_EQ(KytSrdState_GetBlob(server.get()), nullptr);
            ++runs;
        }
    }
    // Five messages with five header offsets each make 25, and the field offsets add 6 + 10 + 11 +
    // 4 + 6 = 37. The total has to be adjusted whenever an offset is added or removed.
    EXPECT_EQ(runs, 62u);
}
