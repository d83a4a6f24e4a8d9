/*
 * Runs both sides of the SRD handshake as a state machine and protects later payloads with the
 * keys it yields. KytSrdState_Step hands each input to the function for its side and step: the
 * client sends Initiate, Accept and Delegate, the server answers with Offer and Confirm. Receive
 * and Send keep one sequence number and one transcript, over which the MACs are computed, so both
 * sides must process the same messages in the same order. Agree turns the Diffie-Hellman result
 * into keys, and MACs, binding tokens and payload encryption work only after it. A failed step
 * ends the exchange for good.
 */
#include "srd/srd_cipher.h"

#include "rtc/bignum.h"
#include "rtc/crypto.h"
#include "rtc/prime_groups.h"
#include "utils/memory.h"

#include <mbedtls/platform_util.h>
#include <sodium.h>

#include <cstring>
#include <exception>
#include <initializer_list>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace {

// Each row is the key size in bytes, the generator and the prime: 256 bytes make a 2048-bit prime.
// Both sides look groups up here by key size, so a changed row breaks the exchange with peers that
// hold the old one.
const KytSrdGroup kGroups[] = {
    {256, 2, KYT_RFC5054_PRIME_2048},
    {512, 5, KYT_RFC5054_PRIME_4096},
    {1024, 19, KYT_RFC5054_PRIME_8192},
};

const char* const kSkipNotExpected = "SRD_FLAG_SKIP not expected";
const char* const kSkipExpected = "SRD_FLAG_SKIP expected";
const char* const kOfferKeySize = "Key size received in offer message is not equal to key size sent to server";
const char* const kAcceptKeySize = "Key size received in accept message is not equal to key size sent to client";
const char* const kOfferGroup = "Generator or prime received in offer message is not the group of its key size";
const char* const kPublicValueRange = "Public value received is outside [2, p-2]";
const char* const kMacCannotBeCalculated = "MAC can't be calculated";

// A finished exchange is moved to this step, for which RunStep has no case on either side, so
// further input ends in KYT_SRD_ERR_BAD_SEQUENCE.
constexpr uint8_t kFinalStep = 3;
// Splits the 64-bit payload nonces in two halves: the server sets the top bit and the client
// leaves it clear, so equal counters on the two sides still give different nonces.
constexpr uint64_t kServerPayloadBit = 1ULL << 63;

struct BigNumFree {
    void operator()(KytCCBigNum* number) const { KytCCBigNumFree(number); }
};
using BigNum = std::unique_ptr<KytCCBigNum, BigNumFree>;

// Returns null unless the conversion reports success, so callers test only the pointer. A number
// that was created along with an error status is freed when it goes out of scope.
BigNum FromBytes(const uint8_t* bytes, size_t length)
{
    int32_t status = 0;
    BigNum number(KytCCBigNumFromData(&status, bytes, length));
    return status == KYT_CC_SUCCESS ? std::move(number) : BigNum();
}

// Also supplies the zero-valued number that ModExp needs as the place for its result.
BigNum FromValue(uint64_t value)
{
    int32_t status = 0;
    BigNum number(KytCCCreateBigNum(&status));
    if (number && KytCCBigNumSetI(number.get(), value) != KYT_CC_SUCCESS)
        number.reset();
    return number;
}

// r = base ^ exponent mod prime, or null.
BigNum ModExp(const KytCCBigNum* base, const KytCCBigNum* exponent, const KytCCBigNum* prime)
{
    BigNum result = FromValue(0);
    if (result && KytCCBigNumModExp(result.get(), base, exponent, prime) != KYT_CC_SUCCESS)
        result.reset();
    return result;
}

// The number as big-endian bytes left-padded with zeros to width.
bool ToPadded(const KytCCBigNum* number, uint8_t* out, size_t width)
{
    // With width 256 and a number of 255 bytes, out[0] stays 0 and the digits start at out + 1. A
    // number wider than the field is refused before anything is written.
    const uint32_t count = KytCCBigNumByteCount(number);
    if (count > width)
        return false;
    std::memset(out, 0, width);
    int32_t status = 0;
    KytCCBigNumToData(&status, number, out + (width - count));
    return status == KYT_CC_SUCCESS;
}

// The number as its minimal big-endian form, one zero byte for 0.
bool ToMinimal(const KytCCBigNum* number, KytSrdSecretBytes* out)
{
    // The minimal form is what the keys are hashed from, so both sides must drop leading zeros
    // alike: a 256-byte field holding 5 becomes the single byte 05.
    const uint32_t count = KytCCBigNumByteCount(number);
    out->assign(count ? count : 1, 0);
    int32_t status = 0;
    if (count)
        KytCCBigNumToData(&status, number, out->data());
    return status == KYT_CC_SUCCESS;
}

// Borrows its bytes, which must stay valid until Digest returns.
struct Part {
    const uint8_t* data;
    size_t length;
};

// SHA-256 of the parts in order, or HMAC-SHA256 keyed with key when one is given.
bool Digest(const uint8_t* key, std::initializer_list<Part> parts, uint8_t out[32])
{
    // A key, when given, must have KYT_SRD_KEY_SIZE bytes. Once the context has started, the final
    // call runs even after a failed update, so it is not left open; the result then still reports
    // the failure.
    mbedtls_md_context_t context;
    const bool started = key ? kyt_HMAC_Init(&context, KYT_DIGEST_SHA256, key, KYT_SRD_KEY_SIZE)
                             : kyt_Digest_Init(&context, KYT_DIGEST_SHA256);
    if (!started)
        return false;
    bool ok = true;
    for (const Part& part : parts)
        ok = ok && (key ? kyt_HMAC_Update(&context, part.data, part.length)
                        : kyt_Digest_Update(&context, part.data, part.length));
    const bool finished = key ? kyt_HMAC_Final(&context, out) : kyt_Digest_Final(&context, out, 32);
    return ok && finished;
}

