// The branding hash text is announced by the broker: any text may reach the multibase and multihash decoders.
#include "client/branding.h"

#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<uint8_t> bytes, digest;
    uint64_t code = 0;
    if (kyt_branding_detail::DecodeMultibase(text, bytes))
        kyt_branding_detail::DecodeMultihash(bytes, code, digest);
    std::vector<uint8_t> raw(data, data + size);
    kyt_branding_detail::DecodeMultihash(raw, code, digest);
    kyt_branding_detail::CheckHash("/nonexistent/branding.zip", text.c_str());
    return 0;
}
