// The session operations that the HTTP handler routes to, in their refusing form (see the header): no session
// record exists yet, so nothing here can make, find or answer one.
#include "core/vaz/vaz_session.h"

KytVazSession* KytVazSession_New(KytVaz* /*client*/)
{
    return nullptr;
}

void KytVazSession_Free(KytVazSession* /*session*/) {}

void KytVazSession_Release(KytVazSession* /*session*/) {}

bool KytVazSession_HasKey(const KytVazSession* /*session*/, uint32_t /*key*/)
{
    return false;
}

uint32_t KytVazSession_GetVersion(const KytVazSession* /*session*/)
{
    return 0;
}

void KytVazSession_SetVersion(KytVazSession* /*session*/, uint32_t /*version*/) {}

void KytVazSession_SetServerSide(KytVazSession* /*session*/, bool /*serverSide*/) {}

bool KytVazSession_BeginClosing(KytVazSession* /*session*/)
{
    return false;
}

KytTransport* KytVazSession_GetTransport(const KytVazSession* /*session*/)
{
    return nullptr;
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
