// One HTTP/1.1 exchange carried over ZorvRpc, and the HTTP trace.
//
// A ZorvHttpCall holds owned copies of a request text and a response text, each NUL-terminated after its length
// (the NUL is not counted). ZorvHttpCall_Init zeroes a record; the setters replace a copy (0, or
// ZORV_RPC_ERROR_MEMORY with the old copy left in place); ZorvHttpCall_Uninit frees both copies and zeroes the
// record again. For a relayed request the RPC peer fills callId and peerId (the sender's routing id); for an
// outgoing call callId is whatever the caller set and is only printed.
//
// The trace: one process-wide flag, read from ZORV_HTTP_TRACE when an RPC context is made. ZorvHttp_TraceText
// gives the text a trace line prints: the message's head without carriage returns and its body as it is (empty when
// the message has no end of head), with the value of every head field whose name ends in "Authorization" or in
// "Token" (any letter case) replaced by asterisks, continuation lines of such a field included, so no credential
// reaches a log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct ZorvHttpCall {
    uint32_t callId;
    uint32_t peerId;
    char* request;
    uint32_t requestLength;
    char* response;
    uint32_t responseLength;
};

void ZorvHttpCall_Init(ZorvHttpCall* call);
int32_t ZorvHttpCall_SetReq(ZorvHttpCall* call, const void* bytes, size_t length);
int32_t ZorvHttpCall_SetRsp(ZorvHttpCall* call, const void* bytes, size_t length);
void ZorvHttpCall_Uninit(ZorvHttpCall* call);

bool ZorvHttp_IsTraceEnabled();
void ZorvHttp_SetTraceEnabled(bool enabled);

// What a trace line shows of a message (see above). May throw std::bad_alloc.
std::string ZorvHttp_TraceText(const char* message, size_t length);
// The two trace lines of ZorvRpc_HttpCallSync, at debug level under "ZorvRpc"; nothing while the trace is off.
void ZorvHttp_TraceRequest(uint32_t peerId, uint32_t callId, const char* message, size_t length);
void ZorvHttp_TraceResponse(uint32_t peerId, uint32_t callId, const char* message, size_t length);
