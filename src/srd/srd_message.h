// SRD messages: the eight-byte header, its flags, the five message types, the blob that the Delegate carries
// (encrypted) and the error kinds of the whole exchange. Integers are little-endian; the Diffie-Hellman numbers are
// unsigned big-endian strings left-padded to their field's width. One byte string holds exactly one message.
// Decoded messages are views: their variable-width fields point into the decoded bytes, which must outlive them.
#pragma once

#include <mbedtls/platform_util.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// ---- Header ----

constexpr uint32_t KYT_SRD_SIGNATURE = 0x00445253; // "SRD" and a zero byte
constexpr size_t KYT_SRD_HEADER_SIZE = 8;

enum KytSrdMsgType : uint8_t {
    KYT_SRD_MSG_INITIATE = 1, // client to server
    KYT_SRD_MSG_OFFER = 2,    // server to client
    KYT_SRD_MSG_ACCEPT = 3,   // client to server
    KYT_SRD_MSG_CONFIRM = 4,  // server to client
    KYT_SRD_MSG_DELEGATE = 5, // client to server
};

constexpr uint16_t SRD_FLAG_MAC = 0x0001;  // the message ends in a 32-byte MAC (types 3, 4 and 5 only)
constexpr uint16_t SRD_FLAG_CBT = 0x0002;  // the sender binds the exchange to certificate data
constexpr uint16_t SRD_FLAG_SKIP = 0x0004; // key-only mode: the exchange ends after the Confirm

// ---- Ciphers ----

constexpr uint32_t KYT_SRD_CIPHER_FLAG_0 = 0x00000001; // reserved: no algorithm, never listed
constexpr uint32_t KYT_SRD_CIPHER_FLAG_CHACHA20 = 0x00000100;
constexpr uint32_t KYT_SRD_CIPHER_FLAG_XCHACHA20 = 0x00000200;

enum KytSrdCipherId : uint8_t {
    KYT_SRD_CIPHER_RESERVED = 0,
    KYT_SRD_CIPHER_CHACHA20 = 1,  // 64-bit nonce, 64-bit block counter
    KYT_SRD_CIPHER_XCHACHA20 = 2, // 192-bit nonce
};

// A list of cipher numbers (at most the three there are).
struct KytSrdCipherList {
    uint8_t count;
    uint8_t ciphers[3];
};

// The ciphers whose bits are set, in ascending cipher number; other bits are ignored.
KytSrdCipherList KytSrdCiphers_FromFlags(uint32_t flags);
// The OR of the bits of the listed ciphers (entries above 2 are ignored).
uint32_t KytSrdCiphers_ToFlags(const KytSrdCipherList* list);

// ---- Field sizes ----

constexpr size_t KYT_SRD_MAC_SIZE = 32;
constexpr size_t KYT_SRD_NONCE_SIZE = 32;
constexpr size_t KYT_SRD_CBT_SIZE = 32;
constexpr size_t KYT_SRD_GENERATOR_SIZE = 2;
constexpr uint32_t KYT_SRD_MAX_DELEGATE_SIZE = 16384; // largest encrypted blob of a Delegate

// ---- Errors ----

// The error kinds, in their declared order.
enum KytSrdErrorKind : uint8_t {
    KYT_SRD_ERR_IO,                  // carries a text: a field runs past the end of a message or blob
    KYT_SRD_ERR_FFI,                 // carries a text and a position; never raised
    KYT_SRD_ERR_BAD_SEQUENCE,        // wrong sequence number, unexpected message type, step after the last
    KYT_SRD_ERR_CRYPTO,              // the stream cipher refuses the data
    KYT_SRD_ERR_MISSING_BLOB,        // the client reaches the Delegate with no blob
    KYT_SRD_ERR_BLOB_FORMAT_ERROR,   // never raised
    KYT_SRD_ERR_CIPHER,              // no common cipher, or an Accept that names not exactly one supported cipher
    KYT_SRD_ERR_RNG,                 // the random source fails
    KYT_SRD_ERR_INVALID_KEY_SIZE,    // a key size other than 256, 512 or 1024
    KYT_SRD_ERR_INVALID_MAC,         // a received MAC differs from the computed one
    KYT_SRD_ERR_INVALID_CBT,         // a received binding token differs from the computed one
    KYT_SRD_ERR_INVALID_CERT,        // binding without certificate data, or an unexpected SRD_FLAG_CBT
    KYT_SRD_ERR_INVALID_CREDENTIALS, // never raised
    KYT_SRD_ERR_INVALID_CSTR,        // never raised
    KYT_SRD_ERR_INVALID_DATA_LENGTH, // a Delegate size above the limit, or too few bytes left for a MAC
    KYT_SRD_ERR_INVALID_SIGNATURE,   // the first four bytes are not the signature
    KYT_SRD_ERR_UNKNOWN_MSG_TYPE,    // a message type outside 1 to 5
    KYT_SRD_ERR_PROTO,               // carries a text: a protocol rule is broken
    KYT_SRD_ERR_INTERNAL,            // carries a text: the MAC cannot be computed or located
};

