#include "channel/exec/exec_msg.h"

#include <cstdlib>
#include <cstring>

#include "channel/exec/exec_channel.h"
#include "utils/log.h"

namespace {

constexpr const char* TAG = "KytExec";

bool TakesCredentials(uint8_t type)
{
    return type == KytExecCmd || type == KytExecProcess || type == KytExecBatch || type == KytExecPowerShell;
}

const char* TypeName(uint8_t type)
{
    switch (type) {
    case KytExecRun:
        return "KytExecRun";
    case KytExecCmd:
        return "KytExecCmd";
    case KytExecProcess:
        return "KytExecProcess";
    case KytExecShell:
        return "KytExecShell";
    case KytExecBatch:
        return "KytExecBatch";
    case KytExecPowerShell:
        return "KytExecPowerShell";
    case KytExecApplescript:
        return "KytExecApplescript";
    case KytExecSondr:
        return "KytExecSondr";
    default:
        return "";
    }
}

int ReadBody(KytStream* s, KytExecMsg* m, bool readCredentials)
{
    switch (m->type) {
    case KytExecCapset:
        if (!KytStream_CheckSafeRead(s, 8))
            return -1;
        m->capabilities = KytStream_Read_UINT32(s);
        m->execStyles = KytStream_Read_UINT32(s);
        return 1;
    case KytExecAbort:
    case KytExecCancelRsp:
    case KytExecResult:
        if (!KytStream_CheckSafeRead(s, 4))
            return -1;
        m->status = KytStream_Read_UINT32(s);
        return 1;
    case KytExecCancelReq:
        return 1;
    case KytExecData:
        if (!KytStream_CheckSafeRead(s, 4))
            return -1;
        m->size = KytStream_Read_UINT32(s);
        if (!KytStream_CheckSafeRead(s, m->size))
            return -1;
        if (m->size > 0) {
            m->data = s->pointer;
            KytStream_Seek(s, m->size);
        }
        return 1;
    case KytExecNegotiateToken:
        if (!KytStream_CheckSafeRead(s, 4))
            return -1;
        m->tokenReserved1 = KytStream_Read_UINT8(s);
        m->tokenReserved2 = KytStream_Read_UINT8(s);
        m->tokenLength = KytStream_Read_UINT16(s);
        if (!KytStream_CheckSafeRead(s, m->tokenLength))
            return -1;
        if (m->tokenLength > 0) {
            m->token = static_cast<uint8_t*>(malloc(m->tokenLength));
            if (!m->token)
                return -1;
            KytStream_Read(s, m->token, m->tokenLength);
        }
        return 1;
    case KytExecNegotiateResult:
        if (!KytStream_CheckSafeRead(s, 6))
            return -1;
        m->resultReserved16 = KytStream_Read_UINT16(s);
        m->resultReserved32 = KytStream_Read_UINT32(s);
        return 1;
    case KytExecRun:
    case KytExecCmd:
    case KytExecProcess:
    case KytExecShell:
    case KytExecBatch:
    case KytExecPowerShell:
    case KytExecApplescript:
    case KytExecSondr:
        break;
    default:
        return 1; // undefined types decode as a bare header
    }
    if (!KytStream_CheckSafeRead(s, 4))
        return -1;
    m->execFlags = KytStream_Read_UINT32(s);
    if (m->type == KytExecProcess) {
        if (KytProto_ReadString(s, &m->filename) != 1 || KytProto_ReadString(s, &m->parameters) != 1 ||
            KytProto_ReadString(s, &m->directory) != 1)
            return -1;
    } else if (!KytProto_ReadVarStr(s, &m->command)) {
        return -1;
    }
    if (m->type == KytExecShell && KytProto_ReadString(s, &m->shell) != 1)
        return -1;
    if (TakesCredentials(m->type) && readCredentials && KytProto_ReadBuffer(s, &m->credentials) != 1)
        return -1;
    return 1;
}

uint32_t Len(const KytProtoString& s)
{
    return s.text ? s.length : 0;
}

} // namespace

