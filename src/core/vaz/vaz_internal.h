// The broker client's record, shared by the modules of the broker library (connection cycle, identity and
// certificates, discovery, registration, sessions). Nothing outside src/core/vaz includes it; everyone else uses
// the functions of core/vaz/vaz.h.
//
// Ownership: the client owns every pointer member except `settings` and `server` (borrowed). Opaque members of
// other modules (RPC context and peer, machine-registration client) are freed by the module that creates them.
// The broker thread is the only writer of state, identity and RPC fields while it runs; state changes go through
// KytVaz_SetState only.
#pragma once

#include "core/vaz/vaz.h"
#include "utils/callback.h"
#include "utils/event.h"
#include "utils/guid.h"
#include "utils/timer.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

struct KytArrayList;
struct KytCertData;
struct KytDispatchQueue;
struct ZorvRpc;
struct ZorvRpcPeer;

// A NUL-terminated text field of at most N characters; longer values are cut at N.
template <size_t N> struct KytVazText {
    std::array<char, N + 1> data{};

    // Stores the value (NULL as ""); FALSE when it was cut.
    bool Set(const char* value)
    {
        const char* text = value ? value : "";
        size_t length = strnlen(text, N + 1);
        bool fits = length <= N;
        if (!fits)
            length = N;
        std::memcpy(data.data(), text, length);
        data[length] = '\0';
        return fits;
    }
    void Clear() { data[0] = '\0'; }
    const char* c_str() const { return data.data(); }
    bool empty() const { return data[0] == '\0'; }
    bool Equals(const char* value) const { return std::strcmp(data.data(), value ? value : "") == 0; }
};

// The broker's published configuration.
struct KytVazConfiguration {
    KytVazText<KYT_VAZ_NAME_LENGTH> routerUri;
    KytVazText<KYT_VAZ_NAME_LENGTH> identityServerUri;
    KytVazText<KYT_VAZ_NAME_LENGTH> pkiUri;
    KytVazText<KYT_VAZ_NAME_LENGTH> realm;
    KytVazText<KYT_VAZ_NAME_LENGTH> clientId;
};

// Slots of the callback table, in its order.
enum KytVazCallbackSlot : int {
    KYT_VAZ_SLOT_ON_STATE_CHANGE = 0,
    KYT_VAZ_SLOT_ON_GET_ACCESS_TOKEN = 1,
    KYT_VAZ_SLOT_VERIFY_X509_CERTIFICATE = 2,
    KYT_VAZ_SLOT_COUNT = 3,
};

struct KytVaz {
    std::array<KytCallback, KYT_VAZ_SLOT_COUNT + 1> callbacks{}; // closed by an empty entry
    std::mutex callbackLock;                                      // registration against calls; never held in one
    bool enabled = false;
    bool connectionRequested = true;
    bool changed = false;
    bool onDemand = false;
    bool serviceProcess = false;
    uint32_t capabilities = 0;
    uint32_t version = KYT_VAZ_DEFAULT_VERSION;
    int32_t refCount = 0; // under the registry lock
    std::atomic<uint32_t> state{KYT_VAZ_STATE_IDLE};
    kyt_event stopEvent = nullptr;
    kyt_event refreshEvent = nullptr;
    kyt_event connectedEvent = nullptr;
    std::thread thread;
    ZorvRpc* rpc = nullptr;
    int32_t connectAttempts = 0;
    KytTimer idleTimer;
    KytTimer connectionTimer;
    uint32_t idleDelay = KYT_VAZ_IDLE_DELAY;
    uint32_t connectTimeout = KYT_VAZ_CONNECT_TIMEOUT;
    uint32_t reconnectionDelay = KYT_VAZ_DEFAULT_RECONNECTION_DELAY;
    KytTimerQueue* timerQueue = nullptr;
    KytDispatchQueue* dispatchQueue = nullptr;
    KytSettings* settings = nullptr;
    KytArrayList* sessions = nullptr;
    ZorvRpcPeer* peer = nullptr;
    uint32_t brokerRpcId = 0;
    int64_t clockDiff = 0;
    KytServer* server = nullptr;
    std::mutex lock; // the edit section
    KytVazText<KYT_VAZ_ID_LENGTH> id;
    KytVazText<KYT_VAZ_TOKEN_LENGTH> token;
    KytVazText<KYT_VAZ_NAME_LENGTH> machineName;
    KytVazText<KYT_VAZ_NAME_LENGTH> url;
    KytVazText<KYT_VAZ_NAME_LENGTH> httpUrl;
    uint64_t connectDuration = 0;
    KytVazText<KYT_VAZ_INFO_LENGTH> connectionInfo;
    KytVazConfiguration configuration;
    KytVazText<KYT_VAZ_PATH_LENGTH> vazPath;
    KytVazText<KYT_VAZ_PATH_LENGTH> serverVazPath;
    KytCertData* brokerIdCerts = nullptr;
    std::optional<std::string> publicKey;
    KytVazHttpClient* httpClient = nullptr;
    KytVazOAuthData* oauth = nullptr;
    KytGuid authContextId{};
    KytVazText<KYT_VAZ_UNIQUE_ID_LENGTH> authContextIdText;
    KytVazText<KYT_VAZ_INFO_LENGTH> userAgent;
    KytVazText<KYT_VAZ_UNIQUE_ID_LENGTH> machineUniqueId;
    KytVazText<KYT_VAZ_UNIQUE_ID_LENGTH> serverUniqueId;
    KytCertData* serverPeerCerts = nullptr;
    KytVazText<KYT_VAZ_UNIQUE_ID_LENGTH> clientUniqueId;
    KytCertData* clientPeerCerts = nullptr;
    KytVazText<KYT_VAZ_NAME_LENGTH> brandingUrl;
    KytVazText<KYT_VAZ_NAME_LENGTH> brandingHash;
    // The broker thread's end: signalled when its function is about to return (the stop's bounded wait).
    kyt_event threadDone = nullptr;
    // Set when the last reference was released on the broker thread: the thread destroys the client as it ends.
    std::atomic<bool> destroyOnThreadExit{false};
    // Calls over the RPC link from any thread (KytVaz_RpcHttpRequest, KytVaz_RpcResolve) count themselves here;
    // KytVaz_Disconnect ends the peer thread (which ends every such call through the link's close event) and waits
    // until none is left before it frees the peer and the RPC context under them.
    std::mutex linkLock;
    std::condition_variable linkIdle;
    int linkUsers = 0;
};

// The one state-change rule: nothing when the value is held already; otherwise store it, signal the connected
// event exactly while Connected and call "VazClientOnStateChange" (no lock held). TRUE when the state changed.
bool KytVaz_SetState(KytVaz* client, uint32_t state);

// Tears the connection down: Disconnecting when Connected, stops and frees the RPC peer, frees the RPC context, then
// Disconnected.
void KytVaz_Disconnect(KytVaz* client);

// On the broker thread (the last release came from one of its callbacks): marks the client to be destroyed by that
// thread when its loop ends, signals the stop event and returns TRUE. FALSE on any other thread.
bool KytVaz_DeferFree(KytVaz* client);
// Frees everything the client holds, without stopping: the broker thread has ended or is the caller.
void KytVaz_Destroy(KytVaz* client);
