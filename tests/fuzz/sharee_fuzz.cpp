// Runs the viewer's receive path over a peer's bytes. The first byte picks the state the viewer waits in (from
// Handshake to Active); the rest arrives on the viewer's transport as if a sharer had sent it, and receive steps run
// until one fails, the session ends or the bytes are used up. The viewer has SRP credentials and a frame buffer,
// so authentication messages reach the SRP client and graphics updates the decoder.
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
#include "utils/app.h"
#include "core/settings.h"
#include "rtc/bio.h"
#include "rtc/transport.h"
#include "session/sharee.h"

namespace {

constexpr uint32_t STATES[] = {KYT_SHARED_STATE_HANDSHAKE, KYT_SHARED_STATE_NEGOTIATE,    KYT_SHARED_STATE_AUTHENTICATE,
                               KYT_SHARED_STATE_ASSOCIATE, KYT_SHARED_STATE_CAPABILITIES, KYT_SHARED_STATE_CHANNELS,
                               KYT_SHARED_STATE_ACTIVE};
constexpr int MAX_STEPS = 512;

int Credentials(void*, KytAuth*, KytAuthCredentials* credentials)
{
    credentials->choice = KYT_AUTH_CREDENTIALS_SRP;
    std::snprintf(credentials->username, sizeof(credentials->username), "drex");
    std::snprintf(credentials->password, sizeof(credentials->password), "secret");
    return 1;
}

int listener = -1;
sockaddr_in listenAddress{};

bool Setup()
{
    char folder[] = "/tmp/kyt_sharee_fuzz_XXXXXX";
    if (!mkdtemp(folder))
        return false;
    setenv("DREX_DATA_PATH", folder, 1);
    setenv("DREX_SYSTEM_PATH", folder, 1);
    setenv("DREX_DOWNLOAD_PATH", folder, 1);
    KytApp_Get(); // kept for the whole run: every session would otherwise make and drop the folders' object
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    listenAddress.sin_family = AF_INET;
    listenAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(listenAddress);
    return listener >= 0 && ::bind(listener, reinterpret_cast<sockaddr*>(&listenAddress), sizeof(listenAddress)) == 0 &&
           ::listen(listener, 4) == 0 &&
           ::getsockname(listener, reinterpret_cast<sockaddr*>(&listenAddress), &length) == 0;
}

// Whether the peer's bytes begin with a whole framed message. When they do not, the first receive step only waits
// for the rest and fails; that path has its own tests, and a session (with its 8 MiB receive buffer) for each such
// input would make a replay of random inputs slow.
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

    KytSettings* settings = KytSettings_New(0, nullptr);
    KytSettings_SetPreferredCodecId(settings, 2);
    KytSharee* sharee = KytSharee_New(settings);
    if (!sharee) {
        KytTransport_Free(transport);
        ::close(peer);
        return 0;
    }
    KytSharee_RegisterCallback(sharee, "Authenticate", Credentials, nullptr);
    KytSharee_SetTransport(sharee, transport);
    KytShared_SetReceiveTimeout(KytSharee_GetShared(sharee), 0); // every byte is sent before the first step
    KytSharee_TransitionToState(sharee, STATES[data[0] % std::size(STATES)]);
    std::vector<uint8_t> frame(64 * 64 * 4);
    KytSharee_SetFrameBuffer(sharee, frame.data(), 64 * 4, 64, 64);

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
        if (KytSharee_CheckEventHandles(sharee) <= 0 || KytSharee_GetState(sharee) == KYT_SHARED_STATE_FINAL)
            break;
        if (KytTransport_WaitData(KytSharee_GetShared(sharee)->transport, 4, 0) <= 0)
            break; // fewer than a header's bytes are left
    }
    KytSharee_Free(sharee);
    ::close(peer);
    return 0;
}
