// The messages of the clipboard channel "KytClipboard": their record, reader, writer and trace, the names of the
// standard clipboard formats and the table that maps the formats of the peer onto local ones.
#pragma once

#include <cstdint>

#include "core/proto.h"
#include "utils/stream.h"

// Message types.
enum KytClipboardMsgType : uint8_t {
    KYT_CLIPBOARD_CAPABILITIES_REQ = 1,
    KYT_CLIPBOARD_CAPABILITIES_RSP = 2,
    KYT_CLIPBOARD_CONTROL_REQ = 3,
    KYT_CLIPBOARD_CONTROL_RSP = 4,
    KYT_CLIPBOARD_SUSPEND_REQ = 5,
    KYT_CLIPBOARD_SUSPEND_RSP = 6,
    KYT_CLIPBOARD_RESUME_REQ = 7,
    KYT_CLIPBOARD_RESUME_RSP = 8,
    KYT_CLIPBOARD_FORMAT_LIST_REQ = 9,
    KYT_CLIPBOARD_FORMAT_LIST_RSP = 10,
    KYT_CLIPBOARD_FORMAT_DATA_REQ = 11,
    KYT_CLIPBOARD_FORMAT_DATA_RSP = 12,
};

constexpr uint8_t KYT_CLIPBOARD_FLAG_FAILED = 0x80; // a response that reports a failure
constexpr int32_t KYT_CLIPBOARD_MAX_FORMATS = 256;  // room in a message; at most 255 travel
constexpr uint16_t KYT_CLIPBOARD_MAX_SENT_FORMATS = 255;
// The most data bytes a format data response may carry: what fits with its 12-byte header into one session message
// body. A larger one is refused when it is read, so no peer data beyond it ever reaches the local clipboard, and an
// end asked for more answers with a failure.
constexpr uint32_t KYT_CLIPBOARD_DATA_RSP_HEADER = 12;
constexpr uint32_t KYT_CLIPBOARD_MAX_DATA_SIZE = KYT_PROTO_MAX_BODY_SIZE - KYT_CLIPBOARD_DATA_RSP_HEADER;

// Windows standard clipboard format numbers that the companions map.
constexpr uint32_t KYT_CF_TEXT = 1;
constexpr uint32_t KYT_CF_BITMAP = 2;
constexpr uint32_t KYT_CF_DIB = 8;
constexpr uint32_t KYT_CF_UNICODETEXT = 13;
constexpr uint32_t KYT_CF_HDROP = 15;
constexpr uint32_t KYT_CF_STANDARD_COUNT = 18;

struct KytClipboardFormat {
    uint32_t id;
    KytProtoString256 name;
};

struct KytClipboardMsg {
    uint8_t type;
    uint8_t flags;  // KYT_CLIPBOARD_FLAG_FAILED in a failed response; 0 in every request
    uint16_t value; // capabilities (1, 2), controlState (3, 4), sequenceId (9 to 12); 0 in 5 to 8
    uint16_t count; // type 9
    KytClipboardFormat formats[KYT_CLIPBOARD_MAX_FORMATS];
    uint32_t formatId;   // types 11, 12
    uint32_t formatSize; // type 12
    uint8_t* data;       // type 12: allocated by the reader; the dispatcher frees it after the handler
};

// 1, or -1 when the stream is short (reader), a data response is larger than KYT_CLIPBOARD_MAX_DATA_SIZE (reader),
// memory is short or the stream cannot grow (writer). The reader leaves data null unless it succeeds with a type 12.
int KytProto_ReadClipboardMsg(KytStream* s, KytClipboardMsg* message);
int KytProto_WriteClipboardMsg(KytStream* s, KytClipboardMsg* message);
// One debug line under "KytClipboard" (sizes, ids and format names; never the data); 1.
int KytProto_TraceClipboardMsg(const KytClipboardMsg* message, bool received);
// "ClipboardCapabilitiesReq" to "ClipboardFormatDataRsp" for 1 to 12, null otherwise.
const char* KytClipboard_GetMsgName(uint8_t type);

// ---- Format mapping ----

struct KytClipboardFormatMapping {
    uint32_t localId;
    uint32_t remoteId;
    KytProtoString256 name;
};

struct KytClipboardFormatMappingTable {
    uint16_t count;
    KytClipboardFormatMapping entries[KYT_CLIPBOARD_MAX_FORMATS];
};

KytClipboardFormatMapping* KytClipboard_GetFormatMappingByLocalId(KytClipboardFormatMappingTable* table, uint32_t id);
KytClipboardFormatMapping* KytClipboard_GetFormatMappingByRemoteId(KytClipboardFormatMappingTable* table, uint32_t id);
// Exact, case-sensitive comparison.
KytClipboardFormatMapping* KytClipboard_GetFormatMappingByName(KytClipboardFormatMappingTable* table, const char* name);
// "CF_RAW" to "CF_DIBV5" for 0 to 17, null from 18 on.
const char* KytClipboard_GetStandardFormatName(uint32_t index);
// True only for a name longer than 3 characters that begins with "CF_" and equals one of the 18 names exactly.
bool KytClipboard_IsStandardFormatName(const char* name);
