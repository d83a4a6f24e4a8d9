// Reads untrusted bytes as a relay frame, as a reply (every version, accept or connect) and as an incoming connect
// request. A frame that decodes is written again with its own mask and must give the same bytes; a request that
// reads must name ids that read back from their written form; else the run aborts.
#include "core/vaz/vyn/vyn_frame.h"
#include "core/vaz/vyn/vyn_handshake.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto payload = VynFrame_Decode(data, size);
    if (payload) {
        std::vector<uint8_t> again(payload.value());
        std::vector<uint8_t> frame;
        if (!VynFrame_AppendMasked(again, data[7], frame))
            std::abort();
        frame[6] = data[6]; // the reserved byte is not examined
        if (frame.size() != size || !std::equal(frame.begin(), frame.end(), data))
            std::abort();
    }
    const uint8_t* text = payload ? payload->data() : data;
    const size_t length = payload ? payload->size() : size;
    for (uint32_t version : {1u, 2u})
        for (bool accept : {false, true}) {
            auto reply = VynReply_Read(text, length, version, accept);
            if (reply && (reply->version != version || reply->status > 999))
                std::abort();
        }
    auto request = VynIncomingRequest_Read(text, length);
    if (request) {
        if (!vaz::Uuid::parse(request->association.to_string()) || request->version != 2)
            std::abort();
    }
    return 0;
}
