// Session wire protocol: message framing, the catalogue of message types, the
// primitive field types every message body is built from (strings, buffers,
// variable-length integers, rectangles), their copy and free operations, numeric
// ids and the debug traces of the control messages. Everything works on a
// KytStream at its position; fixed-width integers are little-endian.
//
// Results by family: Buffer, String, String16 to String256, EdgeRect, SizeRect,
// the header reader and every message reader and writer give 1 or -1; LrgBuf,
// LrgStr, VarBuf, VarStr and the variable-length integers give true or false.
// Readers work on bytes from an unauthenticated peer: a short or inconsistent
// body fails without reading beyond the stream's length, leaves the record
// unchanged and frees nothing it did not allocate. A successful read overwrites
// the record's fields without freeing what they held.
#pragma once

#include <cstddef>
#include <cstdint>

#include "utils/stream.h"

// Header forms: 4 bytes {16-bit body size, type, flags | 0x80} for a body of at most 0xFFFF bytes,
// 6 bytes {32-bit body size (bit 31 clear), flags, type} above that.
constexpr uint16_t KYT_PROTO_SHORT_HEADER_SIZE = 4;
constexpr uint16_t KYT_PROTO_LONG_HEADER_SIZE = 6;
constexpr uint32_t KYT_PROTO_SHORT_BODY_MAX = 0xFFFF;
constexpr uint8_t KYT_PROTO_FLAG_SHORT_HEADER = 0x80; // in the flags byte of the 4-byte form
constexpr uint8_t KYT_PROTO_FLAG_CLASS_MASK = 0x0F;   // low nibble of the flags: KytProtoMsgClass

// Largest body a session transport receives, and that KytProto_Epilogue frames: 16 MiB, the receive limit of the
// local IPC channel that carries the system host's ready-framed graphics updates to the sharer. Larger bodies are
// refused by KytProto_ReadHeader.
constexpr uint32_t KYT_PROTO_MAX_BODY_SIZE = 0x1000000;

enum KytProtoMsgClass : uint8_t {
    KYT_PROTO_MSG_CLASS_PROTOCOL = 0, // type byte is a KytProtoMsgType
    KYT_PROTO_MSG_CLASS_CHANNEL = 1,  // type byte is the channel id
};

enum KytProtoMsgType : uint8_t {
    KYT_STATUS_MSG = 0,
    KYT_HANDSHAKE_MSG = 1,
    KYT_NEGOTIATE_MSG = 2,
    KYT_AUTHENTICATE_MSG = 3,
    KYT_ASSOCIATE_MSG = 4,
    KYT_CAPABILITIES_MSG = 5,
    KYT_CHANNEL_MSG = 6,
    KYT_ACTIVATE_MSG = 7,
    KYT_TERMINATE_MSG = 8,
    KYT_CONTROL_MSG = 64,
    KYT_SURFACE_MSG = 65,
    KYT_UPDATE_MSG = 66,
    KYT_INPUT_MSG = 67,
    KYT_MOUSE_MSG = 68,
    KYT_NETWORK_MSG = 69,
    KYT_ACCESS_MSG = 70,
    KYT_DESKTOP_MSG = 71,
    KYT_SYSTEM_MSG = 72,
    KYT_SESSION_MSG = 73,
    KYT_SHARING_MSG = 80,
};

// The header of one framed message, filled by KytProto_Epilogue and by KytProto_ReadHeader.
struct KytProtoHeader {
    uint8_t flags;
    uint8_t type;
    uint16_t headerSize; // 4 or 6
    uint32_t bodySize;
    uint8_t* body;          // first body byte
    uint8_t* message;       // first header byte; a sender sends messageLength bytes from here
    uint32_t messageLength; // header plus body
};

// Primitive records. The text records hold a NUL-terminated text; the fixed ones inside their area.
struct KytProtoBuffer {
    uint16_t length;
    uint8_t* data; // owned allocation, or null
};

struct KytProtoString {
    uint16_t length;
    char* text; // owned NUL-terminated copy, or null
};

struct KytProtoString16 {
    uint8_t length; // at most 15
    char text[16];
};

struct KytProtoString32 {
    uint8_t length; // at most 31
    char text[32];
};

struct KytProtoString64 {
    uint8_t length; // at most 63
    char text[64];
};

struct KytProtoString128 {
    uint8_t length; // at most 127
    char text[128];
};

struct KytProtoString256 {
    uint8_t length;
    char text[256];
};

struct KytProtoLrgBuf {
    uint32_t length;
    uint8_t* data; // owned allocation, or null
};

struct KytProtoLrgStr {
    uint32_t length;
    char* text; // owned NUL-terminated copy, or null
};

// The variable-length forms keep the same records; only the wire form of the length differs.
using KytProtoVarBuf = KytProtoLrgBuf;
using KytProtoVarStr = KytProtoLrgStr;

