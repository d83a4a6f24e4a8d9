/*
 * Turns SRD messages and the Delegate's plaintext blob into bytes and back, and fills and prints
 * the error record that these steps report through. Decoding reads the header first, picks the
 * body layout from its type, then checks the MAC's room, the MAC flag and an Initiate's key size;
 * the caller's message is written only after all of that passes. Encoding appends the same fields
 * in the same order, so the two switches over the message type must change together. The MAC is
 * only carried here, neither computed nor compared. Blobs follow the same pattern, with random
 * padding that aligns each half to 16 bytes.
 */
#include "srd/srd_message.h"

#include "rtc/crypto.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace {

const char* const kFillFailed = "failed to fill whole buffer";
// Both MAC flag texts end in a space because SetTypeError appends the type number to them.
const char* const kMacMustBeSet = "SRD_FLAG_MAC must be set in message type ";
const char* const kMacMustNotBeSet = "SRD_FLAG_MAC must not be set in message type ";
const char* const kNoMacOffer = "No mac on an offer message";
const char* const kNoMacInitiate = "No mac on an initiate message";
const char* const kNoMacToGet = "Msg should have a MAC but we can't get it";

// Indexed directly by KytSrdErrorKind, so a kind added to the enum needs its name at the same
// place here.
const char* const kErrorNames[] = {
    "Io",
    "Ffi",
    "BadSequence",
    "Crypto",
    "MissingBlob",
    "BlobFormatError",
    "Cipher",
    "Rng",
    "InvalidKeySize",
    "InvalidMac",
    "InvalidCbt",
    "InvalidCert",
    "InvalidCredentials",
    "InvalidCstr",
    "InvalidDataLength",
    "InvalidSignature",
    "UnknownMsgType",
    "Proto",
    "Internal",
};

// A bounded cursor over untrusted bytes: every take checks what remains first.
struct Reader {
    const uint8_t* data;
    size_t length;
    // Never passes length, which keeps the subtraction in Remaining from wrapping; a Reader that
    // starts further in needs a length already known to reach that far.
    size_t position = 0;

    size_t Remaining() const { return length - position; }

    bool Take(size_t n, const uint8_t** out)
    {
        // Compares with what remains rather than adding n to position, so a huge n cannot wrap the
        // test. A failed take leaves both the cursor and *out as they were.
        if (n > Remaining())
            return false;
        *out = data + position;
        position += n;
        return true;
    }

    bool Bytes(void* out, size_t n)
    {
        const uint8_t* p = nullptr;
        if (!Take(n, &p))
            return false;
        if (n)
            std::memcpy(out, p, n);
        return true;
    }

    bool U8(uint8_t* v) { return Bytes(v, 1); }

    // Assembled byte by byte, low byte first, so host byte order and alignment do not matter: the
    // bytes 00 01 give 256.
    bool U16(uint16_t* v)
    {
        const uint8_t* p = nullptr;
        if (!Take(2, &p))
            return false;
        *v = static_cast<uint16_t>(p[0] | (p[1] << 8));
        return true;
    }

    bool U32(uint32_t* v)
    {
        const uint8_t* p = nullptr;
        if (!Take(4, &p))
            return false;
        *v = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
             (static_cast<uint32_t>(p[3]) << 24);
        return true;
    }
};

// The Put helpers are templates because they serve two vector types, the plain one for messages
// and the wiping one for blobs.
template <typename Bytes> void PutU16(Bytes* out, uint16_t v)
{
    out->push_back(static_cast<uint8_t>(v));
    out->push_back(static_cast<uint8_t>(v >> 8));
}

