// Links: the markup parser, the events of a click, disabled links and the
// link's measured size.
#include "ui/link.h"

#include "control_fixture.h"
#include "platform/ui/controls.h"
#include "platform/ui/link_markup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kyt::win;
using kyt_test::ControlWindow;

namespace {

// Takes one char per UTF-16 unit, which is right for ASCII only; Wide has the same limit the other
// way round.
std::string Narrow(const std::u16string& s)
{
    return std::string(s.begin(), s.end());
}

std::u16string Wide(const std::string& s)
{
    return std::u16string(s.begin(), s.end());
}

// Start and length count characters of the text left after the tags are removed, not of the
// markup: in "Read terms now" the link "terms" has start 5 and length 5.
struct Expected {
    std::string id, url;
    size_t start, length;
};

// Passed as the user pointer of both callbacks, which append to separate lists, so a test can tell
// which event came, how often and with what text.
struct Heard {
    std::vector<std::string> urls, actions;
};

int OnUrl(KytUiElement*, void* user, const char* text)
{
    static_cast<Heard*>(user)->urls.push_back(text);
    return 1;
}

int OnAction(KytUiElement*, void* user, const char* text)
{
    static_cast<Heard*>(user)->actions.push_back(text);
    return 1;
}

// The width of a text in the link's font (GDI measures as the link lays out).
int WidthOf(KytUiElement* e, const char16_t* text)
{
    HDC dc = GetDC(nullptr);
    // The positions of the clicks are computed from these widths, so they must be measured in the
    // font the link is drawn with.
    SelectObject(dc, e->GetFontHandle());
    SIZE s{};
    GetTextExtentPoint32W(dc, reinterpret_cast<const WCHAR*>(text), static_cast<int>(std::u16string(text).size()), &s);
    ReleaseDC(nullptr, dc);
    return s.cx;
}

// A failed query gives 0xFFFF, which has the enabled bit set too, so a link that does not exist
// cannot pass as a disabled one.
UINT LinkState(HWND link, int index)
{
    LITEM item;
    // The mask names the index as the key of the query and the state as the field wanted back.
    item.mask = LIF_ITEMINDEX | LIF_STATE;
    item.iLink = index;
    if (!SendMessageW(link, LM_GETITEM, 0, reinterpret_cast<LPARAM>(&item)))
        return 0xFFFF;
    return item.state;
}

} // namespace

