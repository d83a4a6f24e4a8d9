/*
 * Converts file-transfer messages between KytFileTransferMsg records and their bytes on a
 * KytStream, and names and traces them for the log. A message starts with a 4-byte header (type,
 * flags, 16-bit id), and the type alone selects the body that follows. Reader and writer must
 * agree on the body layouts, so a change in one needs its twin in the other. A name that was read
 * is a heap copy owned by the record until KytFileTransferMsg_Uninit, while chunk data is only a
 * pointer into the stream's buffer.
 */
#include <cstdlib>
#include <cstring>

#include "channel/filetransfer/filetransfer.h"
#include "utils/log.h"

namespace {

constexpr const char* TAG = "KytFileTransfer";

// Consulted by the writer's default branch: a type listed here gets a 4-byte status behind its
// header, and one that is neither here nor in the writer's switch goes out as a bare header, as
// the suspend, resume, cancel and complete requests do.
bool HasStatus(uint8_t type)
{
    switch (type) {
    case KYT_FILE_TRANSFER_ABORT:
    case KYT_FILE_TRANSFER_CREATE_RSP:
    case KYT_FILE_TRANSFER_RETRY_RSP:
    case KYT_FILE_TRANSFER_SUSPEND_RSP:
    case KYT_FILE_TRANSFER_RESUME_RSP:
    case KYT_FILE_TRANSFER_CANCEL_RSP:
    case KYT_FILE_TRANSFER_COMPLETE_RSP:
        return true;
    default:
        return false;
    }
}

} // namespace

// The results are string literals, so nobody frees them, and an unknown type gives "Unknown"
// rather than null, which lets callers pass the result straight to %s.
const char* KytFileTransferMsg_GetTypeName(uint8_t type)
{
    switch (type) {
    case KYT_FILE_TRANSFER_CAPSET_REQ:
        return "FileTransferCapsetReq";
    case KYT_FILE_TRANSFER_CAPSET_RSP:
        return "FileTransferCapsetRsp";
    case KYT_FILE_TRANSFER_ABORT:
        return "FileTransferAbort";
    case KYT_FILE_TRANSFER_CREATE_REQ:
        return "FileTransferCreateReq";
    case KYT_FILE_TRANSFER_CREATE_RSP:
        return "FileTransferCreateRsp";
    case KYT_FILE_TRANSFER_RETRY_REQ:
        return "FileTransferRetryReq";
    case KYT_FILE_TRANSFER_RETRY_RSP:
        return "FileTransferRetryRsp";
    case KYT_FILE_TRANSFER_SUSPEND_REQ:
        return "FileTransferSuspendReq";
    case KYT_FILE_TRANSFER_SUSPEND_RSP:
        return "FileTransferSuspendRsp";
    case KYT_FILE_TRANSFER_RESUME_REQ:
        return "FileTransferResumeReq";
    case KYT_FILE_TRANSFER_RESUME_RSP:
        return "FileTransferResumeRsp";
    case KYT_FILE_TRANSFER_CANCEL_REQ:
        return "FileTransferCancelReq";
    case KYT_FILE_TRANSFER_CANCEL_RSP:
        return "FileTransferCancelRsp";
    case KYT_FILE_TRANSFER_COMPLETE_REQ:
        return "FileTransferCompleteReq";
    case KYT_FILE_TRANSFER_COMPLETE_RSP:
        return "FileTransferCompleteRsp";
    case KYT_FILE_TRANSFER_DATA:
        return "FileTransferData";
    default:
        return "Unknown";
    }
}

// Frees the name only, since the data pointer is borrowed from the stream. The name must be null
// or come from malloc, as the reader's does; clearing it afterwards makes a second call harmless.
void KytFileTransferMsg_Uninit(KytFileTransferMsg* msg)
{
    if (!msg)
        return;
    free(msg->name);
    msg->name = nullptr;
    msg->nameLength = 0;
}