template <typename Bytes> void PutU32(Bytes* out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The source must not lie inside *out, since inserting a vector's own range into itself is
// undefined. Empty fields may come with a NULL pointer.
template <typename Bytes> void PutBytes(Bytes* out, const uint8_t* data, size_t n)
{
    if (n)
        out->insert(out->end(), data, data + n);
}

bool HasMac(uint8_t type)
{
    return type == KYT_SRD_MSG_ACCEPT || type == KYT_SRD_MSG_CONFIRM || type == KYT_SRD_MSG_DELEGATE;
}

void SetTypeError(KytSrdError* error, const char* prefix, uint8_t type)
{
    // The sizeof is not evaluated, so a NULL error is fine here and KytSrdError_Set then ignores
    // it.
    char text[sizeof(error->text)];
    std::snprintf(text, sizeof(text), "%s%u", prefix, static_cast<unsigned>(type));
    KytSrdError_Set(error, KYT_SRD_ERR_PROTO, text);
}

// Returns false so that a chain of reads can end in "|| Short(error)": the error is set only when
// one of the reads has failed.
bool Short(KytSrdError* error)
{
    KytSrdError_Set(error, KYT_SRD_ERR_IO, kFillFailed);
    return false;
}

bool IsValidKeySize(uint16_t keySize)
{
    return keySize == 256 || keySize == 512 || keySize == 1024;
}

// The body fields of the type, in order.
bool ReadBody(Reader* r, KytSrdMessage* m, KytSrdError* error)
{
    switch (m->header.type) {
    case KYT_SRD_MSG_INITIATE:
        return (r->U32(&m->cipherFlags) && r->U16(&m->keySize) && r->U16(&m->reserved)) || Short(error);
    // keySize has to be read before the fields whose width it gives. Any value whose bytes are
    // present passes here; with 256, prime and public value take 512 bytes together.
    case KYT_SRD_MSG_OFFER:
        return (r->U32(&m->cipherFlags) && r->U16(&m->keySize) && r->Bytes(m->generator, 2) &&
                r->Take(m->keySize, &m->prime) && r->Take(m->keySize, &m->publicValue) &&
                r->Bytes(m->nonce, KYT_SRD_NONCE_SIZE)) ||
               Short(error);
    case KYT_SRD_MSG_ACCEPT:
        return (r->U32(&m->cipherFlags) && r->U16(&m->keySize) && r->U16(&m->reserved) &&
                r->Take(m->keySize, &m->publicValue) && r->Bytes(m->nonce, KYT_SRD_NONCE_SIZE) &&
                r->Bytes(m->cbt, KYT_SRD_CBT_SIZE)) ||
               Short(error);
    case KYT_SRD_MSG_CONFIRM:
        return r->Bytes(m->cbt, KYT_SRD_CBT_SIZE) || Short(error);
    case KYT_SRD_MSG_DELEGATE:
        if (!r->U32(&m->blobSize))
            return Short(error);
        // The limit is tested before the bytes are taken, so a declared size of 16385 gives
        // InvalidDataLength even when the input is also too short, while 16384 is still accepted.
        if (m->blobSize > KYT_SRD_MAX_DELEGATE_SIZE) {
            KytSrdError_Set(error, KYT_SRD_ERR_INVALID_DATA_LENGTH, nullptr);
            return false;
        }
        return r->Take(m->blobSize, &m->blob) || Short(error);
    // Sets no error: KytSrdMessage_Decode has already refused types outside 1 to 5 with its own
    // error.
    default:
        return false;
    }
}

} // namespace

KytSrdCipherList KytSrdCiphers_FromFlags(uint32_t flags)
{
    // The tests run in cipher order, which is what sorts the list: flags 0x301 give 0, 1, 2 with
    // count 3. Cipher 0 is listed like the others when its bit is set.
    KytSrdCipherList list{};
    if (flags & KYT_SRD_CIPHER_FLAG_0)
        list.ciphers[list.count++] = KYT_SRD_CIPHER_RESERVED;
    if (flags & KYT_SRD_CIPHER_FLAG_CHACHA20)
        list.ciphers[list.count++] = KYT_SRD_CIPHER_CHACHA20;
    if (flags & KYT_SRD_CIPHER_FLAG_XCHACHA20)
        list.ciphers[list.count++] = KYT_SRD_CIPHER_XCHACHA20;
    return list;
}

uint32_t KytSrdCiphers_ToFlags(const KytSrdCipherList* list)
{
    // Indexed by cipher number, so the order must follow KytSrdCipherId. The list 1, 2 gives
    // 0x300.
    static const uint32_t bits[] = {KYT_SRD_CIPHER_FLAG_0, KYT_SRD_CIPHER_FLAG_CHACHA20, KYT_SRD_CIPHER_FLAG_XCHACHA20};
    uint32_t flags = 0;
    if (!list)
        return 0;
    // The second bound keeps a count above 3 from reading past the array; repeated ciphers change
    // nothing because the bits are ORed.
    for (uint8_t i = 0; i < list->count && i < 3; ++i)
        if (list->ciphers[i] < 3)
            flags |= bits[list->ciphers[i]];
    return flags;
}

