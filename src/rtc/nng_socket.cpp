/*
 * Opens nng sockets for inproc and ipc URLs, decides which folder ipc endpoints live in and which
 * users may connect to them, and wraps nng messages in records that carry a kind, an id and a
 * length. Opening a socket validates the URL, opens the protocol and creates a dialer or listener
 * without starting it, so options and access rules can still be set. The ipc URL functions first
 * obtain a checked runtime folder, and its choice and creation for the calling user are serialized
 * by one mutex. Received messages have their header taken off before a record takes ownership of
 * the nng message.
 */
#include "rtc/nng_socket.h"

#include "rtc/nng_internal.h"
#include "utils/log.h"
#include "utils/string.h"

#include <nng/protocol/pair1/pair.h>
#include <nng/protocol/pubsub0/pub.h>
#include <nng/protocol/pubsub0/sub.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

namespace {

constexpr const char* TAG = KYT_NNG_TAG;

// The scheme and the rest of a URL; false when there is no "scheme://" with something after it.
bool SplitUrl(const char* url, std::string& scheme, std::string& rest)
{
    const char* sep = std::strstr(url, "://");
    // Refuses an empty scheme and an empty rest. Reading sep[3] stays inside the string, because
    // three matched characters come before it.
    if (!sep || sep == url || sep[3] == '\0')
        return false;
    scheme.assign(url, static_cast<size_t>(sep - url));
    rest = sep + 3;
    for (char c : scheme)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'))
            return false;
    return true;
}

// A failure here is only logged and the socket stays in use. An option the socket must not go
// without needs its own check, as the ipc permissions have below.
void SetOption(int rv, const char* name)
{
    if (rv != 0)
        KYT_LOG_W(TAG, "failed to set socket option (%s)", name);
}

// All checks of the arguments come before the allocation, so the early returns have nothing to
// release. The result is open but neither listens nor dials yet.
KytNngSocket* KytNngSocket_New(const char* url, uint32_t protocol, bool listener, bool polyamorous)
{
    if (!url) {
        KYT_LOG_E(TAG, "%s does not appear to be a valid url", "(null)");
        return nullptr;
    }
    std::string scheme, rest;
    if (!SplitUrl(url, scheme, rest)) {
        KYT_LOG_E(TAG, "%s does not appear to be a valid url", url);
        return nullptr;
    }
    uint32_t transport = 0;
    if (KytString_IEquals(scheme.c_str(), "inproc"))
        transport = KYT_NNG_TRANSPORT_INPROC;
    else if (KytString_IEquals(scheme.c_str(), "ipc"))
        transport = KYT_NNG_TRANSPORT_IPC;
    else {
        KYT_LOG_E(TAG, "%s is not a supported transport", url);
        return nullptr;
    }
    // An ipc endpoint is always an absolute path: never one relative to the working folder.
    if (transport == KYT_NNG_TRANSPORT_IPC && rest[0] != '/') {
        KYT_LOG_E(TAG, "%s does not appear to be a valid url", url);
        return nullptr;
    }
    // The record's array must also hold the terminating zero, so the longest accepted URL has 511
    // characters.
    if (std::strlen(url) >= KYT_NNG_URL_SIZE) {
        KYT_LOG_E(TAG, "%s does not appear to be a valid url", url);
        return nullptr;
    }
    // Must precede the open: the branch there treats whatever is not pair as publish/subscribe.
    if (protocol != KYT_NNG_PROTOCOL_PAIR && protocol != KYT_NNG_PROTOCOL_PUBSUB) {
        KYT_LOG_E(TAG, "failed to open socket (%d)", NNG_ENOTSUP);
        return nullptr;
    }

    auto* s = new (std::nothrow) KytNngSocket;
    if (!s)
        return nullptr;
    std::memcpy(s->url, url, std::strlen(url) + 1);
    s->isListener = listener ? 1 : 0;
    // The flag is dropped for publish/subscribe, so a set flag in the record means a socket opened
    // with nng_pair1_open_poly.
    s->polyamorous = (protocol == KYT_NNG_PROTOCOL_PAIR && polyamorous) ? 1 : 0;
    s->transport = transport;
    s->protocol = protocol;
    // Kept for KytNngSocket_IsPeerAllowed, which compares peers with the user who made the socket,
    // even if the effective user changes later.
    s->owner = static_cast<uint32_t>(geteuid());

    int rv;
    if (protocol == KYT_NNG_PROTOCOL_PAIR)
        rv = s->polyamorous ? nng_pair1_open_poly(&s->socket) : nng_pair1_open(&s->socket);
    else
        rv = listener ? nng_pub0_open(&s->socket) : nng_sub0_open(&s->socket);
    if (rv != 0) {
        KYT_LOG_E(TAG, "failed to open socket (%d)", rv);
        // A plain delete is enough here: nng opened nothing and no descriptor is attached yet.
        delete s;
        return nullptr;
    }
    // From here on a failure must go through KytNngSocket_Free, which closes the nng socket only
    // when this flag is set.
    s->socketOpen = true;
    SetOption(nng_socket_set_ms(s->socket, NNG_OPT_SENDTIMEO, KYT_NNG_SEND_TIMEOUT_MS), NNG_OPT_SENDTIMEO);
    SetOption(nng_socket_set_size(s->socket, NNG_OPT_RECVMAXSZ, KYT_NNG_MAX_MESSAGE_SIZE), NNG_OPT_RECVMAXSZ);
    // An nng subscriber receives nothing until it has a subscription; a topic of length 0 is a
    // prefix of every message.
    if (protocol == KYT_NNG_PROTOCOL_PUBSUB && !listener)
        SetOption(nng_socket_set(s->socket, NNG_OPT_SUB_SUBSCRIBE, "", 0), NNG_OPT_SUB_SUBSCRIBE);

    // nng takes the scheme in lower case only; the record keeps the URL as given.
    std::string lowered = scheme;
    // The unsigned char parameter matters: std::tolower is undefined for negative values other
    // than EOF.
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
    const std::string nngUrl = lowered + "://" + rest;
    if (listener) {
        rv = nng_listener_create(&s->listener, s->socket, nngUrl.c_str());
        if (rv != 0) {
            KYT_LOG_E(TAG, "failed to create listener (%d)", rv);
            KytNngSocket_Free(s);
            return nullptr;
        }
        if (transport == KYT_NNG_TRANSPORT_IPC) {
            // The mode has to be set before the listener starts and creates its socket file. A
            // failure ends the construction, so no ipc listener is returned without the owner-only
            // mode applied.
            rv = nng_listener_set_int(s->listener, NNG_OPT_IPC_PERMISSIONS, static_cast<int>(KYT_NNG_IPC_MODE_OWNER));
            if (rv != 0) {
                KYT_LOG_W(TAG, "failed to set socket option %s (%d)", NNG_OPT_IPC_PERMISSIONS, rv);
                KytNngSocket_Free(s);
                return nullptr;
            }
        }
    } else {
        rv = nng_dialer_create(&s->dialer, s->socket, nngUrl.c_str());
        if (rv != 0) {
            KYT_LOG_E(TAG, "failed to create dialer (%d)", rv);
            KytNngSocket_Free(s);
            return nullptr;
        }
    }
    return s;
}

// Checks a runtime folder: a real folder (no link), owned by uid, with no rights for group or others.
bool CheckFolder(const std::string& path, uint32_t uid)
{
    struct stat st {};
    // lstat describes a symbolic link itself rather than its target, so a link fails the folder
    // test below.
    if (lstat(path.c_str(), &st) != 0) {
        KYT_LOG_E(TAG, "runtime folder %s cannot be read (%d)", path.c_str(), errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        KYT_LOG_E(TAG, "runtime folder %s is not a folder", path.c_str());
        return false;
    }
    if (st.st_uid != uid) {
        KYT_LOG_E(TAG, "runtime folder %s belongs to user %u, not %u", path.c_str(), static_cast<unsigned>(st.st_uid),
                  static_cast<unsigned>(uid));
        return false;
    }
    // 077 covers the group and other bits: mode 0750 leaves 050 and is refused, while 0700 and the
    // narrower 0500 leave 0 and pass.
    if ((st.st_mode & 077) != 0) {
        KYT_LOG_E(TAG, "runtime folder %s has mode %03o, wider than 0700", path.c_str(),
                  static_cast<unsigned>(st.st_mode & 0777));
        return false;
    }
    return true;
}

// Copies all or nothing: a text of 19 characters needs a buffer of at least 20, and on -1 the
// buffer is left untouched.
int CopyOut(const std::string& text, char* buffer, size_t size)
{
    if (!buffer || size == 0 || text.size() >= size)
        return -1;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return static_cast<int>(text.size());
}

int FormatUrl(char* buffer, size_t size, uint32_t kind, const char* name, const std::string& folder)
{
    const char* transport = kind == KYT_NNG_TRANSPORT_INPROC ? "inproc" : kind == KYT_NNG_TRANSPORT_IPC ? "ipc" : "";
    std::string middle = kind == KYT_NNG_TRANSPORT_IPC ? folder + "/" : std::string();
    int n = std::snprintf(buffer, size, "%s://%s%s", transport, middle.c_str(), name ? name : "");
    // snprintf returns the length the full text would have had, so a value of size or more means
    // it was cut. The cut text is wiped, as it would name another endpoint.
    if (n < 0 || static_cast<size_t>(n) >= size) {
        buffer[0] = '\0';
        return -1;
    }
    return n;
}

} // namespace

KytNngSocket* KytNngSocket_ListenEx(const char* url, uint32_t protocol, bool polyamorous)
{
    return KytNngSocket_New(url, protocol, true, polyamorous);
}

KytNngSocket* KytNngSocket_Listen(const char* url)
{
    return KytNngSocket_ListenEx(url, KYT_NNG_PROTOCOL_PAIR, false);
}

// Passes false for polyamorous, so only listeners can serve several peers.
KytNngSocket* KytNngSocket_ConnectEx(const char* url, uint32_t protocol)
{
    return KytNngSocket_New(url, protocol, false, false);
}

KytNngSocket* KytNngSocket_Connect(const char* url)
{
    return KytNngSocket_ConnectEx(url, KYT_NNG_PROTOCOL_PAIR);
}

// The nng socket is closed first, which also closes its dialer or listener, and only then do the
// descriptor and the record go.
void KytNngSocket_Free(KytNngSocket* socket)
{
    if (!socket)
        return;
    if (socket->socketOpen)
        nng_close(socket->socket);
    KytNngSecurityDescriptor_Free(socket->descriptor);
    delete socket;
}

uint32_t KytNngSocket_SetLinger(KytNngSocket* socket, bool enabled)
{
    if (!socket)
        return 0;
    socket->linger = enabled ? KYT_NNG_LINGER_MS : 0;
    return socket->linger;
}

void KytNngSocket_SetNonBlocking(KytNngSocket* socket, bool nonBlocking)
{
    if (socket)
        socket->nonBlocking = nonBlocking ? 1 : 0;
}

bool KytNngSocket_GetPolyamorous(KytNngSocket* socket)
{
    return socket && socket->polyamorous;
}

// The mode is applied to nng before the records change, so on failure the former descriptor stays
// attached and the caller still owns the new one.
int KytNngSocket_SetSecurityDescriptor(KytNngSocket* socket, KytNngSecurityDescriptor* descriptor)
{
    if (!socket || !descriptor || !socket->isListener || socket->transport != KYT_NNG_TRANSPORT_IPC)
        return -1;
    int rv = nng_listener_set_int(socket->listener, NNG_OPT_IPC_PERMISSIONS, static_cast<int>(descriptor->fileMode));
    if (rv != 0) {
        KYT_LOG_W(TAG, "failed to set socket option %s (%d)", NNG_OPT_IPC_PERMISSIONS, rv);
        return -1;
    }
    KytNngSecurityDescriptor_Free(socket->descriptor);
    socket->descriptor = descriptor;
    return 1;
}

int KytNngSocket_AllowAccessAllUsers(KytNngSocket* socket)
{
    KytNngSecurityDescriptor* descriptor = KytNngSecurityDescriptor_New(KYT_NNG_IPC_MODE_ALL_USERS);
    if (!descriptor)
        return -1;
    // Users named before stay allowed.
    if (socket && socket->descriptor)
        descriptor->allowedUsers = socket->descriptor->allowedUsers;
    // The user list must be copied before this call, since success frees the former descriptor. A
    // NULL socket or one that is not an ipc listener is refused here, and the new descriptor is
    // freed below.
    if (KytNngSocket_SetSecurityDescriptor(socket, descriptor) != 1) {
        KytNngSecurityDescriptor_Free(descriptor);
        return -1;
    }
    return 1;
}

KytNngSecurityDescriptor* KytNngSecurityDescriptor_New(uint32_t fileMode)
{
    auto* d = new (std::nothrow) KytNngSecurityDescriptor;
    // Keeps only the permission bits: 04666 is stored as 0666.
    if (d)
        d->fileMode = fileMode & 0777;
    return d;
}

void KytNngSecurityDescriptor_Free(KytNngSecurityDescriptor* descriptor)
{
    delete descriptor;
}

// Adding a user twice does no harm, because the list is only searched for a match. Running out of
// memory becomes false instead of an exception reaching the caller.
bool KytNngSecurityDescriptor_AllowUser(KytNngSecurityDescriptor* descriptor, uint32_t uid)
{
    if (!descriptor)
        return false;
    try {
        descriptor->allowedUsers.push_back(uid);
    } catch (...) {
        return false;
    }
    return true;
}

// The file mode plays no part here: it governs who can open the socket file, this decides which
// peers are accepted. With mode 0666 and no named users, only the owner and root still pass.
bool KytNngSocket_IsPeerAllowed(KytNngSocket* socket, uint32_t uid)
{
    if (!socket)
        return false;
    if (!socket->isListener || socket->transport != KYT_NNG_TRANSPORT_IPC)
        return true;
    if (uid == socket->owner || uid == 0)
        return true;
    if (socket->descriptor) {
        const auto& users = socket->descriptor->allowedUsers;
        return std::find(users.begin(), users.end(), uid) != users.end();
    }
    return false;
}

namespace {

// Where a process records the private folder it made, for itself and the processes it starts.
constexpr const char* kRuntimeVariable = "DREXKYT_RUNTIME_DIR";

// Held for the whole choice of the folder, so two threads asking at once cannot each make a
// temporary one.
std::mutex gRuntimeLock;
std::string gMadeFolder; // the folder this process made with mkdtemp; guarded by gRuntimeLock

// /run/user/<uid> as the login manager makes it: a real folder of the user's, private to the user.
bool IsPrivateUserRun(const std::string& path, uint32_t uid)
{
    struct stat st {};
    // The same conditions as CheckFolder but without logging, since failing here only means the
    // next location is tried.
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 077) == 0;
}

// Without $XDG_RUNTIME_DIR and /run/user/<uid>: the folder recorded in kRuntimeVariable when it is still ours and
// private, else a fresh one made with mkdtemp (no other account can have made it first) and recorded there.
// Called with gRuntimeLock held.
bool PrivateTemporaryFolder(uint32_t uid, std::string& path)
{
    const char* recorded = std::getenv(kRuntimeVariable);
    if (recorded && recorded[0] == '/') {
        path = recorded;
        // gMadeFolder is left as it is here, so a folder inherited from a parent process is never
        // removed by this one.
        if (CheckFolder(path, uid))
            return true;
        KYT_LOG_W(TAG, "the recorded runtime folder %s is refused; a new one is made", recorded);
    }
    std::string pattern = "/tmp/drex-" + std::to_string(uid) + "-XXXXXX";
    // mkdtemp replaces the six X characters in place and creates the folder with mode 0700, so
    // afterwards pattern holds the real path.
    if (!mkdtemp(pattern.data())) {
        KYT_LOG_E(TAG, "no private runtime folder can be made in /tmp (%d)", errno);
        return false;
    }
    // Without the record neither a later call nor a started process could find the folder, so it
    // is removed again and the call fails.
    if (setenv(kRuntimeVariable, pattern.c_str(), 1) != 0) {
        KYT_LOG_E(TAG, "the runtime folder %s cannot be recorded (%d)", pattern.c_str(), errno);
        rmdir(pattern.c_str());
        return false;
    }
    // Set only after the variable was recorded; this marks the folder as one
    // KytNngTransport_ReleaseRuntimeFolder may remove.
    gMadeFolder = pattern;
    // A process that never gets to release it (a helper, a test) leaves nothing behind either.
    static const bool atExit = std::atexit([] { KytNngTransport_ReleaseRuntimeFolder(); }) == 0;
    (void)atExit;
    path = pattern;
    return CheckFolder(path, uid);
}

} // namespace

