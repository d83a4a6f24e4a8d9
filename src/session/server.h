// The sharing side's listening server: its own self-signed TLS identity in the data folder, TCP listeners on the
// machine's addresses (or the one SourceHost) on SourcePort, and the server thread "KytServer", which polls the
// listeners at least every 250 ms. Every accepted connection is classified and given its I/O chain (TLS, WebSocket)
// on a worker thread of its own, so that a silent or slow peer delays nobody else; a session connection becomes a
// pending KytSharer, whose receive steps the same worker runs until the sharer is activated (it then runs its own
// threads) or fails, or until it has been pending longer than the PendingSessionTimeout setting (seconds), or
// longer than the PendingAuthenticationTimeout setting (seconds) without having begun to authenticate.
// Unauthenticated connections are bounded: at most the accepting limit at once (derived from the descriptor limit),
// at most half of them from one source address (an IPv6 source counts by its /64); a new connection over a bound
// takes the place of the oldest unauthenticated connection of its own source, or of the source that holds most.
// Relay traffic goes to the relay hook. In interactive mode the server also hosts the system-host server and keeps
// track of the one sharer attached to the interactive desktop.
#pragma once

#include <cstdint>
#include <netdb.h>

#include "core/status.h"
#include "rtc/tcp.h"
#include "utils/callback.h"
#include "utils/event.h"
#include "utils/platform.h"

struct KytAcceptor;
struct KytCert;
struct KytListener;
struct KytTransport;
struct KytServer;
struct KytSettings;
struct KytSharer;

constexpr uint32_t KYT_SERVER_PASS_WAIT = 250;          // ms of one wait of the server thread
constexpr uint32_t KYT_SERVER_NETWORK_WAIT = 15000;     // ms the start waits for network interfaces
constexpr uint32_t KYT_SERVER_ACCEPTING_MAX = 512;      // unauthenticated connections at once, at most
constexpr uint32_t KYT_SERVER_ACCEPTING_MIN = 8;        // ... and at least, however few descriptors there are
// Descriptors counted per unauthenticated connection when the limit is derived from RLIMIT_NOFILE: one costs about
// eight (socket, its duplicate, events, the system-host channel), so the connections take at most half of them.
constexpr uint32_t KYT_SERVER_DESCRIPTORS_PER_CONNECTION = 16;
constexpr uint32_t KYT_SERVER_ACCEPTS_PER_PASS = 64;    // accepts per listener and pass
constexpr uint32_t KYT_SERVER_EXHAUSTED_BACKOFF = 100;  // ms of pause after the descriptors ran out
constexpr const char* KYT_SERVER_CERT_FILE = "DrexKyt.crt";
constexpr const char* KYT_SERVER_KEY_FILE = "DrexKyt.key";

// Results of KytServer_Accept.
constexpr int KYT_SERVER_ACCEPT_NO_ACCEPTOR = -1001;
constexpr int KYT_SERVER_ACCEPT_NO_TCP = -1002;
constexpr int KYT_SERVER_ACCEPT_NO_DETECT = -1003;
constexpr int KYT_SERVER_ACCEPT_PLAIN_KYT = -1005;
constexpr int KYT_SERVER_ACCEPT_PLAIN_HTTP = -1006;
constexpr int KYT_SERVER_ACCEPT_PLAIN_OTHER = -1007;
constexpr int KYT_SERVER_ACCEPT_NO_CERT = -1008;
constexpr int KYT_SERVER_ACCEPT_NO_TLS = -1009;
constexpr int KYT_SERVER_ACCEPT_TLS_HANDSHAKE = -1010;
constexpr int KYT_SERVER_ACCEPT_NO_INNER_DETECT = -1011;
constexpr int KYT_SERVER_ACCEPT_NO_WEBSOCKET = -1012;
constexpr int KYT_SERVER_ACCEPT_WEBSOCKET_HANDSHAKE = -1013;

// Callbacks, the registered context first, the server second:
// "OnAccept" (sharer), "OnSharerAttach" (sharer; its result is KytServer_Attach's), "OnSharerDetach" (sharer)
using KytServerSharerFn = int (*)(void* context, KytServer* server, KytSharer* sharer);
// "OnDetectInterfaces" (64 slots of 46-byte address texts): their count, or negative when it cannot tell
using KytServerDetectInterfacesFn = int (*)(void* context, KytServer* server, char (*addresses)[46]);
// "OnReturn" is declared; the server does not call it.

// The relay's taking of an incoming relay connection (the acceptor with its chain): 1 when taken, else the
// connection is dropped. Until the relay exists no hook is set and every relay connection is refused.
using KytServerRelayHookFn = int (*)(void* context, KytAcceptor* acceptor);
void KytServer_SetRelayHook(KytServerRelayHookFn hook, void* context);

