// Base64 for the public-key library: the standard alphabet with "=" padding (RFC 4648 section 4) and the URL-safe
// alphabet without padding (section 5). Decoding is strict: every character must belong to the alphabet (no
// white space, no line breaks), the standard form must be padded to a multiple of four, and the URL-safe form must
// carry no "=" at all. A failure is the decoder's own
// description of the bad input.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pki/result.h"

namespace pki::x509 {

std::string base64_encode(std::span<const uint8_t> bytes);
std::string base64url_encode(std::span<const uint8_t> bytes); // no padding

Result<std::vector<uint8_t>, std::string> base64_decode(std::string_view text);
Result<std::vector<uint8_t>, std::string> base64url_decode(std::string_view text);

} // namespace pki::x509
