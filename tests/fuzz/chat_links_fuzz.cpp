// Chat texts come from the peer, and the links found in them are what a click
// hands to the desktop's opener: the finder must accept any sequence of
// UTF-16 units, and every address it answers must lie inside the text, come
// in order without overlapping, stay within the address bound, start with an
// "http://" or "https://" scheme and be, on its own, a web address again.
#include "platform/ui/web_address.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

bool StartsWithWebScheme(const std::string& s)
{
    std::string head;
    for (size_t i = 0; i < s.size() && i < 8; ++i)
        head += static_cast<char>(s[i] >= 'A' && s[i] <= 'Z' ? s[i] - 'A' + 'a' : s[i]);
    return head.rfind("http://", 0) == 0 || head.rfind("https://", 0) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<char16_t> units(size / 2);
    for (size_t i = 0; i < units.size(); ++i)
        units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    size_t end = 0;
    for (const kyt::win::WebAddressRange& r : kyt::win::FindWebAddresses(units.data(), units.size())) {
        if (r.length == 0 || r.start < end || r.start + r.length > units.size() ||
            r.length > kyt::win::WEB_ADDRESS_MAX)
            abort();
        end = r.start + r.length;
        std::string address;
        for (size_t i = r.start; i < end; ++i) {
            if (units[i] == 0 || units[i] > 0x7E)
                abort(); // an address is printable ASCII
            address += static_cast<char>(units[i]);
        }
        if (!StartsWithWebScheme(address) || !kyt::win::IsWebAddress(address.c_str()))
            abort();
    }
    // The same bytes as a UTF-8 address to open.
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (kyt::win::IsWebAddress(text.c_str()) && !StartsWithWebScheme(text))
        abort();
    return 0;
}