// mbedtls_f_rng reports success as 0, which becomes true here; a failure is recorded as
// KYT_SRD_ERR_RNG.
bool Random(uint8_t* out, size_t length, KytSrdError* error)
{
    if (mbedtls_f_rng(nullptr, out, length) == 0)
        return true;
    KytSrdError_Set(error, KYT_SRD_ERR_RNG, nullptr);
    return false;
}

// Returns false in every case, so a caller can record the error and leave in one return statement.
bool Fail(KytSrdError* error, KytSrdErrorKind kind, const char* text = nullptr)
{
    KytSrdError_Set(error, kind, text);
    return false;
}

bool OutOfMemory(KytSrdError* error)
{
    return Fail(error, KYT_SRD_ERR_INTERNAL, KYT_SRD_OUT_OF_MEMORY);
}

// A public value of the group's width must lie in [2, p - 2]: 0, 1 and p - 1 would fix the shared secret, and values
// from p on are not reduced numbers.
bool PublicValueInRange(const uint8_t* value, const KytSrdGroup* group)
{
    const size_t width = group->keySize;
    // The value is big-endian, so it is below 2 only when the last byte is 0 or 1 and the bytes
    // before it are all zero: 00 00 01 is refused, 00 01 00 passes.
    bool belowTwo = value[width - 1] < 2;
    for (size_t i = 0; i + 1 < width && belowTwo; ++i)
        belowTwo = value[i] == 0;
    if (belowTwo)
        return false;
    // The buffer fits the largest group, 1024 bytes; a larger group in the table needs a larger
    // buffer. Both numbers are big-endian with equal width, so memcmp orders them by value, and
    // being less than p - 1 means at most p - 2.
    uint8_t primeMinusOne[1024];
    std::memcpy(primeMinusOne, group->prime, width);
    primeMinusOne[width - 1] -= 1; // the prime is odd: no borrow
    return std::memcmp(value, primeMinusOne, width) < 0;
}

} // namespace

// Holds one side of one exchange. Its steps fill it in order: group and exponent first, then both
// nonces, then the keys, and the chosen cipher before the first encryption.
struct KytSrdState {
    bool server = false;
    bool keyOnly = false;
    uint8_t step = 0;
    uint8_t sequence = 0; // next message sent or received; both directions share it
    uint16_t keySize = KYT_SRD_DEFAULT_KEY_SIZE;
    // The count comes first, and only that many entries are read; the trailing 0 is filler.
    KytSrdCipherList ownCiphers{2, {KYT_SRD_CIPHER_XCHACHA20, KYT_SRD_CIPHER_CHACHA20, 0}};
    uint8_t chosenCipher = KYT_SRD_CIPHER_XCHACHA20;
    // On the client this is set by KytSrdState_SetCertData; on the server the flag of the Initiate
    // message then replaces it.
    bool binding = false;
    bool hasCertData = false;
    std::vector<uint8_t> certData;
    const KytSrdGroup* group = nullptr;
    BigNum exponent; // this side's secret, kept from the server's step 0 to its step 1
    uint8_t clientNonce[KYT_SRD_NONCE_SIZE] = {};
    uint8_t serverNonce[KYT_SRD_NONCE_SIZE] = {};
    // All zero until Agree fills them, and KeysDerived relies on that to tell whether payloads can
    // be encrypted.
    KytSrdKeys keys = {};
    // The encoded messages, sent and received, in sequence order. Both sides must hold identical
    // bytes here, or their MACs differ.
    std::vector<std::vector<uint8_t>> transcript;
    bool hasBlob = false;
    KytSrdBlob blob;
    bool hasOutput = false;
    std::vector<uint8_t> output;
    // Once set it is not cleared, so a state cannot go on after an error; a new exchange needs a
    // new state.
    bool failed = false;
    uint64_t payloadCounter = 0; // payloads encrypted by this side

    KytSrdState(bool isServer, bool isKeyOnly) : server(isServer), keyOnly(isKeyOnly) {}
    // Wipes the plain arrays, which would otherwise leave their contents in freed memory; the
    // remaining members are released by their own destructors afterwards.
    ~KytSrdState()
    {
        mbedtls_platform_zeroize(clientNonce, sizeof(clientNonce));
        mbedtls_platform_zeroize(serverNonce, sizeof(serverNonce));
        mbedtls_platform_zeroize(&keys, sizeof(keys));
    }
    KytSrdState(const KytSrdState&) = delete;
    KytSrdState& operator=(const KytSrdState&) = delete;
};

