/*
 * Plays the viewer's end of a connection one step at a time, so that a test decides when each
 * authentication message goes out. The constructor connects, runs TLS, then exchanges handshake
 * and negotiation messages; only if all of that succeeds do the request methods do anything.
 * Outgoing messages are built by `SendMsg` or by the authentication object, which writes through
 * `SendAll`; incoming ones are cut from the transport by `Receive`. `State` holds the transport,
 * the authentication object and the flags that the methods share.
 */
#include "raw_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "auth/auth.h"
#include "auth/pfp.h"
#include "core/proto.h"
#include "core/proto_control.h"
#include "rtc/bio.h"
#include "rtc/tcp.h"
#include "rtc/tls.h"
#include "rtc/transport.h"
#include "utils/event.h"
#include "utils/stream.h"

namespace road {

namespace {

// Both sent in the negotiation message and given to the authentication object as its local list,
// so the two agree.
const uint8_t kViewerTypes[] = {KYT_AUTH_TYPE_PFP, KYT_AUTH_TYPE_SRP, KYT_AUTH_TYPE_SRD};

int AcceptAnyCertificate(void*, KytCert*, const char*, const char*, uint32_t*, void*)
{
    return 1;
}

// Registered as the authentication object's "Write" callback with the transport as context. Any
// send result of 0 or less becomes -1.
int SendAll(void* context, KytAuth*, const uint8_t* data, size_t length)
{
    auto* transport = static_cast<KytTransport*>(context);
    return KytTransport_Send(transport, data, static_cast<uint32_t>(length)) > 0 ? 1 : -1;
}

// `writer` fills in the body between prologue and epilogue and must return 1 for success. The send
// comes before the stream is freed, and the stream is freed whichever step failed.
template <typename Writer> bool SendMsg(KytTransport* transport, uint8_t type, Writer&& writer)
{
    KytStream* s = KytStream_New(nullptr, 512, true);
    bool sent = false;
    if (s && KytProto_Prologue(s) == 1 && writer(s) == 1) {
        KytProtoHeader header{};
        if (KytProto_Epilogue(s, &header, type, 0) == 1)
            sent = KytTransport_Send(transport, header.message, header.messageLength) > 0;
    }
    KytStream_Free(s);
    return sent;
}

struct Message {
    uint8_t type = 0;
    std::vector<uint8_t> body;
};

// 1 a message, 0 time-out, -1 the connection ended or sent something unreadable.
int Receive(KytTransport* transport, Message* message, uint32_t timeoutMs)
{
    // Only this wait can give 0. Nothing has been consumed by then, so the next call starts at the
    // same message; once four bytes are there, a stall of 10 s counts as -1.
    const int ready = KytTransport_WaitData(transport, 4, timeoutMs);
    if (ready <= 0)
        return ready;
    const uint8_t* first = KytTransport_ViewData(transport, 4);
    // The top bit of the fourth byte tells the header's size: 0x80 there means 4 bytes, 0x00 means
    // 6.
    const uint16_t headerSize = (first[3] & 0x80) ? 4 : 6;
    if (KytTransport_WaitData(transport, headerSize, 10000) <= 0)
        return -1;
    KytStream s{};
    KytStream_Init(&s, KytTransport_ViewData(transport, headerSize), headerSize, false);
    KytProtoHeader header{};
    if (KytProto_ReadHeader(&s, &header) != 1 || KytTransport_WaitData(transport, header.messageLength, 10000) <= 0)
        return -1;
    const uint8_t* bytes = KytTransport_ViewData(transport, header.messageLength);
    message->type = header.type;
    // `messageLength` counts the header too: with a 6-byte header and a length of 20, the body is
    // 14 bytes.
    message->body.assign(bytes + headerSize, bytes + header.messageLength);
    // Until here the data was only viewed. This consumes the whole message, after its body has
    // been copied.
    KytTransport_SeekData(transport, header.messageLength);
    return 1;
}

} // namespace

struct RawPeer::State {
    KytTransport* transport = nullptr;
    KytAuth* auth = nullptr;
    kyt_event cancel = nullptr;
    bool ok = false;
    bool retry = true;
    bool closed = false;

    // The authentication object goes first, because its "Write" callback holds the transport's
    // pointer.
    ~State()
    {
        KytAuth_Free(auth);
        KytTransport_Free(transport);
        if (cancel)
            kyt_event_close(cancel);
    }

