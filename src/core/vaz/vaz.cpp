// Interfaces first; bodies follow.
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include "core/vaz/vaz.h"

KytVaz* KytVaz_Get(const char* url)
{ return nullptr; }

KytVaz* KytVaz_GetOnce(bool loadIds)
{ return nullptr; }

int32_t KytVaz_AddRef(KytVaz* client)
{ return 0; }

int32_t KytVaz_GetRef(KytVaz* client)
{ return 0; }

void KytVaz_Release(KytVaz* client)
{}

bool KytVaz_CompareUrl(KytVaz* client, const char* url)
{ return false; }

KytVaz* KytVaz_New(bool loadIds)
{ return nullptr; }

void KytVaz_Free(KytVaz* client)
{}

int KytVaz_Init(KytVaz* client)
{ return 0; }

bool KytVaz_RegisterCallback(KytVaz* client, const char* name, KytCallbackFunction function, void* context)
{ return false; }

int KytVaz_Stop(KytVaz* client)
{ return 0; }

void KytVaz_EditEnter(KytVaz* client)
{}

bool KytVaz_EditLeave(KytVaz* client)
{ return false; }

void KytVaz_SetSettings(KytVaz* client, KytSettings* settings)
{}

void KytVaz_ImportSettings(KytVaz* client, KytSettings* settings)
{}

void KytVaz_ExportSettings(KytVaz* client, KytSettings* settings)
{}

const char* KytVaz_GetUrl(KytVaz* client)
{ return nullptr; }

const char* KytVaz_GetHttpUrl(KytVaz* client)
{ return nullptr; }

const char* KytVaz_GetId(KytVaz* client)
{ return nullptr; }

const char* KytVaz_GetToken(KytVaz* client)
{ return nullptr; }

const char* KytVaz_GetLocalId(KytVaz* client)
{ return nullptr; }

const char* KytVaz_GetMachineName(KytVaz* client)
{ return nullptr; }

const char* KytVaz_GetUserAgent(KytVaz* client)
{ return nullptr; }

const char* KytVaz_GetClientType(KytVaz* client)
{ return nullptr; }

const char* KytVaz_GetServerType(KytVaz* client)
{ return nullptr; }

const char* KytVaz_GetClientUniqueId(KytVaz* client)
{ return nullptr; }

const char* KytVaz_GetServerUniqueId(KytVaz* client)
{ return nullptr; }

const char* KytVaz_GetMachineUniqueId(KytVaz* client)
{ return nullptr; }

int64_t KytVaz_GetClockDiff(KytVaz* client)
{ return 0; }

const char* KytVaz_GetConnectionInfo(KytVaz* client)
{ return nullptr; }

const char* KytVaz_GetGrellUrl(KytVaz* client)
{ return nullptr; }

const char* KytVaz_GetBrandingUrl(KytVaz* client)
{ return nullptr; }

const char* KytVaz_GetBrandingHash(KytVaz* client)
{ return nullptr; }

uint32_t KytVaz_GetVersion(KytVaz* client)
{ return 0; }

uint32_t KytVaz_GetState(KytVaz* client)
{ return 0; }

bool KytVaz_GetEnabled(KytVaz* client)
{ return false; }

bool KytVaz_GetOnDemand(KytVaz* client)
{ return false; }

bool KytVaz_IsServiceProcess(KytVaz* client)
{ return false; }

bool KytVaz_LoginRequired(KytVaz* client)
{ return false; }

bool KytVaz_VynRelayRequired(KytVaz* client)
{ return false; }

const char* KytVaz_GetPopToken(KytVaz* client)
{ return nullptr; }

const char* KytVaz_GetAuthContextId(KytVaz* client)
{ return nullptr; }

uint32_t KytVaz_GetZorvPeerId(KytVaz* client)
{ return 0; }

KytCert* KytVaz_GetServerCert(KytVaz* client)
{ return nullptr; }

const char* KytVaz_GetServerPeerCertPath(KytVaz* client)
{ return nullptr; }

const char* KytVaz_GetServerPeerKeyPath(KytVaz* client)
{ return nullptr; }

KytVazHttpClient* KytVaz_GetHttpClient(KytVaz* client)
{ return nullptr; }

void KytVaz_SetUrl(KytVaz* client, const char* url)
{}

void KytVaz_SetEnabled(KytVaz* client, bool enabled)
{}

int KytVaz_SetOnDemand(KytVaz* client, bool onDemand)
{ return 0; }

void KytVaz_SetId(KytVaz* client, const char* id)
{}

void KytVaz_SetToken(KytVaz* client, const char* token)
{}

void KytVaz_SetPopToken(KytVaz* client, const char* token)
{}

void KytVaz_SetClockDiff(KytVaz* client, int64_t seconds)
{}

void KytVaz_SetVersion(KytVaz* client, uint32_t version)
{}

void KytVaz_SetServer(KytVaz* client, KytServer* server)
{}

void KytVaz_SetServiceProcess(KytVaz* client, bool serviceProcess)
{}

void KytVaz_SetLoginRequired(KytVaz* client, bool required)
{}

int KytVaz_SetBrandingUrl(KytVaz* client, const char* url)
{ return 0; }

int KytVaz_SetBrandingHash(KytVaz* client, const char* hash)
{ return 0; }

int KytVaz_SetAuthContextId(KytVaz* client, const char* text)
{ return 0; }

void KytVaz_ResetClientUniqueId(KytVaz* client)
{}

void KytVaz_ResetServerUniqueId(KytVaz* client)
{}

void KytVaz_SetServerCertFunction(KytVazServerCertFn function)
{}

int KytVaz_GetAccessToken(KytVaz* client, char* buffer, size_t size)
{ return 0; }

bool KytVaz_CheckError(const char* callName, uint32_t status, int32_t rpcResult)
{ return false; }

KytVazClientInfo* KytVazClientInfo_New(uint32_t state, const char* localId, const char* url,
                                       const char* connectionInfo)
{ return nullptr; }

KytVazClientInfo* KytVazClientInfo_Clone(const KytVazClientInfo* info)
{ return nullptr; }

void KytVazClientInfo_Free(KytVazClientInfo* info)
{}

uint32_t KytVazClientInfo_GetState(const KytVazClientInfo* info)
{ return 0; }

const char* KytVazClientInfo_GetLocalId(const KytVazClientInfo* info)
{ return nullptr; }

const char* KytVazClientInfo_GetUrl(const KytVazClientInfo* info)
{ return nullptr; }

const char* KytVazClientInfo_GetConnectionInfo(const KytVazClientInfo* info)
{ return nullptr; }