int KytNngTransport_GetRuntimeFolder(char* buffer, size_t size)
{
    if (!buffer || size == 0)
        return -1;
    const uint32_t uid = static_cast<uint32_t>(geteuid());
    const std::lock_guard<std::mutex> lock(gRuntimeLock);
    std::string path;
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    const std::string userRun = "/run/user/" + std::to_string(uid);
    // A relative XDG_RUNTIME_DIR counts as not set. Once an absolute one is chosen, a failure
    // below returns -1 rather than trying the other locations.
    if (xdg && xdg[0] == '/') {
        path = std::string(xdg) + "/drex";
    } else if (IsPrivateUserRun(userRun, uid)) {
        path = userRun + "/drex";
    } else {
        // The temporary folder is used directly, without a "drex" folder inside it, and has
        // already been checked.
        if (!PrivateTemporaryFolder(uid, path))
            return -1;
        return CopyOut(path, buffer, size);
    }
    // An existing entry is no error here, whatever it is; CheckFolder decides next whether it is
    // acceptable. mkdir makes only the last part of the path, so the parent must exist.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        KYT_LOG_E(TAG, "runtime folder %s cannot be created (%d)", path.c_str(), errno);
        return -1;
    }
    if (!CheckFolder(path, uid))
        return -1;
    return CopyOut(path, buffer, size);
}