    // Waits for the next AUTHENTICATE message and hands it to the authentication object; skips others.
    int Outcome(std::chrono::milliseconds timeout)
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            Message m;
            // The clock can reach `end` after the loop's check, leaving 0 or less. Without the
            // lower bound of 1, -3 would become 4294967293 ms in the unsigned cast.
            const int got = Receive(transport, &m, static_cast<uint32_t>(std::max<int64_t>(left.count(), 1)));
            if (got < 0) {
                closed = true;
                return -1;
            }
            if (got == 0)
                continue;
            if (m.type != KYT_AUTHENTICATE_MSG)
                continue;
            KytStream s{};
            KytStream_Init(&s, m.body.data(), m.body.size(), false);
            KytAuth_RecvMsg(auth, &s);
            // The state decides, not the result of `KytAuth_RecvMsg`. Anything but success or
            // failure means the exchange is still going on, so the loop waits for the next
            // message.
            const KytAuthState state = KytAuth_GetState(auth);
            if (state == KYT_AUTH_STATE_SUCCESS)
                return 1;
            if (state == KYT_AUTH_STATE_FAILURE) {
                retry = KytAuth_ShouldRetry(auth);
                return 0;
            }
        }
        return -1;
    }
};

// Every early return leaves `ok` false. `timeout` applies to each step rather than to the whole:
// with 5 s, the connect, TLS and the two receives get 5 s each.
RawPeer::RawPeer(const std::string& host, int port, std::chrono::milliseconds timeout, const std::string& source)
    : state_(std::make_unique<State>())
{
    State& st = *state_;
    st.cancel = kyt_event_create(true, false);
    st.transport = KytTransport_New(KYT_TRANSPORT_FLAG_TLS);
    st.auth = KytAuth_New(false);
    if (!st.cancel || !st.transport || !st.auth)
        return;
    KytTransport_RegisterCallback(st.transport, KYT_TLS_CALLBACK_VERIFY, AcceptAnyCertificate, nullptr);
    KytAuth_RegisterCallback(st.auth, "Write", SendAll, st.transport);
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0)
        return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (!source.empty()) {
        inet_pton(AF_INET, source.c_str(), &address.sin_addr);
        // The port is still 0 here, so the system picks a free local one. The same struct then
        // takes the sharer's port and address for the connect.
        if (::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            ::close(socket);
            return;
        }
    }
    address.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    const uint32_t ms = static_cast<uint32_t>(timeout.count());
    KytBio* tcp = KytTransport_GetBio(st.transport, KYT_BIO_TYPE_TCP);
    // Until the transport has taken the socket, a failure must close it here; the later returns
    // leave it to the transport.
    if (KytTcp_Connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address), ms, st.cancel) != 1 || !tcp ||
        KytBio_Call(tcp, KYT_BIO_CTRL_SET_SOCKET, reinterpret_cast<void*>(static_cast<intptr_t>(socket)), 0) < 0) {
        ::close(socket);
        return;
    }
    if (KytTransport_TlsConnect(st.transport, ms, st.cancel) != 1)
        return;
    KytProtoHandshakeMsg hello{};
    KytProto_InitHandshakeMsg(&hello, 0, 0);
    if (!SendMsg(st.transport, KYT_HANDSHAKE_MSG, [&](KytStream* s) { return KytProto_WriteHandshakeMsg(s, &hello); }))
        return;
    Message m;
    // Unlike `Outcome`, this skips nothing: the first message to arrive must be the handshake
    // answer.
    if (Receive(st.transport, &m, ms) != 1 || m.type != KYT_HANDSHAKE_MSG)
        return;
    KytStream hs{};
    KytStream_Init(&hs, m.body.data(), m.body.size(), false);
    KytProtoHandshakeMsg answer{};
    if (KytProto_ReadHandshakeMsg(&hs, &answer) != 1 || (answer.flags & KYT_HANDSHAKE_FLAG_REFUSED))
        return;
    KytProtoNegotiateMsg offer{};
    offer.msgType = KYT_NEGOTIATE_MSG;
    offer.flags = 1;
    offer.count = sizeof(kViewerTypes);
    std::memcpy(offer.types, kViewerTypes, sizeof(kViewerTypes));
    if (!SendMsg(st.transport, KYT_NEGOTIATE_MSG, [&](KytStream* s) { return KytProto_WriteNegotiateMsg(s, &offer); }))
        return;
    // `hs` reads from `m.body`, so the handshake answer has to be parsed before `m` is filled
    // again.
    if (Receive(st.transport, &m, ms) != 1 || m.type != KYT_NEGOTIATE_MSG)
        return;
    KytStream ns{};
    KytStream_Init(&ns, m.body.data(), m.body.size(), false);
    KytProtoNegotiateMsg types{};
    if (KytProto_ReadNegotiateMsg(&ns, &types) != 1)
        return;
    KytAuth_SetLocalFlags(st.auth, 1);
    KytAuth_SetLocalList(st.auth, kViewerTypes, sizeof(kViewerTypes));
    KytAuth_SetRemoteFlags(st.auth, types.flags);
    KytAuth_SetRemoteList(st.auth, types.types, types.count);
    st.ok = true;
}