// Left and top are positions; right and bottom are exclusive.
struct KytEdgeRect {
    int16_t left;
    int16_t top;
    int16_t right;
    int16_t bottom;
};

struct KytSizeRect {
    int16_t x;
    int16_t y;
    uint16_t width;
    uint16_t height;
};

// Framing. A message is built in a stream: Prologue reserves the 6 header bytes, the body follows, Epilogue seals
// the stream, writes the header into the reserved bytes (the 4-byte form into the last four of them) and fills the
// record; the stream position is left at the body. 1, or -1 when the stream has no room for the header (Prologue)
// or holds less than the header, or a body above KYT_PROTO_MAX_BODY_SIZE (Epilogue; the record is then cleared).
int KytProto_Prologue(KytStream* s);
int KytProto_Epilogue(KytStream* s, KytProtoHeader* header, uint8_t type, uint8_t flags);
using KytProtoBodyWriter = int (*)(KytStream* s, const void* message);
// Prologue, writer(s, message), Epilogue; the writer's result, or -1 when framing fails.
int KytProto_WriteMsg(KytStream* s, KytProtoHeader* header, uint8_t type, uint8_t flags, KytProtoBodyWriter writer,
                      const void* message);
// Reads a 4- or 6-byte header at the position into the record and leaves the position at the body; -1 when the
// header is short or announces a body above KYT_PROTO_MAX_BODY_SIZE. The body itself need not be present yet:
// callers check KytStream_CheckSafeRead(s, header->bodySize) before reading it.
int KytProto_ReadHeader(KytStream* s, KytProtoHeader* header);
// The catalogue name of the low 8 bits of type; "KYT_UNKNOWN" for any other value.
const char* KytProto_GetMsgName(uint32_t type);

// Primitive readers and writers: each reads or writes at the position and advances it.
int KytProto_ReadBuffer(KytStream* s, KytProtoBuffer* buffer);
int KytProto_WriteBuffer(KytStream* s, const KytProtoBuffer* buffer);
int KytProto_ReadString(KytStream* s, KytProtoString* string);
int KytProto_WriteString(KytStream* s, const KytProtoString* string);
// The fixed-area writers cut a length beyond the area to the largest that fits and store it back.
int KytProto_ReadString16(KytStream* s, KytProtoString16* string);
int KytProto_WriteString16(KytStream* s, KytProtoString16* string);
int KytProto_ReadString32(KytStream* s, KytProtoString32* string);
int KytProto_WriteString32(KytStream* s, KytProtoString32* string);
int KytProto_ReadString64(KytStream* s, KytProtoString64* string);
int KytProto_WriteString64(KytStream* s, KytProtoString64* string);
int KytProto_ReadString128(KytStream* s, KytProtoString128* string);
int KytProto_WriteString128(KytStream* s, KytProtoString128* string);
int KytProto_ReadString256(KytStream* s, KytProtoString256* string);
int KytProto_WriteString256(KytStream* s, const KytProtoString256* string);
bool KytProto_ReadLrgBuf(KytStream* s, KytProtoLrgBuf* buffer);
bool KytProto_WriteLrgBuf(KytStream* s, const KytProtoLrgBuf* buffer);
bool KytProto_ReadLrgStr(KytStream* s, KytProtoLrgStr* string);
bool KytProto_WriteLrgStr(KytStream* s, const KytProtoLrgStr* string);
// A VarBuf or VarStr carries at most 0x3FFFFF bytes (the VarU32 writer's limit); a longer record is refused.
bool KytProto_ReadVarBuf(KytStream* s, KytProtoVarBuf* buffer);
bool KytProto_WriteVarBuf(KytStream* s, const KytProtoVarBuf* buffer);
bool KytProto_ReadVarStr(KytStream* s, KytProtoVarStr* string);
bool KytProto_WriteVarStr(KytStream* s, const KytProtoVarStr* string);

// Variable-length integers: byte 0 holds the count of following bytes, the sign bit of the signed forms and the
// top magnitude bits; the following bytes come most significant first. The writers refuse (false, nothing
// written) a magnitude above 0x7FFF (VarU16), 8191 (VarI16), 0x3FFFFF (VarU32), 0x1FFFFF (VarI32), 2^53 - 1
// (VarU64) or 2^52 - 1 (VarI64).
bool KytProto_ReadVarU16(KytStream* s, uint16_t* value);
bool KytProto_WriteVarU16(KytStream* s, uint16_t value);
bool KytProto_ReadVarI16(KytStream* s, int16_t* value);
bool KytProto_WriteVarI16(KytStream* s, int16_t value);
bool KytProto_ReadVarU32(KytStream* s, uint32_t* value);
bool KytProto_WriteVarU32(KytStream* s, uint32_t value);
bool KytProto_ReadVarI32(KytStream* s, int32_t* value);
bool KytProto_WriteVarI32(KytStream* s, int32_t value);
bool KytProto_ReadVarU64(KytStream* s, uint64_t* value);
bool KytProto_WriteVarU64(KytStream* s, uint64_t value);
bool KytProto_ReadVarI64(KytStream* s, int64_t* value);
bool KytProto_WriteVarI64(KytStream* s, int64_t value);

