// Runs the automation interface's request-target handling over one input taken as a raw request target: the split
// into path and query, the form decoding of the query, the id-path matcher; and, over the same bytes taken as a
// client-control session-start request, the readers of its fixed text fields.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "services/automation.h"
#include "services/client_control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string target(reinterpret_cast<const char*>(data), size);
    const auto [path, query] = automation::split_target(target);
    if (path.empty() || path.size() + query.size() > target.size() + 1)
        __builtin_trap();
    size_t total = 0;
    for (const auto& [key, value] : automation::decode_form(query)) {
        // Decoding only ever shortens: an escape of three bytes becomes one.
        total += key.size() + value.size();
    }
    if (total > query.size())
        __builtin_trap();
    std::string id;
    if (automation::match_id_path(path, "/drex/kyt/sessions/", &id) && (id.empty() || id.find('/') != std::string::npos))
        __builtin_trap();

    std::vector<uint8_t> layout(KYT_CC_SESSION_START_SIZE, 0);
    std::copy(data, data + std::min<size_t>(size, layout.size()), layout.begin());
    const struct {
        uint32_t offset, capacity;
    } fields[] = {{KYT_CC_START_TARGET, 256}, {KYT_CC_START_USERNAME, 64}, {KYT_CC_START_PASSWORD, 64}};
    for (const auto& f : fields)
        if (KytClientControl_ReadText(layout.data(), f.offset, f.capacity).size() > f.capacity)
            __builtin_trap();
    return 0;
}