void KytSrdError_Set(KytSrdError* error, KytSrdErrorKind kind, const char* text)
{
    if (!error)
        return;
    error->kind = kind;
    // Position and text are cleared so that a reused error keeps nothing from an earlier failure.
    // For the same reason text must not point into error->text.
    error->position = 0;
    error->text[0] = '\0';
    if (text)
        std::snprintf(error->text, sizeof(error->text), "%s", text);
}

const char* KytSrdError_Name(KytSrdErrorKind kind)
{
    return kind < sizeof(kErrorNames) / sizeof(kErrorNames[0]) ? kErrorNames[kind] : "Unknown";
}

int KytSrdError_Format(const KytSrdError* error, char* buffer, size_t size)
{
    if (!error)
        return -1;
    const char* name = KytSrdError_Name(error->kind);
    switch (error->kind) {
    case KYT_SRD_ERR_IO:
    case KYT_SRD_ERR_PROTO:
    case KYT_SRD_ERR_INTERNAL:
        return std::snprintf(buffer, size, "%s(%s)", name, error->text);
    case KYT_SRD_ERR_FFI:
        return std::snprintf(buffer, size, "%s(%s at %u)", name, error->text, static_cast<unsigned>(error->position));
    default:
        return std::snprintf(buffer, size, "%s", name);
    }
}

bool KytSrdMessage_ReadHeader(const uint8_t* data, size_t length, KytSrdHeader* header, KytSrdError* error)
{
    if (!header || (!data && length))
        return Short(error);
    Reader r{data, length};
    KytSrdHeader h{};
    if (!r.U32(&h.signature))
        return Short(error);
    // Checked before the remaining four bytes are read, so a six-byte input with a wrong signature
    // reports InvalidSignature and not Io.
    if (h.signature != KYT_SRD_SIGNATURE) {
        KytSrdError_Set(error, KYT_SRD_ERR_INVALID_SIGNATURE, nullptr);
        return false;
    }
    if (!r.U8(&h.type) || !r.U8(&h.sequence) || !r.U16(&h.flags))
        return Short(error);
    *header = h;
    return true;
}

bool KytSrdMessage_Decode(const uint8_t* data, size_t length, KytSrdMessage* message, KytSrdError* error)
{
    if (!message)
        return Short(error);
    // Everything is gathered in a zeroed local, so fields that the type does not carry stay zero.
    KytSrdMessage m{};
    if (!KytSrdMessage_ReadHeader(data, length, &m.header, error))
        return false;
    if (m.header.type < KYT_SRD_MSG_INITIATE || m.header.type > KYT_SRD_MSG_DELEGATE) {
        KytSrdError_Set(error, KYT_SRD_ERR_UNKNOWN_MSG_TYPE, nullptr);
        return false;
    }
    // Starting at 8 is valid because KytSrdMessage_ReadHeader has just read that many bytes.
    Reader r{data, length, KYT_SRD_HEADER_SIZE};
    if (!ReadBody(&r, &m, error))
        return false;
    const bool hasMac = HasMac(m.header.type);
    if (hasMac) {
        // Counts only what the body left over, so the MAC cannot overlap a body field. This comes
        // before the flag test: an Accept lacking both the MAC bytes and the flag reports
        // InvalidDataLength.
        if (r.Remaining() < KYT_SRD_MAC_SIZE) {
            KytSrdError_Set(error, KYT_SRD_ERR_INVALID_DATA_LENGTH, nullptr);
            return false;
        }
        // Taken from the end of the input, not from the cursor, so extra bytes before the MAC do
        // not shift it. The length passed in must therefore be that of exactly one message.
        std::memcpy(m.mac, data + length - KYT_SRD_MAC_SIZE, KYT_SRD_MAC_SIZE);
    }
    const bool flagged = (m.header.flags & SRD_FLAG_MAC) != 0;
    if (hasMac && !flagged) {
        SetTypeError(error, kMacMustBeSet, m.header.type);
        return false;
    }
    if (!hasMac && flagged) {
        SetTypeError(error, kMacMustNotBeSet, m.header.type);
        return false;
    }
    // Applies to the Initiate alone; the K of an Offer or Accept is left for the caller to judge.
    if (m.header.type == KYT_SRD_MSG_INITIATE && !IsValidKeySize(m.keySize)) {
        KytSrdError_Set(error, KYT_SRD_ERR_INVALID_KEY_SIZE, nullptr);
        return false;
    }
    *message = m;
    return true;
}

