// Runs what the channel host and the session's proxies read from each other over untrusted bytes. The first byte
// picks the reader: 0 a control command of a proxy to the channel host (commands 7 to 13), 1 a frame on a proxy's
// pipe from the host (requests, access queries, responses; 2 the same for a proxy that is not local), any other value a
// request of the host on the session's control channel (InitBegin, InitFinish, Register, Unregister).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "channel/access.h"
#include "channel/host.h"
#include "channel/manager.h"
#include "channel/proxy.h"
#include "channel/registry/registry.h"
#include "rtc/nng_socket.h"

namespace {

bool Enabled(KytAccessControl*, uint16_t item)
{
    return item & 1;
}

struct Fixture {
    KytChannelHost* host = nullptr;
    KytChannelManager* manager = nullptr;
    KytChannelProxy* proxies[2] = {};

    Fixture()
    {
        static const KytChannelAccessHooks hooks{Enabled, Enabled, nullptr};
        KytChannel_SetAccessHooks(&hooks);
        KytChannelRegistry_Install();
        static int access;
        host = KytChannelHost_New(nullptr, "ipc:///nonexistent-kyt-folder/drex_control_channels_fuzz");
        const std::string owner = "kyt-fuzz-" + std::to_string(getpid());
        manager =
            KytChannelManager_NewForOwner(true, true, reinterpret_cast<KytAccessControl*>(&access), owner.c_str());
        KytChannelManager_LoadProxies(manager);
        proxies[0] = KytChannelManager_GetProxy(manager, "KytLocal");
        proxies[1] = KytChannelManager_GetProxy(manager, "KytExec");
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Fixture fixture;
    if (size < 1 || size > 4096)
        return 0;
    KytNngMessage* message = KytNngMessage_New();
    if (!message || KytNngMessage_SetLength(message, static_cast<uint32_t>(size - 1)) != 1) {
        KytNngMessage_Free(message);
        return 0;
    }
    if (size > 1)
        std::memcpy(KytNngMessage_GetData(message), data + 1, size - 1);
    KytNngMessage* reply = nullptr;
    switch (data[0]) {
    case 0:
        reply = KytChannelHost_HandleControlRequest(message, fixture.host);
        break;
    case 1:
    case 2:
        KytChannelProxy_HandleNotification(message, fixture.proxies[data[0] - 1]);
        break;
    default:
        reply = KytChannelManager_HandleControlRequest(message, fixture.manager);
        break;
    }
    KytNngMessage_Free(reply);
    KytNngMessage_Free(message);
    return 0;
}