int KytProto_ReadEdgeRect(KytStream* s, KytEdgeRect* rect);
int KytProto_WriteEdgeRect(KytStream* s, const KytEdgeRect* rect);
int KytProto_ReadSizeRect(KytStream* s, KytSizeRect* rect);
int KytProto_WriteSizeRect(KytStream* s, const KytSizeRect* rect);

// Copies free the destination's data first; a source without data leaves the destination empty. The string copies
// take length bytes of the source text and add a NUL. 1 / true, or -1 / false when allocation fails.
int KytProto_CopyBuffer(KytProtoBuffer* destination, const KytProtoBuffer* source);
int KytProto_CopyString(KytProtoString* destination, const KytProtoString* source);
bool KytProto_CopyLrgBuf(KytProtoLrgBuf* destination, const KytProtoLrgBuf* source);
bool KytProto_CopyVarBuf(KytProtoVarBuf* destination, const KytProtoVarBuf* source);
bool KytProto_CopyLrgStr(KytProtoLrgStr* destination, const KytProtoLrgStr* source);
bool KytProto_CopyVarStr(KytProtoVarStr* destination, const KytProtoVarStr* source);
// Free the data and clear the record; a null record is ignored.
void KytProto_FreeBuffer(KytProtoBuffer* buffer);
void KytProto_FreeString(KytProtoString* string);
void KytProto_FreeLrgBuf(KytProtoLrgBuf* buffer);
void KytProto_FreeLrgStr(KytProtoLrgStr* string);
void KytProto_FreeVarBuf(KytProtoVarBuf* buffer);
void KytProto_FreeVarStr(KytProtoVarStr* string);

// Rectangle conversions and accessors, in 16-bit arithmetic.
void KytEdgeRectFromSizeRect(KytEdgeRect* edge, const KytSizeRect* size);
void KytSizeRectFromEdgeRect(KytSizeRect* size, const KytEdgeRect* edge);
int16_t KytEdgeRect_GetX(const KytEdgeRect* rect);
int16_t KytEdgeRect_GetY(const KytEdgeRect* rect); // top
uint16_t KytEdgeRect_GetWidth(const KytEdgeRect* rect);
uint16_t KytEdgeRect_GetHeight(const KytEdgeRect* rect);
bool KytEdgeRect_IsEmpty(const KytEdgeRect* rect);

// Ids: the first GenerateId of the process gives 123456789, later ones a nine-digit number from the UTC date and
// time; GenerateLocalId a six-digit one from the time of day. ParseId gives the value of a text of exactly 6 or 9
// decimal digits, else 0.
uint32_t KytProto_GenerateId();
uint32_t KytProto_GenerateLocalId();
uint32_t KytProto_ParseId(const char* text);

// Records of the control messages that the traces print. Every message record starts with the 6 bytes of the long
// header {body size, flags, type}; the body fields follow in wire order.
struct KytProtoHandshakeMsg {
    uint32_t msgSize;
    uint8_t msgFlags;
    uint8_t msgType;
    uint8_t versionMajor;
    uint8_t versionMinor;
    uint8_t versionPatch;
    uint8_t versionBuild;
    uint32_t flags; // bit 0: the sharer refuses the session
    uint32_t status;
    uint16_t reserved1;
    uint16_t reserved2;
    uint8_t reserved3[16];
    uint32_t reserved4;
    uint32_t reserved5;
};

struct KytProtoNegotiateMsg {
    uint32_t msgSize;
    uint8_t msgFlags;
    uint8_t msgType;
    uint32_t flags;
    uint8_t count;
    uint8_t types[255]; // authentication types
};

constexpr int KYT_PROTO_MAX_CHANNELS = 255;

struct KytProtoChannelEntry {
    uint32_t flags;
    KytProtoString64 name;
};

struct KytProtoChannelList {
    uint16_t count;
    KytProtoChannelEntry entries[KYT_PROTO_MAX_CHANNELS];
};

struct KytProtoChannelMsg {
    uint32_t msgSize;
    uint8_t msgFlags;
    uint8_t msgType;
    uint8_t subtype; // 1 ChannelListReq to 10 ChannelStopRsp
    uint8_t flags;
    KytProtoChannelList list;
};

// Debug traces under the logger "KytProto"; received selects "<<", otherwise ">>". A count above the record's
// room is cut to it.
void KytProto_TraceHandshakeMsg(const KytProtoHandshakeMsg* msg, bool received);
void KytProto_TraceNegotiateMsg(const KytProtoNegotiateMsg* msg, bool received);
void KytProto_TraceChannelMsg(const KytProtoChannelMsg* msg, bool received);
void KytProto_TraceChannelList(const KytProtoChannelList* list);
