// UUIDs of the broker's session tokens (RFC 9562 layout: 16 bytes in text order).
//
// Uuid::parse reads three text forms, hex digits of either letter case: hyphenated
// ("67e55044-10b1-426f-9247-bb680e5fe0c8", hyphens at 8, 13, 18 and 23 exactly), the same prefixed with
// "urn:uuid:", and the 32 digits without hyphens. Anything else (braces, other hyphen positions, white space) is
// refused. to_string writes the 36-character hyphenated lower-case form. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "utils/guid.h"

namespace grell_ffi {

// Over the foundation library's GUIDs, which read and write the hyphenated form.
struct Uuid {
    KytGuid guid{};

    static std::optional<Uuid> parse(std::string_view text);
    std::string to_string() const;
    friend bool operator==(const Uuid& a, const Uuid& b) { return KytGuid_IsEqual(&a.guid, &b.guid); }
};

} // namespace grell_ffi
