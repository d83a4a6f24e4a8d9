// Brokered sessions: the record of one session on one side, its place in the broker client's session list and the
// sharer's answers to the messages that the broker relays (initiate, exchange, complete, terminate, status).
//
// Contract of what is here so far: the operations through which the broker client's HTTP handler reaches the
// sessions. Until the session modules land, every one of them refuses: no session is made (New gives NULL),
// none is found (HasKey is false), and each message handler returns -1 without a response, so the handler
// answers each relayed session message with its own failure reply. Every function accepts NULL.
#pragma once

#include "rpc/zorv_http.h"
#include "utils/event.h"

#include <cstdint>

struct KytVaz;
struct KytVazSession;
struct KytTransport;

// A new session holding a reference on the client (NULL: the default client); NULL when it cannot be made.
KytVazSession* KytVazSession_New(KytVaz* client);
// Stops and frees the session; does not take it out of the session list (Release does).
void KytVazSession_Free(KytVazSession* session);
// Takes the session out of its broker client's session list.
void KytVazSession_Release(KytVazSession* session);
// TRUE when the session's key (the first 32 bits of its binary id) equals the key.
bool KytVazSession_HasKey(const KytVazSession* session, uint32_t key);

uint32_t KytVazSession_GetVersion(const KytVazSession* session); // 0 for NULL
void KytVazSession_SetVersion(KytVazSession* session, uint32_t version);
// Marks the session as made for an incoming initiate message (the sharer's side).
void KytVazSession_SetServerSide(KytVazSession* session, bool serverSide);
// Starts the session's teardown: TRUE for the one caller that set the closing flag, FALSE when it was set already
// (test and set are one atomic step).
bool KytVazSession_BeginClosing(KytVazSession* session);
KytTransport* KytVazSession_GetTransport(const KytVazSession* session); // NULL for NULL; not owned

// The sharer's answers to relayed messages: each sets the call's response and returns 1, or returns 0 or less.
int KytVazSession_InitiateV2_s(KytVazSession* session, ZorvHttpCall* call);
int KytVazSession_InitiateV3_s(KytVazSession* session, ZorvHttpCall* call);
int KytVazSession_ExchangeV2_s(KytVazSession* session, ZorvHttpCall* call, uint32_t timeoutMs, kyt_event cancel);
int KytVazSession_ExchangeV3_s(KytVazSession* session, ZorvHttpCall* call, uint32_t timeoutMs, kyt_event cancel);
int KytVazSession_CompleteV2_s(KytVazSession* session, ZorvHttpCall* call, uint32_t timeoutMs, kyt_event cancel);
int KytVazSession_CompleteV3_s(KytVazSession* session, ZorvHttpCall* call, uint32_t timeoutMs);
int KytVazSession_TerminateV3_s(KytVazSession* session, ZorvHttpCall* call, uint32_t timeoutMs);
int KytVazSession_GetStatusV3_s(KytVazSession* session, ZorvHttpCall* call, uint32_t timeoutMs);
