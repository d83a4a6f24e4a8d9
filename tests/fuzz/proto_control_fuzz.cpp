// Runs the session control message readers over untrusted bytes: every reader
// once over the whole input as a body, then, when the input holds a framed
// message, the reader its type selects over its body. What a reader accepts is
// written back and read again, and its payload freed, so the sanitizers see
// every allocation.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/proto.h"
#include "core/proto_control.h"
#include "utils/stream.h"

namespace {

void FreeOwned(KytProtoAuthenticateMsg* msg)
{
    KytProto_FreeBuffer(&msg->data);
}

template <typename Msg> void FreeOwned(Msg*)
{
}

// Reads one body; on success writes it and reads the written bytes back.
template <typename Msg, typename Read, typename Write> void ReadBody(KytStream* s, Read read, Write write)
{
    // Heap records: the channel record is large.
    auto msg = std::make_unique<Msg>();
    if (read(s, msg.get()) != 1)
        return;
    KytStream out{};
    if (KytStream_Init(&out, nullptr, 64, true) && write(&out, msg.get()) == 1) {
        KytStream_SealLength(&out);
        KytStream_SetPosition(&out, 0);
        auto again = std::make_unique<Msg>();
        if (read(&out, again.get()) == 1)
            FreeOwned(again.get());
    }
    KytStream_Uninit(&out);
    FreeOwned(msg.get());
}

void ReadByType(KytStream* s, uint8_t type)
{
    switch (type) {
    case KYT_STATUS_MSG:
        ReadBody<KytProtoStatusMsg>(s, KytProto_ReadStatusMsg, KytProto_WriteStatusMsg);
        break;
    case KYT_HANDSHAKE_MSG:
        ReadBody<KytProtoHandshakeMsg>(s, KytProto_ReadHandshakeMsg, KytProto_WriteHandshakeMsg);
        break;
    case KYT_NEGOTIATE_MSG:
        ReadBody<KytProtoNegotiateMsg>(s, KytProto_ReadNegotiateMsg, KytProto_WriteNegotiateMsg);
        break;
    case KYT_AUTHENTICATE_MSG:
        ReadBody<KytProtoAuthenticateMsg>(s, KytProto_ReadAuthenticateMsg, KytProto_WriteAuthenticateMsg);
        break;
    case KYT_ASSOCIATE_MSG:
        ReadBody<KytProtoAssociateMsg>(s, KytProto_ReadAssociateMsg, KytProto_WriteAssociateMsg);
        break;
    case KYT_CHANNEL_MSG:
        ReadBody<KytProtoChannelMsg>(s, KytProto_ReadChannelMsg, KytProto_WriteChannelMsg);
        break;
    case KYT_ACTIVATE_MSG:
        ReadBody<KytProtoActivateMsg>(s, KytProto_ReadActivateMsg, KytProto_WriteActivateMsg);
        break;
    case KYT_TERMINATE_MSG:
        ReadBody<KytProtoTerminateMsg>(s, KytProto_ReadTerminateMsg, KytProto_WriteTerminateMsg);
        break;
    default:
        break;
    }
}

void OverBytes(KytStream* s, uint8_t* start, size_t size)
{
    *s = KytStream{};
    s->buffer = s->pointer = start;
    s->length = s->capacity = size;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An exact heap copy: the readers take a writable stream, and a read past the end is caught.
    std::vector<uint8_t> bytes(data, data + size);
    uint8_t* start = bytes.empty() ? nullptr : bytes.data();

    for (uint8_t type = KYT_STATUS_MSG; type <= KYT_TERMINATE_MSG; ++type) {
        KytStream s;
        OverBytes(&s, start, size);
        ReadByType(&s, type);
    }

    // A framed message: its type picks the reader, over a stream whose length is the body size.
    KytStream s;
    OverBytes(&s, start, size);
    KytProtoHeader header{};
    if (KytProto_ReadHeader(&s, &header) != 1 || !KytStream_CheckSafeRead(&s, header.bodySize))
        return 0;
    if ((header.flags & KYT_PROTO_FLAG_CLASS_MASK) != KYT_PROTO_MSG_CLASS_PROTOCOL)
        return 0;
    KytStream body;
    OverBytes(&body, header.body, header.bodySize);
    ReadByType(&body, header.type);
    return 0;
}
