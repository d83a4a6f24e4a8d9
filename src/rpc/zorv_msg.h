// ZorvRpc wire format: the messages the broker client exchanges with the broker router, their status codes and
// names, and the encoders and decoders over KytStream.
//
// Every message is self-delimiting: a header whose first field is the total size, then a payload. Integers are
// little-endian and nothing is padded. The plain header is 16 bytes, the call header (Verify, HTTP) 20, the
// handshake 28; a Register message may also come with a short 8-byte header.
//
// Contract:
// - Encoders write one whole message at the stream's position, growing the stream, set `offset` and `size`
//   themselves (the caller's values of both are ignored) and leave the stream after the message. They fail only
//   when the stream cannot grow (the stream then holds a partial message; the caller drops it).
// - Decoders read one received message starting at the stream's position. The message's own `size` bounds every
//   read: it must fit in what the stream still holds and cover its header; every field is checked before it is
//   read, and every counted array is bounded by the bytes the message still holds before anything is allocated. On
//   success the stream is left after the message (`size` bytes on); on failure the output is cleared and the
//   position is unspecified. Decoded texts are NUL-terminated; decoded payloads and arrays are owned by the output
//   record (std::vector), so nothing needs freeing by hand.
// - Names and identities carry at most 127 characters; a length byte of 128 or more is a decoding error, and the
//   encoders clamp longer texts to 127.
// - Nothing here logs, blocks or keeps state; every function may run on any thread.
#pragma once

#include "utils/stream.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Status of every RPC operation: 0 or a negative code. A failure response carries the magnitude in its flags.
enum ZorvRpcStatus : int32_t {
    ZORV_RPC_SUCCESS = 0,
    ZORV_RPC_ERROR_INTERNAL = -1,
    ZORV_RPC_ERROR_VERSION = -2,
    ZORV_RPC_ERROR_ROLE = -3,
    ZORV_RPC_ERROR_ARCH = -4,
    ZORV_RPC_ERROR_CAPABILITIES = -5,
    ZORV_RPC_ERROR_UNRESOLVED = -6,
    ZORV_RPC_ERROR_UNREACHABLE = -7,
    ZORV_RPC_ERROR_TRANSPORT = -8,
    ZORV_RPC_ERROR_MEMORY = -9,
    ZORV_RPC_ERROR_STATE = -10,
    ZORV_RPC_ERROR_PROTO = -11,
    ZORV_RPC_ERROR_HEADER = -12,
    ZORV_RPC_ERROR_PAYLOAD = -13,
    ZORV_RPC_ERROR_SIZE = -14,
    ZORV_RPC_ERROR_TYPE = -15,
    ZORV_RPC_ERROR_OFFSET = -16,
    ZORV_RPC_ERROR_FLAGS = -17,
    ZORV_RPC_ERROR_ROUTING = -18,
    ZORV_RPC_ERROR_SRC_ID = -19,
    ZORV_RPC_ERROR_DST_ID = -20,
    ZORV_RPC_ERROR_REALM_ID = -21,
    ZORV_RPC_ERROR_CALL_ID = -22,
    ZORV_RPC_ERROR_IFACE_ID = -23,
    ZORV_RPC_ERROR_PROC_ID = -24,
    ZORV_RPC_ERROR_ARGUMENT = -25,
    ZORV_RPC_ERROR_TIMEOUT = -26,
    ZORV_RPC_ERROR_BAD_REQUEST = -27,
    ZORV_RPC_ERROR_UNAUTHORIZED = -28,
    ZORV_RPC_ERROR_FORBIDDEN = -29,
    ZORV_RPC_ERROR_NOT_FOUND = -30,
    ZORV_RPC_ERROR_NOT_IMPLEMENTED = -31,
    ZORV_RPC_ERROR_NOT_BOUND = -32,
    ZORV_RPC_ERROR_UNAVAILABLE = -33,
    ZORV_RPC_ERROR_CANCELLED = -34,
    ZORV_RPC_ERROR_ALREADY_BOUND = -35,
    ZORV_RPC_ERROR_CONTINUE = -36,
};

// The name of a status without its "ZORV_RPC_ERROR_" prefix ("SUCCESS", "TIMEOUT", ...); "UNKNOWN" for any other
// value. Constant text. Logs print it as "ZORV_RPC_ERROR_%s".
const char* ZorvRpc_ErrorName(int32_t status);