bool KytSrdMessage_Encode(const KytSrdMessage* message, std::vector<uint8_t>* out)
{
    if (!message || !out)
        return false;
    const KytSrdMessage& m = *message;
    if (m.header.type < KYT_SRD_MSG_INITIATE || m.header.type > KYT_SRD_MSG_DELEGATE)
        return false;
    const bool offer = m.header.type == KYT_SRD_MSG_OFFER;
    // A missing view is tolerated when K is 0, since nothing would be copied from it.
    if (((offer && !m.prime) || ((offer || m.header.type == KYT_SRD_MSG_ACCEPT) && !m.publicValue)) && m.keySize)
        return false;
    if (m.header.type == KYT_SRD_MSG_DELEGATE && !m.blob && m.blobSize)
        return false;
    const size_t start = out->size();
    try {
        // The signature is the constant, whatever the header holds. The flags are written as given
        // and types 3 to 5 get their MAC regardless, so the caller must set SRD_FLAG_MAC on those
        // for KytSrdMessage_Decode to accept the result.
        PutU32(out, KYT_SRD_SIGNATURE);
        out->push_back(m.header.type);
        out->push_back(m.header.sequence);
        PutU16(out, m.header.flags);
        switch (m.header.type) {
        case KYT_SRD_MSG_INITIATE:
            PutU32(out, m.cipherFlags);
            PutU16(out, m.keySize);
            PutU16(out, m.reserved);
            break;
        case KYT_SRD_MSG_OFFER:
            PutU32(out, m.cipherFlags);
            PutU16(out, m.keySize);
            PutBytes(out, m.generator, KYT_SRD_GENERATOR_SIZE);
            PutBytes(out, m.prime, m.keySize);
            PutBytes(out, m.publicValue, m.keySize);
            PutBytes(out, m.nonce, KYT_SRD_NONCE_SIZE);
            break;
        case KYT_SRD_MSG_ACCEPT:
            PutU32(out, m.cipherFlags);
            PutU16(out, m.keySize);
            PutU16(out, m.reserved);
            PutBytes(out, m.publicValue, m.keySize);
            PutBytes(out, m.nonce, KYT_SRD_NONCE_SIZE);
            PutBytes(out, m.cbt, KYT_SRD_CBT_SIZE);
            PutBytes(out, m.mac, KYT_SRD_MAC_SIZE);
            break;
        case KYT_SRD_MSG_CONFIRM:
            PutBytes(out, m.cbt, KYT_SRD_CBT_SIZE);
            PutBytes(out, m.mac, KYT_SRD_MAC_SIZE);
            break;
        default: // KYT_SRD_MSG_DELEGATE
            PutU32(out, m.blobSize);
            PutBytes(out, m.blob, m.blobSize);
            PutBytes(out, m.mac, KYT_SRD_MAC_SIZE);
            break;
        }
    } catch (const std::bad_alloc&) {
        // Cuts off the partly written message and keeps what the caller already had in out.
        out->resize(start);
        return false;
    }
    return true;
}

bool KytSrdMessage_SetMac(KytSrdMessage* message, const uint8_t mac[KYT_SRD_MAC_SIZE], KytSrdError* error)
{
    // NULL arguments return false without touching the error, unlike KytSrdMessage_GetMac, which
    // reports Internal for them.
    if (!message || !mac)
        return false;
    if (HasMac(message->header.type)) {
        std::memcpy(message->mac, mac, KYT_SRD_MAC_SIZE);
        return true;
    }
    if (message->header.type == KYT_SRD_MSG_OFFER)
        KytSrdError_Set(error, KYT_SRD_ERR_PROTO, kNoMacOffer);
    else if (message->header.type == KYT_SRD_MSG_INITIATE)
        KytSrdError_Set(error, KYT_SRD_ERR_PROTO, kNoMacInitiate);
    else
        KytSrdError_Set(error, KYT_SRD_ERR_UNKNOWN_MSG_TYPE, nullptr);
    return false;
}

bool KytSrdMessage_GetMac(const KytSrdMessage* message, uint8_t mac[KYT_SRD_MAC_SIZE], KytSrdError* error)
{
    if (!message || !mac || !HasMac(message->header.type)) {
        KytSrdError_Set(error, KYT_SRD_ERR_INTERNAL, kNoMacToGet);
        return false;
    }
    std::memcpy(mac, message->mac, KYT_SRD_MAC_SIZE);
    return true;
}