namespace {

// HMAC-SHA256 under the integrity key over every transcript entry, each entry that carries SRD_FLAG_MAC without its
// last 32 bytes.
bool ComputeMac(const KytSrdState* s, uint8_t out[KYT_SRD_MAC_SIZE], KytSrdError* error)
{
    // Checks the entries before any hashing, so that the second loop can read the flag bytes
    // directly and subtract the MAC size without wrapping below zero.
    for (const auto& entry : s->transcript) {
        KytSrdHeader header{};
        if (!KytSrdMessage_ReadHeader(entry.data(), entry.size(), &header, nullptr) ||
            ((header.flags & SRD_FLAG_MAC) && entry.size() < KYT_SRD_HEADER_SIZE + KYT_SRD_MAC_SIZE))
            return Fail(error, KYT_SRD_ERR_INTERNAL, kMacCannotBeCalculated);
    }
    mbedtls_md_context_t context;
    if (!kyt_HMAC_Init(&context, KYT_DIGEST_SHA256, s->keys.integrityKey, KYT_SRD_KEY_SIZE))
        return Fail(error, KYT_SRD_ERR_INTERNAL, kMacCannotBeCalculated);
    bool ok = true;
    for (const auto& entry : s->transcript) {
        // The flags are little-endian in bytes 6 and 7 of the header. A flagged entry of 100 bytes
        // contributes its first 68, so a message's MAC covers neither itself nor earlier MACs.
        const bool macFlag = (entry[6] | (entry[7] << 8)) & SRD_FLAG_MAC;
        ok = ok && kyt_HMAC_Update(&context, entry.data(), entry.size() - (macFlag ? KYT_SRD_MAC_SIZE : 0));
    }
    // The final call stands first in the condition so that it runs even when an update has failed.
    if (!kyt_HMAC_Final(&context, out) || !ok)
        return Fail(error, KYT_SRD_ERR_INTERNAL, kMacCannotBeCalculated);
    return true;
}

// The transcript's last entry is the received message whose MAC is checked, in constant time.
bool VerifyMac(const KytSrdState* s, const uint8_t mac[KYT_SRD_MAC_SIZE], KytSrdError* error)
{
    uint8_t computed[KYT_SRD_MAC_SIZE];
    if (!ComputeMac(s, computed, error))
        return false;
    const bool equal = sodium_memcmp(computed, mac, KYT_SRD_MAC_SIZE) == 0;
    mbedtls_platform_zeroize(computed, sizeof(computed));
    return equal || Fail(error, KYT_SRD_ERR_INVALID_MAC);
}

// Zeros when binding is off, else HMAC-SHA256 under the integrity key over the nonce and the certificate data.
bool BindingToken(const KytSrdState* s, const uint8_t nonce[KYT_SRD_NONCE_SIZE], uint8_t out[KYT_SRD_CBT_SIZE],
                  KytSrdError* error)
{
    if (!s->binding) {
        std::memset(out, 0, KYT_SRD_CBT_SIZE);
        return true;
    }
    // Binding can be on only where certificate data was set; this stops a token from being
    // computed over nothing if that ever changes.
    if (!s->hasCertData)
        return Fail(error, KYT_SRD_ERR_INVALID_CERT);
    if (!Digest(s->keys.integrityKey, {{nonce, KYT_SRD_NONCE_SIZE}, {s->certData.data(), s->certData.size()}}, out))
        return Fail(error, KYT_SRD_ERR_INTERNAL, kMacCannotBeCalculated);
    return true;
}

// Computes the token the peer should have sent for this nonce and compares in constant time. With
// binding off the expected token is all zeros, so a peer that sends anything else is refused.
bool CheckBindingToken(const KytSrdState* s, const uint8_t nonce[KYT_SRD_NONCE_SIZE],
                       const uint8_t received[KYT_SRD_CBT_SIZE], KytSrdError* error)
{
    uint8_t token[KYT_SRD_CBT_SIZE];
    if (!BindingToken(s, nonce, token, error))
        return false;
    const bool equal = sodium_memcmp(token, received, KYT_SRD_CBT_SIZE) == 0;
    mbedtls_platform_zeroize(token, sizeof(token));
    return equal || Fail(error, KYT_SRD_ERR_INVALID_CBT);
}

// Decodes a received message and applies the rules every received message passes, then requires the step's type.
bool Receive(KytSrdState* s, const uint8_t* input, size_t length, uint8_t expectedType, KytSrdMessage* m,
             KytSrdError* error)
{
    // The checks run in a fixed order and the first failure decides the error. State changed
    // before a failure, such as the sequence or the transcript, is not rolled back, because
    // KytSrdState_Step then marks the whole state as failed.
    if (!KytSrdMessage_Decode(input, length, m, error))
        return false;
    // Both directions count together: Initiate is 0, Offer 1, Accept 2, Confirm 3 and Delegate 4.
    // A repeated or omitted message therefore fails here.
    if (m->header.sequence != s->sequence)
        return Fail(error, KYT_SRD_ERR_BAD_SEQUENCE);
    ++s->sequence;
    const bool skip = (m->header.flags & SRD_FLAG_SKIP) != 0;
    if (skip && !s->keyOnly)
        return Fail(error, KYT_SRD_ERR_PROTO, kSkipNotExpected);
    if (!skip && s->keyOnly)
        return Fail(error, KYT_SRD_ERR_PROTO, kSkipExpected);
    // The message must be in the transcript before VerifyMac runs, since the MAC covers the
    // message that carries it.
    s->transcript.emplace_back(input, input + length);
    // An Accept cannot be checked yet: the server derives the integrity key from the public value
    // and nonce inside it. ServerConfirm verifies this MAC after Agree.
    if ((m->header.flags & SRD_FLAG_MAC) && m->header.type != KYT_SRD_MSG_ACCEPT && !VerifyMac(s, m->mac, error))
        return false;
    // A peer asking for binding is refused when no certificate data was set on this side, as no
    // token could be computed.
    if ((m->header.flags & SRD_FLAG_CBT) && !s->binding)
        return Fail(error, KYT_SRD_ERR_INVALID_CERT);
    if (m->header.type != expectedType)
        return Fail(error, KYT_SRD_ERR_BAD_SEQUENCE);
    return true;
}

// Numbers the message, encodes it into the transcript, sets its MAC and makes it the step's output.
bool Send(KytSrdState* s, KytSrdMessage* m, KytSrdError* error)
{
    m->header.signature = KYT_SRD_SIGNATURE;
    m->header.sequence = s->sequence;
    // Receive on a key-only peer demands this flag and on any other peer rejects it, so both sides
    // must be created in the same mode. Delegate lies past the limit and does not get it.
    if (s->keyOnly && m->header.type <= KYT_SRD_MSG_CONFIRM)
        m->header.flags |= SRD_FLAG_SKIP;
    // The MAC field is encoded as zeros to reserve its place; the real value can be computed only
    // once the encoded message is in the transcript.
    std::memset(m->mac, 0, sizeof(m->mac));
    std::vector<uint8_t> bytes;
    if (!KytSrdMessage_Encode(m, &bytes))
        return OutOfMemory(error);
    s->transcript.push_back(std::move(bytes));
    if (m->header.flags & SRD_FLAG_MAC) {
        uint8_t mac[KYT_SRD_MAC_SIZE];
        if (!ComputeMac(s, mac, error)) {
            // Takes the unfinished message out again so the transcript does not keep an entry that
            // was not sent.
            s->transcript.pop_back();
            return false;
        }
        // The MAC is the last field of a flagged message, so it is written over the final 32
        // bytes, the same bytes ComputeMac leaves out.
        auto& entry = s->transcript.back();
        std::memcpy(entry.data() + entry.size() - KYT_SRD_MAC_SIZE, mac, KYT_SRD_MAC_SIZE);
    }
    // The output is a copy because the transcript must keep its entry for later MACs.
    s->output = s->transcript.back();
    s->hasOutput = true;
    ++s->sequence;
    return true;
}

// Messages that carry a MAC pass true: Accept, Confirm and Delegate. Initiate and Offer pass
// false, since no integrity key exists when they are sent.
uint16_t BaseFlags(const KytSrdState* s, bool mac)
{
    return static_cast<uint16_t>((mac ? SRD_FLAG_MAC : 0) | (s->binding ? SRD_FLAG_CBT : 0));
}

// Draws a private exponent of key-size bytes and computes the public value into out (key-size bytes, padded).
bool MakeKeyPair(KytSrdState* s, const KytCCBigNum* generator, const KytCCBigNum* prime, uint8_t* publicValue,
                 KytSrdError* error)
{
    // The exponent is as wide as the prime and stays in the state for Agree. The group's key size
    // must already be in s->keySize, and publicValue must have room for that many bytes.
    KytSrdSecretBytes random(s->keySize);
    if (!Random(random.data(), random.size(), error))
        return false;
    s->exponent = FromBytes(random.data(), random.size());
    if (!s->exponent)
        return OutOfMemory(error);
    BigNum value = ModExp(generator, s->exponent.get(), prime);
    if (!value || !ToPadded(value.get(), publicValue, s->keySize))
        return OutOfMemory(error);
    return true;
}

// Shared secret = peer ^ exponent mod prime, then the keys; the exponent and the secret are dropped (and wiped).
bool Agree(KytSrdState* s, const uint8_t* peerValue, const KytCCBigNum* prime, KytSrdError* error)
{
    // The caller must have range-checked the peer value, run MakeKeyPair and stored both nonces,
    // because all of them enter the keys.
    BigNum peer = FromBytes(peerValue, s->keySize);
    BigNum shared = peer ? ModExp(peer.get(), s->exponent.get(), prime) : BigNum();
    // Dropped before the result is checked, so a failed agreement does not keep the exponent
    // either.
    s->exponent.reset();
    KytSrdSecretBytes secret;
    if (!shared || !ToMinimal(shared.get(), &secret))
        return OutOfMemory(error);
    if (!KytSrdCipher_DeriveKeys(s->clientNonce, secret.data(), secret.size(), s->serverNonce, &s->keys))
        return Fail(error, KYT_SRD_ERR_INTERNAL, kMacCannotBeCalculated);
    return true;
}

// Takes no input, so anything passed to the client's first step is ignored. An empty cipher list
// or a key size without a group fails before a message is sent.
bool ClientInitiate(KytSrdState* s, KytSrdError* error)
{
    if (s->ownCiphers.count == 0)
        return Fail(error, KYT_SRD_ERR_CIPHER);
    if (!KytSrdCipher_GetGroup(s->keySize))
        return Fail(error, KYT_SRD_ERR_INVALID_KEY_SIZE);
    KytSrdMessage m{};
    m.header.type = KYT_SRD_MSG_INITIATE;
    m.header.flags = BaseFlags(s, false);
    m.cipherFlags = KytSrdCiphers_ToFlags(&s->ownCiphers);
    m.keySize = s->keySize;
    return Send(s, &m, error);
}

bool ClientAccept(KytSrdState* s, const uint8_t* input, size_t length, KytSrdError* error)
{
    KytSrdMessage offer{};
    if (!Receive(s, input, length, KYT_SRD_MSG_OFFER, &offer, error))
        return false;
    // This must precede the prime and public value checks, which read s->keySize bytes from the
    // offer.
    if (offer.keySize != s->keySize)
        return Fail(error, KYT_SRD_ERR_PROTO, kOfferKeySize);
    // Only the group of the table is taken: another generator or prime (0, 1, a small or composite number) would let
    // the server choose the shared secret's range.
    s->group = KytSrdCipher_GetGroup(s->keySize);
    // The generator travels as two big-endian bytes: 19 is sent as 00 13.
    const uint8_t generator[2] = {static_cast<uint8_t>(s->group->generator >> 8),
                                  static_cast<uint8_t>(s->group->generator)};
    if (std::memcmp(offer.generator, generator, 2) != 0 || std::memcmp(offer.prime, s->group->prime, s->keySize) != 0)
        return Fail(error, KYT_SRD_ERR_PROTO, kOfferGroup);
    if (!PublicValueInRange(offer.publicValue, s->group))
        return Fail(error, KYT_SRD_ERR_PROTO, kPublicValueRange);

    BigNum g = FromValue(s->group->generator);
    BigNum p = FromBytes(s->group->prime, s->keySize);
    if (!g || !p)
        return OutOfMemory(error);
    std::vector<uint8_t> publicValue(s->keySize);
    // The exponent and both nonces must be in place before Agree, which hashes the nonces around
    // the shared secret.
    if (!MakeKeyPair(s, g.get(), p.get(), publicValue.data(), error) ||
        !Random(s->clientNonce, KYT_SRD_NONCE_SIZE, error))
        return false;
    std::memcpy(s->serverNonce, offer.nonce, KYT_SRD_NONCE_SIZE);
    if (!Agree(s, offer.publicValue, p.get(), error))
        return false;

    KytSrdMessage accept{};
    accept.header.type = KYT_SRD_MSG_ACCEPT;
    accept.header.flags = BaseFlags(s, true);
    // Possible only after Agree, because the token is keyed with the integrity key.
    if (!BindingToken(s, s->clientNonce, accept.cbt, error))
        return false;

    const KytSrdCipherList offered = KytSrdCiphers_FromFlags(offer.cipherFlags);
    // Indexed by cipher identifier and set for those that both lists contain. The order of the
    // tests below, not the order of either list, decides: XChaCha20 wins whenever both sides have
    // it, and an offer of ChaCha20 alone selects that.
    bool kept[3] = {};
    for (uint8_t i = 0; i < offered.count; ++i)
        for (uint8_t j = 0; j < s->ownCiphers.count; ++j)
            kept[offered.ciphers[i]] = kept[offered.ciphers[i]] || offered.ciphers[i] == s->ownCiphers.ciphers[j];
    if (kept[KYT_SRD_CIPHER_XCHACHA20])
        s->chosenCipher = KYT_SRD_CIPHER_XCHACHA20;
    else if (kept[KYT_SRD_CIPHER_CHACHA20])
        s->chosenCipher = KYT_SRD_CIPHER_CHACHA20;
    else if (kept[KYT_SRD_CIPHER_RESERVED])
        s->chosenCipher = KYT_SRD_CIPHER_RESERVED;
    else
        return Fail(error, KYT_SRD_ERR_CIPHER);
    const KytSrdCipherList chosen{1, {s->chosenCipher, 0, 0}};
    accept.cipherFlags = KytSrdCiphers_ToFlags(&chosen);
    accept.keySize = s->keySize;
    // The message only points at the local vector, which must live until Send has encoded it.
    accept.publicValue = publicValue.data();
    std::memcpy(accept.nonce, s->clientNonce, KYT_SRD_NONCE_SIZE);
    return Send(s, &accept, error);
}

bool ClientDelegate(KytSrdState* s, const uint8_t* input, size_t length, bool* finished, KytSrdError* error)
{
    KytSrdMessage confirm{};
    // The Confirm token covers the server's nonce, while the Accept token covered the client's.
    if (!Receive(s, input, length, KYT_SRD_MSG_CONFIRM, &confirm, error) ||
        !CheckBindingToken(s, s->serverNonce, confirm.cbt, error))
        return false;
    *finished = true;
    // In key-only mode the client ends here with success and no output, and a blob is not
    // required.
    if (confirm.header.flags & SRD_FLAG_SKIP)
        return true;
    if (!s->hasBlob)
        return Fail(error, KYT_SRD_ERR_MISSING_BLOB);
    KytSrdSecretBytes plain;
    if (!KytSrdBlob_Encode(&s->blob, &plain, error))
        return false;
    // Checked on the encoded size, before encryption; the cipher is a stream cipher, so the
    // encrypted blob has the same length.
    if (plain.size() > KYT_SRD_MAX_DELEGATE_SIZE)
        return Fail(error, KYT_SRD_ERR_INVALID_DATA_LENGTH);
    std::vector<uint8_t> encrypted(plain.size());
    // Uses the derived IV itself. KytSrdState_EncryptPayload skips nonces that match its first 8
    // bytes, since payloads run under the same key.
    if (!KytSrdCipher_Xor(s->chosenCipher, s->keys.delegationKey, s->keys.delegationIv, plain.data(), encrypted.data(),
                          plain.size()))
        return Fail(error, KYT_SRD_ERR_CRYPTO);
    KytSrdMessage delegate{};
    delegate.header.type = KYT_SRD_MSG_DELEGATE;
    delegate.header.flags = BaseFlags(s, true);
    delegate.blobSize = static_cast<uint32_t>(encrypted.size());
    delegate.blob = encrypted.data();
    return Send(s, &delegate, error);
}

bool ServerOffer(KytSrdState* s, const uint8_t* input, size_t length, KytSrdError* error)
{
    KytSrdMessage initiate{};
    if (!Receive(s, input, length, KYT_SRD_MSG_INITIATE, &initiate, error))
        return false;
    // Receive has already refused the flag if this side has no binding, so this can switch binding
    // off for a client that does not use it but cannot switch it on.
    s->binding = (initiate.header.flags & SRD_FLAG_CBT) != 0;
    // The client picks the size and the table limits it: 512 selects the group with generator 5,
    // while 300 has no group and fails.
    s->group = KytSrdCipher_GetGroup(initiate.keySize);
    if (!s->group)
        return Fail(error, KYT_SRD_ERR_INVALID_KEY_SIZE);
    s->keySize = initiate.keySize;
    BigNum g = FromValue(s->group->generator);
    BigNum p = FromBytes(s->group->prime, s->keySize);
    if (!g || !p)
        return OutOfMemory(error);
    std::vector<uint8_t> publicValue(s->keySize);
    // The exponent stays in the state after this step, because the client's public value arrives
    // only with the Accept message.
    if (!MakeKeyPair(s, g.get(), p.get(), publicValue.data(), error) ||
        !Random(s->serverNonce, KYT_SRD_NONCE_SIZE, error))
        return false;
    KytSrdMessage offer{};
    offer.header.type = KYT_SRD_MSG_OFFER;
    offer.header.flags = BaseFlags(s, false);
    offer.cipherFlags = KytSrdCiphers_ToFlags(&s->ownCiphers);
    offer.keySize = s->keySize;
    offer.generator[0] = static_cast<uint8_t>(s->group->generator >> 8);
    offer.generator[1] = static_cast<uint8_t>(s->group->generator);
    offer.prime = s->group->prime;
    offer.publicValue = publicValue.data();
    std::memcpy(offer.nonce, s->serverNonce, KYT_SRD_NONCE_SIZE);
    return Send(s, &offer, error);
}

bool ServerConfirm(KytSrdState* s, const uint8_t* input, size_t length, bool* finished, KytSrdError* error)
{
    KytSrdMessage accept{};
    if (!Receive(s, input, length, KYT_SRD_MSG_ACCEPT, &accept, error))
        return false;
    // The client must name exactly one cipher. With none or several the loop does not run,
    // supported stays false and the exchange fails.
    const KytSrdCipherList named = KytSrdCiphers_FromFlags(accept.cipherFlags);
    bool supported = false;
    for (uint8_t j = 0; named.count == 1 && j < s->ownCiphers.count; ++j)
        supported = supported || s->ownCiphers.ciphers[j] == named.ciphers[0];
    if (!supported)
        return Fail(error, KYT_SRD_ERR_CIPHER);
    s->chosenCipher = named.ciphers[0];
    // Must come before the range check, which reads the group's full width from the received
    // public value.
    if (accept.keySize != s->keySize)
        return Fail(error, KYT_SRD_ERR_PROTO, kAcceptKeySize);
    if (!PublicValueInRange(accept.publicValue, s->group))
        return Fail(error, KYT_SRD_ERR_PROTO, kPublicValueRange);
    std::memcpy(s->clientNonce, accept.nonce, KYT_SRD_NONCE_SIZE);
    BigNum p = FromBytes(s->group->prime, s->keySize);
    if (!p)
        return OutOfMemory(error);
    // The order matters: Agree creates the integrity key that both later checks use. The MAC is
    // checked here because Receive had to pass over it, and Confirm is built only when all three
    // succeed.
    if (!Agree(s, accept.publicValue, p.get(), error) || !VerifyMac(s, accept.mac, error) ||
        !CheckBindingToken(s, s->clientNonce, accept.cbt, error))
        return false;
    KytSrdMessage confirm{};
    confirm.header.type = KYT_SRD_MSG_CONFIRM;
    confirm.header.flags = BaseFlags(s, true);
    if (!BindingToken(s, s->serverNonce, confirm.cbt, error) || !Send(s, &confirm, error))
        return false;
    *finished = s->keyOnly;
    return true;
}

bool ServerReceiveDelegate(KytSrdState* s, const uint8_t* input, size_t length, bool* finished, KytSrdError* error)
{
    KytSrdMessage delegate{};
    if (!Receive(s, input, length, KYT_SRD_MSG_DELEGATE, &delegate, error))
        return false;
    // Decryption is the same XOR the client applied, with the same key and IV, into a buffer of
    // equal length.
    KytSrdSecretBytes plain(delegate.blobSize);
    if (!KytSrdCipher_Xor(s->chosenCipher, s->keys.delegationKey, s->keys.delegationIv, delegate.blob, plain.data(),
                          delegate.blobSize))
        return Fail(error, KYT_SRD_ERR_CRYPTO);
    // Decoded into a local first, so a blob that does not parse leaves the state's blob as it was.
    KytSrdBlob blob;
    if (!KytSrdBlob_Decode(plain.data(), plain.size(), &blob, error))
        return false;
    s->blob = std::move(blob);
    s->hasBlob = true;
    *finished = true;
    return true;
}

// The step number alone selects the handler, and KytSrdState_Step advances it after success. The
// server is done after step 1 in key-only mode and after step 2 otherwise; the client is done
// after step 2 in both.
bool RunStep(KytSrdState* s, const uint8_t* input, size_t length, bool* finished, KytSrdError* error)
{
    if (s->server) {
        switch (s->step) {
        case 0:
            return ServerOffer(s, input, length, error);
        case 1:
            return ServerConfirm(s, input, length, finished, error);
        case 2:
            if (s->keyOnly)
                return Fail(error, KYT_SRD_ERR_BAD_SEQUENCE);
            return ServerReceiveDelegate(s, input, length, finished, error);
        default:
            return Fail(error, KYT_SRD_ERR_BAD_SEQUENCE);
        }
    }
    switch (s->step) {
    case 0:
        return ClientInitiate(s, error);
    case 1:
        return ClientAccept(s, input, length, error);
    case 2:
        return ClientDelegate(s, input, length, finished, error);
    default:
        return Fail(error, KYT_SRD_ERR_BAD_SEQUENCE);
    }
}

// An all-zero key counts as not derived, which works because a SHA-256 result is in practice not
// all zeros.
bool KeysDerived(const KytSrdState* s)
{
    return !KytMemory_IsZero(s->keys.delegationKey, KYT_SRD_KEY_SIZE);
}

} // namespace

