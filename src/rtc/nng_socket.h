// Local IPC sockets and messages over nng. Only two transports exist: "inproc" between threads of one process and
// "ipc" between processes of one machine. An "ipc://" URL is the absolute path of a Unix-domain socket in the
// user's private runtime folder ($XDG_RUNTIME_DIR/drex, else /run/user/<uid>/drex, else a private folder made for
// the run, mode 0700). Every message carries a
// 12-byte little-endian header {kind, id, length} in front of its payload.
#pragma once

#include <cstddef>
#include <cstdint>

struct nng_msg;
struct KytNngSocket;
struct KytNngMessage;
struct KytNngChannel;
struct KytNngSecurityDescriptor;

// Transport kinds.
constexpr uint32_t KYT_NNG_TRANSPORT_INPROC = 1;
constexpr uint32_t KYT_NNG_TRANSPORT_IPC = 2;

// Protocols: 0 pair1 on both ends; 1 publish/subscribe (the listener publishes, the dialer subscribes).
constexpr uint32_t KYT_NNG_PROTOCOL_PAIR = 0;
constexpr uint32_t KYT_NNG_PROTOCOL_PUBSUB = 1;

// Message kinds on the wire; a stop message exists only inside one channel and is never sent.
constexpr uint32_t KYT_NNG_KIND_NOTIFICATION = 0;
constexpr uint32_t KYT_NNG_KIND_REQUEST = 1;
constexpr uint32_t KYT_NNG_KIND_RESPONSE = 2;
constexpr uint32_t KYT_NNG_KIND_STOP = 3;

constexpr size_t KYT_NNG_HEADER_SIZE = 12;
// The largest message a socket takes off the wire, every header included: pair1 puts a 4-byte hop count in front
// of our 12-byte header. The largest payload is what is left, so that a payload a sender accepts is never refused
// (and lost) by the receiver.
constexpr uint32_t KYT_NNG_MAX_MESSAGE_SIZE = 0x1000000;
constexpr uint32_t KYT_NNG_PROTOCOL_HEADER_SIZE = 4;
constexpr uint32_t KYT_NNG_MAX_PAYLOAD = KYT_NNG_MAX_MESSAGE_SIZE - KYT_NNG_PROTOCOL_HEADER_SIZE - KYT_NNG_HEADER_SIZE;
constexpr int32_t KYT_NNG_SEND_TIMEOUT_MS = 100;
constexpr uint32_t KYT_NNG_LINGER_MS = 100;
constexpr size_t KYT_NNG_URL_SIZE = 512;

// File modes of an ipc listener's socket: the owner only (the default), or every user of the machine.
constexpr uint32_t KYT_NNG_IPC_MODE_OWNER = 0600;
constexpr uint32_t KYT_NNG_IPC_MODE_ALL_USERS = 0666;

// Sockets. Results are 1 for success and -1 for failure unless stated; constructors return NULL on failure.

// A listening socket: protocol 0 pair1 (polyamorous: several peers at once), 1 a publisher.
KytNngSocket* KytNngSocket_ListenEx(const char* url, uint32_t protocol, bool polyamorous);
KytNngSocket* KytNngSocket_Listen(const char* url);
// A dialing socket: protocol 0 pair1, 1 a subscriber to every topic. The dial starts with the channel.
KytNngSocket* KytNngSocket_ConnectEx(const char* url, uint32_t protocol);
KytNngSocket* KytNngSocket_Connect(const char* url);
// Closes the nng socket and frees the descriptor and the record; NULL ignored.
void KytNngSocket_Free(KytNngSocket* socket);
// Linger of 100 ms when enabled (kept since the last send when the channel stops), else 0; returns the value set.
uint32_t KytNngSocket_SetLinger(KytNngSocket* socket, bool enabled);
void KytNngSocket_SetNonBlocking(KytNngSocket* socket, bool nonBlocking);
bool KytNngSocket_GetPolyamorous(KytNngSocket* socket);
// Only for an ipc listener (else -1): applies the descriptor's file mode to the listener and takes the descriptor
// (freeing the one held before); on -1 the caller keeps it.
int KytNngSocket_SetSecurityDescriptor(KytNngSocket* socket, KytNngSecurityDescriptor* descriptor);
// Lets every user of the machine open the listener's socket file (mode 0666). The peer check stays: a pipe from a
// user other than the owner, root and the users the descriptor names is still closed before it is added.
int KytNngSocket_AllowAccessAllUsers(KytNngSocket* socket);

