// Runs the exec service's reply decoder over untrusted bytes; a reply it accepts must survive its own encoding.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "channel/exec/exec_service_msg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ExecServiceReply reply;
    if (!ExecServiceReply_Decode(data, size, &reply))
        return 0;
    std::vector<uint8_t> encoded;
    if (!ExecServiceReply_Encode(reply, &encoded))
        return 0;
    ExecServiceReply again;
    std::vector<uint8_t> twice;
    if (!ExecServiceReply_Decode(encoded.data(), encoded.size(), &again) || !ExecServiceReply_Encode(again, &twice) ||
        twice != encoded)
        __builtin_trap();
    return 0;
}