// Returns a pointer into the static table, which must not be freed, or null for a size without a
// group.
const KytSrdGroup* KytSrdCipher_GetGroup(uint16_t keySize)
{
    for (const KytSrdGroup& group : kGroups)
        if (group.keySize == keySize)
            return &group;
    return nullptr;
}

// Hashes client nonce, secret, server nonce for the delegation key, the same with the nonces
// swapped for the integrity key, and the two nonces alone for the IV. The two keys differ only
// through that order, so both sides must pass the nonces by role, not as own and peer.
bool KytSrdCipher_DeriveKeys(const uint8_t clientNonce[KYT_SRD_NONCE_SIZE], const uint8_t* secret, size_t secretLength,
                             const uint8_t serverNonce[KYT_SRD_NONCE_SIZE], KytSrdKeys* keys)
{
    if (!clientNonce || !serverNonce || !keys || (!secret && secretLength))
        return false;
    // An empty secret is hashed as one zero byte, the form ToMinimal gives the number 0.
    const uint8_t zero = 0;
    if (secretLength == 0) {
        secret = &zero;
        secretLength = 1;
    }
    const Part client{clientNonce, KYT_SRD_NONCE_SIZE}, server{serverNonce, KYT_SRD_NONCE_SIZE};
    const Part shared{secret, secretLength};
    // The results are collected in a local so that keys is untouched unless all three digests
    // succeed; the local copy is wiped either way.
    KytSrdKeys derived;
    const bool ok = Digest(nullptr, {client, shared, server}, derived.delegationKey) &&
                    Digest(nullptr, {server, shared, client}, derived.integrityKey) &&
                    Digest(nullptr, {client, server}, derived.delegationIv);
    if (ok)
        *keys = derived;
    mbedtls_platform_zeroize(&derived, sizeof(derived));
    return ok;
}

