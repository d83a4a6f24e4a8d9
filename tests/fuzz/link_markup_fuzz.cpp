// Link markup comes from translated texts and from the branding archive: the
// parser must accept any sequence of UTF-16 units, and what it answers must
// lie inside the text it built.
#include "platform/ui/link_markup.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<char16_t> units(size / 2);
    for (size_t i = 0; i < units.size(); ++i)
        units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    const kyt::win::LinkMarkup m = kyt::win::ParseLinkMarkup(units.data(), units.size());
    if (m.text.size() > units.size())
        abort();
    size_t end = 0;
    for (const kyt::win::LinkMarkupItem& link : m.links) {
        if (link.start < end || link.start + link.length > m.text.size() || link.id.size() > units.size() ||
            link.url.size() > units.size())
            abort();
        end = link.start + link.length;
    }
    return 0;
}
