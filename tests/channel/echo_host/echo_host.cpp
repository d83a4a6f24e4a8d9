// A channel host process for the tests: the real host process code with the local channel and an echo channel
// under the name "KytClipboard". When created, the echo channel asks the session whether access item 3 is enabled
// and may be enabled; when started it sends "access <enabled> <can enable>" to the peer, every message it
// receives comes back as "echo:<message>", and an access-control change is reported as "item <item>".
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "channel/channel.h"
#include "channel/host_process.h"
#include "channel/local.h"

namespace {

struct Echo {
    KytChannelEntryPoints* entryPoints;
    KytChannelHandle* handle;
    bool enabled;
    bool canEnable;
};

void Send(Echo* echo, const std::string& text)
{
    KytIoRequest request;
    KytIoRequest_Init(&request);
    request.type = KYT_CHANNEL_IRP_SEND;
    request.input.data = const_cast<char*>(text.data());
    request.input.length = static_cast<uint32_t>(text.size());
    if (echo->entryPoints->SendIrp(echo->handle, &request, 0) != 1)
        std::fprintf(stderr, "echo host: send failed\n");
}

int32_t EchoEvent(void* object, KytChannelHandle* handle, uint32_t event, void* argument1, void*)
{
    auto* echo = static_cast<Echo*>(object);
    switch (event) {
    case KYT_CHANNEL_EVENT_STARTED:
        echo->entryPoints->StartChannel(handle);
        Send(echo, std::string("access ") + (echo->enabled ? "1" : "0") + " " + (echo->canEnable ? "1" : "0"));
        return 1;
    case KYT_CHANNEL_EVENT_REQUEST: {
        KytIoRequest copy;
        KytIoRequest_Zero(&copy);
        if (!KytIoRequest_Transfer(&copy, static_cast<KytIoRequest*>(argument1)))
            return -1;
        if (copy.type == KYT_CHANNEL_IRP_RECV)
            Send(echo, "echo:" + std::string(static_cast<const char*>(copy.input.data), copy.input.length));
        copy.complete(&copy, 1);
        return 1;
    }
    case KYT_CHANNEL_EVENT_ACCESS:
        Send(echo, "item " + std::to_string(reinterpret_cast<uintptr_t>(argument1)));
        return 1;
    default:
        return 1;
    }
}

int32_t EchoEntry(KytChannelEntryPoints* entryPoints, void*, KytChannelInitHandle* initHandle, uint32_t event,
                  void* argument1, void*)
{
    if (event == KYT_CHANNEL_EVENT_CREATE) {
        auto* echo = new (std::nothrow) Echo{entryPoints, nullptr, false, false};
        if (!echo)
            return -1;
        if (entryPoints->OpenChannel(initHandle, echo, &echo->handle, EchoEvent) != 1) {
            delete echo;
            return -1;
        }
        echo->enabled = entryPoints->IsAccessEnabled(echo->handle, 3);
        echo->canEnable = entryPoints->CanEnableAccess(echo->handle, 3);
        return 1;
    }
    if (event == KYT_CHANNEL_EVENT_DESTROY) {
        auto* echo = static_cast<Echo*>(argument1);
        const int result = echo ? entryPoints->CloseChannel(echo->handle) : -1;
        delete echo;
        return result;
    }
    return 1;
}

int EchoChannelEntry(KytChannelEntryPoints* entryPoints)
{
    return entryPoints->RegisterChannel(entryPoints, nullptr, nullptr, "KytClipboard", 0x70000, EchoEntry);
}

} // namespace

int main(int argc, char** argv)
{
    const KytChannelEntryFn entries[] = {KytLocalServer_ChannelEntry, EchoChannelEntry};
    return KytChannelHostProcess_Run(argc, argv, entries, 2);
}