enum ZorvRpcMsgType : uint8_t {
    ZORV_RPC_MSG_ERROR = 0,
    ZORV_RPC_MSG_HANDSHAKE = 1,
    ZORV_RPC_MSG_TERMINATE = 9,
    ZORV_RPC_MSG_REGISTER = 11,
    ZORV_RPC_MSG_IDENTIFY = 13,
    ZORV_RPC_MSG_VERIFY = 14,
    ZORV_RPC_MSG_RESOLVE = 15,
    ZORV_RPC_MSG_BIND = 16,
    ZORV_RPC_MSG_UNBIND = 17,
    ZORV_RPC_MSG_CALL = 21,
    ZORV_RPC_MSG_RESULT = 22,
    ZORV_RPC_MSG_HTTP = 23,
};

// "Error", "Handshake", "Terminate", "Register", "Identify", "Verify", "Resolve", "Bind", "Unbind", "Call",
// "Result", "HTTP"; "Unknown" for any other value. Constant text.
const char* ZorvRpc_MsgTypeName(uint8_t type);

// Header flag bits.
constexpr uint16_t ZORV_RPC_FLAG_FAILURE = 0x8000;  // a failure response; the low 8 bits hold -status
constexpr uint16_t ZORV_RPC_FLAG_RESPONSE = 0x4000; // clear: a request
constexpr uint16_t ZORV_RPC_FLAG_CALL = 0x0200;     // on every Verify and HTTP message this side sends
constexpr uint16_t ZORV_RPC_FLAG_ROLE = 0x0100;     // Handshake: sender in role 1; Identify response: a name follows
constexpr uint16_t ZORV_RPC_FLAG_STATUS_MASK = 0x00FF;
// Interface and procedure flag bits (never in headers).
constexpr uint16_t ZORV_RPC_IFACE_FLAG_NAME = 0x1000;     // a short name follows the id and flags
constexpr uint16_t ZORV_RPC_IFACE_FLAG_NO_PROCS = 0x2000; // an interface without a procedure count and list

// Header lengths (the `offset` field) and fixed message sizes.
constexpr uint8_t ZORV_RPC_SHORT_HEADER_SIZE = 8; // size, type, offset, flags: a Register message may stop there
constexpr uint8_t ZORV_RPC_HEADER_SIZE = 16;
constexpr uint8_t ZORV_RPC_CALL_HEADER_SIZE = 20;
constexpr size_t ZORV_RPC_HANDSHAKE_SIZE = 28;
constexpr size_t ZORV_RPC_TERMINATE_SIZE = 16;

// The longest text of a name or identity, and the in-memory text buffer (text plus NUL).
constexpr uint8_t ZORV_RPC_NAME_MAX_LENGTH = 127;
constexpr size_t ZORV_RPC_NAME_BUFFER_SIZE = 128;
// Identity kind this side writes.
constexpr uint8_t ZORV_RPC_IDENTITY_KIND_NAME = 1;

struct ZorvRpcHeader {
    uint32_t size = 0;   // total bytes of the message, header included
    uint8_t type = 0;    // ZorvRpcMsgType
    uint8_t offset = 0;  // header length = offset of the payload
    uint16_t flags = 0;  // ZORV_RPC_FLAG_*
    uint32_t srcId = 0;  // routing id of the sender
    uint32_t dstId = 0;  // routing id of the destination
};

struct ZorvRpcCallHeader {
    ZorvRpcHeader header;
    uint32_t callId = 0; // pairs a response with its request
};

// Short name: length byte, text, NUL on the wire (length + 2 bytes).
struct ZorvRpcName {
    uint8_t length = 0;
    char text[ZORV_RPC_NAME_BUFFER_SIZE] = {};
};

// Identity: kind, length, 16-bit flags, text, NUL on the wire (length + 5 bytes).
struct ZorvRpcIdentity {
    uint8_t kind = 0;
    uint8_t length = 0;
    uint16_t flags = 0;
    char text[ZORV_RPC_NAME_BUFFER_SIZE] = {};
};

struct ZorvRpcProcDef {
    uint16_t id = 0;
    uint16_t flags = 0;  // ZORV_RPC_IFACE_FLAG_NAME: name is on the wire
    ZorvRpcName name;
};

