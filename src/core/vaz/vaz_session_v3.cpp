// The version-3 session calls (being written: every entry point fails for now).
#include "core/vaz/vaz_session_v3.h"

uint32_t KytVazSession_InitiateV3_c(KytVazSession*, const char*, const char*, const char*, uint32_t, kyt_event)
{
    return KYT_VAZ_STATUS_INTERNAL;
}
uint32_t KytVazSession_TerminateV3(KytVazSession*, const char*, const char*, const char*, uint32_t)
{
    return KYT_VAZ_STATUS_INTERNAL;
}
uint32_t KytVazSession_CompleteV3(KytVazSession*, const char*, const char*, const char*, uint32_t)
{
    return KYT_VAZ_STATUS_INTERNAL;
}
uint32_t KytVazSession_GatherRelaysV3(KytVazSession*, const char*, const char*, const char*, char*, size_t, uint32_t)
{
    return KYT_VAZ_STATUS_INTERNAL;
}
