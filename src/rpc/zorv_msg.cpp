#include "rpc/zorv_msg.h"

const char* ZorvRpc_ErrorName(int32_t) { return "UNKNOWN"; }
const char* ZorvRpc_MsgTypeName(uint8_t) { return "Unknown"; }
int32_t ZorvRpc_StatusFromFlags(uint16_t) { return 0; }
bool ZorvRpc_ParseHeader(const uint8_t*, size_t, ZorvRpcHeader*) { return false; }
void ZorvRpc_SetName(ZorvRpcName*, const char*) {}
void ZorvRpc_SetIdentity(ZorvRpcIdentity*, const char*) {}
void ZorvRpc_BuildHandshake(uint8_t*, uint16_t) {}
void ZorvRpc_BuildTerminate(uint8_t*, uint16_t, uint32_t, uint32_t) {}
bool ZorvRpc_EncodeCallMsg(KytStream*, const ZorvRpcCallHeader*, const uint8_t*, size_t) { return false; }
bool ZorvRpc_EncodeRegisterMsg(KytStream*, const ZorvRpcHeader*, const ZorvRpcIfaceDef*, size_t) { return false; }
bool ZorvRpc_EncodeResolveMsg(KytStream*, const ZorvRpcHeader*, uint32_t, const ZorvRpcIdentity*) { return false; }
bool ZorvRpc_DecodeHeader(KytStream*, ZorvRpcHeader*) { return false; }
bool ZorvRpc_DecodeCallMsg(KytStream*, ZorvRpcCallMsg*) { return false; }
bool ZorvRpc_DecodeRegisterMsg(KytStream*, ZorvRpcRegisterMsg*) { return false; }
bool ZorvRpc_DecodeResolveMsg(KytStream*, ZorvRpcResolveMsg*) { return false; }
bool ZorvRpc_DecodeIdentifyMsg(KytStream*, ZorvRpcIdentifyMsg*) { return false; }
