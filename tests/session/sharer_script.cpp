/*
 * Builds framed test messages and runs the sharer's half of a session on a background thread,
 * while the test's thread waits, sends and inspects results through ScriptedSharer. Run drives
 * Accept, then Script, then a loop that records incoming messages; each step reads through
 * ReceiveMessage and answers with Frame and Send. The flags, failure text, transport pointer and
 * recorded messages that both threads touch are guarded by lock_ or atomic, and changed_ wakes the
 * waiters. A step that fails skips the later ones, but Run still sets done_, so a waiting test
 * learns that the script is over.
 */
#include "sharer_script.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "auth/auth.h"
#include "channel/manager.h"
#include "codec/codec.h"
#include "codec/jpeg.h"
#include "core/capabilities.h"
#include "core/input.h"
#include "core/proto_control.h"
#include "core/proto_display.h"
#include "pki_fixture.h"
#include "rtc/bio.h"
#include "rtc/tcp.h"
#include "rtc/tls.h"
#include "rtc/transport.h"
#include "rtc/websocket.h"
#include "session/access_control.h"

namespace kyt_test {

namespace {

constexpr uint32_t STEP_WAIT = 20000; // ms for each message of the script

int32_t ManagerWrite(void* context, const uint8_t* data, uint32_t length)
{
    return KytTransport_Send(static_cast<KytTransport*>(context), data, length);
}

int AuthWrite(void* context, KytAuth*, const uint8_t* data, size_t length)
{
    return KytTransport_Send(static_cast<KytTransport*>(context), data, static_cast<uint32_t>(length));
}

// Folds each KytAuth_Init result below 1 into -1, so the auth object sees either 1 or -1.
int OnServerBegin(void*, KytAuth* auth)
{
    return KytAuth_Init(auth) < 1 ? -1 : 1;
}

// The context is the address of options_.password, which stays valid because Script frees the auth
// object before the sharer's options can go away.
int OnServerAuthenticating(void* context, KytAuth* auth)
{
    KytAuth_SetPassword(auth, static_cast<const std::string*>(context)->c_str());
    return 0;
}

} // namespace

// Encodes the rectangle with a temporary encoder and puts the coded bytes behind an update header.
// An encoder result of zero or less gives empty Bytes, which ScriptedSharer::Send then turns into
// -1.
Bytes GraphicsUpdate(const std::vector<uint8_t>& frame, uint32_t frameWidth, uint32_t frameHeight, int16_t x, int16_t y,
                     uint16_t width, uint16_t height, bool standard, uint16_t codecId)
{
    KytCodec* encoder = KytCodec_New(1);
    KytCodec_SetSize(encoder, frameWidth, frameHeight);
    // The flag is the only difference between the two JPEG variants: `standard` clears it,
    // otherwise YCoCg-R is requested.
    const KytCodecDef def{8, KYT_CODEC_JPEG, standard ? 0u : KYT_CODEC_JPEG_FLAG_YCOCGR};
    KytCodec_SetCodecDef(encoder, &def);
    KytCodec_SetCodecId(encoder, codecId);
    // Room for the worst case of either coder.
    std::vector<uint8_t> coded(std::max<size_t>(KytJpeg_BufferSize(width, height), width * height * 8u + 4096));
    // The encoder gets the whole frame plus the rectangle's position, not a cropped copy. The
    // stride is four bytes per BGRX pixel, so 384 for a frame 96 pixels wide, whatever the
    // rectangle's width is.
    const int n = KytCodec_Encode(encoder, coded.data(), static_cast<uint32_t>(coded.size()), x, y, width, height,
                                  frame.data(), frameWidth * 4, codecId);
    KytCodec_Free(encoder);
    if (n <= 0)
        return {};
    KytProtoUpdateMsg msg{};
    msg.msgType = KYT_UPDATE_MSG;
    msg.subtype = KYT_UPDATE_GRAPHICS;
    msg.codecId = codecId;
    msg.updateKind = KYT_UPDATE_KIND;
    msg.rect = {x, y, width, height};
    // The length has to be the encoder's result, not the size of the oversized buffer, because
    // exactly n payload bytes follow the update header.
    msg.length = static_cast<uint32_t>(n);
    return Frame(KYT_UPDATE_MSG, [&](KytStream* s) {
        // Returning -1 makes Frame drop the half-written message and return empty Bytes. The
        // capacity asked for is the whole buffer's size, which covers the n bytes written next.
        if (KytProto_WriteUpdateMsg(s, &msg) != 1 || !KytStream_EnsureRemainingCapacity(s, coded.size()))
            return -1;
        KytStream_Write(s, coded.data(), static_cast<size_t>(n));
        return 1;
    });
}

Bytes StatusMessage(KytStatus status)
{
    KytProtoStatusMsg msg{};
    msg.status = status;
    return Frame(KYT_STATUS_MSG, [&](KytStream* s) { return KytProto_WriteStatusMsg(s, &msg); });
}

Bytes TerminateMessage(KytStatus status)
{
    KytProtoTerminateMsg msg{};
    msg.status = status;
    return Frame(KYT_TERMINATE_MSG, [&](KytStream* s) { return KytProto_WriteTerminateMsg(s, &msg); });
}

// Peeks at the buffered bytes in three stages (4 bytes, full header, full message) and consumes
// them only at the end. The caller's time-out covers just the first stage, so a return of 0 means
// that no message has been started and the call can be repeated.
int ReceiveMessage(KytTransport* transport, Message* message, uint32_t timeoutMs)
{
    int ready = KytTransport_WaitData(transport, 4, timeoutMs);
    if (ready <= 0)
        return ready;
    const uint8_t* first = KytTransport_ViewData(transport, 4);
    // The top bit of the fourth byte selects the short header: 0x85 there means 4 bytes, 0x05
    // means 6.
    const uint16_t headerSize = (first[3] & 0x80) ? 4 : 6;
    // Once a message has begun, a stall of 10 seconds counts as a lost connection and gives -1
    // rather than 0, since the rest of the message is owed.
    if (KytTransport_WaitData(transport, headerSize, 10000) <= 0)
        return -1;
    KytStream s{};
    KytStream_Init(&s, KytTransport_ViewData(transport, headerSize), headerSize, false);
    KytProtoHeader header{};
    if (KytProto_ReadHeader(&s, &header) != 1)
        return -1;
    if (KytTransport_WaitData(transport, header.messageLength, 10000) <= 0)
        return -1;
    const uint8_t* bytes = KytTransport_ViewData(transport, header.messageLength);
    message->type = header.type;
    message->flags = header.flags;
    // messageLength counts the header too, so a message of 20 bytes with a 6-byte header leaves a
    // body of 14. The body is copied before the seek gives up the buffered bytes.
    message->body.assign(bytes + headerSize, bytes + header.messageLength);
    KytTransport_SeekData(transport, header.messageLength);
    return 1;
}

// Binds and listens before returning, so a viewer can connect at once even if the thread has not
// reached Accept yet. The thread starts last because it uses the listener, the port and the
// certificate.
ScriptedSharer::ScriptedSharer(SharerOptions options) : options_(std::move(options))
{
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at zero, so the system picks a free one and getsockname reports it. If a
    // step of the chain fails, port_ stays 0.
    socklen_t length = sizeof(address);
    if (listener_ >= 0 && ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::listen(listener_, 4) == 0 && ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port_ = ntohs(address.sin_port);
    // The identity callback needs the port, so the certificate can be made only after the bind.
    cert_ = options_.identity ? options_.identity(port_) : MakeIdentity("localhost");
    thread_ = std::thread([this] { Run(); });
}

// The order matters: stop_ ends the polling loops, Disconnect ends traffic on a live connection,
// and the join guarantees that nobody uses the transport, certificate or listener when they are
// released.
ScriptedSharer::~ScriptedSharer()
{
    stop_ = true;
    Disconnect();
    if (thread_.joinable())
        thread_.join();
    if (listener_ >= 0)
        ::close(listener_);
    KytTransport_Free(transport_);
    KytCert_Free(cert_);
}

std::string ScriptedSharer::url() const
{
    return "127.0.0.1:" + std::to_string(port_);
}

// Also wakes on done_, so a script that fails early does not cost the whole time-out. active_ is
// never cleared, so the result stays true after a session that was active has ended.
bool ScriptedSharer::WaitActive(uint32_t timeoutMs)
{
    std::unique_lock guard(lock_);
    changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] { return active_ || done_; });
    return active_ && failure_.empty();
}

