// The version-2 session messages over the RPC link (being written: every call fails for now).
#include "core/vaz/vaz_session_v2.h"

int KytVaz_SessionCreateV2(KytVazSession*, const char*, uint32_t, kyt_event) { return -1; }
int KytVazSession_InitiateV2_c(KytVazSession*, const char*, uint32_t, kyt_event) { return -1; }
int KytVazSession_ConnectV2_c(KytVazSession*, uint32_t, kyt_event) { return -1; }
int KytVazSession_CompleteV2_c(KytVazSession*, const char*, uint32_t, kyt_event) { return -1; }
int KytVazSession_GatherRelaysV2(KytVazSession*, char**, uint32_t, kyt_event) { return -1; }
int KytVaz_SessionCompleteV2(KytVazSession*, uint32_t, kyt_event) { return -1; }
int KytVaz_SessionTerminateV2(KytVazSession*, uint32_t, kyt_event) { return -1; }