bool KytSrdBlob_Encode(const KytSrdBlob* blob, KytSrdSecretBytes* out, KytSrdError* error)
{
    if (!blob || !out) {
        KytSrdError_Set(error, KYT_SRD_ERR_MISSING_BLOB, nullptr);
        return false;
    }
    const size_t nameLength = blob->type.size();
    const size_t dataLength = blob->data.size();
    // The name limit is one lower than the data limit because the stored size includes the NUL and
    // must still fit 16 bits.
    if (nameLength > 0xFFFE || dataLength > 0xFFFF) {
        KytSrdError_Set(error, KYT_SRD_ERR_INVALID_DATA_LENGTH, nullptr);
        return false;
    }
    // The 9 is the eight header bytes plus the NUL. "Logon" gives 5 + 9 = 14 and so 2 bytes of
    // padding. Each padding is 1 to 16 bytes, never 0: 16 data bytes get 16 more. Together they
    // need at most the 32 bytes of random.
    const size_t typePadding = 16 - ((nameLength + 9) % 16);
    const size_t dataPadding = 16 - (dataLength % 16);
    uint8_t random[32];
    if (mbedtls_f_rng(nullptr, random, typePadding + dataPadding) != 0) {
        KytSrdError_Set(error, KYT_SRD_ERR_RNG, nullptr);
        return false;
    }
    const size_t start = out->size();
    try {
        // Reserving the full size first means that the appends below do not reallocate, so no
        // credential bytes are moved between buffers on the way.
        out->reserve(start + KYT_SRD_BLOB_HEADER_SIZE + nameLength + 1 + typePadding + dataLength + dataPadding);
        PutU16(out, static_cast<uint16_t>(nameLength + 1));
        PutU16(out, static_cast<uint16_t>(typePadding));
        PutU16(out, static_cast<uint16_t>(dataLength));
        PutU16(out, static_cast<uint16_t>(dataPadding));
        PutBytes(out, reinterpret_cast<const uint8_t*>(blob->type.data()), nameLength);
        out->push_back(0);
        PutBytes(out, random, typePadding);
        PutBytes(out, blob->data.data(), dataLength);
        PutBytes(out, random + typePadding, dataPadding);
    } catch (const std::bad_alloc&) {
        out->resize(start);
        KytSrdError_Set(error, KYT_SRD_ERR_INTERNAL, KYT_SRD_OUT_OF_MEMORY);
        return false;
    }
    mbedtls_platform_zeroize(random, sizeof(random));
    return true;
}

bool KytSrdBlob_Decode(const uint8_t* data, size_t length, KytSrdBlob* blob, KytSrdError* error)
{
    if (!blob || (!data && length))
        return Short(error);
    Reader r{data, length};
    uint16_t typeSize = 0, typePadding = 0, dataSize = 0, dataPadding = 0;
    const uint8_t *name = nullptr, *nul = nullptr, *skip = nullptr, *bytes = nullptr;
    // The reads follow the encoder's layout, and the stored type size counts the NUL: 6 for
    // "Logon", of which 5 are the name. The padding lengths are taken as stored and not
    // recomputed.
    if (!r.U16(&typeSize) || !r.U16(&typePadding) || !r.U16(&dataSize) || !r.U16(&dataPadding) ||
        !r.Take(static_cast<uint16_t>(typeSize - 1), &name) /* a type size of 0 wraps to 65535 */ || !r.Take(1, &nul) ||
        !r.Take(typePadding, &skip) || !r.Take(dataSize, &bytes) || !r.Take(dataPadding, &skip))
        return Short(error);
    try {
        // Both copies are made in a local and then moved, so running out of memory leaves the
        // caller's blob untouched.
        KytSrdBlob decoded;
        decoded.type.assign(reinterpret_cast<const char*>(name), static_cast<uint16_t>(typeSize - 1));
        decoded.data.assign(bytes, bytes + dataSize);
        blob->type = std::move(decoded.type);
        blob->data = std::move(decoded.data);
    } catch (const std::bad_alloc&) {
        KytSrdError_Set(error, KYT_SRD_ERR_INTERNAL, KYT_SRD_OUT_OF_MEMORY);
        return false;
    }
    return true;
}