// Returns 1, or -1 on a null argument or a message cut short. The record is reset without freeing
// its old name, so a reused one goes through KytFileTransferMsg_Uninit first. No failure comes
// after a name is stored, so -1 leaves nothing new to free.
int KytProto_ReadFileTransferMsg(KytStream* s, KytFileTransferMsg* msg)
{
    if (!s || !msg)
        return -1;
    *msg = KytFileTransferMsg{};
    if (!KytStream_CheckSafeRead(s, 4))
        return -1;
    msg->type = KytStream_Read_UINT8(s);
    msg->flags = KytStream_Read_UINT8(s);
    msg->id = KytStream_Read_UINT16(s);
    switch (msg->type) {
    case KYT_FILE_TRANSFER_CAPSET_REQ:
    case KYT_FILE_TRANSFER_CAPSET_RSP:
        if (!KytStream_CheckSafeRead(s, 12))
            return -1;
        msg->capabilities = KytStream_Read_UINT32(s);
        msg->chunkSize = KytStream_Read_UINT32(s);
        msg->reserved = KytStream_Read_UINT32(s);
        break;
    case KYT_FILE_TRANSFER_ABORT:
    case KYT_FILE_TRANSFER_CREATE_RSP:
    case KYT_FILE_TRANSFER_RETRY_RSP:
        if (!KytStream_CheckSafeRead(s, 4))
            return -1;
        msg->status = KytStream_Read_UINT32(s);
        break;
    case KYT_FILE_TRANSFER_CREATE_REQ:
    case KYT_FILE_TRANSFER_RETRY_REQ: {
        if (!KytStream_CheckSafeRead(s, 8))
            return -1;
        msg->size = KytStream_Read_UINT64(s);
        if (!KytStream_CheckSafeRead(s, 2))
            return -1;
        // The length leaves out the terminator, which is on the wire all the same: "a.txt" has
        // length 5 and takes 6 bytes, hence the + 1 in the check, the allocation and the read.
        const uint16_t length = KytStream_Read_UINT16(s);
        if (!KytStream_CheckSafeRead(s, static_cast<size_t>(length) + 1))
            return -1;
        msg->name = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
        if (!msg->name)
            return -1;
        KytStream_Read(s, msg->name, static_cast<size_t>(length) + 1);
        // Overwrites whatever byte arrived last, so the name is terminated even when the peer sent
        // something else there.
        msg->name[length] = '\0';
        msg->nameLength = length;
        break;
    }
    case KYT_FILE_TRANSFER_SUSPEND_RSP:
    case KYT_FILE_TRANSFER_RESUME_RSP:
    case KYT_FILE_TRANSFER_CANCEL_RSP:
    case KYT_FILE_TRANSFER_COMPLETE_RSP:
        // A short answer reads as success.
        if (KytStream_CheckSafeRead(s, 4))
            msg->status = KytStream_Read_UINT32(s);
        break;
    case KYT_FILE_TRANSFER_DATA:
        if (!KytStream_CheckSafeRead(s, 4))
            return -1;
        msg->dataSize = KytStream_Read_UINT32(s);
        if (!KytStream_CheckSafeRead(s, msg->dataSize))
            return -1;
        if (msg->dataSize != 0) {
            // No copy is made: the pointer holds only as long as the stream's buffer does. The
            // seek moves past the chunk, and an empty chunk leaves data null.
            msg->data = s->pointer;
            KytStream_Seek(s, msg->dataSize);
        }
        break;
    // Requests without a body end up here, and so do unknown types: both succeed with the header
    // alone, and the caller has to judge the type.
    default:
        break;
    }
    if (msg->type != KYT_FILE_TRANSFER_DATA)
        KytProto_TraceFileTransferMsg(msg, true);
    return 1;
}