uint32_t KytExec_StyleOfType(uint8_t type)
{
    switch (type) {
    case KytExecRun:
        return KYT_EXEC_STYLE_RUN;
    case KytExecCmd:
        return KYT_EXEC_STYLE_CMD;
    case KytExecProcess:
        return KYT_EXEC_STYLE_PROCESS;
    case KytExecShell:
        return KYT_EXEC_STYLE_SHELL;
    case KytExecBatch:
        return KYT_EXEC_STYLE_BATCH;
    case KytExecPowerShell:
        return KYT_EXEC_STYLE_POWERSHELL;
    case KytExecApplescript:
        return KYT_EXEC_STYLE_APPLESCRIPT;
    case KytExecSondr:
        return KYT_EXEC_STYLE_SONDR;
    default:
        return 0;
    }
}

uint8_t KytExec_TypeOfStyle(uint32_t style)
{
    for (uint8_t type = KytExecRun; type <= KytExecSondr; ++type) {
        if (KytExec_StyleOfType(type) == style)
            return type;
    }
    return 0;
}

void KytExecMsg_Free(KytExecMsg* m)
{
    if (!m)
        return;
    free(m->token);
    m->token = nullptr;
    m->tokenLength = 0;
    KytProto_FreeVarStr(&m->command);
    KytProto_FreeString(&m->filename);
    KytProto_FreeString(&m->parameters);
    KytProto_FreeString(&m->directory);
    KytProto_FreeString(&m->shell);
    KytProto_FreeBuffer(&m->credentials);
}

int KytProto_ReadExecMsgEx(KytStream* s, KytExecMsg* message, bool readCredentials)
{
    if (!s || !message)
        return -1;
    *message = KytExecMsg{};
    if (!KytStream_CheckSafeRead(s, KYT_EXEC_HEADER_SIZE))
        return -1;
    message->type = KytStream_Read_UINT8(s);
    message->flags = KytStream_Read_UINT8(s);
    message->id = KytStream_Read_UINT16(s);
    if (ReadBody(s, message, readCredentials) != 1) {
        KytExecMsg_Free(message);
        *message = KytExecMsg{};
        return -1;
    }
    KytProto_TraceExecMsg(message, true);
    return 1;
}

int KytProto_ReadExecMsg(KytExecChannel* channel, KytStream* s, KytExecMsg* message)
{
    return KytProto_ReadExecMsgEx(s, message, KytExecChannel_ReadsCredentials(channel));
}

