// Runs the exec channel's parsers over untrusted bytes. The first byte picks the target: 0 decodes the rest as one
// channel message (with and without the credentials Buffer) and checks that its re-encoding decodes again; 1 reads
// the rest as a decrypted credentials form; any other value feeds the rest, cut into messages by a length byte in
// front of each, alternately to a sharing-end and a viewing-end channel with exec access enabled and accepting hooks.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "channel/exec/exec_channel.h"
#include "channel/exec/exec_credentials.h"
#include "channel/exec/exec_msg.h"
#include "utils/stream.h"

namespace {

// A Sink's address doubles as its init handle: MakeChannel casts it to KytChannelInitHandle and
// Open casts it back, so a Sink must stay in place from MakeChannel until FreeChannel.
struct Sink {
    KytChannelEntryPoints ep{};
    KytExecChannel* channel = nullptr;
};

int Register(KytChannelEntryPoints*, void*, KytChannelInitHandle**, const char*, uint32_t, KytChannelInitEventFn)
{
    return 1;
}

// Captures the channel, since MakeChannel has no other way to get at it, and hands out the Sink's
// address again as a non-null channel handle.
int Open(KytChannelInitHandle* init, void* channel, KytChannelHandle** handle, KytChannelOpenEventFn)
{
    reinterpret_cast<Sink*>(init)->channel = static_cast<KytExecChannel*>(channel);
    *handle = reinterpret_cast<KytChannelHandle*>(init);
    return 1;
}

int One(KytChannelHandle*)
{
    return 1;
}

// Completes the request before returning, with 1 as for a finished send, so nothing stays pending
// although the bytes go nowhere.
int Discard(KytChannelHandle*, KytIoRequest* request, int32_t)
{
    if (request->complete)
        request->complete(request, 1);
    return 1;
}

bool Enabled(KytChannelHandle*, uint16_t)
{
    return true;
}

int Accept(KytExecChannel*, KytExecSession*, const KytExecMsg*)
{
    return 1;
}

// The table is filled before the create event, which receives it. The channel pointer stays null
// unless that event leads to Open, so the hooks are set only after the check.
void MakeChannel(Sink* sink, bool server)
{
    sink->ep.size = KYT_CHANNEL_ENTRY_POINTS_SIZE;
    sink->ep.RegisterChannel = Register;
    sink->ep.OpenChannel = Open;
    sink->ep.StartChannel = One;
    sink->ep.CloseChannel = One;
    sink->ep.SendIrp = Discard;
    sink->ep.IsAccessEnabled = Enabled;
    KytExecChannel_EntryEvent(&sink->ep, nullptr, reinterpret_cast<KytChannelInitHandle*>(sink),
                              KYT_CHANNEL_EVENT_CREATE, nullptr, nullptr, server);
    KytExecChannel* c = sink->channel;
    if (!c)
        return;
    c->OnRun = c->OnCmd = c->OnProcess = c->OnShell = c->OnBatch = c->OnPowerShell = c->OnApplescript = Accept;
}

// The destroy event gets the same table and init handle as the create event, and the end's role is
// read from the channel itself.
void FreeChannel(Sink* sink)
{
    if (sink->channel)
        KytExecChannel_EntryEvent(&sink->ep, nullptr, reinterpret_cast<KytChannelInitHandle*>(sink),
                                  KYT_CHANNEL_EVENT_DESTROY, sink->channel, sink, sink->channel->server);
}

void Codec(const uint8_t* data, size_t size)
{
    for (bool credentials : {false, true}) {
        KytStream s{};
        s.buffer = s.pointer = const_cast<uint8_t*>(data);
        s.length = s.capacity = size;
        KytExecMsg m{};
        if (KytProto_ReadExecMsgEx(&s, &m, credentials) != 1)
            continue;
        KytStream out{};
        if (KytStream_Init(&out, nullptr, 64, true)) {
            // A message the writer refuses is skipped; only one it accepts has to read back.
            if (KytProto_WriteExecMsg(nullptr, &out, &m) == 1) {
                KytStream back{};
                back.buffer = back.pointer = out.buffer;
                // The length is the write position, so the reader sees just the bytes written and
                // not the rest of the buffer.
                back.length = back.capacity = KytStream_GetPosition(&out);
                KytExecMsg again{};
                // Reads with credentials on in both passes, whichever way the message was first
                // read, and compares only type and id.
                if (KytProto_ReadExecMsgEx(&back, &again, true) != 1 || again.type != m.type || again.id != m.id)
                    __builtin_trap();
                KytExecMsg_Free(&again);
            }
            KytStream_Uninit(&out);
        }
        KytExecMsg_Free(&m);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t selector = data[0];
    ++data;
    --size;
    if (selector == 0) {
        Codec(data, size);
        return 0;
    }
    if (selector == 1) {
        KytExecCredentials c{};
        // Capped before the cast, which would otherwise wrap: 65536 bytes would become 0 instead
        // of 65535.
        KytExecCredentials_Deserialize(data, static_cast<uint16_t>(size > 0xFFFF ? 0xFFFF : size), &c);
        return 0;
    }
    Sink sharer;
    Sink viewer;
    MakeChannel(&sharer, true);
    MakeChannel(&viewer, false);
    bool toSharer = true;
    while (size > 0) {
        // The length byte is cut to what remains: with 4 bytes left and a length of 9, n is 3. A
        // last lone byte gives an empty message. As 1 + n never exceeds size, the subtraction
        // below cannot wrap and the loop ends.
        const size_t n = data[0] < size - 1 ? data[0] : size - 1;
        std::vector<uint8_t> message(data + 1, data + 1 + n);
        KytExecChannel* c = (toSharer ? sharer : viewer).channel;
        if (c) {
            KytStream s{};
            s.buffer = s.pointer = message.data();
            s.length = s.capacity = message.size();
            KytExecChannel_RecvMessage(c, &s);
        }
        data += 1 + n;
        size -= 1 + n;
        toSharer = !toSharer;
    }
    FreeChannel(&sharer);
    FreeChannel(&viewer);
    return 0;
}