TEST(UiLink, MarkupParsesAnchorsAndKeepsMalformedTagsAsText)
{
    struct Case {
        const char* markup;
        const char* text;
        std::vector<Expected> links;
    };
    // Tag and attribute names ignore case, values need single or double quotes, and unknown
    // attributes are dropped. An anchor never closed runs to the end of the text. A tag that fails
    // to parse stays as text together with its closing tag. Inside an open anchor another opening
    // tag is text as well: "x", the ten characters of the inner tag and "y" make the length of 12.
    const std::vector<Case> cases = {
        {"plain text", "plain text", {}},
        {"", "", {}},
        {"Read <a href=\"https://x.org/t\">terms</a> now", "Read terms now", {{"", "https://x.org/t", 5, 5}}},
        {"<A ID='more'>More</A >", "More", {{"more", "", 0, 4}}},
        {"<a id=\"i\" class=\"c\" HREF=\"u\">x</a>y", "xy", {{"i", "u", 0, 1}}},
        {"<a>bare</a>", "bare", {{"", "", 0, 4}}},
        {"a <a id=\"1\">one</a> b <a id=\"2\">two</a>", "a one b two", {{"1", "", 2, 3}, {"2", "", 8, 3}}},
        {"open <a id=\"z\">to the end", "open to the end", {{"z", "", 5, 10}}},
        {"<a href=x>unquoted</a>", "<a href=x>unquoted</a>", {}},
        {"stray </a> close", "stray </a> close", {}},
        {"never <a href=\"closed", "never <a href=\"closed", {}},
        {"no end <a id=\"q\"", "no end <a id=\"q\"", {}},
        {"<abbr>x</abbr>", "<abbr>x</abbr>", {}},
        {"<a id=\"o\">x<a id=\"i\">y</a>", "x<a id=\"i\">y", {{"o", "", 0, 12}}},
        {"1 < 2 <a id=\"k\">k</a>", "1 < 2 k", {{"k", "", 6, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.markup);
        const LinkMarkup m = ParseLinkMarkup(Wide(c.markup));
        EXPECT_EQ(Narrow(m.text), c.text);
        // Stops the test on a different count, because the loop below indexes both lists by the
        // parsed one.
        ASSERT_EQ(m.links.size(), c.links.size());
        for (size_t i = 0; i < m.links.size(); ++i) {
            EXPECT_EQ(Narrow(m.links[i].id), c.links[i].id);
            EXPECT_EQ(Narrow(m.links[i].url), c.links[i].url);
            EXPECT_EQ(m.links[i].start, c.links[i].start);
            EXPECT_EQ(m.links[i].length, c.links[i].length);
        }
    }
}

// Clicks land at positions measured from the visible text, so the path from the mouse through the
// native control to the callbacks is tested whole.
TEST(UiLink, ClickRaisesOnUrlOrOnActionAndNothingWhileDisabled)
{
    ControlWindow t("KytTestLink", 400, 100);
    auto* link = new KytUiSysLink(t.root);
    Heard heard;
    // A return of 0 means that the link refuses the event name; it takes neither OnClick nor
    // OnValidate.
    EXPECT_EQ(link->RegisterCallback("OnClick", KytUiFn(&OnUrl), &heard), 0);
    EXPECT_EQ(link->RegisterCallback("OnValidate", KytUiFn(&OnUrl), &heard), 0);
    ASSERT_EQ(link->RegisterCallback("OnUrl", KytUiFn(&OnUrl), &heard), 1);
    ASSERT_EQ(link->RegisterCallback("OnAction", KytUiFn(&OnAction), &heard), 1);
    // The second argument matches the number of anchors in the markup, here two.
    link->SetText("See <a href=\"https://example.com/x\">website</a> or <a id=\"act\">action</a>", 2);
    t.Layout();
    EXPECT_STREQ(link->GetUiClass(), "KytUiSysLink");
    const HWND h = link->GetHandle();
    const int y = link->GetContentSize().GetHeight() / 2;
    // The width of the text before the link plus a part of its own text gives a point inside it:
    // "See " and "web" end within "website".
    const int onSite = WidthOf(link, u"See ") + WidthOf(link, u"web");
    const int onAction = WidthOf(link, u"See website or ") + WidthOf(link, u"ac");
    kyt_test::ClickAt(h, QPoint(onSite, y));
    kyt_test::ClickAt(h, QPoint(onAction, y));
    kyt_test::ClickAt(h, QPoint(WidthOf(link, u"S"), y)); // plain text
    // Exactly one entry in each list also shows that the click on plain text raised nothing.
    EXPECT_EQ(heard.urls, (std::vector<std::string>{"https://example.com/x"}));
    EXPECT_EQ(heard.actions, (std::vector<std::string>{"act"}));

    link->SetEnabled(0);
    // Disabling the element has to reach both links in the native control, not just the element's
    // own flag.
    EXPECT_EQ(LinkState(h, 0) & LIS_ENABLED, 0u);
    EXPECT_EQ(LinkState(h, 1) & LIS_ENABLED, 0u);
    kyt_test::ClickAt(h, QPoint(onSite, y));
    kyt_test::ClickAt(h, QPoint(onAction, y));
    // The counts stay at the one click each made before disabling.
    EXPECT_EQ(heard.urls.size(), 1u);
    EXPECT_EQ(heard.actions.size(), 1u);
    // New markup while disabled: its links are disabled too.
    link->SetText("<a id=\"a\">one</a> <a id=\"b\">two</a>", 2);
    EXPECT_EQ(LinkState(h, 0) & LIS_ENABLED, 0u);
    EXPECT_EQ(LinkState(h, 1) & LIS_ENABLED, 0u);
    link->SetEnabled(1);
    EXPECT_EQ(LinkState(h, 0) & LIS_ENABLED, LIS_ENABLED);
    // Two links have the indexes 0 and 1, so index 2 gives the failure value.
    EXPECT_EQ(LinkState(h, 2), 0xFFFFu);
}

// The click notices are built by hand, which allows pairs of id and URL, and lengths, that are
// awkward to reach with the mouse.
TEST(UiLink, UrlGoesBeforeIdAndTextsThatDoNotFitArriveEmpty)
{
    ControlWindow t("KytTestLinkNotify");
    auto* link = new KytUiSysLink(t.root);
    Heard heard;
    auto notify = [&](const std::u16string& id, const std::u16string& url) {
        NMLINK nm;
        nm.hdr.hwndFrom = link->GetHandle();
        nm.hdr.code = NM_CLICK;
        // The copy stops one unit short of the array's end to leave room for the terminator; the
        // URL loop keeps the same rule.
        for (size_t i = 0; i < id.size() && i + 1 < MAX_LINKID_TEXT; ++i)
            nm.item.szID[i] = id[i];
        for (size_t i = 0; i < url.size() && i + 1 < L_MAX_URL_LENGTH; ++i)
            nm.item.szUrl[i] = url[i];
        KytUiMessage msg{t.hwnd(), WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&nm), 0};
        EXPECT_EQ(link->HandleMessage(&msg), 0); // left unhandled in every case
    };
    link->RegisterCallback("OnAction", KytUiFn(&OnAction), &heard);
    // With no OnUrl callback registered, a link that has both texts reports its id.
    notify(u"both", u"https://both");
    EXPECT_EQ(heard.actions, (std::vector<std::string>{"both"}));
    link->RegisterCallback("OnUrl", KytUiFn(&OnUrl), &heard);
    // Once OnUrl is registered the URL wins, and the id of the same link is no longer reported.
    notify(u"both", u"https://both");
    notify(u"only-id", u"");
    // With neither text no event is raised, so this call adds nothing to the lists below.
    notify(u"", u"");
    // 2083 units of U+00E9 need 4166 bytes: more than the URL buffer holds.
    notify(u"", std::u16string(2083, u'\u00E9'));
    // The URL that is too long still raises its event, but with an empty text instead of a cut
    // one.
    EXPECT_EQ(heard.urls, (std::vector<std::string>{"https://both", ""}));
    EXPECT_EQ(heard.actions, (std::vector<std::string>{"both", "only-id"}));
}

// The expected size comes from the native control itself, asked for its ideal size at the width
// that remains for the link.
TEST(UiLink, MeasuresTheIdealSizeOfItsText)
{
    ControlWindow t("KytTestLinkSize", 500, 200);
    auto* link = new KytUiSysLink(t.root);
    link->SetText("A <a id=\"x\">link</a> in a sentence", 1);
    link->SetMargin(3, 4, 5, 6);
    auto* wide = new KytUiSysLink(t.root);
    wide->SetText("A <a id=\"x\">link</a>", 1);
    wide->SetAutoWidth(0);
    t.Layout();
    const KytUiSize available(500, 200);
    link->Measure(&available);
    SIZE ideal{};
    // The side margins of 3 and 5 leave 492 of the 500 pixels available.
    SendMessageW(link->GetHandle(), LM_GETIDEALSIZE, 492, reinterpret_cast<LPARAM>(&ideal));
    // The sentence goes on after "A link in a", so it must be wider than that part; two pixels are
    // allowed for differences in measuring.
    EXPECT_GT(ideal.cx, WidthOf(link, u"A link in a") - 2);
    EXPECT_LT(ideal.cx, 492);
    EXPECT_EQ(link->GetContentSize().GetWidth(), ideal.cx);
    EXPECT_EQ(link->GetContentSize().GetHeight(), ideal.cy);
    // The minimum adds the margins to the content: 3 + 5 = 8 across and 4 + 6 = 10 down.
    EXPECT_EQ(link->GetMinimumSize().GetWidth(), ideal.cx + 8);
    EXPECT_EQ(link->GetMinimumSize().GetHeight(), ideal.cy + 10);
    wide->Measure(&available);
    // Without auto width and margins the link takes the full available width, however short its
    // text.
    EXPECT_EQ(wide->GetContentSize().GetWidth(), 500);
}
