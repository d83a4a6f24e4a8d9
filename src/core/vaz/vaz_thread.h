// The broker client's thread and its connection cycle. Each client has one broker thread that keeps it connected to
// the broker router: it runs the connection attempts (discovery, the broker's public key, the RPC link and the
// resolution of "vaz", a new machine-registration client, the capabilities, the peer certificates and the
// identification), reconnects after the reconnection delay, drops an idle on-demand connection, runs the calls other
// threads post to the client's dispatch queue and notices when the RPC link ends.
//
// Contract:
// - Only the broker thread runs connection attempts, fires the client's timers and changes the state; KytVaz_Stop
//   disconnects on its caller's thread once the broker thread has ended. Other threads reach the broker thread
//   through KytVaz_Refresh, KytVaz_Stop and KytVaz_Wait (a synchronous call on the dispatch queue).
// - KytVaz_Stop (also run by the last KytVaz_Release) waits for the broker thread; it logs "KytVaz_Stop timeout"
//   after 15000 ms and keeps waiting, since the thread still uses the client. When the last reference is released on
//   the broker thread itself, the thread is not joined: it ends its loop and destroys the client as its last act.
// - The stop event stays signalled: a later KytVaz_Start starts a thread that ends at once, and a wait posted to a
//   stopping thread returns -1.
// - The loop waits at most 250 ms while a timer is queued and 100 ms otherwise; the dispatch queue is served on every
//   pass. No lock is held across a connection attempt, a wait or a callback.
// - The broker's public key is taken only from a 200 reply whose body is a PEM public key; anything else keeps the
//   key held (and its file "vaz-pub.pem", written 0600 in the broker folder, made 0700).
#pragma once

#include "core/vaz/vaz.h"
#include "utils/event.h"

#include <cstdint>

struct KytCert;
struct KytTimer;

constexpr uint32_t KYT_VAZ_STOP_TIMEOUT = 15000;     // ms the stop waits before it logs
constexpr uint32_t KYT_VAZ_LOOP_TIMER_WAIT = 250;    // ms, the longest wait while a timer is queued
constexpr uint32_t KYT_VAZ_LOOP_IDLE_WAIT = 100;     // ms, the wait with no timer queued
constexpr int64_t KYT_VAZ_MAX_CLOCK_DIFF = 10800;    // s, a larger difference with the broker fails the attempt
constexpr const char* KYT_VAZ_PUBLIC_KEY_PATH = "publish/key";
constexpr const char* KYT_VAZ_PUBLIC_KEY_FILE = "vaz-pub.pem";
constexpr int32_t KYT_VAZ_DISPATCH_WAIT = 1;         // the dispatch id of a wait

// Creates the broker thread when the client has none. 1, or -1 when it cannot be created.
int KytVaz_Start(KytVaz* client);
// Asks the broker thread to reconnect with the current settings.
void KytVaz_Refresh(KytVaz* client);
// 1 connected, 0 the caller's event fired, -1 disabled, no broker thread, timed out or the attempt failed. Blocks
// until the broker thread has run the wait (at most the time-out plus what an attempt takes). Not on the broker
// thread.
int KytVaz_Wait(KytVaz* client, uint32_t timeoutMs, kyt_event event);

// Internal, on the broker thread.
int KytVaz_Connect(KytVaz* client, uint32_t timeoutMs, kyt_event event); // 1 connected, -1 failed
int KytVaz_Capabilities(KytVaz* client, uint32_t timeoutMs, kyt_event event); // 1, 0 stopped, negative failure
int KytVaz_FetchPublicKey(KytVaz* client); // 1 or -1
// Makes sure of the broker folder and the server broker folder of the configuration's realm (both 0700). 1 or -1.
int KytVaz_GetVazPath(KytVaz* client);
// Queues the connection timer after the delay; a non-zero delay leaves a timer already queued alone.
void KytVaz_ScheduleConnect(KytVaz* client, uint32_t delayMs);
bool KytVaz_ConnectionCallback(KytTimer* timer, void* client, int32_t timeout, bool fired);
bool KytVaz_IdleCallback(KytTimer* timer, void* client, int32_t timeout, bool fired);

// The check of the broker router's TLS certificate (a KytTlsVerifyFn): the chain against the web trust store's CA
// chain for the host name. 1 valid, -1 not.
int KytVaz_VerifyX509Certificate(void* context, KytCert* chain, const char* serverName, const char* hostName,
                                 uint32_t* flags, void* reserved);