struct ZorvRpcIfaceDef {
    uint16_t id = 0;
    uint16_t flags = 0;  // ZORV_RPC_IFACE_FLAG_NAME, ZORV_RPC_IFACE_FLAG_NO_PROCS
    ZorvRpcName name;
    std::vector<ZorvRpcProcDef> procs; // not on the wire with ZORV_RPC_IFACE_FLAG_NO_PROCS; at most 65535
};

// Decoded messages (owned copies).
struct ZorvRpcCallMsg {
    ZorvRpcCallHeader call;
    std::vector<uint8_t> payload; // size - 20 bytes; empty when the message has no payload
};

struct ZorvRpcRegisterMsg {
    ZorvRpcHeader header; // srcId and dstId stay 0 for a short (8-byte) header
    std::vector<ZorvRpcIfaceDef> ifaces;
};

struct ZorvRpcResolveMsg {
    ZorvRpcHeader header;
    uint32_t id = 0; // 0 in a request; the routing id of the name in a successful response
    ZorvRpcIdentity identity;
};

struct ZorvRpcIdentifyMsg {
    ZorvRpcHeader header;
    ZorvRpcIdentity identity;
    bool hasName = false; // flags held both RESPONSE and ROLE: the second name was read
    ZorvRpcName name;
};

// The status a response's flags report: 0 without the failure bit, else -(flags & 0xFF).
int32_t ZorvRpc_StatusFromFlags(uint16_t flags);

// Reads the leading header fields of received bytes without a stream: size, type, offset and flags from the first
// 8 bytes, srcId and dstId when 16 bytes are given (else 0). False (header cleared) for fewer than 8 bytes.
bool ZorvRpc_ParseHeader(const uint8_t* data, size_t length, ZorvRpcHeader* header);

// Sets a name or identity (kind 1, flags 0) from a NUL-terminated text cut to 127 characters; NULL is empty.
void ZorvRpc_SetName(ZorvRpcName* name, const char* text);
void ZorvRpc_SetIdentity(ZorvRpcIdentity* identity, const char* text);

// Fixed images. Handshake: size 28, type 1, offset 28, the given flags, ids 0, then 01 00 01 00 and eight zero
// bytes. Terminate: size 16, type 9, offset 16, the given flags and ids.
void ZorvRpc_BuildHandshake(uint8_t out[ZORV_RPC_HANDSHAKE_SIZE], uint16_t flags);
void ZorvRpc_BuildTerminate(uint8_t out[ZORV_RPC_TERMINATE_SIZE], uint16_t flags, uint32_t srcId, uint32_t dstId);

// Encoders (see the contract). Type, flags and ids come from the header given; offset and size are set.
// Call message: the 20-byte call header, then length payload bytes (payload may be NULL when length is 0).
bool ZorvRpc_EncodeCallMsg(KytStream* s, const ZorvRpcCallHeader* call, const uint8_t* payload, size_t length);
// Register message: the 16-byte header, then the interface list (count at most 65535, procedures likewise).
bool ZorvRpc_EncodeRegisterMsg(KytStream* s, const ZorvRpcHeader* header, const ZorvRpcIfaceDef* ifaces,
                               size_t count);
// Resolve message: the 16-byte header, the 32-bit id, the identity.
bool ZorvRpc_EncodeResolveMsg(KytStream* s, const ZorvRpcHeader* header, uint32_t id,
                              const ZorvRpcIdentity* identity);

// Decoders (see the contract).
// Plain 16-byte header of any message (Handshake, Terminate, ...); checks only that 16 bytes are there and that
// size covers them. The stream is left after the 16 bytes.
bool ZorvRpc_DecodeHeader(KytStream* s, ZorvRpcHeader* header);
// Call message: offset must be 20.
bool ZorvRpc_DecodeCallMsg(KytStream* s, ZorvRpcCallMsg* msg);
// Register message: offset must be 8 or 16.
bool ZorvRpc_DecodeRegisterMsg(KytStream* s, ZorvRpcRegisterMsg* msg);
// Resolve message: offset must be 16.
bool ZorvRpc_DecodeResolveMsg(KytStream* s, ZorvRpcResolveMsg* msg);
// Identify message: offset must be 16; the second name only with both RESPONSE and ROLE flags.
bool ZorvRpc_DecodeIdentifyMsg(KytStream* s, ZorvRpcIdentifyMsg* msg);