// The same call encrypts and decrypts. ChaCha20 reads the first 8 bytes of iv and XChaCha20 the
// first 24, with the block counter starting at 0, so a key and nonce pair must not serve two
// messages.
bool KytSrdCipher_Xor(uint8_t cipher, const uint8_t key[KYT_SRD_KEY_SIZE], const uint8_t iv[KYT_SRD_IV_SIZE],
                      const uint8_t* in, uint8_t* out, size_t length)
{
    if (!key || !iv || ((!in || !out) && length))
        return false;
    // Empty data needs no keystream, but an unsupported cipher still fails as it would with data.
    if (length == 0)
        return cipher == KYT_SRD_CIPHER_CHACHA20 || cipher == KYT_SRD_CIPHER_XCHACHA20;
    switch (cipher) {
    case KYT_SRD_CIPHER_CHACHA20:
        return crypto_stream_chacha20_xor_ic(out, in, length, iv, 0, key) == 0;
    case KYT_SRD_CIPHER_XCHACHA20:
        return crypto_stream_xchacha20_xor_ic(out, in, length, iv, 0, key) == 0;
    default:
        return false;
    }
}

KytSrdState* KytSrdState_New(bool server, bool keyOnly)
{
    // sodium_init returns 1 when the library is already initialised, so only a negative result is
    // an error.
    if (sodium_init() < 0)
        return nullptr;
    return new (std::nothrow) KytSrdState(server, keyOnly);
}

