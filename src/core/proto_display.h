// Messages of the active session besides input and mouse: graphics updates and the viewer's refresh and suppress
// requests (UPDATE), access-control requests and answers (ACCESS), suspend and resume notices (SHARING), the
// operating-system description (SYSTEM, with KytSystemInfo, which the "KytSystem" capset also carries) and the
// NETWORK, DESKTOP and SESSION messages. Each reader and writer works on a stream positioned at the message body
// (framing in core/proto.h) and gives 1 or -1. Readers take bytes from an unauthenticated peer: every count and
// size is checked before it is used, and a failed read leaves the record unchanged (the caller drops the message).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/proto.h"
#include "utils/stream.h"

// ---- Operating-system description ----

constexpr uint16_t KYT_SYSTEM_INFO_OS = 1; // information type: the operating system

constexpr uint16_t KYT_SYSTEM_INFO_FLAG_EXTENDED = 0x0001; // the extended block follows
constexpr uint16_t KYT_SYSTEM_INFO_FLAG_TEXT = 0x0002;     // the text block follows

constexpr uint8_t KYT_SYSTEM_FAMILY_WINDOWS = 1;
constexpr uint8_t KYT_SYSTEM_FAMILY_LINUX = 2;

// The fields after the flags are carried for type 1 only; the extended fields after `extended` only for family 1.
struct KytSystemInfo {
    uint16_t type;
    uint16_t flags;
    uint8_t family;
    uint8_t familyDetail; // 2 on Windows
    uint16_t versionMajor;
    uint16_t versionMinor;
    uint16_t reserved;
    KytProtoString16 build; // build number as decimal text
    KytProtoString64 productName;
    // Text block (flags bit 1): filled on Linux from uname(2).
    KytProtoString16 kernelName;     // sysname
    KytProtoString16 machine;        // hardware name
    KytProtoString32 kernelRelease;  // release
    KytProtoString128 kernelVersion; // version
    // Extended block (flags bit 0).
    uint16_t extended;
    uint16_t productType;
    uint32_t updateBuildRevision;
    uint32_t releaseId;
    uint16_t servicePackMajor;
    uint16_t servicePackMinor;
    KytProtoString32 editionId;
    KytProtoString64 extendedProductName;
};

// A type other than 0 is demanded: a record of another type fails the read.
int KytProto_ReadSystemInfo(KytStream* s, KytSystemInfo* info, uint16_t type);
// A type other than 0 is stored in the record first; overlong texts are cut in the record.
int KytProto_WriteSystemInfo(KytStream* s, KytSystemInfo* info, uint16_t type);
// Fills an operating-system description (type 1, family Linux) of this machine from uname(2) and the os-release
// file (osReleasePath, or /etc/os-release and then /usr/lib/os-release when null); 1, or -1 without a record.
int KytProto_GetLocalSystemInfo(KytSystemInfo* info, const char* osReleasePath);

// ---- UPDATE (type 66) ----

enum KytUpdateSubtype : uint8_t {
    KYT_UPDATE_GRAPHICS = 1, // sharer to viewer
    KYT_UPDATE_REFRESH = 2,  // viewer to sharer
    KYT_UPDATE_SUPPRESS = 3, // viewer to sharer
};

constexpr uint16_t KYT_CODEC_JPEG = 2;
constexpr uint16_t KYT_CODEC_GFWX = 3;
constexpr uint32_t KYT_UPDATE_KIND = 3;            // update kind of every graphics update sent
constexpr uint8_t KYT_UPDATE_FLAG_DESKTOP = 0x01;  // refresh and suppress: the whole desktop, no surface list
constexpr uint32_t KYT_UPDATE_GRAPHICS_FIXED = 24; // body bytes of a graphics update before its data
constexpr int KYT_UPDATE_MAX_SURFACES = 16;
constexpr int KYT_UPDATE_MAX_RECTS = 16;

struct KytProtoUpdateSurface {
    uint16_t id;
    uint8_t reserved;
    uint8_t count; // rectangles, at most 16
    KytEdgeRect rects[KYT_UPDATE_MAX_RECTS];
};

struct KytProtoUpdateMsg {
    uint32_t msgSize;
    uint8_t msgFlags;
    uint8_t msgType;
    uint8_t subtype;
    uint8_t flags;
    // Graphics update.
    uint16_t codecId;
    uint16_t reserved;
    uint16_t frameNumber;
    uint32_t updateKind;
    KytSizeRect rect;
    uint32_t length;
    const uint8_t* data; // points into the received body; not owned
    // Refresh and suppress.
    uint8_t reserved2;
    uint8_t count; // surfaces, at most 16
    KytProtoUpdateSurface surfaces[KYT_UPDATE_MAX_SURFACES];
};

int KytProto_ReadUpdateMsg(KytStream* s, KytProtoUpdateMsg* msg);
// A graphics update is written up to its length field: the encoded data already lies behind it.
int KytProto_WriteUpdateMsg(KytStream* s, const KytProtoUpdateMsg* msg);
// Body size: 24 + length for a graphics update, 4 + the surface entries for refresh and suppress, else 2.
uint32_t KytProto_SizeUpdateMsg(const KytProtoUpdateMsg* msg);

// ---- ACCESS (type 70) ----

enum KytAccessSubtype : uint8_t {
    KYT_ACCESS_REQUEST = 1,      // viewer to sharer
    KYT_ACCESS_RESPONSE = 2,     // sharer to viewer
    KYT_ACCESS_NOTIFICATION = 3, // sharer to viewer
};

constexpr uint8_t KYT_ACCESS_FLAG_REFUSED = 0x80; // in a response

