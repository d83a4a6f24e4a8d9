// Runs every ZorvRpc decoder over untrusted bytes, as the receive loop hands them over (a stream over exactly the
// message), and checks that whatever decodes re-encodes to a message that decodes to the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rpc/zorv_msg.h"

namespace {

// Each input goes in turn through CallMsg, RegisterMsg, ResolveMsg and OtherDecoders, and each of
// them starts again at byte 0 with streams of its own, so no position carries over. The first
// three make a round trip: decode, encode into a Writer, decode the Writer's bytes through a
// second Reader, compare fields. Bytes that do not decode are a normal end; a failed Check aborts,
// which the fuzzer records as a crash.
void Check(bool condition)
{
    if (!condition)
        std::abort();
}

// Unlike Writer, it has no destructor, because the bytes belong to the caller. In the round trips
// the second Reader is declared after the Writer whose buffer it reads, so it is gone before that
// buffer.
struct Reader {
    KytStream s{};
    Reader(const uint8_t* data, size_t size)
    {
        static uint8_t none = 0; // a stream over no bytes still needs storage of its own
        KytStream_Init(&s, data ? const_cast<uint8_t*>(data) : &none, size, false);
    }
};

struct Writer {
    KytStream s{};
    Writer() { KytStream_Init(&s, nullptr, 64, true); }
    ~Writer() { KytStream_Uninit(&s); }
    // Where the encoder stopped is the message's length, so take it before anything moves the
    // position.
    size_t Length() const { return KytStream_GetPosition(&s); }
};

// The lengths are compared first, so memcmp runs only when both names have a.length bytes.
bool SameName(const ZorvRpcName& a, const ZorvRpcName& b)
{
    return a.length == b.length && std::memcmp(a.text, b.text, a.length) == 0;
}

void CallMsg(const uint8_t* data, size_t size)
{
    Reader r(data, size);
    ZorvRpcCallMsg msg;
    if (!ZorvRpc_DecodeCallMsg(&r.s, &msg))
        return;
    // The payload is what follows the first 20 bytes: a size of 52 leaves 32, a size of 20 leaves
    // none. A size below 20 would wrap in the unsigned subtraction and fail the check.
    Check(msg.call.header.size <= size && msg.payload.size() == msg.call.header.size - 20u);
    Writer w;
    Check(ZorvRpc_EncodeCallMsg(&w.s, &msg.call, msg.payload.data(), msg.payload.size()));
    Reader again(w.s.buffer, w.Length());
    ZorvRpcCallMsg back;
    Check(ZorvRpc_DecodeCallMsg(&again.s, &back));
    Check(back.call.callId == msg.call.callId && back.payload == msg.payload &&
          back.call.header.flags == msg.call.header.flags && back.call.header.srcId == msg.call.header.srcId);
}

void RegisterMsg(const uint8_t* data, size_t size)
{
    Reader r(data, size);
    ZorvRpcRegisterMsg msg;
    if (!ZorvRpc_DecodeRegisterMsg(&r.s, &msg))
        return;
    Writer w;
    Check(ZorvRpc_EncodeRegisterMsg(&w.s, &msg.header, msg.ifaces.data(), msg.ifaces.size()));
    Reader again(w.s.buffer, w.Length());
    ZorvRpcRegisterMsg back;
    Check(ZorvRpc_DecodeRegisterMsg(&again.s, &back));
    // The counts must match before the loop, which indexes both lists with one index; the procs
    // are handled the same way.
    Check(back.ifaces.size() == msg.ifaces.size());
    for (size_t i = 0; i < msg.ifaces.size(); ++i) {
        const ZorvRpcIfaceDef& a = msg.ifaces[i];
        const ZorvRpcIfaceDef& b = back.ifaces[i];
        Check(a.id == b.id && a.flags == b.flags && SameName(a.name, b.name) && a.procs.size() == b.procs.size());
        for (size_t j = 0; j < a.procs.size(); ++j)
            Check(a.procs[j].id == b.procs[j].id && SameName(a.procs[j].name, b.procs[j].name));
    }
}

void ResolveMsg(const uint8_t* data, size_t size)
{
    Reader r(data, size);
    ZorvRpcResolveMsg msg;
    if (!ZorvRpc_DecodeResolveMsg(&r.s, &msg))
        return;
    // For a length of 5, a zero must stand within text[0] to text[5]. It is not an equality
    // because a zero inside the text makes strlen shorter, which is also why the texts are
    // compared with memcmp below.
    Check(msg.identity.length <= 127 && std::strlen(msg.identity.text) <= msg.identity.length);
    Writer w;
    Check(ZorvRpc_EncodeResolveMsg(&w.s, &msg.header, msg.id, &msg.identity));
    Reader again(w.s.buffer, w.Length());
    ZorvRpcResolveMsg back;
    Check(ZorvRpc_DecodeResolveMsg(&again.s, &back));
    Check(back.id == msg.id && back.identity.kind == msg.identity.kind &&
          back.identity.length == msg.identity.length &&
          std::memcmp(back.identity.text, msg.identity.text, msg.identity.length) == 0);
}

// There is no round trip here, only limits on what was decoded.
void OtherDecoders(const uint8_t* data, size_t size)
{
    {
        Reader r(data, size);
        ZorvRpcIdentifyMsg msg;
        if (ZorvRpc_DecodeIdentifyMsg(&r.s, &msg))
            Check(msg.identity.length <= 127 && msg.name.length <= 127);
    }
    {
        Reader r(data, size);
        ZorvRpcHeader header;
        if (ZorvRpc_DecodeHeader(&r.s, &header))
            Check(header.size >= 16 && header.size <= size);
    }
    ZorvRpcHeader header;
    if (ZorvRpc_ParseHeader(data, size, &header))
        (void)ZorvRpc_StatusFromFlags(header.flags);
    // One byte serves both lookups: 5 asks for message type 5 and for error -5, so errors from 0
    // down to -255 are tried.
    if (size > 0) {
        (void)ZorvRpc_MsgTypeName(data[0]);
        (void)ZorvRpc_ErrorName(-static_cast<int32_t>(data[0]));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CallMsg(data, size);
    RegisterMsg(data, size);
    ResolveMsg(data, size);
    OtherDecoders(data, size);
    return 0;
}