void KytSrdState_Free(KytSrdState* state)
{
    delete state;
}

// On success, finished tells whether this side is done, and output may exist in either case: the
// client's last step outside key-only mode both finishes and leaves a Delegate to send.
bool KytSrdState_Step(KytSrdState* state, const uint8_t* input, size_t length, bool* finished, KytSrdError* error)
{
    if (!state || !finished || (!input && length))
        return Fail(error, KYT_SRD_ERR_INTERNAL);
    *finished = false;
    state->output.clear();
    state->hasOutput = false;
    bool ok = false;
    if (state->failed) {
        ok = Fail(error, KYT_SRD_ERR_BAD_SEQUENCE);
    } else {
        // Vectors in the steps can throw when memory runs out; the exception is turned into an
        // error here so it does not reach the caller.
        try {
            ok = RunStep(state, input, length, finished, error);
        } catch (const std::exception&) {
            ok = OutOfMemory(error);
        }
    }
    if (!ok) {
        // Also discards output and finished, which a step may have set before it failed, so a
        // caller never sees a message from a failed step.
        state->failed = true;
        state->output.clear();
        state->hasOutput = false;
        *finished = false;
        return false;
    }
    // A key-only server goes 0, 1 and then straight to 3, because ServerConfirm reports the end.
    ++state->step;
    if (*finished)
        state->step = kFinalStep;
    return true;
}