KytServer* KytServer_New(KytSettings* settings); // settings not owned
KytServer* KytPlatform_ServerNew(KytPlatformTable* table, KytSettings* settings);
void KytServer_Free(KytServer* server);
bool KytServer_RegisterCallback(KytServer* server, const char* name, KytCallbackFunction function, void* context);
// The interface watcher's hook: freeing the server calls the function with the object.
void KytServer_SetExtension(KytServer* server, void* object, void (*free)(void* object));
void KytServer_SetUnattendedMode(KytServer* server, bool unattended);
bool KytServer_IsUnattendedMode(KytServer* server);

int KytServer_Start(KytServer* server);
int KytServer_Stop(KytServer* server);
void KytServer_Close(KytServer* server, KytStatus status);

// The certificate: reused when held and matching, else loaded from the data folder, else made anew; 1 or -1.
int KytServer_TlsInit(KytServer* server);
// The machine's fully qualified name (the host name, then its canonical name); false when there is none.
bool KytServer_GetMachineName(char* buffer, size_t size);

int KytServer_OpenListeners(KytServer* server);
int KytServer_CreateListeners(KytServer* server, uint32_t waitMs);
// With SourcePort 0 the first listener's port is chosen by the system and every later listener takes the same
// one, so that one address text and one port reach the server on each of its addresses.
int KytServer_OpenListener(KytServer* server, const char* address);
KytListener* KytServer_CreateTcpListener(const struct addrinfo* entry, const char* address, int port, bool tls);
int KytServer_CloseListener(KytServer* server, const char* address);
int KytServer_CloseListeners(KytServer* server);
int KytServer_GetListenerCount(KytServer* server);
int KytServer_GetListenerPort(KytServer* server, int index); // the bound port, -1 when there is no such listener
// The listener's address text into the buffer (cut to fit); false when there is no such listener.
bool KytServer_GetListenerAddress(KytServer* server, int index, char* buffer, size_t size);

int KytServer_CheckEventHandles(KytServer* server);
uint32_t KytServer_GetEventHandles(KytServer* server, kyt_event* handles);
int KytServer_CheckListeners(KytServer* server);
// Classifies one accepted socket (ownership passes): 1 with a session acceptor, 0 with a relay connection, or a
// negative code (-1001 to -1013) with everything freed.
int KytServer_Accept(KytServer* server, KytSocket socket, KytAcceptor** acceptor);
int KytServer_CheckClients(KytServer* server);
int KytServer_AcceptClient(KytServer* server, KytSharer* sharer);
int KytServer_AttachClient(KytServer* server, KytSharer* sharer);
int KytServer_DetachClient(KytServer* server, KytSharer* sharer);
int KytServer_GetClientCount(KytServer* server);
// Connections being classified right now.
int KytServer_GetAcceptingCount(KytServer* server);
// The accepting limit for a descriptor soft limit: soft / KYT_SERVER_DESCRIPTORS_PER_CONNECTION within
// KYT_SERVER_ACCEPTING_MIN..KYT_SERVER_ACCEPTING_MAX.
uint32_t KytServer_AcceptingLimitFor(uint64_t descriptorLimit);
// The bounds in force: unauthenticated connections at once and from one source. Start derives them from the
// process's RLIMIT_NOFILE unless SetAcceptingLimit set them (0 restores the derived ones; perSource 0: half).
uint32_t KytServer_GetAcceptingLimit(KytServer* server);
uint32_t KytServer_GetSourceLimit(KytServer* server);
void KytServer_SetAcceptingLimit(KytServer* server, uint32_t limit, uint32_t perSource);

int KytServer_Attach(KytServer* server, KytSharer* sharer);
void KytServer_Detach(KytServer* server);
int KytServer_DetachSpecific(KytServer* server, KytSharer* sharer);
KytSharer* KytServer_GetAttachment(KytServer* server);

// {"id": id, "candidates": [{"id": listener id, "url": "tcp://address:port"}, ...]} in a new text (free()); 1 or -1.
int KytServer_GatherHosts(KytServer* server, const char* id, char** json);
bool KytServer_IsConnectionLoopback(KytServer* server, const char* host, int port);
KytCert* KytServer_GetCert(KytServer* server);
KytSettings* KytServer_GetSettings(KytServer* server);
// A brokered session's hand-over: a new sharer with the settings (null: the server's) and the broker's user id on
// the transport, accepted and attached as a client. 1 (the sharer owns the transport), -1 when no sharer could be
// made (the transport stays the caller's).
int KytServer_StartBrokeredSharer(KytServer* server, KytSettings* settings, const char* userId, KytTransport* transport);