int KytProto_WriteExecMsg(KytExecChannel*, KytStream* s, const KytExecMsg* m)
{
    if (!s || !m || !KytStream_CheckSafeWrite(s, KYT_EXEC_HEADER_SIZE))
        return -1;
    KytStream_Write_UINT8(s, m->type);
    KytStream_Write_UINT8(s, m->flags);
    KytStream_Write_UINT16(s, m->id);
    bool ok = true;
    switch (m->type) {
    case KytExecCapset:
        ok = KytStream_CheckSafeWrite(s, 8);
        if (ok) {
            KytStream_Write_UINT32(s, m->capabilities);
            KytStream_Write_UINT32(s, m->execStyles);
        }
        break;
    case KytExecAbort:
    case KytExecCancelRsp:
    case KytExecResult:
        ok = KytStream_CheckSafeWrite(s, 4);
        if (ok)
            KytStream_Write_UINT32(s, m->status);
        break;
    case KytExecCancelReq:
        break;
    case KytExecData: {
        const uint32_t size = m->data ? m->size : 0;
        ok = KytStream_CheckSafeWrite(s, size_t{4} + size);
        if (ok) {
            KytStream_Write_UINT32(s, size);
            if (size > 0)
                KytStream_Write(s, m->data, size);
        }
        break;
    }
    case KytExecNegotiateToken: {
        const uint16_t length = m->token ? m->tokenLength : 0;
        ok = KytStream_CheckSafeWrite(s, size_t{4} + length);
        if (ok) {
            KytStream_Write_UINT8(s, m->tokenReserved1);
            KytStream_Write_UINT8(s, m->tokenReserved2);
            KytStream_Write_UINT16(s, length);
            if (length > 0)
                KytStream_Write(s, m->token, length);
        }
        break;
    }
    case KytExecNegotiateResult:
        ok = KytStream_CheckSafeWrite(s, 6);
        if (ok) {
            KytStream_Write_UINT16(s, m->resultReserved16);
            KytStream_Write_UINT32(s, m->resultReserved32);
        }
        break;
    case KytExecRun:
    case KytExecCmd:
    case KytExecProcess:
    case KytExecShell:
    case KytExecBatch:
    case KytExecPowerShell:
    case KytExecApplescript:
    case KytExecSondr:
        ok = KytStream_CheckSafeWrite(s, 4);
        if (!ok)
            break;
        KytStream_Write_UINT32(s, m->execFlags);
        if (m->type == KytExecProcess) {
            ok = KytProto_WriteString(s, &m->filename) == 1 && KytProto_WriteString(s, &m->parameters) == 1 &&
                 KytProto_WriteString(s, &m->directory) == 1;
        } else {
            ok = KytProto_WriteVarStr(s, &m->command);
        }
        if (ok && m->type == KytExecShell)
            ok = KytProto_WriteString(s, &m->shell) == 1;
        if (ok && TakesCredentials(m->type))
            ok = KytProto_WriteBuffer(s, &m->credentials) == 1;
        break;
    default:
        break; // undefined types go out as the header alone
    }
    if (!ok)
        return -1;
    KytProto_TraceExecMsg(m, false);
    return 1;
}

void KytProto_TraceExecMsg(const KytExecMsg* m, bool received)
{
    if (!m)
        return;
    const char* dir = received ? "<<" : ">>";
    switch (m->type) {
    case KytExecCapset:
        KYT_LOG_D(TAG, "%s KytExecCapset: capabilities: 0x%08X execStyles: 0x%08X", dir, m->capabilities,
                  m->execStyles);
        break;
    case KytExecAbort:
        KYT_LOG_D(TAG, "%s KytExecAbort: id: %d status: 0x%08X", dir, m->id, m->status);
        break;
    case KytExecCancelReq:
        KYT_LOG_D(TAG, "%s KytExecCancelReq: id: %d", dir, m->id);
        break;
    case KytExecCancelRsp:
        KYT_LOG_D(TAG, "%s KytExecCancelRsp: id: %d status: 0x%08X", dir, m->id, m->status);
        break;
    case KytExecResult:
        KYT_LOG_D(TAG, "%s KytExecResult: status: 0x%08X", dir, m->status);
        break;
    case KytExecData:
        // The output itself may hold secrets: only its size is traced.
        KYT_LOG_D(TAG, "%s KytExecData: id: %d size: %d", dir, m->id, static_cast<int>(m->size));
        break;
    case KytExecProcess:
        KYT_LOG_D(TAG,
                  "%s KytExecProcess: id: %d style: 0x%02X execFlags: 0x%08X filename length: %u parameters length: "
                  "%u directory length: %u credentials length: %u",
                  dir, m->id, KytExec_StyleOfType(m->type), m->execFlags, Len(m->filename), Len(m->parameters),
                  Len(m->directory), m->credentials.data ? m->credentials.length : 0u);
        break;
    case KytExecRun:
    case KytExecCmd:
    case KytExecShell:
    case KytExecBatch:
    case KytExecPowerShell:
    case KytExecApplescript:
    case KytExecSondr:
        KYT_LOG_D(TAG, "%s %s: id: %d style: 0x%02X execFlags: 0x%08X command length: %u", dir, TypeName(m->type),
                  m->id, KytExec_StyleOfType(m->type), m->execFlags, m->command.text ? m->command.length : 0u);
        break;
    default:
        break; // negotiation messages and undefined types are not traced
    }
}