enum KytAccessReason : uint16_t {
    KYT_ACCESS_REASON_SUCCESS = 0,
    KYT_ACCESS_REASON_DENIED = 1,
    KYT_ACCESS_REASON_TIMEOUT = 2,
    KYT_ACCESS_REASON_DISABLED = 3,
};

struct KytProtoAccessMsg {
    uint32_t msgSize;
    uint8_t msgFlags;
    uint8_t msgType;
    uint8_t subtype;
    uint8_t flags;
    uint16_t kind;  // access-control kind
    uint16_t value; // request: time-out in seconds; response: KytAccessReason; notification: 1
};

int KytProto_ReadAccessMsg(KytStream* s, KytProtoAccessMsg* msg);
int KytProto_WriteAccessMsg(KytStream* s, const KytProtoAccessMsg* msg);

// ---- SHARING (type 80) ----

enum KytSharingSubtype : uint8_t {
    KYT_SHARING_SUSPEND = 1,
    KYT_SHARING_RESUME = 2,
};

struct KytProtoSharingMsg {
    uint32_t msgSize;
    uint8_t msgFlags;
    uint8_t msgType;
    uint8_t subtype;
    uint8_t flags;
    uint16_t reserved;
    KytProtoString256 reason; // suspend only
};

int KytProto_ReadSharingMsg(KytStream* s, KytProtoSharingMsg* msg);
int KytProto_WriteSharingMsg(KytStream* s, const KytProtoSharingMsg* msg);

// ---- SYSTEM (type 72) ----

enum KytSystemSubtype : uint8_t {
    KYT_SYSTEM_REQUEST = 1,  // viewer to sharer: infoType
    KYT_SYSTEM_RESPONSE = 2, // sharer to viewer: info
    KYT_SYSTEM_NOTICE = 3,   // value, value1, value2, text; sent by no end
};

struct KytProtoSystemMsg {
    uint32_t msgSize;
    uint8_t msgFlags;
    uint8_t msgType;
    uint8_t subtype;
    uint8_t flags;
    uint16_t infoType;
    KytSystemInfo info;
    uint16_t value;
    uint32_t value1;
    uint32_t value2;
    KytProtoString256 text;
};

int KytProto_ReadSystemMsg(KytStream* s, KytProtoSystemMsg* msg);
int KytProto_WriteSystemMsg(KytStream* s, KytProtoSystemMsg* msg);

// ---- NETWORK (type 69) and addresses ----

constexpr uint8_t KYT_NETWORK_ADDRESS_LISTS = 1; // subtype
constexpr int KYT_NETWORK_MAX_FIRST = 16;
constexpr int KYT_NETWORK_MAX_SECOND = 4;

enum KytAddressKind : uint16_t {
    KYT_ADDRESS_NAME = 1,
    KYT_ADDRESS_IPV4 = 2,
    KYT_ADDRESS_IPV6 = 4,
};

constexpr uint16_t KYT_ADDRESS_FLAG_NAME = 0x0001;      // a name follows
constexpr uint16_t KYT_ADDRESS_FLAG_EXTENSION = 0x0104; // both bits: a 16-byte extension follows
constexpr uint16_t KYT_ADDRESS_HEADER_SIZE = 8;

struct KytProtoAddress {
    uint16_t size; // the whole address, its 8 header bytes included
    uint16_t kind;
    uint16_t flags;
    uint16_t port;
    KytProtoString256 name;
    uint8_t ipv4[4];
    uint8_t ipv6[16];
    uint8_t extension[16];
};

// Fields beyond the declared size fail; unknown bytes inside it are skipped.
int KytProto_ReadAddress(KytStream* s, KytProtoAddress* address);
// Computes the size, stores it (and the name flag of a kind-1 address) in the record and writes it first.
int KytProto_WriteAddress(KytStream* s, KytProtoAddress* address);

struct KytProtoNetworkMsg {
    uint32_t msgSize;
    uint8_t msgFlags;
    uint8_t msgType;
    uint8_t subtype; // not 0 before a read: the subtype demanded
    uint8_t flags;
    uint8_t firstCount;  // at most 16
    uint8_t secondCount; // at most 4
    KytProtoAddress first[KYT_NETWORK_MAX_FIRST];
    KytProtoAddress second[KYT_NETWORK_MAX_SECOND];
};

int KytProto_ReadNetworkMsg(KytStream* s, KytProtoNetworkMsg* msg);
int KytProto_WriteNetworkMsg(KytStream* s, KytProtoNetworkMsg* msg);

// ---- DESKTOP (type 71) and SESSION (type 73) ----

struct KytProtoDesktopMsg {
    uint32_t msgSize;
    uint8_t msgFlags;
    uint8_t msgType;
    uint8_t subtype;
    uint8_t flags;
    uint8_t value1;        // subtype 1
    uint8_t value2;        // subtype 1
    KytProtoString64 text; // subtype 1
};

int KytProto_ReadDesktopMsg(KytStream* s, KytProtoDesktopMsg* msg);
int KytProto_WriteDesktopMsg(KytStream* s, KytProtoDesktopMsg* msg);

struct KytProtoSessionMsg {
    uint32_t msgSize;
    uint8_t msgFlags;
    uint8_t msgType;
    uint8_t subtype;
    uint8_t flags;
    uint16_t value; // subtypes 1 and 2
};

int KytProto_ReadSessionMsg(KytStream* s, KytProtoSessionMsg* msg);
int KytProto_WriteSessionMsg(KytStream* s, const KytProtoSessionMsg* msg);