// Counts everything recorded since the active phase began, not since the last call. To wait for
// one more message after two have been seen, pass 3. A count of 0 is met immediately.
bool ScriptedSharer::WaitFor(uint8_t type, size_t count, uint32_t timeoutMs)
{
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
        return static_cast<size_t>(std::count_if(received_.begin(), received_.end(),
                                                 [&](const Message& m) { return m.type == type; })) >= count;
    });
}

bool ScriptedSharer::WaitDone(uint32_t timeoutMs)
{
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] { return done_; });
}

// The lock covers only the read of the pointer, so a slow send does not block the other accessors.
// The pointer stays usable afterwards because the transport is freed only in the destructor.
int ScriptedSharer::Send(const Bytes& message)
{
    KytTransport* transport = nullptr;
    {
        std::lock_guard guard(lock_);
        transport = transport_;
    }
    if (!transport || message.empty())
        return -1;
    return KytTransport_Send(transport, message.data(), static_cast<uint32_t>(message.size()));
}

// Does nothing before Accept has stored a transport. It does not free the transport, so Run may
// still be reading from it.
void ScriptedSharer::Disconnect()
{
    std::lock_guard guard(lock_);
    if (transport_)
        KytTransport_Disconnect(transport_);
}

std::vector<Message> ScriptedSharer::Received(uint8_t type)
{
    std::lock_guard guard(lock_);
    std::vector<Message> out;
    for (const Message& m : received_)
        if (m.type == type)
            out.push_back(m);
    return out;
}