// Returns 1 or -1. The header is written before the body is checked, so after -1 the stream may
// hold a partial message that must not be sent.
int KytProto_WriteFileTransferMsg(KytStream* s, const KytFileTransferMsg* msg)
{
    if (!s || !msg || !KytStream_CheckSafeWrite(s, 4))
        return -1;
    KytStream_Write_UINT8(s, msg->type);
    KytStream_Write_UINT8(s, msg->flags);
    KytStream_Write_UINT16(s, msg->id);
    switch (msg->type) {
    case KYT_FILE_TRANSFER_CAPSET_REQ:
    case KYT_FILE_TRANSFER_CAPSET_RSP:
        if (!KytStream_CheckSafeWrite(s, 12))
            return -1;
        KytStream_Write_UINT32(s, msg->capabilities);
        KytStream_Write_UINT32(s, msg->chunkSize);
        KytStream_Write_UINT32(s, msg->reserved);
        break;
    case KYT_FILE_TRANSFER_CREATE_REQ:
    case KYT_FILE_TRANSFER_RETRY_REQ: {
        // A null name is sent as an empty one. The writer measures the string itself and ignores
        // nameLength.
        const size_t length = msg->name ? strnlen(msg->name, 0xFFFF) : 0;
        if (msg->name && msg->name[length] != '\0')
            return -1; // longer than a 16-bit length can carry
        // Size, length field, name and terminator: "a.txt" needs 8 + 2 + 5 + 1 = 16 bytes.
        if (!KytStream_CheckSafeWrite(s, 8 + 2 + length + 1))
            return -1;
        KytStream_Write_UINT64(s, msg->size);
        KytStream_Write_UINT16(s, static_cast<uint16_t>(length));
        if (length)
            KytStream_Write(s, msg->name, length);
        KytStream_Write_UINT8(s, 0);
        break;
    }
    case KYT_FILE_TRANSFER_DATA:
        // A size with no buffer behind it is refused, because the copy below would read from null;
        // size 0 with null data is a valid empty chunk.
        if (msg->dataSize && !msg->data)
            return -1;
        if (!KytStream_CheckSafeWrite(s, 4 + static_cast<size_t>(msg->dataSize)))
            return -1;
        KytStream_Write_UINT32(s, msg->dataSize);
        if (msg->dataSize)
            KytStream_Write(s, msg->data, msg->dataSize);
        break;
    default:
        if (HasStatus(msg->type)) {
            if (!KytStream_CheckSafeWrite(s, 4))
                return -1;
            KytStream_Write_UINT32(s, msg->status);
        }
        break;
    }
    // Data messages stay out of the trace here and in the reader, since a transfer sends one for
    // each chunk.
    if (msg->type != KYT_FILE_TRANSFER_DATA)
        KytProto_TraceFileTransferMsg(msg, false);
    return 1;
}

void KytProto_TraceFileTransferMsg(const KytFileTransferMsg* msg, bool incoming)
{
    if (!msg)
        return;
    // The logger is looked up once, on the first call, and the level test then spares the
    // formatting work when debug output is off.
    static KytLogger* logger = KytLog_Get(TAG);
    if (!KytLog_IsLevelActive(logger, KYT_LOG_DEBUG))
        return;
    const char* dir = incoming ? "<<" : ">>";
    const int id = msg->id;
    switch (msg->type) {
    case KYT_FILE_TRANSFER_CAPSET_REQ:
    case KYT_FILE_TRANSFER_CAPSET_RSP:
        KYT_LOG_D(TAG, "%s %s: capabilities: 0x%08X chunkSize: %d", dir, KytFileTransferMsg_GetTypeName(msg->type),
                  msg->capabilities, static_cast<int>(msg->chunkSize));
        break;
    case KYT_FILE_TRANSFER_ABORT:
        KYT_LOG_D(TAG, "%s FileTransferAbort: id: %d status: 0x%08X", dir, id, msg->status);
        break;
    case KYT_FILE_TRANSFER_CREATE_REQ:
    case KYT_FILE_TRANSFER_RETRY_REQ:
        KYT_LOG_D(TAG, "%s %s: id: %d size: %d name: %s", dir, KytFileTransferMsg_GetTypeName(msg->type), id,
                  static_cast<int>(msg->size), msg->name ? msg->name : "");
        break;
    case KYT_FILE_TRANSFER_CREATE_RSP:
    case KYT_FILE_TRANSFER_RETRY_RSP:
    case KYT_FILE_TRANSFER_SUSPEND_RSP:
    case KYT_FILE_TRANSFER_RESUME_RSP:
    case KYT_FILE_TRANSFER_CANCEL_RSP:
    case KYT_FILE_TRANSFER_COMPLETE_RSP:
        KYT_LOG_D(TAG, "%s %s: id: %d status: 0x%04X", dir, KytFileTransferMsg_GetTypeName(msg->type), id, msg->status);
        break;
    case KYT_FILE_TRANSFER_SUSPEND_REQ:
    case KYT_FILE_TRANSFER_RESUME_REQ:
    case KYT_FILE_TRANSFER_CANCEL_REQ:
    case KYT_FILE_TRANSFER_COMPLETE_REQ:
        KYT_LOG_D(TAG, "%s %s: id: %d", dir, KytFileTransferMsg_GetTypeName(msg->type), id);
        break;
    // Reader and writer both skip the trace for data messages, so this case serves direct calls
    // only.
    case KYT_FILE_TRANSFER_DATA:
        KYT_LOG_D(TAG, "%s FileTransferData: id: %d size: %d", dir, id, static_cast<int>(msg->dataSize));
        break;
    default:
        break;
    }
}
