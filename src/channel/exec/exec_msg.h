// Messages of the exec channel "KytExec". One message is the whole data of one Send request. Every message opens
// with a 4-byte header {8-bit type, 8-bit flags, 16-bit exec session id}, little-endian, followed by the body of its
// type. Field encodings inside bodies: String = 16-bit length n, n bytes and a NUL; VarStr = VarU32 length n, n
// bytes and a NUL; Buffer = 16-bit length n and n bytes.
//
// The traces of received and sent messages go to the "KytExec" logger at debug level. They name the style, the
// flags, the id and the lengths of the texts; command texts, file names, parameters and output may carry secrets
// and are never logged.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/proto.h"
#include "utils/stream.h"

struct KytExecChannel;

// ---- Message types ----

enum KytExecMsgType : uint8_t {
    KytExecCapset = 0,
    KytExecAbort = 1,
    KytExecCancelReq = 2,
    KytExecCancelRsp = 3,
    KytExecResult = 4,
    KytExecData = 5,
    KytExecNegotiateToken = 6,
    KytExecNegotiateResult = 7,
    KytExecRun = 16,
    KytExecCmd = 17,
    KytExecProcess = 18,
    KytExecShell = 19,
    KytExecBatch = 20,
    KytExecPowerShell = 21,
    KytExecApplescript = 22,
    KytExecSondr = 23,
};

constexpr size_t KYT_EXEC_HEADER_SIZE = 4;

// ---- Flags ----

constexpr uint8_t KYT_EXEC_FLAG_FIRST = 0x01;    // KytExecData: first chunk of the session's output
constexpr uint8_t KYT_EXEC_FLAG_LAST = 0x02;     // KytExecData: last chunk
constexpr uint8_t KYT_EXEC_FLAG_DATA = 0x08;     // KytExecData: always set by the sender
constexpr uint8_t KYT_EXEC_FLAG_RESPONSE = 0x40; // KytExecCapset: the response
constexpr uint8_t KYT_EXEC_FLAG_FAILURE = 0x80;  // KytExecResult, KytExecCancelRsp, KytExecNegotiateResult

// ---- Exec styles (one bit each; the request types 16 to 23) ----

constexpr uint32_t KYT_EXEC_STYLE_RUN = 0x01;
constexpr uint32_t KYT_EXEC_STYLE_CMD = 0x02;
constexpr uint32_t KYT_EXEC_STYLE_SHELL = 0x04;
constexpr uint32_t KYT_EXEC_STYLE_PROCESS = 0x08;
constexpr uint32_t KYT_EXEC_STYLE_BATCH = 0x10;
constexpr uint32_t KYT_EXEC_STYLE_POWERSHELL = 0x20;
constexpr uint32_t KYT_EXEC_STYLE_APPLESCRIPT = 0x40;
constexpr uint32_t KYT_EXEC_STYLE_SONDR = 0x80; // the system-information query

// The style bit of a request type (0 for any other type) and the request type of a style bit (0 for none).
uint32_t KytExec_StyleOfType(uint8_t type);
uint8_t KytExec_TypeOfStyle(uint32_t style);

// ---- Capabilities of KytExecCapset ----

constexpr uint32_t KYT_EXEC_CAPABILITY_SRD = 0x1;     // SRD inside the channel and encrypted credentials
constexpr uint32_t KYT_EXEC_CAPABILITY_SERVICE = 0x2; // a separate exec service (never tested by a receiver)

// ---- Limits ----

constexpr uint32_t KYT_EXEC_MAX_COMMAND = 65535;
constexpr uint32_t KYT_EXEC_MAX_DATA = 4096; // output bytes in one KytExecData

// ---- The decoded message ----

struct KytExecMsg {
    uint8_t type;
    uint8_t flags;
    uint16_t id;
    // KytExecCapset
    uint32_t capabilities;
    uint32_t execStyles;
    // KytExecAbort, KytExecCancelRsp, KytExecResult
    uint32_t status;
    // KytExecData: data points into the received bytes (not copied; valid while they are)
    uint32_t size;
    const uint8_t* data;
    // KytExecNegotiateToken: token is owned by the record, null for length 0
    uint8_t tokenReserved1;
    uint8_t tokenReserved2;
    uint16_t tokenLength;
    uint8_t* token;
    // KytExecNegotiateResult
    uint16_t resultReserved16;
    uint32_t resultReserved32;
    // Requests 16 to 23: texts and credentials read from the wire are owned by the record and NUL-terminated.
    uint32_t execFlags;
    KytProtoVarStr command;
    KytProtoString filename;
    KytProtoString parameters;
    KytProtoString directory;
    KytProtoString shell;
    KytProtoBuffer credentials;
};

// Releases what a decoded message owns (token, texts, credentials) and clears those fields. Do not call it on a
// message whose pointers belong to the caller.
void KytExecMsg_Free(KytExecMsg* message);

// Decodes one message from the stream (which spans the request's data) at its position: 1 with a filled record, or
// -1 when the stream is too short for the header or for the body of its type, or a text or buffer cannot be read.
// The credentials Buffer of Cmd, Process, Batch and PowerShell is read only when readCredentials is true; otherwise
// it is left unread. Bytes after the body are ignored. On failure nothing stays allocated.
int KytProto_ReadExecMsgEx(KytStream* s, KytExecMsg* message, bool readCredentials);
// As above, with the channel deciding the credentials rule: a sharing end reads the Buffer only after its peer's
// capability request announced capabilities bit 0; a viewing end (or no channel) always reads it.
int KytProto_ReadExecMsg(KytExecChannel* channel, KytStream* s, KytExecMsg* message);
// Encodes one message at the stream's position; 1, or -1 when the stream cannot grow or a field does not fit. The
// channel is not consulted.
int KytProto_WriteExecMsg(KytExecChannel* channel, KytStream* s, const KytExecMsg* message);
// The debug trace of one message (received: "<<", sent: ">>").
void KytProto_TraceExecMsg(const KytExecMsg* message, bool received);