std::string ScriptedSharer::failure() const
{
    std::lock_guard guard(lock_);
    return failure_;
}

std::vector<uint8_t> ScriptedSharer::viewerAuthTypes() const
{
    std::lock_guard guard(lock_);
    return viewerAuthTypes_;
}

// Keeps the first reason only, since later failures tend to be consequences of it.
void ScriptedSharer::Fail(const std::string& why)
{
    std::lock_guard guard(lock_);
    if (failure_.empty())
        failure_ = why;
}

// The thread's body. Messages read during the script are not recorded; received_ fills only after
// ACTIVATE.
void ScriptedSharer::Run()
{
    if (Accept() && Script()) {
        {
            std::lock_guard guard(lock_);
            active_ = true;
        }
        changed_.notify_all();
        while (!stop_) {
            Message m;
            // The short time-out bounds how long a change of stop_ can go unnoticed to about 100
            // ms while the viewer is silent.
            const int r = ReceiveMessage(transport_, &m, 100);
            if (r < 0)
                break;
            if (r == 0)
                continue;
            {
                std::lock_guard guard(lock_);
                received_.push_back(std::move(m));
            }
            changed_.notify_all();
        }
    }
    {
        // Reached on each path, including a refused handshake or a failed accept, so WaitDone and
        // WaitActive do not sit out their time-outs.
        std::lock_guard guard(lock_);
        done_ = true;
    }
    changed_.notify_all();
}

// Takes one connection and brings up the chosen wire. In the three branches `ready` ends as 1 for
// success, which is the only value the script continues with.
bool ScriptedSharer::Accept()
{
    pollfd p{listener_, POLLIN, 0};
    // Polls in slices of 100 ms, up to 300 times or 30 seconds, so that the destructor's stop_ is
    // noticed between slices.
    for (int waited = 0; !stop_ && waited < 30000; waited += 100)
        if (::poll(&p, 1, 100) > 0)
            break;
    if (stop_ || !(p.revents & POLLIN)) {
        Fail("no connection");
        return false;
    }
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        Fail("accept failed");
        return false;
    }
    KytTransport* transport = nullptr;
    int ready = -1;
    if (options_.wire == Wire::Tls || options_.wire == Wire::Plain) {
        if (options_.wire == Wire::Plain) {
            transport = KytTransport_New(0);
            KytBio* tcp = transport ? KytTransport_GetBio(transport, KYT_BIO_TYPE_TCP) : nullptr;
            ready = tcp && KytBio_Call(tcp, KYT_BIO_CTRL_SET_SOCKET, reinterpret_cast<void*>(static_cast<intptr_t>(fd)),
                                       0) >= 0
                        ? 1
                        : -1;
        } else {
            transport = KytTransport_New(KYT_TRANSPORT_FLAG_CHAIN);
            KytTcp* tcp = KytTcp_New();
            KytBio* tcpLayer = KytBio_New(&KytTcpBio_Def);
            KytTls* tls = KytTls_New();
            KytBio* tlsLayer = KytBio_New(&KytTlsBio_Def);
            KytBio_SetContext(tcpLayer, tcp);
            KytBio_Init(tcpLayer, KYT_BIO_FLAG_OWNER);
            KytBio_SetContext(tlsLayer, tls);
            KytBio_Init(tlsLayer, 0);
            // TLS sits on top of TCP, and the transport is given the upper layer, which reaches
            // the socket through the next link.
            KytBio_SetNext(tlsLayer, tcpLayer);
            KytBio_Call(tcpLayer, KYT_BIO_CTRL_SET_SOCKET, reinterpret_cast<void*>(static_cast<intptr_t>(fd)), 0);
            KytTransport_BioAccept(transport, tlsLayer);
            // The transport gets a clone, because cert_ remains the sharer's own: certificate()
            // hands it out and the destructor frees it. The certificate must be in place before
            // the TLS accept.
            KytTransport_SetCert(transport, KytCert_Clone(cert_));
            ready = KytTransport_TlsAccept(transport, STEP_WAIT, nullptr);
        }
    } else {
        const bool secure = options_.wire == Wire::SecureWebSocket;
        transport = KytTransport_New(KYT_TRANSPORT_FLAG_WEBSOCKET);
        auto* ws =
            static_cast<KytWebSocket*>(KytBio_GetContext(KytTransport_GetBio(transport, KYT_BIO_TYPE_WEBSOCKET)));
        if (secure)
            KytWebSocket_SetCert(ws, KytCert_Clone(cert_));
        // The scheme has to agree with the certificate set above: wss with one, ws without.
        const std::string url = std::string(secure ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) + "/";
        ready = KytWebSocket_Accept(ws, fd, url.c_str());
    }
    {
        std::lock_guard guard(lock_);
        // Stored even when the accept failed, so that the destructor frees it in that case too.
        transport_ = transport;
    }
    if (ready != 1) {
        Fail("the viewer's connection was not accepted: " + std::to_string(ready));
        return false;
    }
    return true;
}

