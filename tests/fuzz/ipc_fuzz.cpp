// Runs the local IPC readers over untrusted bytes: the channel's message header (as one received nng message,
// with its payload read back and cloned) and the services' field reader, whose sequence of fields is chosen by the
// input's own bytes; every text read is written back through the message writer.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nng/nng.h>

#include "rtc/nng_socket.h"
#include "services/ipc_channel.h"

namespace {

void ReadHeader(const uint8_t* data, size_t size)
{
    nng_msg* msg = nullptr;
    if (nng_msg_alloc(&msg, 0) != 0)
        return;
    if (size && nng_msg_append(msg, data, size) != 0) {
        nng_msg_free(msg);
        return;
    }
    KytNngMessage* m = KytNngMessage_Read(msg);
    if (!m) {
        nng_msg_free(msg);
        return;
    }
    // The payload the message claims must be there to read.
    const uint8_t* payload = KytNngMessage_GetData(m);
    volatile uint8_t sum = 0;
    for (uint32_t i = 0; i < KytNngMessage_GetLength(m); ++i)
        sum = sum + payload[i];
    KytNngMessage* copy = KytNngMessage_Clone(m);
    KytNngMessage_Free(copy);
    KytNngMessage_Free(m);
}

void ReadFields(const uint8_t* data, size_t size)
{
    using namespace nng_channel;
    NngMessageReader reader(data, size);
    KytNngMessage* out = KytNngMessage_New();
    NngMessageWriter writer(out);
    reader.read_code(16);
    for (int steps = 0; steps < 64 && reader.remaining() > 0; ++steps) {
        auto selector = reader.read_u8();
        if (!selector)
            break;
        bool ok = true;
        switch (selector.value() % 9) {
        case 0:
            ok = reader.read_u16().ok();
            break;
        case 1:
            ok = reader.read_u32().ok();
            break;
        case 2:
            ok = reader.read_u64().ok();
            break;
        case 3:
        case 4:
        case 5: {
            const size_t capacity = selector.value() % 9 == 3 ? 64 : selector.value() % 9 == 4 ? 128 : 256;
            auto text = reader.read_text(capacity);
            ok = text.ok();
            if (ok) {
                writer.write_text(text.value().c_str(), capacity);
                writer.write_secret(text.value().c_str(), capacity);
            }
            break;
        }
        case 6: {
            auto token = reader.read_token();
            ok = token.ok();
            if (ok)
                writer.write_token(token.value().c_str());
            break;
        }
        case 7: {
            auto n = reader.read_u8();
            ok = n.ok() && reader.read_bytes(n.value()).ok();
            break;
        }
        default:
            ok = reader.read_i32().ok();
            break;
        }
        if (!ok)
            break;
    }
    reader.finish();
    writer.write_error_reply();
    KytNngMessage_Free(out);
    // Texts given to the writer as they come, ill-formed or not.
    std::string text(reinterpret_cast<const char*>(data), size > 300 ? 300 : size);
    is_valid_utf8(text.data(), text.size());
    to_utf8(text.c_str());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ReadHeader(data, size);
    ReadFields(data, size);
    return 0;
}
