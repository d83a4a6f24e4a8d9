// Session control messages: the bodies that carry a session from its first bytes to the active state and end it
// (STATUS, HANDSHAKE, NEGOTIATE, AUTHENTICATE, ASSOCIATE, CHANNEL, ACTIVATE and TERMINATE), one reader and one
// writer each over a KytStream at its position. The HANDSHAKE, NEGOTIATE and CHANNEL records are those of
// core/proto.h. Every record starts with the 6 bytes of the long header {body size, flags, type}; readers fill and
// writers write only the body fields. Results 1 or -1. A reader that fails leaves the record unchanged and has
// allocated nothing; a writer that fails (the stream cannot grow) leaves a partial body that the sender abandons.
#pragma once

#include <cstdint>

#include "core/proto.h"
#include "core/status.h"
#include "utils/stream.h"

// ---- STATUS (type 0) and ACTIVATE (type 7): one body, one reader and writer under two names ----

struct KytProtoStatusMsg {
    uint32_t msgSize;
    uint8_t msgFlags;
    uint8_t msgType;
    KytStatus status;
};

using KytProtoActivateMsg = KytProtoStatusMsg;

int KytProto_ReadStatusMsg(KytStream* s, KytProtoStatusMsg* msg);
int KytProto_WriteStatusMsg(KytStream* s, const KytProtoStatusMsg* msg);
int KytProto_ReadActivateMsg(KytStream* s, KytProtoActivateMsg* msg);
int KytProto_WriteActivateMsg(KytStream* s, const KytProtoActivateMsg* msg);

// ---- HANDSHAKE (type 1): 40 bytes, the first message in each direction ----

constexpr uint32_t KYT_PROTO_HANDSHAKE_BODY_SIZE = 40;
constexpr uint32_t KYT_HANDSHAKE_FLAG_REFUSED = 0x00000001; // the sharer refuses the session; status says why

// Fills the whole record for sending: the header fields, this program's protocol version with build 0, the flags
// and status, and zero reserved fields.
void KytProto_InitHandshakeMsg(KytProtoHandshakeMsg* msg, uint32_t flags, KytStatus status);
int KytProto_ReadHandshakeMsg(KytStream* s, KytProtoHandshakeMsg* msg);
int KytProto_WriteHandshakeMsg(KytStream* s, const KytProtoHandshakeMsg* msg);

// ---- NEGOTIATE (type 2): flags, then a counted list of authentication types ----

int KytProto_ReadNegotiateMsg(KytStream* s, KytProtoNegotiateMsg* msg);
int KytProto_WriteNegotiateMsg(KytStream* s, const KytProtoNegotiateMsg* msg);

// ---- AUTHENTICATE (type 3): the envelope of every authentication step ----

enum KytProtoAuthenticateSubtype : uint8_t {
    KYT_AUTHENTICATE_DATA = 1,
    KYT_AUTHENTICATE_SUCCESS = 2,
    KYT_AUTHENTICATE_FAILURE = 3,
};

constexpr uint8_t KYT_AUTHENTICATE_FLAG_RETRY = 0x01; // on a failure: another attempt is allowed

// Only the fields of the record's subtype are on the wire; other subtypes carry subtype and flags alone.
struct KytProtoAuthenticateMsg {
    uint32_t msgSize;
    uint8_t msgFlags;
    uint8_t msgType;
    uint8_t subtype; // KytProtoAuthenticateSubtype
    uint8_t flags;
    uint8_t authType;    // data: authentication type of the method message
    uint8_t dataFlags;   // data: 0
    KytProtoBuffer data; // data: the method message, owned (none when empty); the receiver frees it (FreeBuffer)
    uint16_t reserved1;  // success and failure
    uint32_t reserved2;  // success
    uint8_t reserved3[16];
    KytStatus status; // failure: a KSTATUS_AUTH_* code
};

int KytProto_ReadAuthenticateMsg(KytStream* s, KytProtoAuthenticateMsg* msg);
int KytProto_WriteAuthenticateMsg(KytStream* s, const KytProtoAuthenticateMsg* msg);

// ---- ASSOCIATE (type 4): association information, request and response after authentication ----

enum KytProtoAssociateSubtype : uint8_t {
    KYT_ASSOCIATE_INFO = 1,     // sharer to viewer
    KYT_ASSOCIATE_REQUEST = 2,  // viewer to sharer
    KYT_ASSOCIATE_RESPONSE = 3, // sharer to viewer
};

// Bits of the association word, by subtype.
constexpr uint16_t KYT_ASSOCIATE_VIEWER_ATTACHED = 0x0001;  // information: the sharing end already has a viewer
constexpr uint16_t KYT_ASSOCIATE_PHYSICAL_SESSION = 0x0002; // request: a physical login session
constexpr uint16_t KYT_ASSOCIATE_VIRTUAL_SESSION = 0x0004;  // request: a virtual login session (not with physical)
constexpr uint16_t KYT_ASSOCIATE_REFUSED = 0x8000;          // response: the association is refused

struct KytProtoAssociateMsg {
    uint32_t msgSize;
    uint8_t msgFlags;
    uint8_t msgType;
    uint8_t subtype; // KytProtoAssociateSubtype
    uint8_t flags;   // 0
    uint16_t association;
    uint32_t value;         // 0
    uint16_t desktopWidth;  // request: desired width in pixels, 0 for none
    uint16_t desktopHeight; // request: desired height in pixels, 0 for none
    KytStatus status;       // response: 0
};

// A request without its size fields is read with width and height 0; a response without its status fails.
int KytProto_ReadAssociateMsg(KytStream* s, KytProtoAssociateMsg* msg);
int KytProto_WriteAssociateMsg(KytStream* s, const KytProtoAssociateMsg* msg);

// ---- CHANNEL (type 6): the channel managers' exchange; subtypes 1 to 10 carry a channel list ----

enum KytProtoChannelSubtype : uint8_t {
    KYT_CHANNEL_LIST_REQ = 1,
    KYT_CHANNEL_LIST_RSP = 2,
    KYT_CHANNEL_OPEN_REQ = 3,
    KYT_CHANNEL_OPEN_RSP = 4,
    KYT_CHANNEL_CLOSE_REQ = 5,
    KYT_CHANNEL_CLOSE_RSP = 6,
    KYT_CHANNEL_START_REQ = 7,
    KYT_CHANNEL_START_RSP = 8,
    KYT_CHANNEL_STOP_REQ = 9,
    KYT_CHANNEL_STOP_RSP = 10,
};

// Other subtypes carry subtype and flags alone (the reader leaves the list untouched).
int KytProto_ReadChannelMsg(KytStream* s, KytProtoChannelMsg* msg);
// Cuts a count above 255 and a name length above 63 to those values and stores them back.
int KytProto_WriteChannelMsg(KytStream* s, KytProtoChannelMsg* msg);

// ---- TERMINATE (type 8): sent by the end that disconnects ----

struct KytProtoTerminateMsg {
    uint32_t msgSize;
    uint8_t msgFlags;
    uint8_t msgType;
    uint32_t reserved; // 0
    KytStatus status;  // the session status of the end that terminates
};

int KytProto_ReadTerminateMsg(KytStream* s, KytProtoTerminateMsg* msg);
int KytProto_WriteTerminateMsg(KytStream* s, const KytProtoTerminateMsg* msg);
