// Runs the single-instance guard's reader of a later start's command line over untrusted bytes: the first four bytes
// pick the argument count it is told, the rest is the serialised line. Every text read back must lie inside the
// input and no more texts than the count may come out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/linux/singleton.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    uint32_t argc = 0;
    std::memcpy(&argc, data, 4);
    argc %= 300; // the reader's bound is 256: both sides of it
    const char* line = reinterpret_cast<const char*>(data + 4);
    const size_t length = size - 4;
    std::vector<std::string> out;
    if (KytSingleton_Deserialize(line, length, argc, out)) {
        if (out.size() > argc)
            std::abort();
        size_t total = 0;
        for (const std::string& text : out)
            total += text.size() + 1;
        if (total > length)
            std::abort();
    }
    return 0;
}
