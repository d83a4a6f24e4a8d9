// Web addresses in a text, as the rich edit's automatic link detection finds
// them. Only "http://" and "https://" addresses (the scheme in any case) are
// found: a link is handed to the desktop's opener when it is clicked, and an
// address of any other scheme (file:, javascript:, a custom handler, ...) in
// a text that came from a peer must not reach it, so such text stays text.
//
// An address starts at its scheme where no letter, digit, '+', '-' or '.'
// stands right before it (so "xhttp://a" holds none), runs over the ASCII
// characters an address may hold (letters, digits and -._~:/?#[]@!$&'()*+,;=%)
// and loses the sentence punctuation it ends with (. , ; : ! ? ' and a ')'
// or ']' that closes nothing opened inside it). It needs a host: something
// other than '@' and ':' before the first '/', '?' or '#' after the scheme.
// An address longer than WEB_ADDRESS_MAX units is no link. The text is
// untrusted: any sequence of units is accepted.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kyt::win {

constexpr size_t WEB_ADDRESS_MAX = 2048;

struct WebAddressRange {
    size_t start = 0;  // UTF-16 units
    size_t length = 0;
};

// The addresses in order; they do not overlap.
std::vector<WebAddressRange> FindWebAddresses(const char16_t* text, size_t length);
inline std::vector<WebAddressRange> FindWebAddresses(const std::u16string& text)
{
    return FindWebAddresses(text.data(), text.size());
}

// Whether the whole text is one such address (UTF-8; null is none).
bool IsWebAddress(const char* text);

} // namespace kyt::win