// Enforces the script's strict order: a message of another type is a failure and is not skipped. A
// time-out fails just like a lost connection.
bool ScriptedSharer::Expect(uint8_t type, Message* message)
{
    for (;;) {
        const int r = ReceiveMessage(transport_, message, STEP_WAIT);
        if (r <= 0) {
            Fail("connection ended while waiting for " + std::string(KytProto_GetMsgName(type)));
            return false;
        }
        if (message->type == type)
            return true;
        Fail("expected " + std::string(KytProto_GetMsgName(type)) + ", got " + KytProto_GetMsgName(message->type));
        return false;
    }
}

// Plays the phases in protocol order and returns true only once ACTIVATE has arrived. A false
// result does not always come with a failure text: a requested refusal or stop after
// authentication ends the script with failure() empty.
bool ScriptedSharer::Script()
{
    Message m;
    // HANDSHAKE, both ways.
    if (!Expect(KYT_HANDSHAKE_MSG, &m))
        return false;
    {
        KytStream s{};
        KytStream_Init(&s, m.body.data(), m.body.size(), false);
        KytProtoHandshakeMsg hs{};
        // Packs the version into one decimal number: 1.2.3 becomes 10203.
        if (KytProto_ReadHandshakeMsg(&s, &hs) == 1)
            viewerVersion_ = hs.versionMajor * 10000u + hs.versionMinor * 100u + hs.versionPatch;
        KytProtoHandshakeMsg reply{};
        KytProto_InitHandshakeMsg(&reply, options_.refuseHandshake ? KYT_HANDSHAKE_FLAG_REFUSED : 0,
                                  options_.refuseHandshake ? options_.refuseStatus : 0);
        Send(Frame(KYT_HANDSHAKE_MSG, [&](KytStream* st) { return KytProto_WriteHandshakeMsg(st, &reply); }));
        if (options_.refuseHandshake)
            return false;
    }
    // NEGOTIATE: the sharer offers SRP.
    if (!Expect(KYT_NEGOTIATE_MSG, &m))
        return false;
    KytProtoNegotiateMsg negotiate{};
    {
        KytStream s{};
        KytStream_Init(&s, m.body.data(), m.body.size(), false);
        if (KytProto_ReadNegotiateMsg(&s, &negotiate) != 1)
            return false;
        // The list is a vector that the test's thread may copy at the same time, hence the lock;
        // the single-word results are atomics instead.
        std::lock_guard guard(lock_);
        viewerAuthTypes_.assign(negotiate.types, negotiate.types + negotiate.count);
    }
    KytAuth* auth = KytAuth_New(true);
    KytAuth_RegisterCallback(auth, "Write", AuthWrite, transport_);
    KytAuth_RegisterCallback(auth, "OnServerBegin", OnServerBegin, nullptr);
    KytAuth_RegisterCallback(auth, "OnServerAuthenticating", OnServerAuthenticating, &options_.password);
    KytAuth_SetRemoteFlags(auth, negotiate.flags);
    KytAuth_SetRemoteList(auth, negotiate.types, negotiate.count);
    // The same type and flags go to the auth object and into the message sent to the viewer, and
    // the two must stay equal for both ends to negotiate from the same lists.
    const uint8_t offered[] = {static_cast<uint8_t>(KYT_AUTH_TYPE_SRP)};
    KytAuth_SetLocalFlags(auth, 1);
    KytAuth_SetLocalList(auth, offered, 1);
    KytProtoNegotiateMsg own{};
    own.flags = 1;
    own.count = 1;
    own.types[0] = offered[0];
    Send(Frame(KYT_NEGOTIATE_MSG, [&](KytStream* st) { return KytProto_WriteNegotiateMsg(st, &own); }));
    // AUTHENTICATE until success, or until the viewer gives up.
    while (KytAuth_GetState(auth) != KYT_AUTH_STATE_SUCCESS) {
        if (!Expect(KYT_AUTHENTICATE_MSG, &m)) {
            KytAuth_Free(auth);
            return false;
        }
        // The state is compared before and after the message so that a failure counts once, on
        // entry. A wrong password followed by the right one gives 2: entering FAILURE, then
        // reaching SUCCESS. A message that finds and leaves the state at FAILURE adds nothing.
        const KytAuthState before = KytAuth_GetState(auth);
        KytStream s{};
        KytStream_Init(&s, m.body.data(), m.body.size(), false);
        KytAuth_RecvMsg(auth, &s);
        const KytAuthState after = KytAuth_GetState(auth);
        // An attempt ends in success or in a failure.
        if (after == KYT_AUTH_STATE_SUCCESS || (after == KYT_AUTH_STATE_FAILURE && before != KYT_AUTH_STATE_FAILURE))
            ++authAttempts_;
        // A failure with a retry left keeps the loop going and waits for the viewer's next
        // AUTHENTICATE.
        if (KytAuth_GetState(auth) == KYT_AUTH_STATE_FAILURE && !KytAuth_ShouldRetry(auth))
            break;
    }
    // Read before the auth object is freed.
    const bool success = KytAuth_GetState(auth) == KYT_AUTH_STATE_SUCCESS;
    KytAuth_Free(auth);
    authenticated_ = success;
    if (!success || options_.stopAfterAuthentication) {
        Message rest;
        // Discards what still arrives and keeps the connection open until the viewer closes it or
        // the sharer is destroyed. A time-out returns 0 and simply goes round again.
        while (ReceiveMessage(transport_, &rest, 100) >= 0 && !stop_)
            ;
        return false;
    }
    // ASSOCIATE: information, the viewer's request, the response.
    KytProtoAssociateMsg info{};
    info.subtype = KYT_ASSOCIATE_INFO;
    Send(Frame(KYT_ASSOCIATE_MSG, [&](KytStream* st) { return KytProto_WriteAssociateMsg(st, &info); }));
    if (!Expect(KYT_ASSOCIATE_MSG, &m))
        return false;
    {
        KytStream s{};
        KytStream_Init(&s, m.body.data(), m.body.size(), false);
        KytProtoAssociateMsg request{};
        if (KytProto_ReadAssociateMsg(&s, &request) != 1 || request.subtype != KYT_ASSOCIATE_REQUEST) {
            Fail("no association request");
            return false;
        }
        // Until this point associateWord() reports its initial 0xFFFF.
        associateWord_ = request.association;
    }
    KytProtoAssociateMsg response{};
    response.subtype = KYT_ASSOCIATE_RESPONSE;
    Send(Frame(KYT_ASSOCIATE_MSG, [&](KytStream* st) { return KytProto_WriteAssociateMsg(st, &response); }));
    // CAPABILITIES: the sharer's, then the viewer's.
    KytCapabilities* caps = KytCapabilities_New(KYT_CAPABILITIES_SHARER);
    KytCapsets* local = KytCapabilities_GetLocalCapsets(caps);
    KytCapsetList* list = KytCapabilities_GetLocalList(caps);
    local->surface.capset.flags = KYT_CAPSET_SURFACE_FLAG_LIST | KYT_CAPSET_SURFACE_FLAG_SELECT;
    local->surface.surfaces.subtype = KYT_SURFACE_LIST_REQUEST;
    local->surface.surfaces.width = options_.width;
    local->surface.surfaces.height = options_.height;
    local->surface.surfaces.count = 1;
    SurfaceDescriptor& d = local->surface.surfaces.surfaces[0];
    d.size = KYT_SURFACE_ENTRY_SIZE;
    d.flags = KYT_SURFACE_FLAG_PRIMARY | KYT_SURFACE_FLAG_SELECTED;
    // The surface covers the full size from the origin, {0, 0, 96, 64} by default. The fields are
    // signed 16-bit, so options beyond 32767 do not fit.
    d.logical = {0, 0, static_cast<int16_t>(options_.width), static_cast<int16_t>(options_.height)};
    local->update.codecId = KYT_CODEC_JPEG;
    local->update.qualityMode = 2;
    local->update.maxFrameRate = 30;
    // Codecs are appended after any that the capset already holds, while the access list below is
    // reset to zero first and so holds exactly the options' entries.
    for (const KytCodecDef& def : options_.codecs)
        local->update.codecs[local->update.codecCount++] = def;
    local->access.list.count = 0;
    for (const KytAccessControlDef& def : options_.access)
        local->access.list.entries[local->access.list.count++] = def;
    KytCapsetList_Add(list, &local->transport.capset, KYT_CAPSET_TRANSPORT);
    KytCapsetList_Add(list, &local->surface.capset, KYT_CAPSET_SURFACE);
    KytCapsetList_Add(list, &local->update.capset, KYT_CAPSET_UPDATE);
    KytCapsetList_Add(list, &local->input.capset, KYT_CAPSET_INPUT);
    KytCapsetList_Add(list, &local->access.capset, KYT_CAPSET_ACCESS);
    KytProtoCapabilitiesMsg capsMsg{};
    capsMsg.list = list;
    Send(Frame(KYT_CAPABILITIES_MSG, [&](KytStream* st) { return KytProto_WriteCapabilitiesMsg(st, &capsMsg); }));
    if (!Expect(KYT_CAPABILITIES_MSG, &m)) {
        KytCapabilities_Free(caps);
        return false;
    }
    {
        KytStream s{};
        KytStream_Init(&s, m.body.data(), m.body.size(), false);
        // If the message cannot be read or has no update capset, viewerCodecId_ keeps its previous
        // value and the script goes on. The cast relies on the capset being the first member of
        // KytUpdateCapset.
        if (KytCapabilities_Recv(caps, &s) == 1)
            if (KytCapset* update = KytCapabilities_GetRemoteCapset(caps, KYT_CAPSET_UPDATE))
                viewerCodecId_ = reinterpret_cast<KytUpdateCapset*>(update)->codecId;
    }
    KytCapabilities_Free(caps);
    // CHANNEL messages through a sharer's channel manager, until ACTIVATE.
    KytAccessControl* ac = KytAccessControl_New(1);
    KytChannelManager* manager = KytChannelManager_New(true, false, ac);
    // The manager's answers go straight to the viewer through ManagerWrite, so the loop below only
    // has to feed it incoming messages.
    KytChannelManager_RegisterCallback(manager, "Write", ManagerWrite, transport_);
    KytChannelManager_Load(manager);
    bool activated = false;
    while (!activated) {
        if (ReceiveMessage(transport_, &m, STEP_WAIT) <= 0) {
            Fail("connection ended during the channel exchange");
            break;
        }
        if (m.type == KYT_ACTIVATE_MSG) {
            activated = true;
        } else if (m.type == KYT_CHANNEL_MSG) {
            // ReceiveMessage has stripped the header, but the manager takes a parsed
            // KytProtoHeader, so the body is framed again and read back. The new frame has flags
            // 0, not the received ones. `whole` must outlive the RecvMsg call, because the stream
            // reads from its bytes.
            Bytes whole = Frame(KYT_CHANNEL_MSG, [&](KytStream* st) {
                if (!KytStream_EnsureRemainingCapacity(st, m.body.size()))
                    return -1;
                KytStream_Write(st, m.body.data(), m.body.size());
                return 1;
            });
            KytStream s{};
            KytStream_Init(&s, whole.data(), whole.size(), false);
            KytProtoHeader header{};
            KytProto_ReadHeader(&s, &header);
            KytChannelManager_RecvMsg(manager, &header);
        } else {
            Fail(std::string("unexpected ") + KytProto_GetMsgName(m.type) + " during the channel exchange");
            break;
        }
    }
    // Failures leave the loop by break, so both objects are released here on each path. The
    // manager goes first because it was given the access control object.
    KytChannelManager_Free(manager);
    KytAccessControl_Free(ac);
    return activated;
}

} // namespace kyt_test
