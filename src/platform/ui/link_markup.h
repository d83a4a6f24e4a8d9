// The markup of a SysLink text: plain text with <a> anchors, each carrying an
// id, an href, both or neither:
//   Read the <a href="https://example.com/terms">terms</a> or <a id="more">more</a>.
// Tag and attribute names are case-insensitive; attribute values stand in
// double or single quotes; other attributes are skipped. Whatever does not
// form a well-made tag (a '<' without its '>', an unquoted value, a stray
// "</a>", an anchor inside an anchor) is shown as text. An anchor that is not
// closed runs to the end of the text. No entities are decoded. The input is
// untrusted: every length is bounded by the input's own.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kyt::win {

struct LinkMarkupItem {
    std::u16string id;
    std::u16string url;
    size_t start = 0;  // in the shown text, UTF-16 units
    size_t length = 0; // the link text's units
};

struct LinkMarkup {
    std::u16string text; // what is shown, tags removed
    std::vector<LinkMarkupItem> links;
};

LinkMarkup ParseLinkMarkup(const char16_t* markup, size_t length);
inline LinkMarkup ParseLinkMarkup(const std::u16string& markup)
{
    return ParseLinkMarkup(markup.data(), markup.size());
}

} // namespace kyt::win
