// Runs the sharer's receive path before authentication over a viewer's bytes. The first byte picks the state the
// sharer waits in (Handshake, Negotiate or Authenticate) and its mode (bit 7: unattended); the rest arrives on the
// sharer's transport as if a viewer had sent it, and receive steps run until one fails, the session ends or the
// bytes are used up. The sharer runs the SRP server with a password, so authentication messages reach it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "auth/auth.h"
#include "auth/pfp.h"
#include "utils/app.h"
#include "core/settings.h"
#include "rtc/bio.h"
#include "rtc/transport.h"
#include "session/sharer.h"

namespace {

constexpr uint32_t STATES[] = {KYT_SHARED_STATE_HANDSHAKE, KYT_SHARED_STATE_NEGOTIATE, KYT_SHARED_STATE_AUTHENTICATE};
constexpr int MAX_STEPS = 512;

int OnServerBegin(void*, KytAuth* auth)
{
    if (KytAuth_Init(auth) < 1)
        return -1;
    if (KytAuth_GetType(auth) == KYT_AUTH_TYPE_PFP)
        KytPfp_RegisterCallback(
            KytAuth_GetPfp(auth), "OnPfpNegotiate", +[](void*, KytPfp*, const KytPfpMsg*) { return 1; }, nullptr);
    return 1;
}

int OnServerAuthenticating(void*, KytAuth* auth)
{
    KytAuth_SetPassword(auth, "secret");
    return 0;
}

int listener = -1;
sockaddr_in listenAddress{};
KytSettings* settings = nullptr;

bool Setup()
{
    char folder[] = "/tmp/kyt_sharer_fuzz_XXXXXX";
    if (!mkdtemp(folder))
        return false;
    setenv("DREX_DATA_PATH", folder, 1);
    setenv("DREX_SYSTEM_PATH", folder, 1);
    setenv("DREX_DOWNLOAD_PATH", folder, 1);
    KytApp_Get(); // kept for the whole run
    settings = KytSettings_New(0, nullptr);
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    listenAddress.sin_family = AF_INET;
    listenAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(listenAddress);
    return settings && listener >= 0 &&
           ::bind(listener, reinterpret_cast<sockaddr*>(&listenAddress), sizeof(listenAddress)) == 0 &&
           ::listen(listener, 4) == 0 &&
           ::getsockname(listener, reinterpret_cast<sockaddr*>(&listenAddress), &length) == 0;
}

// Whether the bytes begin with a whole framed message (otherwise the first step only waits for the rest).
bool StartsWithMessage(const uint8_t* bytes, size_t size)
{
    if (size < 4)
        return false;
    const uint32_t word = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    const uint64_t length = (word & 0x80000000u) ? 4 + (word & 0xFFFF) : 6 + static_cast<uint64_t>(word);
    return length <= size;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = Setup();
    if (!ready || size == 0 || !StartsWithMessage(data + 1, size - 1))
        return 0;
    const int peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (peer < 0)
        return 0;
    if (::connect(peer, reinterpret_cast<const sockaddr*>(&listenAddress), sizeof(listenAddress)) != 0) {
        ::close(peer);
        return 0;
    }
    const int own = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    KytTransport* transport = own >= 0 ? KytTransport_New(0) : nullptr;
    KytBio* tcp = transport ? KytTransport_GetBio(transport, KYT_BIO_TYPE_TCP) : nullptr;
    if (!tcp || KytBio_Call(tcp, KYT_BIO_CTRL_SET_SOCKET, reinterpret_cast<void*>(static_cast<intptr_t>(own)), 0) < 0) {
        if (own >= 0)
            ::close(own);
        KytTransport_Free(transport);
        ::close(peer);
        return 0;
    }

    KytSharer* sharer = KytSharer_New(settings);
    if (!sharer) {
        KytTransport_Free(transport);
        ::close(peer);
        return 0;
    }
    KytAuth* auth = KytSharer_GetAuth(sharer);
    KytAuth_RegisterCallback(auth, "OnServerBegin", OnServerBegin, nullptr);
    KytAuth_RegisterCallback(auth, "OnServerAuthenticating", OnServerAuthenticating, nullptr);
    KytSharer_SetUnattendedMode(sharer, (data[0] & 0x80) != 0);
    KytSharer_SetTransport(sharer, transport);
    KytShared_SetReceiveTimeout(KytSharer_GetShared(sharer), 0); // every byte is sent before the first step
    const uint32_t state = STATES[(data[0] & 0x7F) % std::size(STATES)];
    KytSharer_TransitionToState(sharer, state);
    if (state == KYT_SHARED_STATE_AUTHENTICATE) {
        // As after a NEGOTIATE: both ends offer every type.
        const uint8_t types[] = {2, 1, 8};
        KytAuth_SetRemoteFlags(auth, 1);
        KytAuth_SetRemoteList(auth, types, sizeof(types));
        KytAuth_SetLocalFlags(auth, 1);
        KytAuth_SetLocalList(auth, types, sizeof(types));
    }

    // The peer's bytes, as many as the connection takes without a reader; then the peer is done.
    ::fcntl(peer, F_SETFL, ::fcntl(peer, F_GETFL) | O_NONBLOCK);
    size_t offset = 1;
    while (offset < size) {
        const ssize_t n = ::send(peer, data + offset, size - offset, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        offset += static_cast<size_t>(n);
    }
    ::shutdown(peer, SHUT_WR);

    for (int step = 0; step < MAX_STEPS; ++step) {
        if (KytSharer_CheckEventHandles(sharer) <= 0 || KytSharer_GetState(sharer) == KYT_SHARED_STATE_FINAL)
            break;
        // Past authentication the sharer would need the system host; the path before it is what is fuzzed here.
        if (KytSharer_GetState(sharer) > KYT_SHARED_STATE_AUTHENTICATE)
            break;
        if (KytTransport_WaitData(KytSharer_GetShared(sharer)->transport, 4, 0) <= 0)
            break; // fewer than a header's bytes are left
    }
    // No thread of the sharer runs: the transport goes at once, without the goodbye wait of a real session.
    KytShared* shared = KytSharer_GetShared(sharer);
    KytTransport* owned = shared->transport;
    shared->transport = nullptr;
    KytTransport_Free(owned);
    KytSharer_Free(sharer);
    ::close(peer);
    return 0;
}