// The pointer refers to the state's own buffer, and the next step or KytSrdState_Free invalidates
// it. Without output both results are cleared, provided the out pointers themselves are given.
bool KytSrdState_GetOutput(const KytSrdState* state, const uint8_t** data, size_t* length)
{
    if (!data || !length)
        return false;
    const bool has = state && state->hasOutput;
    *data = has ? state->output.data() : nullptr;
    *length = has ? state->output.size() : 0;
    return has;
}

bool KytSrdState_SetBlob(KytSrdState* state, const char* type, const uint8_t* data, size_t length)
{
    if (!state || !type || (!data && length))
        return false;
    try {
        // Built aside and moved in, so running out of memory keeps the previous blob. On the
        // client the blob must be set before the step that receives Confirm.
        KytSrdBlob blob;
        blob.type = type;
        blob.data.assign(data, data + length);
        state->blob = std::move(blob);
    } catch (const std::bad_alloc&) {
        return false;
    }
    state->hasBlob = true;
    return true;
}

// The blob stays owned by the state. On a server it appears once a Delegate message has been
// decoded, and before that the result is null unless one was set.
const KytSrdBlob* KytSrdState_GetBlob(const KytSrdState* state)
{
    return state && state->hasBlob ? &state->blob : nullptr;
}

// Call this before the first step on either side: the client announces binding in Initiate, and
// the server refuses that announcement if it has no certificate data. Empty data is accepted and
// still turns binding on.
bool KytSrdState_SetCertData(KytSrdState* state, const uint8_t* data, size_t length)
{
    if (!state || (!data && length))
        return false;
    try {
        state->certData.assign(data, data + length);
    } catch (const std::bad_alloc&) {
        return false;
    }
    state->hasCertData = true;
    state->binding = true;
    return true;
}

