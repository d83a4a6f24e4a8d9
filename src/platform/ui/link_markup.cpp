/*
 * Splits SysLink markup into the text to show and the anchors with their places in it.
 * ParseLinkMarkup walks the input and keeps one piece of state, whether an anchor is open. At a
 * '<' it tries the one tag that can come next, a closing tag inside an anchor or an opening tag
 * outside, each with a fresh Scanner. On success it jumps past the tag; otherwise the unit is
 * copied as text and the walk goes on.
 */
#include "platform/ui/link_markup.h"

namespace kyt::win {
namespace {

bool IsSpace(char16_t c)
{
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n';
}

char16_t Lower(char16_t c)
{
    return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

bool IsNameChar(char16_t c)
{
    const char16_t l = Lower(c);
    return (l >= u'a' && l <= u'z') || (c >= u'0' && c <= u'9') || c == u'-' || c == u'_';
}

// Cursor over borrowed text, which must outlive it. Each read is checked against n_, and Peek
// answers 0 at the end.
class Scanner {
public:
    Scanner(const char16_t* s, size_t n, size_t at) : s_(s), n_(n), i_(at) {}
    size_t Pos() const { return i_; }
    bool End() const { return i_ >= n_; }
    char16_t Peek() const { return i_ < n_ ? s_[i_] : 0; }
    void SkipSpace()
    {
        while (i_ < n_ && IsSpace(s_[i_]))
            ++i_;
    }
    // c must be lower case, since only the input is folded. On a mismatch the position stays, so
    // the caller can try something else.
    bool Take(char16_t c)
    {
        if (i_ < n_ && Lower(s_[i_]) == c) {
            ++i_;
            return true;
        }
        return false;
    }
    std::u16string Name()
    {
        std::u16string out;
        while (i_ < n_ && IsNameChar(s_[i_]))
            out.push_back(Lower(s_[i_++]));
        return out;
    }
    // A quoted value; false when it is not quoted or not closed.
    bool Value(std::u16string* out)
    {
        if (i_ >= n_ || (s_[i_] != u'"' && s_[i_] != u'\''))
            return false;
        // Only the same quote closes the value, so "it's" in double quotes keeps its apostrophe.
        const char16_t quote = s_[i_++];
        const size_t begin = i_;
        while (i_ < n_ && s_[i_] != quote)
            ++i_;
        if (i_ >= n_)
            return false;
        out->assign(s_ + begin, i_ - begin);
        ++i_;
        return true;
    }

private:
    const char16_t* s_;
    size_t n_;
    size_t i_;
};

// "<a" attributes ">" at `at`; the position after it, or 0 when it is not one.
size_t OpeningTag(const char16_t* s, size_t n, size_t at, std::u16string* id, std::u16string* url)
{
    // 0 can stand for failure because the shortest tag, "<a>", takes three units, so the position
    // after a tag is at least 3.
    Scanner sc(s, n, at);
    if (!sc.Take(u'<') || !sc.Take(u'a'))
        return 0;
    if (!sc.End() && !IsSpace(sc.Peek()) && sc.Peek() != u'>')
        return 0; // "<abbr" and the like
    id->clear();
    url->clear();
    for (;;) {
        sc.SkipSpace();
        if (sc.Take(u'>'))
            return sc.Pos();
        const std::u16string name = sc.Name();
        if (name.empty())
            return 0;
        sc.SkipSpace();
        if (!sc.Take(u'='))
            return 0;
        sc.SkipSpace();
        std::u16string value;
        if (!sc.Value(&value))
            return 0;
        // A repeated attribute overwrites the earlier value: id="a" id="b" leaves b.
        if (name == u"href")
            *url = value;
        else if (name == u"id")
            *id = value;
    }
}

// "</a>" (spaces allowed before '>') at `at`; the position after it, or 0.
size_t ClosingTag(const char16_t* s, size_t n, size_t at)
{
    Scanner sc(s, n, at);
    if (!sc.Take(u'<') || !sc.Take(u'/') || !sc.Take(u'a'))
        return 0;
    sc.SkipSpace();
    return sc.Take(u'>') ? sc.Pos() : 0;
}

} // namespace

LinkMarkup ParseLinkMarkup(const char16_t* markup, size_t length)
{
    LinkMarkup out;
    if (!markup)
        return out;
    bool inLink = false;
    size_t i = 0;
    while (i < length) {
        const char16_t c = markup[i];
        if (c == u'<') {
            if (inLink) {
                if (const size_t next = ClosingTag(markup, length, i)) {
                    LinkMarkupItem& link = out.links.back();
                    link.length = out.text.size() - link.start;
                    inLink = false;
                    i = next;
                    continue;
                }
            } else {
                std::u16string id, url;
                if (const size_t next = OpeningTag(markup, length, i, &id, &url)) {
                    LinkMarkupItem link;
                    link.id = std::move(id);
                    link.url = std::move(url);
                    // Counted in shown units, not markup units: in 'a <a id="m">b</a>' the text is
                    // "a b", so the link starts at 2 and its length becomes 1.
                    link.start = out.text.size();
                    out.links.push_back(std::move(link));
                    inLink = true;
                    i = next;
                    continue;
                }
            }
        }
        out.text.push_back(c);
        ++i;
    }
    if (inLink)
        out.links.back().length = out.text.size() - out.links.back().start;
    return out;
}

} // namespace kyt::win