// Defined here because `unique_ptr` needs the complete `State` to delete it, and the header only
// declares it.
RawPeer::~RawPeer() = default;

bool RawPeer::ok() const
{
    return state_->ok;
}

bool RawPeer::retry() const
{
    return state_->retry;
}

bool RawPeer::RequestPermission(const std::string& name, const std::string& text)
{
    State& st = *state_;
    if (!st.ok)
        return false;
    // A lambda without captures is needed for a plain function pointer, so the strings travel
    // through the context pointer.
    struct Texts {
        const std::string& name;
        const std::string& text;
    } texts{name, text};
    KytAuth_RegisterCallback(
        st.auth, "OnClientBegin",
        +[](void* context, KytAuth* auth) {
            const auto* t = static_cast<const Texts*>(context);
            // The type must be set and initialised before `KytAuth_GetPfp` is used to fill in the
            // name and text.
            if (!KytAuth_SetType(auth, KYT_AUTH_TYPE_PFP) || KytAuth_Init(auth) < 1)
                return -1;
            KytPfp_SetFriendlyName(KytAuth_GetPfp(auth), t->name.c_str());
            KytPfp_SetFriendlyText(KytAuth_GetPfp(auth), t->text.c_str());
            return 1;
        },
        &texts);
    const int begun = KytAuth_Begin(st.auth);
    // `texts` lives on this stack frame, so the callback is removed before returning, whether or
    // not the start succeeded.
    KytAuth_RegisterCallback(st.auth, "OnClientBegin", static_cast<KytCallbackFn>(nullptr), nullptr);
    return begun >= 1;
}

int RawPeer::WaitOutcome(std::chrono::milliseconds timeout)
{
    return state_->ok ? state_->Outcome(timeout) : -1;
}

int RawPeer::TryPassword(const std::string& username, const std::string& password, std::chrono::milliseconds timeout)
{
    State& st = *state_;
    // `retry` starts true and changes only on a refusal, so after a final refusal further attempts
    // return -1 without sending anything.
    if (!st.ok || st.closed || !st.retry)
        return -1;
    struct Texts {
        const std::string& username;
        const std::string& password;
    } texts{username, password};
    KytAuth_RegisterCallback(
        st.auth, "Credentials",
        +[](void* context, KytAuth*, KytAuthCredentials* credentials) {
            const auto* t = static_cast<const Texts*>(context);
            credentials->choice = KYT_AUTH_CREDENTIALS_SRP;
            // `snprintf` cuts a name or password that is too long for its field and still ends it
            // with a null.
            std::snprintf(credentials->username, sizeof(credentials->username), "%s", t->username.c_str());
            std::snprintf(credentials->password, sizeof(credentials->password), "%s", t->password.c_str());
            return 1;
        },
        &texts);
    const int begun = KytAuth_Begin(st.auth);
    KytAuth_RegisterCallback(st.auth, "Credentials", static_cast<KytCallbackFn>(nullptr), nullptr);
    if (begun < 1)
        return -1;
    return st.Outcome(timeout);
}

// Messages that arrive meanwhile are read and dropped, including a pending authentication outcome,
// so call `WaitOutcome` first if it matters.
bool RawPeer::WaitClosed(std::chrono::milliseconds timeout)
{
    State& st = *state_;
    if (st.closed)
        return true;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        Message m;
        // Short waits let the deadline be checked in between. On a silent connection, 500 ms means
        // three waits and a return after about 600 ms.
        if (Receive(st.transport, &m, 200) < 0) {
            st.closed = true;
            return true;
        }
    }
    return false;
}

void RawPeer::Close()
{
    State& st = *state_;
    KytTransport_Free(st.transport);
    // Keeps the destructor from freeing the transport a second time.
    st.transport = nullptr;
    // Makes the request methods return early, as the authentication object's callback still holds
    // the freed transport's pointer.
    st.ok = false;
    st.closed = true;
}

} // namespace road
