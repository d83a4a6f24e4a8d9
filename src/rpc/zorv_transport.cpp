#include "rpc/zorv_transport.h"

struct ZorvTransport {
    int kind = ZORV_TRANSPORT_KIND_STREAM;
};

int ZorvTransport_NormalizeUrl(const char*, ZorvTransportUrl*) { return -1; }
int ZorvTransport_SchemeKind(const char*, bool*) { return ZORV_TRANSPORT_KIND_STREAM; }
ZorvTransport* ZorvTransport_New() { return new ZorvTransport; }
void ZorvTransport_Free(ZorvTransport* transport) { delete transport; }
bool ZorvTransport_SetCallback(ZorvTransport*, int, KytTlsVerifyFn, void*) { return false; }
int ZorvTransport_Connect(ZorvTransport*, const char*, uint32_t, kyt_event) { return -1; }
int ZorvTransport_Send(ZorvTransport*, const void*, uint32_t) { return -1; }
int ZorvTransport_WaitData(ZorvTransport*, size_t, uint32_t) { return -1; }
uint8_t* ZorvTransport_ViewData(ZorvTransport*, size_t) { return nullptr; }
int ZorvTransport_SeekData(ZorvTransport*, size_t) { return 0; }
int ZorvTransport_GetEventHandles(ZorvTransport*, kyt_event*) { return 0; }
int ZorvTransport_GetKind(const ZorvTransport*) { return ZORV_TRANSPORT_KIND_STREAM; }
bool ZorvTransport_IsSecure(const ZorvTransport*) { return false; }
const char* ZorvTransport_GetHost(const ZorvTransport*) { return ""; }
const char* ZorvTransport_GetUrl(const ZorvTransport*) { return ""; }
int32_t ZorvTransport_GetPort(const ZorvTransport*) { return 0; }
