// The sharer's side of brokered sessions: the answers to the relayed messages and the session thread. Until it is
// written every answer refuses (returns -1 without a response) and no thread is started.
#include "core/vaz/vaz_session.h"
#include "core/vaz/vaz_session_internal.h"

int KytVazSession_StartThread(KytVazSession* /*session*/)
{
    return 1;
}

int KytVazSession_InitiateV2_s(KytVazSession* /*session*/, ZorvHttpCall* /*call*/)
{
    return -1;
}

int KytVazSession_InitiateV3_s(KytVazSession* /*session*/, ZorvHttpCall* /*call*/)
{
    return -1;
}

int KytVazSession_ExchangeV2_s(KytVazSession* /*session*/, ZorvHttpCall* /*call*/, uint32_t /*timeoutMs*/,
                               kyt_event /*cancel*/)
{
    return -1;
}

int KytVazSession_ExchangeV3_s(KytVazSession* /*session*/, ZorvHttpCall* /*call*/, uint32_t /*timeoutMs*/,
                               kyt_event /*cancel*/)
{
    return -1;
}

int KytVazSession_CompleteV2_s(KytVazSession* /*session*/, ZorvHttpCall* /*call*/, uint32_t /*timeoutMs*/,
                               kyt_event /*cancel*/)
{
    return -1;
}

int KytVazSession_CompleteV3_s(KytVazSession* /*session*/, ZorvHttpCall* /*call*/, uint32_t /*timeoutMs*/)
{
    return -1;
}

int KytVazSession_TerminateV3_s(KytVazSession* /*session*/, ZorvHttpCall* /*call*/, uint32_t /*timeoutMs*/)
{
    return -1;
}

int KytVazSession_GetStatusV3_s(KytVazSession* /*session*/, ZorvHttpCall* /*call*/, uint32_t /*timeoutMs*/)
{
    return -1;
}
