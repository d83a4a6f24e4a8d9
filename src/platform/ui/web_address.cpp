/*
 * Finds http and https addresses in UTF-16 text in one pass from left to right, and answers
 * whether a whole text is one address by running that same search over it, so both follow the same
 * rules. At each possible start the scan matches a scheme, takes the longest run of address
 * characters, trims its end and then checks length and host. Nothing is kept between calls, and a
 * result holds offsets into the caller's text.
 */
#include "platform/ui/web_address.h"

#include <cstring>

namespace kyt::win {
namespace {

bool IsAlnum(char16_t c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
}

bool IsSchemeChar(char16_t c)
{
    return IsAlnum(c) || c == u'+' || c == u'-' || c == u'.';
}

bool IsAddressChar(char16_t c)
{
    if (IsAlnum(c))
        return true;
    static const char16_t kOthers[] = u"-._~:/?#[]@!$&'()*+,;=%";
    // The loop stops at the terminator before comparing it, so a zero unit in the text is no
    // address character and ends the run.
    for (const char16_t* p = kOthers; *p; ++p)
        if (*p == c)
            return true;
    return false;
}

char16_t Lower(char16_t c)
{
    return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

// The length of "http://" or "https://" at text[i], 0 when neither is there.
size_t SchemeAt(const char16_t* text, size_t length, size_t i)
{
    for (const char* scheme : {"https://", "http://"}) {
        const size_t n = std::strlen(scheme);
        // i is below length here, so the subtraction cannot wrap.
        if (length - i < n)
            continue;
        size_t k = 0;
        while (k < n && Lower(text[i + k]) == static_cast<char16_t>(scheme[k]))
            ++k;
        if (k == n)
            return n;
    }
    return 0;
}

// The address's end once its closing punctuation is left out.
size_t TrimEnd(const char16_t* text, size_t start, size_t end)
{
    while (end > start) {
        const char16_t c = text[end - 1];
        if (c == u'.' || c == u',' || c == u';' || c == u':' || c == u'!' || c == u'?' || c == u'\'') {
            --end;
            continue;
        }
        if (c == u')' || c == u']') {
            const char16_t open = c == u')' ? u'(' : u'[';
            long depth = 0;
            for (size_t k = start; k < end; ++k) {
                if (text[k] == open)
                    ++depth;
                else if (text[k] == c)
                    --depth;
            }
            if (depth < 0) {
                --end;
                continue;
            }
        }
        break;
    }
    return end;
}

// Something of a host between the scheme and the first '/', '?' or '#'.
bool HasHost(const char16_t* text, size_t from, size_t end)
{
    for (size_t k = from; k < end; ++k) {
        const char16_t c = text[k];
        if (c == u'/' || c == u'?' || c == u'#')
            return false;
        if (c != u'@' && c != u':')
            return true;
    }
    return false;
}

} // namespace

std::vector<WebAddressRange> FindWebAddresses(const char16_t* text, size_t length)
{
    std::vector<WebAddressRange> found;
    if (!text)
        return found;
    size_t i = 0;
    while (i < length) {
        const size_t scheme = (i == 0 || !IsSchemeChar(text[i - 1])) ? SchemeAt(text, length, i) : 0;
        if (scheme == 0) {
            ++i;
            continue;
        }
        size_t end = i + scheme;
        while (end < length && IsAddressChar(text[end]))
            ++end;
        const size_t trimmed = TrimEnd(text, i + scheme, end);
        if (trimmed - i <= WEB_ADDRESS_MAX && HasHost(text, i + scheme, trimmed))
            found.push_back({i, trimmed - i});
        // Whatever the run was, nothing inside it starts another address.
        i = end > i ? end : i + 1;
    }
    return found;
}

bool IsWebAddress(const char* text)
{
    if (!text)
        return false;
    const size_t n = std::strlen(text);
    if (n == 0 || n > WEB_ADDRESS_MAX)
        return false;
    std::u16string units;
    units.reserve(n);
    for (size_t k = 0; k < n; ++k) {
        const auto c = static_cast<unsigned char>(text[k]);
        if (c >= 0x80)
            return false; // no address character is outside ASCII
        units.push_back(static_cast<char16_t>(c));
    }
    const std::vector<WebAddressRange> found = FindWebAddresses(units);
    return found.size() == 1 && found[0].start == 0 && found[0].length == n;
}

} // namespace kyt::win
