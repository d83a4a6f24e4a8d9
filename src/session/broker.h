// The viewer's way to the broker client. The broker client and its brokered sessions live in their own subsystem;
// the viewer reaches them only through this table of their calls, so that they can be swapped in as a whole. The
// default table stands for a broker that knows no peer: a session is made, the client counts as connected and every
// initiation answers -22 (peer not found), so a target id falls back to a direct connection.
#pragma once

#include <cstdint>

#include "utils/event.h"
#include "utils/guid.h"

struct KytVaz;
struct KytVazSession;
struct KytTransport;

// Broker results that the viewer maps to statuses.
constexpr int KYT_VAZ_UNAUTHORIZED = -16;
constexpr int KYT_VAZ_FORBIDDEN = -17;
constexpr int KYT_VAZ_LOOPBACK = -18;
constexpr int KYT_VAZ_PEER_NOT_FOUND = -22;

struct KytShareeBroker {
    // A brokered session on the client (null: the default client), holding its own reference on it; null on failure.
    KytVazSession* (*sessionNew)(KytVaz* vaz);
    KytVaz* (*sessionGetVaz)(KytVazSession* session);
    // 1 connected to the broker, 0 cancelled, negative on failure or when disabled.
    int (*vazWait)(KytVaz* vaz, uint32_t timeoutMs, kyt_event cancel);
    // Positive when the relayed transport is set up; else the negated broker status (-16, -17, -18, -22, ...).
    int (*sessionInitiate)(KytVazSession* session, const char* id, uint32_t timeoutMs, kyt_event cancel);
    KytTransport* (*sessionGetTransport)(KytVazSession* session); // ownership passes to the caller
    void (*sessionGetTargetPeerId)(KytVazSession* session, KytGuid* id);
    uint32_t (*sessionGetVersion)(KytVazSession* session);
    uint32_t (*sessionGetVynVersion)(KytVazSession* session);
    uint32_t (*vazGetVersion)(KytVaz* vaz);
    void (*sessionRelease)(KytVazSession* session);
    void (*sessionFree)(KytVazSession* session);
    void (*vazAddRef)(KytVaz* vaz);
    void (*vazRelease)(KytVaz* vaz);
};

// The table in use (process-wide); null restores the default one. Every entry of a table given must be set.
void KytShareeBroker_Set(const KytShareeBroker* broker);
const KytShareeBroker* KytShareeBroker_Get();
