/*
 * Points the application's data, system and download paths at one temporary folder for the whole
 * test run, and builds connected test objects in layers. A loopback socket pair is the lowest
 * layer, two transports take over its descriptors, and a viewer session is set on one of those
 * transports. A layer that fails hands out -1 or null for both ends, so a caller never gets half a
 * pair.
 */
#include "session_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/settings.h"
#include "rtc/bio.h"
#include "rtc/transport.h"
#include "support/temp_dir.h"

namespace kyt_test {

namespace {

// Every test of this program sees the same private data folder (KytApp is process-wide).
class DataFolderEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        folder_ = std::make_unique<TempDir>("kyt_session");
        // The last argument 1 replaces a value inherited from the shell, so a run cannot touch
        // real data.
        setenv("DREX_DATA_PATH", folder_->Path("data").c_str(), 1);
        setenv("DREX_SYSTEM_PATH", folder_->Path("system").c_str(), 1);
        setenv("DREX_DOWNLOAD_PATH", folder_->Path("downloads").c_str(), 1);
    }
    void TearDown() override { folder_.reset(); }
    std::unique_ptr<TempDir> folder_;
};

// Registration happens during static initialization, ahead of the tests. googletest owns the
// environment and deletes it, so this pointer must not be deleted.
DataFolderEnvironment* environment =
    static_cast<DataFolderEnvironment*>(::testing::AddGlobalTestEnvironment(new DataFolderEnvironment));

bool Attach(KytTransport* transport, int fd)
{
    KytBio* tcp = KytTransport_GetBio(transport, KYT_BIO_TYPE_TCP);
    return tcp && KytBio_Call(tcp, KYT_BIO_CTRL_SET_SOCKET, reinterpret_cast<void*>(static_cast<intptr_t>(fd)), 0) >= 0;
}

} // namespace

const char* DataFolder()
{
    // The pointer belongs to the temporary folder and is valid only until TearDown.
    return environment->folder_ ? environment->folder_->path().c_str() : "";
}

bool MakeSocketPair(int* a, int* b)
{
    *a = *b = -1;
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // The port is left 0, so bind lets the kernel choose a free one; getsockname then writes it
    // into address, which the connect below uses.
    bool ok = listener >= 0 && ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
              ::listen(listener, 1) == 0 &&
              ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (ok) {
        *a = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The kernel completes the connection in the listen backlog, so one thread can connect
        // first and accept afterwards without blocking itself.
        ok = *a >= 0 && ::connect(*a, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    if (ok) {
        *b = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ok = *b >= 0;
    }
    if (listener >= 0)
        ::close(listener);
    if (!ok) {
        if (*a >= 0)
            ::close(*a);
        if (*b >= 0)
            ::close(*b);
        *a = *b = -1;
    }
    return ok;
}

bool MakeTransportPair(KytTransport** a, KytTransport** b)
{
    *a = *b = nullptr;
    int fa = -1, fb = -1;
    if (!MakeSocketPair(&fa, &fb))
        return false;
    *a = KytTransport_New(0);
    *b = KytTransport_New(0);
    if (!*a || !*b || !Attach(*a, fa) || !Attach(*b, fb)) {
        KytTransport_Free(*a);
        KytTransport_Free(*b);
        *a = *b = nullptr;
        return false;
    }
    return true;
}

KytSettings* ViewerSettings()
{
    KytSettings* settings = KytSettings_New(0, nullptr);
    KytSettings_SetEncryptionEnabled(settings, true);
    KytSettings_SetPreferredCodecId(settings, 2);
    return settings;
}

KytSharee* ShareeInState(uint32_t state, KytTransport** peer)
{
    *peer = nullptr;
    KytTransport* own = nullptr;
    if (!MakeTransportPair(&own, peer))
        return nullptr;
    KytSharee* sharee = KytSharee_New(ViewerSettings());
    if (!sharee || KytSharee_SetTransport(sharee, own) != 1) {
        KytSharee_Free(sharee);
        KytTransport_Free(own);
        KytTransport_Free(*peer);
        *peer = nullptr;
        return nullptr;
    }
    KytSharee_TransitionToState(sharee, state);
    return sharee;
}

} // namespace kyt_test