// The access rules of an ipc listener: the socket file's mode and the peer users besides the owner and root whose
// pipes are accepted.
KytNngSecurityDescriptor* KytNngSecurityDescriptor_New(uint32_t fileMode);
void KytNngSecurityDescriptor_Free(KytNngSecurityDescriptor* descriptor); // NULL ignored
bool KytNngSecurityDescriptor_AllowUser(KytNngSecurityDescriptor* descriptor, uint32_t uid);
// TRUE when a pipe from the user may be added to the socket: always for sockets that are not ipc listeners.
bool KytNngSocket_IsPeerAllowed(KytNngSocket* socket, uint32_t uid);

// Writes "<transport>://<folder><name>": "inproc" for kind 1, "ipc" for kind 2 with the absolute runtime folder and
// "/" in the middle, an empty transport and middle otherwise. Returns the formatted length; -1 without a buffer or
// size, when the URL does not fit, or when the runtime folder is refused.
int KytNngTransport_FormatUrl(char* buffer, size_t size, uint32_t kind, const char* name);
// As FormatUrl, for endpoints of another user (a service running as root finds a user's endpoints by the user's
// uid): the user's runtime folder must exist already, owned by that user and private.
int KytNngTransport_FormatUrlForUser(char* buffer, size_t size, uint32_t kind, const char* name, uint32_t uid);
// The calling user's runtime folder: $XDG_RUNTIME_DIR/drex when that variable holds an absolute path, else
// /run/user/<uid>/drex when /run/user/<uid> is the user's own private folder, both created with mode 0700 when
// missing; else the folder $DREXKYT_RUNTIME_DIR names, or a fresh one made with mkdtemp ("/tmp/drex-<uid>-XXXXXX",
// never a name another account could make first) and recorded in $DREXKYT_RUNTIME_DIR, so the processes started
// from here find it. Refused (-1, logged) when it is not a folder, is a link, has another owner or a mode wider than
// 0700. Returns the path's length. The first call is best made before other threads run (it may set a variable).
int KytNngTransport_GetRuntimeFolder(char* buffer, size_t size);
// Removes the folder this process made for the run, when it is left empty.
void KytNngTransport_ReleaseRuntimeFolder();
// Another user's runtime folder (/run/user/<uid>/drex when /run/user/<uid> exists, else /tmp/drex-<uid>), never
// created; refused unless it exists, owned by that user with a mode of at most 0700.
int KytNngTransport_GetRuntimeFolderForUser(uint32_t uid, char* buffer, size_t size);

// Messages.

// An empty message (kind, id and length 0) owning a fresh nng message; NULL on failure.
KytNngMessage* KytNngMessage_New();
void KytNngMessage_Free(KytNngMessage* message); // NULL ignored
// Sizes the payload to length bytes (keeping what fits); -1 above KYT_NNG_MAX_PAYLOAD or when memory runs out.
int KytNngMessage_SetLength(KytNngMessage* message, uint32_t length);
uint8_t* KytNngMessage_GetData(KytNngMessage* message); // the payload bytes
uint32_t KytNngMessage_GetLength(const KytNngMessage* message);
uint32_t KytNngMessage_GetKind(const KytNngMessage* message);
uint32_t KytNngMessage_GetId(const KytNngMessage* message);
// Same kind, id, length, non-blocking flag, payload, protocol header and pipe; NULL on failure.
KytNngMessage* KytNngMessage_Clone(const KytNngMessage* message);
int32_t KytNngMessage_GetPipe(const KytNngMessage* message); // -1 when none
// Addresses the message to one peer of a polyamorous socket; the pipe must be one of the channel's connected pipes.
int KytNngMessage_SetPipe(KytNngMessage* message, KytNngChannel* channel, int32_t pipeId);
void KytNngMessage_SetNonBlocking(KytNngMessage* message, bool nonBlocking);
// One 32-bit little-endian value put in front of the body, or taken off its front.
int KytNngMessage_InsertHeaderValue(nng_msg* msg, uint32_t value);
int KytNngMessage_TrimHeaderValue(nng_msg* msg, uint32_t* value);
// Wraps a received nng message: takes the header off its front and checks it against the bytes that follow (a
// length beyond them is refused, bytes beyond the length are ignored). On success the message owns msg; NULL
// (msg left with the caller) for fewer than 12 bytes or a length beyond the body.
KytNngMessage* KytNngMessage_Read(nng_msg* msg);