void KytNngTransport_ReleaseRuntimeFolder()
{
    const std::lock_guard<std::mutex> lock(gRuntimeLock);
    if (gMadeFolder.empty())
        return;
    // Only what is left empty goes: a process started from here may still use the folder.
    rmdir((gMadeFolder + "/exec").c_str());
    // rmdir refuses a folder that still has entries, and that failure is ignored on purpose. The
    // "exec" subfolder has to go first, or it would keep this one from being empty.
    rmdir(gMadeFolder.c_str());
    // Makes a second call, such as the one at exit after an explicit release, do nothing.
    gMadeFolder.clear();
}

int KytNngTransport_GetRuntimeFolderForUser(uint32_t uid, char* buffer, size_t size)
{
    if (!buffer || size == 0)
        return -1;
    // For the caller's own uid the normal lookup applies, which may create the folder; for another
    // user the code below only inspects.
    if (uid == static_cast<uint32_t>(geteuid()))
        return KytNngTransport_GetRuntimeFolder(buffer, size);
    const std::string userRun = "/run/user/" + std::to_string(uid);
    struct stat st {};
    std::string path = (lstat(userRun.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ? userRun + "/drex"
                                                                                 : "/tmp/drex-" + std::to_string(uid);
    // The folder must belong to the given uid, not to the caller, so root cannot be led to a
    // folder some other account owns.
    if (!CheckFolder(path, uid))
        return -1;
    return CopyOut(path, buffer, size);
}

// An ipc URL may create the runtime folder as a side effect; an inproc URL touches no folder.
int KytNngTransport_FormatUrl(char* buffer, size_t size, uint32_t kind, const char* name)
{
    if (!buffer || size == 0)
        return -1;
    std::string folder;
    if (kind == KYT_NNG_TRANSPORT_IPC) {
        char path[KYT_NNG_URL_SIZE];
        if (KytNngTransport_GetRuntimeFolder(path, sizeof(path)) < 0) {
            // Leaves an empty string, so a caller that overlooks the -1 does not use old buffer
            // contents as a URL.
            buffer[0] = '\0';
            return -1;
        }
        folder = path;
    }
    return FormatUrl(buffer, size, kind, name, folder);
}

// The uid matters for ipc only: inproc names have no folder, so the same name gives the same URL
// for every user.
int KytNngTransport_FormatUrlForUser(char* buffer, size_t size, uint32_t kind, const char* name, uint32_t uid)
{
    if (!buffer || size == 0)
        return -1;
    std::string folder;
    if (kind == KYT_NNG_TRANSPORT_IPC) {
        char path[KYT_NNG_URL_SIZE];
        if (KytNngTransport_GetRuntimeFolderForUser(uid, path, sizeof(path)) < 0) {
            buffer[0] = '\0';
            return -1;
        }
        folder = path;
    }
    return FormatUrl(buffer, size, kind, name, folder);
}

KytNngMessage* KytNngMessage_New()
{
    auto* m = new (std::nothrow) KytNngMessage;
    if (!m)
        return nullptr;
    if (nng_msg_alloc(&m->msg, 0) != 0) {
        KYT_LOG_E(TAG, "failed to allocate message with default length");
        delete m;
        return nullptr;
    }
    m->owner = 1;
    return m;
}

void KytNngMessage_Free(KytNngMessage* message)
{
    if (!message)
        return;
    // The flag decides who releases the nng message: with owner 0 only the record is freed.
    if (message->owner && message->msg)
        nng_msg_free(message->msg);
    delete message;
}

// The recorded length changes only after nng has resized the body, so a failure leaves the old
// length in force. Resizing may move the body, so fetch the pointer from KytNngMessage_GetData
// again afterwards.
int KytNngMessage_SetLength(KytNngMessage* message, uint32_t length)
{
    if (!message || !message->msg)
        return -1;
    if (length > KYT_NNG_MAX_PAYLOAD) {
        KYT_LOG_W(TAG, "cannot allocate a message larger than %d", static_cast<int>(KYT_NNG_MAX_PAYLOAD));
        return -1;
    }
    // The body holds exactly the payload, so nothing unwritten follows it onto the wire.
    if (nng_msg_realloc(message->msg, length) != 0) {
        KYT_LOG_E(TAG, "failed to reallocate message with length %d", static_cast<int>(length));
        return -1;
    }
    message->length = length;
    return 1;
}

uint8_t* KytNngMessage_GetData(KytNngMessage* message)
{
    if (!message || !message->msg)
        return nullptr;
    return static_cast<uint8_t*>(nng_msg_body(message->msg));
}

uint32_t KytNngMessage_GetLength(const KytNngMessage* message)
{
    return message ? message->length : 0;
}

uint32_t KytNngMessage_GetKind(const KytNngMessage* message)
{
    return message ? message->kind : 0;
}

uint32_t KytNngMessage_GetId(const KytNngMessage* message)
{
    return message ? message->id : 0;
}

KytNngMessage* KytNngMessage_Clone(const KytNngMessage* message)
{
    if (!message || !message->msg)
        return nullptr;
    KytNngMessage* copy = KytNngMessage_New();
    if (!copy)
        return nullptr;
    copy->kind = message->kind;
    copy->id = message->id;
    copy->nonBlocking = message->nonBlocking;
    const size_t have = nng_msg_len(message->msg);
    // A received body may be longer than its stated length. With 10 bytes present and a length of
    // 6, 6 bytes are copied and the surplus is left behind.
    const size_t n = std::min<size_t>(have, message->length);
    if (KytNngMessage_SetLength(copy, message->length) != 1) {
        KytNngMessage_Free(copy);
        return nullptr;
    }
    if (n)
        std::memcpy(nng_msg_body(copy->msg), nng_msg_body(message->msg), n);
    // nng keeps protocol data in a header apart from the body, so copying the payload alone would
    // lose it.
    const size_t headerLength = nng_msg_header_len(message->msg);
    if (headerLength && nng_msg_header_append(copy->msg, nng_msg_header(message->msg), headerLength) != 0) {
        KYT_LOG_E(TAG, "failed to duplicate message header");
        KytNngMessage_Free(copy);
        return nullptr;
    }
    nng_msg_set_pipe(copy->msg, nng_msg_get_pipe(message->msg));
    return copy;
}

int32_t KytNngMessage_GetPipe(const KytNngMessage* message)
{
    if (!message || !message->msg)
        return -1;
    int id = nng_pipe_id(nng_msg_get_pipe(message->msg));
    // nng gives -1 for a message without a pipe; every id that is not positive is reported as -1.
    return id > 0 ? id : -1;
}

void KytNngMessage_SetNonBlocking(KytNngMessage* message, bool nonBlocking)
{
    if (message)
        message->nonBlocking = nonBlocking ? 1 : 0;
}

// Each value goes in front of the earlier ones, so a header is written backwards: length, then id,
// then kind, for kind to come first. The value 0x01020304 is stored as the bytes 04 03 02 01.
int KytNngMessage_InsertHeaderValue(nng_msg* msg, uint32_t value)
{
    if (!msg)
        return -1;
    const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    if (nng_msg_insert(msg, bytes, sizeof(bytes)) != 0) {
        KYT_LOG_E(TAG, "failed to insert %d bytes into message", 4);
        return -1;
    }
    return 1;
}

int KytNngMessage_TrimHeaderValue(nng_msg* msg, uint32_t* value)
{
    if (!msg || !value || nng_msg_len(msg) < 4) {
        KYT_LOG_E(TAG, "failed to trim %d bytes from message", 4);
        return -1;
    }
    // Building the value byte by byte gives the same result on any host byte order and needs no
    // alignment of the body.
    const auto* p = static_cast<const uint8_t*>(nng_msg_body(msg));
    const uint32_t v = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                       (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
    if (nng_msg_trim(msg, 4) != 0) {
        KYT_LOG_E(TAG, "failed to trim %d bytes from message", 4);
        return -1;
    }
    *value = v;
    return 1;
}

KytNngMessage* KytNngMessage_Read(nng_msg* msg)
{
    if (!msg || nng_msg_len(msg) < KYT_NNG_HEADER_SIZE) {
        KYT_LOG_E(TAG, "invalid message length");
        return nullptr;
    }
    // Peek first, so that a refused message is handed back whole.
    const auto* p = static_cast<const uint8_t*>(nng_msg_body(msg));
    // Bytes 8 to 11 hold the length, after the kind and the id: 08 00 00 00 reads as 8.
    const uint32_t length = static_cast<uint32_t>(p[8]) | (static_cast<uint32_t>(p[9]) << 8) |
                            (static_cast<uint32_t>(p[10]) << 16) | (static_cast<uint32_t>(p[11]) << 24);
    // The size check above keeps this subtraction from wrapping. A 20-byte message leaves 8 bytes
    // for the payload, so a length of 8 passes and 9 is refused.
    if (length > nng_msg_len(msg) - KYT_NNG_HEADER_SIZE) {
        KYT_LOG_E(TAG, "invalid message length");
        return nullptr;
    }
    auto* m = new (std::nothrow) KytNngMessage;
    if (!m)
        return nullptr;
    // The values must come off in wire order, as each trim moves the next one to the front;
    // afterwards the body starts at the payload.
    if (KytNngMessage_TrimHeaderValue(msg, &m->kind) != 1 || KytNngMessage_TrimHeaderValue(msg, &m->id) != 1 ||
        KytNngMessage_TrimHeaderValue(msg, &m->length) != 1) {
        delete m; // cannot happen after the length check; the message is then not whole any more
        return nullptr;
    }
    // Ownership passes only here, after the last failure return; until then the caller must free
    // msg itself.
    m->msg = msg;
    m->owner = 1;
    return m;
}