// Returns 1 when encrypted, 0 when output is null or too small, with the needed size in outLength,
// and -1 on failure. The input must be a multiple of 16 bytes: 48 bytes need 80 of output. Asking
// for the size does not use up a nonce.
int KytSrdState_EncryptPayload(KytSrdState* state, const uint8_t* input, size_t length, uint8_t* output,
                               size_t capacity, size_t* outLength)
{
    if (!state || !outLength || (!input && length) || !KeysDerived(state) || length % 16 != 0 ||
        length > SIZE_MAX - KYT_SRD_IV_SIZE)
        return -1;
    *outLength = length + KYT_SRD_IV_SIZE;
    if (!output || capacity < *outLength)
        return 0;
    // The IV's first 8 bytes (all of ChaCha20's nonce, the start of XChaCha20's) are this side's payload counter with
    // the side in the top bit, never the Delegate's nonce, so no two messages under this key share a nonce; the rest
    // is random.
    uint8_t iv[KYT_SRD_IV_SIZE];
    if (mbedtls_f_rng(nullptr, iv, sizeof(iv)) != 0)
        return -1;
    uint64_t nonce = 0;
    do {
        // Stops before the counter could reach the top bit, which would run into the other side's
        // half of the nonces.
        if (state->payloadCounter >= kServerPayloadBit - 1)
            return -1;
        // The first payload has counter 1: the client's IV starts 01 00 00 00 00 00 00 00, the
        // server's 01 00 00 00 00 00 00 80, as the bytes are stored lowest first. A value equal to
        // the start of the derived IV is passed over and the counter moves on.
        nonce = ++state->payloadCounter | (state->server ? kServerPayloadBit : 0);
        for (int i = 0; i < 8; ++i)
            iv[i] = static_cast<uint8_t>(nonce >> (8 * i));
    } while (std::memcmp(iv, state->keys.delegationIv, 8) == 0);
    // The IV goes unencrypted in front of the data, where KytSrdState_DecryptPayload reads it
    // back.
    std::memcpy(output, iv, KYT_SRD_IV_SIZE);
    return KytSrdCipher_Xor(state->chosenCipher, state->keys.delegationKey, iv, input, output + KYT_SRD_IV_SIZE, length)
               ? 1
               : -1;
}

// Uses the same result codes as encryption. The sender's IV is taken from the input, so no counter
// is kept here: 80 bytes give 48, and exactly 32 bytes give an empty payload.
int KytSrdState_DecryptPayload(const KytSrdState* state, const uint8_t* input, size_t length, uint8_t* output,
                               size_t capacity, size_t* outLength)
{
    if (!state || !outLength || !input || length < KYT_SRD_IV_SIZE || !KeysDerived(state))
        return -1;
    *outLength = length - KYT_SRD_IV_SIZE;
    if (!output || capacity < *outLength)
        return 0;
    return KytSrdCipher_Xor(state->chosenCipher, state->keys.delegationKey, input, input + KYT_SRD_IV_SIZE, output,
                            *outLength)
               ? 1
               : -1;
}