struct KytSrdError {
    KytSrdErrorKind kind;
    uint32_t position; // Ffi: position of the interior NUL
    char text[96];     // Io, Ffi, Proto, Internal: the value carried (truncated to fit)
};

constexpr const char* KYT_SRD_OUT_OF_MEMORY = "out of memory"; // the text of Internal when memory runs out

// Fills the error (nothing for a NULL error); the text may be NULL.
void KytSrdError_Set(KytSrdError* error, KytSrdErrorKind kind, const char* text);
// The kind's name ("Io", "BadSequence", ...); "Unknown" outside the table.
const char* KytSrdError_Name(KytSrdErrorKind kind);
// The error printed as its name, followed for Io, Ffi, Proto and Internal by its value in parentheses. Writes at most
// size bytes including the NUL and returns the full length (snprintf's convention).
int KytSrdError_Format(const KytSrdError* error, char* buffer, size_t size);

// ---- Messages ----

struct KytSrdHeader {
    uint32_t signature;
    uint8_t type;     // KytSrdMsgType
    uint8_t sequence; // position of the message in the exchange
    uint16_t flags;   // SRD_FLAG_*
};

// One message of any type; the fields that a type does not carry are ignored by the encoder and left zero by the
// decoder. The variable-width fields are views (pointer and length).
struct KytSrdMessage {
    KytSrdHeader header;
    uint32_t cipherFlags;          // Initiate, Offer, Accept
    uint16_t keySize;              // Initiate, Offer, Accept: K, the width of prime and public values
    uint16_t reserved;             // Initiate, Accept: written 0, not checked
    uint8_t generator[2];          // Offer
    const uint8_t* prime;          // Offer: K bytes
    const uint8_t* publicValue;    // Offer (the server's), Accept (the client's): K bytes
    uint8_t nonce[32];             // Offer: server nonce; Accept: client nonce
    uint8_t cbt[32];               // Accept, Confirm: binding token
    uint32_t blobSize;             // Delegate: N
    const uint8_t* blob;           // Delegate: N encrypted bytes
    uint8_t mac[KYT_SRD_MAC_SIZE]; // Accept, Confirm, Delegate: always the last 32 bytes
};

// Reads signature, type, sequence number and flags: Io when fewer than 8 bytes (or 4 for the signature),
// InvalidSignature for another signature.
bool KytSrdMessage_ReadHeader(const uint8_t* data, size_t length, KytSrdHeader* header, KytSrdError* error);
// Decodes one message; on failure the error says why and the message is unspecified. Bytes between the last field and
// the MAC (types 3 to 5) or after the last field (types 1 and 2) are ignored. The message's views point into data.
bool KytSrdMessage_Decode(const uint8_t* data, size_t length, KytSrdMessage* message, KytSrdError* error);
// Appends the header and the body fields of the message's type; false only for a type outside 1 to 5, a missing
// view of nonzero length, or exhausted memory (out unchanged then).
bool KytSrdMessage_Encode(const KytSrdMessage* message, std::vector<uint8_t>* out);
// Types 3 to 5 take the MAC; type 2 and type 1 fail with Proto, other types with UnknownMsgType.
bool KytSrdMessage_SetMac(KytSrdMessage* message, const uint8_t mac[KYT_SRD_MAC_SIZE], KytSrdError* error);
// Copies the MAC of a type 3 to 5 message; Internal for the other types.
bool KytSrdMessage_GetMac(const KytSrdMessage* message, uint8_t mac[KYT_SRD_MAC_SIZE], KytSrdError* error);

// ---- Blob ----

// An allocator whose storage is wiped before it is released, for bytes that hold credentials.
template <typename T> struct KytSrdWipingAllocator {
    using value_type = T;
    KytSrdWipingAllocator() = default;
    template <typename U> KytSrdWipingAllocator(const KytSrdWipingAllocator<U>&) {}
    T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, size_t n)
    {
        mbedtls_platform_zeroize(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    template <typename U> bool operator==(const KytSrdWipingAllocator<U>&) const { return true; }
};

using KytSrdSecretBytes = std::vector<uint8_t, KytSrdWipingAllocator<uint8_t>>;

// The hand-over of the Delegate: a type name ("Logon", "Change") held as Latin-1 bytes, and its data.
struct KytSrdBlob {
    std::string type;
    KytSrdSecretBytes data;
};

constexpr size_t KYT_SRD_BLOB_HEADER_SIZE = 8;

// Appends the plaintext encoding (four u16 fields, name, NUL, random padding to 16, data, random padding to 16).
// InvalidDataLength for a name over 65534 bytes or data over 65535 bytes, Rng when the random source fails, Internal
// KYT_SRD_OUT_OF_MEMORY; out is unchanged on failure.
bool KytSrdBlob_Encode(const KytSrdBlob* blob, KytSrdSecretBytes* out, KytSrdError* error);
// Decodes a plaintext blob; Io "failed to fill whole buffer" for every shortfall; bytes after the data padding are
// ignored.
bool KytSrdBlob_Decode(const uint8_t* data, size_t length, KytSrdBlob* blob, KytSrdError* error);
