// The rich edit and the chat box on the offscreen screens: what a message and
// a notice look like (the document's paragraphs, formats and indents), the
// trimming of a long transcript, the arrow keys and the hidden caret, link
// detection (web addresses only) and clicks, protected text, the missing
// library; and the web-address finder behind the links.
#include "ui/richedit.h"

#include "control_fixture.h"
#include "platform/ui/test_hooks.h"
#include "platform/ui/web_address.h"
#include "utils/i18n.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

using namespace kyt::win;
using kyt_test::ControlWindow;

namespace {

// Looks the Qt editor up below the widget behind the element's window handle. The answer is null
// when the handle has no widget or the widget holds no text edit.
QTextEdit* EditorOf(KytUiElement* e)
{
    QWidget* w = test::WidgetOf(e->GetHandle());
    return w ? w->findChild<QTextEdit*>() : nullptr;
}

// Gives one UTF-8 string for each text block. Empty blocks are kept, so the indexes here match
// those of Block().
std::vector<std::string> Paragraphs(QTextEdit* edit)
{
    std::vector<std::string> out;
    for (QTextBlock b = edit->document()->begin(); b.isValid(); b = b.next())
        out.push_back(b.text().toStdString());
    return out;
}

// An index past the last block gives an invalid block rather than a failure, so tests check the
// paragraph count first.
QTextBlock Block(QTextEdit* edit, int index)
{
    return edit->document()->findBlockByNumber(index);
}

// The format of the first character of `part` in the block.
QTextCharFormat FormatOf(const QTextBlock& block, const QString& part)
{
    // Stays -1 when the part is not in the block; no fragment matches then and the default format
    // comes back, which Colour() reports as "auto".
    const int at = static_cast<int>(block.text().indexOf(part));
    for (auto it = block.begin(); !it.atEnd(); ++it) {
        // Fragment positions count from the start of the document, while `at` counts from the
        // start of the block, so the block's position is subtracted.
        const QTextFragment f = it.fragment();
        if (at >= 0 && f.position() - block.position() <= at && at < f.position() - block.position() + f.length())
            return f.charFormat();
    }
    return {};
}

// Gives "#RRGGBB" in capitals, or "auto" when the format sets no foreground. Testing for the
// property keeps an explicit black, "#000000", apart from a text without a colour of its own.
std::string Colour(const QTextCharFormat& f)
{
    return f.hasProperty(QTextFormat::ForegroundBrush) ? f.foreground().color().name().toUpper().toStdString()
                                                       : std::string("auto");
}

// True when every fragment carries the user property that marks protected text. An empty block has
// no fragments and so answers true, as the blank line within a message does.
bool Protected(const QTextBlock& block)
{
    for (auto it = block.begin(); !it.atEnd(); ++it)
        if (!it.fragment().charFormat().boolProperty(QTextFormat::UserProperty + 1))
            return false;
    return true;
}

// Today at 14:05:09 local time.
int64_t LocalTime(int h, int m, int s)
{
    // The date is today's; only the time of day is replaced by the arguments.
    time_t now = std::time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    local.tm_hour = h;
    local.tm_min = m;
    local.tm_sec = s;
    // With -1 mktime works out itself whether daylight saving applies, so the hour stays the local
    // one asked for.
    local.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&local));
}

// A 400 x 300 window holding one chat box, laid out and shown with its events handled, so that a
// test can read positions and scroll values at once. The window is declared before the box because
// the constructor hangs the box under win.root.
struct ChatPage {
    ControlWindow win{"KytTestChatBox", 400, 300};
    KytUiChatBox* box = nullptr;
    ChatPage()
    {
        box = new KytUiChatBox(win.root);
        box->SetMarginAll(10);
        win.Layout();
        ShowWindow(win.hwnd(), SW_SHOW);
        kyt_test::PumpEvents();
    }
    QTextEdit* edit() const { return EditorOf(box); }
};

// Runs once for each side of the conversation, since only the colour of the sender's name differs
// between them. The five paragraphs are an empty one, the header with time and sender, a blank,
// the text, and the empty one after the last break.
TEST(ChatBox, AMessageIsATimeLineASenderAnEmptyLineAndTheIndentedText)
{
    struct Case {
        int fromPeer;
        const char* colour;
    };
    for (const Case c : {Case{1, "#009FD4"}, Case{0, "#00AA55"}}) {
        ChatPage page;
        QTextEdit* edit = page.edit();
        ASSERT_NE(edit, nullptr);
        EXPECT_STREQ(page.box->GetUiClass(), "KytUiChatBox");
        page.box->AppendMessage(LocalTime(14, 5, 9), c.fromPeer, "Ann", "hi");
        const std::vector<std::string> p = Paragraphs(edit);
        ASSERT_EQ(p.size(), 5u);
        EXPECT_EQ(p[0], "");
        // The search starts at the minutes, so the way the hour is written does not matter to this
        // check.
        EXPECT_NE(p[1].find(":05:09 Ann:"), std::string::npos) << p[1];
        EXPECT_EQ(p[2], "");
        EXPECT_EQ(p[3], "hi");
        EXPECT_EQ(p[4], "");
        const QTextBlock header = Block(edit, 1);
        EXPECT_EQ(Colour(FormatOf(header, "05")), "#545454");
        EXPECT_NE(FormatOf(header, "05").fontWeight(), QFont::Bold);
        EXPECT_EQ(Colour(FormatOf(header, "Ann")), c.colour);
        EXPECT_EQ(FormatOf(header, "Ann").fontWeight(), QFont::Bold);
        const QTextBlock body = Block(edit, 3);
        EXPECT_EQ(Colour(FormatOf(body, "hi")), "#000000");
        const int dpi = 96;
        // Indents are given in 1/1440 inch and arrive in the document as pixels. At 96 dpi the
        // text's 400 becomes 26.67, which MulDiv rounds to 27, and the header's 200 becomes 13.33,
        // rounded to 13.
        EXPECT_EQ(static_cast<int>(body.blockFormat().leftMargin()), MulDiv(400, dpi, 1440));
        EXPECT_EQ(static_cast<int>(header.blockFormat().leftMargin()), MulDiv(200, dpi, 1440));
        EXPECT_EQ(header.blockFormat().alignment() & Qt::AlignHorizontal_Mask, Qt::AlignLeft);
        for (int i = 1; i < 4; ++i)
            EXPECT_TRUE(Protected(Block(edit, i))) << "paragraph " << i << " can be changed";
    }
}

TEST(ChatBox, NoticesAreCentredBetweenMarksInTheirKindsColour)
{
    struct Case {
        int kind;
        const char* colour;
    };
    // Kind 7 is neither of the two named kinds: such a notice is still centred between the marks
    // but gets no colour of its own.
    for (const Case c : {Case{KYT_CHAT_NOTICE, "#4B5555"}, Case{KYT_CHAT_NOTICE_ERROR, "#DC2A2A"}, Case{7, "auto"}}) {
        ChatPage page;
        page.box->AppendNotice(0, c.kind, "boom");
        const std::vector<std::string> p = Paragraphs(page.edit());
        ASSERT_EQ(p.size(), 3u);
        // The whole line is compared, so a time or sender in front of the marks would fail here.
        EXPECT_EQ(p[1], "*** boom ***");
        const QTextBlock b = Block(page.edit(), 1);
        EXPECT_EQ(b.blockFormat().alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter) << c.kind;
        EXPECT_EQ(Colour(FormatOf(b, "boom")), c.colour) << c.kind;
    }
}

TEST(ChatBox, TextsThatCannotBeShownWholeAreShortenedOrDropped)
{
    ChatPage page;
    // 200 two-byte characters: the sender line is cut at a character boundary, not dropped.
    std::string name;
    for (int i = 0; i < 200; ++i)
        name += "\xC3\xA4";
    // The name takes 400 bytes in UTF-8, more than the sender part can hold.
    page.box->AppendMessage(LocalTime(9, 0, 0), 1, name.c_str(), "x");
    std::vector<std::string> p = Paragraphs(page.edit());
    ASSERT_EQ(p.size(), 5u);
    const size_t from = p[1].find("\xC3\xA4");
    ASSERT_NE(from, std::string::npos) << "the sender line is missing";
    EXPECT_EQ(p[1].back(), ':');
    // The size counts UTF-8 bytes from the first letter of the name, and the 4 stands for two
    // "\r\n" breaks. With k letters kept before the colon that makes 2k + 5 bytes, so 125 letters
    // give 255, the most allowed, and fewer than 123 would miss the lower bound below.
    EXPECT_LE(p[1].size() - from + 4, 255u) << "the sender, the colon and the two breaks in 256 bytes";
    EXPECT_GT(p[1].size() - from + 4, 250u);
    // A text that is no UTF-8 adds nothing.
    const int before = page.box->GetTextLength();
    // The byte 0xFF cannot occur in UTF-8, so the conversion fails and the whole text is left out,
    // its readable end included.
    page.box->AppendText("\xFF\xFE broken", 0, 0, 0, 1, nullptr, PFA_LEFT, 0);
    EXPECT_EQ(page.box->GetTextLength(), before);
}

TEST(ChatBox, ALongTranscriptLosesItsOldestPartBehindANotice)
{
    // The notice is compared with its English wording, so the English texts have to stay alive for
    // the whole test. Being declared before the page, they are freed after it.
    const std::unique_ptr<KytI18n, void (*)(KytI18n*)> english(KytI18n_New(true), &KytI18n_Free);
    ChatPage page;
    const std::string text(900, 'w');
    int appended = 0;
    // Stops within 1000 units of the limit. A message here takes somewhat more than 900, so the
    // last one added does not yet cause a cut.
    while (page.box->GetTextLength() <= KYT_CHAT_HISTORY_LIMIT - 1000) {
        page.box->AppendMessage(LocalTime(10, 0, 0), appended % 2, "Ann", (std::to_string(appended) + text).c_str());
        ++appended;
    }
    // The reference for the next loop: appending can only make the text shorter through a cut, so
    // that loop ends with the first append that trims.
    const int full = page.box->GetTextLength();
    QTextEdit* edit = page.edit();
    // The first message's text starts with its number 0, which shows that nothing has been cut so
    // far.
    ASSERT_EQ(Paragraphs(edit)[3].substr(0, 1), "0");
    // Over the limit: the oldest part goes, to the end of a line.
    while (page.box->GetTextLength() >= full)
        page.box->AppendMessage(LocalTime(10, 0, 0), 1, "Ann", (std::to_string(appended++) + text).c_str());
    const int trimmed = page.box->GetTextLength();
    EXPECT_LE(trimmed, KYT_CHAT_HISTORY_LIMIT);
    EXPECT_LT(trimmed, full);
    // A single cut may take KYT_CHAT_HISTORY_CUT units; the further 2000 leave room for rounding
    // to a whole message. A transcript shorter than this has lost too much.
    EXPECT_GT(trimmed, KYT_CHAT_HISTORY_LIMIT - KYT_CHAT_HISTORY_CUT - 2000);
    const std::vector<std::string> p = Paragraphs(edit);
    ASSERT_GT(p.size(), 4u);
    EXPECT_EQ(p[0], "");
    EXPECT_EQ(p[1], "*** End of chat history ***");
    EXPECT_EQ(Block(edit, 1).blockFormat().alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);
    EXPECT_EQ(Colour(FormatOf(Block(edit, 1), "***")), "#4B5555");
    // Whole lines only: every message text left is whole.
    for (const std::string& line : p) {
        if (!line.empty() && line.find('w') != std::string::npos) {
            // Counts from the first 'w' to leave out the number in front: "12" and its text are
            // 902 characters, less 2 gives 900. Headers and the notice contain no 'w' and are
            // passed over.
            EXPECT_EQ(line.size() - line.find('w'), text.size()) << line.substr(0, 20);
        }
    }
    // The last line shows.
    kyt_test::PumpEvents();
    // Trimming removes text above the view, and the view must still end at the newest message
    // afterwards.
    EXPECT_EQ(edit->verticalScrollBar()->value(), edit->verticalScrollBar()->maximum());
    // A text longer than a cut still leaves the transcript within its bound.
    page.box->AppendMessage(LocalTime(10, 0, 0), 1, "Ann", std::string(60000, 'z').c_str());
    page.box->AppendMessage(LocalTime(10, 0, 0), 1, "Ann", std::string(60000, 'z').c_str());
    EXPECT_LE(page.box->GetTextLength(), KYT_CHAT_HISTORY_LIMIT);
}

// Places the cut's point inside a header on purpose. A cut that only looked for the next line end
// would then leave a text behind without its time and sender.
TEST(ChatBox, TheCutKeepsWholeMessages)
{
    const std::unique_ptr<KytI18n, void (*)(KytI18n*)> english(KytI18n_New(true), &KytI18n_Free);
    // One time for all messages, so that each header has the same length and the overhead measured
    // below holds for all of them.
    const int64_t at = LocalTime(10, 0, 0);
    int overhead = 0; // the units of a message besides its text
    {
        ChatPage probe;
        probe.box->AppendMessage(at, 1, "Ann", "x");
        // The probe's text is one character long, so the rest of the length is header and breaks.
        overhead = probe.box->GetTextLength() - 1;
    }
    ChatPage page;
    // The first message ends 5 units before the cut's point, which so falls into the next message's header line.
    page.box->AppendMessage(at, 1, "Ann", std::string(KYT_CHAT_HISTORY_CUT - 5 - overhead, 'a').c_str());
    // Overhead plus a text of KYT_CHAT_HISTORY_CUT - 5 - overhead characters; if this fails, the
    // cut's point is not where the test needs it.
    ASSERT_EQ(page.box->GetTextLength(), KYT_CHAT_HISTORY_CUT - 5);
    int next = 1;
    int longest = 0;
    // Goes on while the text grows; the first time it is shorter than before, a cut has happened.
    for (int length = 0; (length = page.box->GetTextLength()) >= longest; ++next) {
        longest = length;
        // The leading 'm' tells message texts from headers and the notice, and the number tells
        // which message survived.
        std::string text = "m";
        text += std::to_string(next);
        text += ':';
        text.append(900, 'w');
        page.box->AppendMessage(at, next % 2, "Ann", text.c_str());
    }
    const std::vector<std::string> p = Paragraphs(page.edit());
    ASSERT_GT(p.size(), 8u);
    EXPECT_EQ(p[1], "*** End of chat history ***");
    // What follows the notice is a whole message: its header, an empty line, its text.
    size_t i = 2;
    // The breaks around the notice may leave blank paragraphs, so the first line with text is
    // searched for.
    while (i < p.size() && p[i].empty())
        ++i;
    ASSERT_LT(i + 2, p.size());
    EXPECT_GE(p[i].size(), 4u);
    EXPECT_EQ(p[i].substr(p[i].size() - 4), "Ann:") << "the first line after the cut: " << p[i].substr(0, 20);
    EXPECT_EQ(p[i + 1], "");
    // The long first message ends before the cut's point and m1 lies across it, so both go whole
    // and m2 is the first one kept.
    EXPECT_EQ(p[i + 2].substr(0, 3), "m2:") << p[i + 2].substr(0, 20);
    // No text is left without its header.
    for (size_t k = i; k < p.size(); ++k)
        if (!p[k].empty() && p[k][0] == 'm') {
            // Guards the k - 2 below, which would wrap round as an unsigned value.
            ASSERT_GE(k, 2u);
            EXPECT_EQ(p[k - 1], "");
            EXPECT_TRUE(p[k - 2].size() >= 4 && p[k - 2].substr(p[k - 2].size() - 4) == "Ann:") << p[k].substr(0, 8);
        }
    EXPECT_LE(page.box->GetTextLength(), KYT_CHAT_HISTORY_LIMIT);

    // Emptied (as a new sync does) and filled again: the entries of the old text play no part in the next cut.
    page.box->SetSelection(0, -1);
    // The range 0 to -1 covers the whole text. ClearSelection also deletes protected text, which
    // the messages are.
    page.box->ClearSelection();
    ASSERT_EQ(page.box->GetTextLength(), 0);
    // Needed because longest still holds a length from the first round; with the text now empty,
    // the loop would end before its first append.
    longest = 0;
    for (int length = 0; (length = page.box->GetTextLength()) >= longest; ++next) {
        longest = length;
        std::string text = "m";
        text += std::to_string(next);
        text += ':';
        text.append(900, 'w');
        page.box->AppendMessage(at, 1, "Ann", text.c_str());
    }
    // Message positions left over from the deleted text would move the cut to a wrong place, so
    // both the amount cut and the first line kept are checked again.
    EXPECT_GT(page.box->GetTextLength(), KYT_CHAT_HISTORY_LIMIT - KYT_CHAT_HISTORY_CUT - 2000) << "too much was cut";
    const std::vector<std::string> again = Paragraphs(page.edit());
    ASSERT_GT(again.size(), 3u);
    EXPECT_EQ(again[1], "*** End of chat history ***");
    size_t first = 2;
    while (first < again.size() && again[first].empty())
        ++first;
    ASSERT_LT(first, again.size());
    EXPECT_TRUE(again[first].size() >= 4 && again[first].substr(again[first].size() - 4) == "Ann:")
        << "the first line after the cut: " << again[first].substr(0, 20);
}

// Forty messages make the transcript much higher than the window, so there is something to scroll
// and the view starts at the bottom.
TEST(ChatBox, ArrowKeysScrollByALineAndNoCaretShows)
{
    ChatPage page;
    for (int i = 0; i < 40; ++i)
        page.box->AppendMessage(LocalTime(11, 0, i), 1, "Ann", "line");
    kyt_test::PumpEvents();
    QTextEdit* edit = page.edit();
    QScrollBar* bar = edit->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    EXPECT_TRUE(bar->isEnabled());
    EXPECT_EQ(bar->value(), bar->maximum());
    QApplication::setActiveWindow(test::WidgetOf(page.win.hwnd()));
    // A click into the text is what would normally place a caret, so the width is checked after it
    // and again after the keys.
    kyt_test::ClickAt(page.box->GetHandle(), QPoint(40, 40));
    EXPECT_EQ(edit->cursorWidth(), 0) << "a caret shows after a click";
    const int bottom = bar->value();
    ASSERT_TRUE(test::SendKey(page.box->GetHandle(), VK_UP));
    kyt_test::PumpEvents();
    const int up = bar->value();
    EXPECT_LT(up, bottom);
    // Allows up to three line heights, as the exact step is not fixed here; a page step would be
    // well beyond that.
    EXPECT_GT(up, bottom - 3 * QFontMetrics(edit->font()).lineSpacing()) << "more than a line";
    ASSERT_TRUE(test::SendKey(page.box->GetHandle(), VK_DOWN));
    kyt_test::PumpEvents();
    // Down must undo Up exactly, back to the end of the transcript.
    EXPECT_EQ(bar->value(), bottom);
    EXPECT_EQ(edit->cursorWidth(), 0);
    // The text stays as it was: keys change nothing in the transcript.
    const int length = page.box->GetTextLength();
    // Whether the two keys are taken is left open; what counts is that the length does not change.
    test::SendKey(page.box->GetHandle(), 'A');
    test::SendKey(page.box->GetHandle(), VK_DELETE);
    kyt_test::PumpEvents();
    EXPECT_EQ(page.box->GetTextLength(), length);
}

// With nothing to scroll the bar stays visible and is only disabled. The arrow key test covers the
// other state, enabled once the text is higher than the window.
TEST(ChatBox, AnEmptyTranscriptHasItsScrollBarDisabled)
{
    ChatPage page;
    kyt_test::PumpEvents();
    QScrollBar* bar = page.edit()->verticalScrollBar();
    EXPECT_TRUE(bar->isVisible());
    EXPECT_FALSE(bar->isEnabled());
}

// Collects the addresses reported by OnUrl in the order of the clicks.
struct Heard {
    std::vector<std::string> urls;
};

// The user pointer must be a Heard that outlives the clicks. The text is copied into a string, so
// the record does not depend on how long the caller keeps it.
int OnUrl(KytUiElement*, void* user, const char* text)
{
    static_cast<Heard*>(user)->urls.push_back(text);
    return 1;
}

// The middle of the characters [from, to) on the editor's viewport.
QPoint PointOf(QTextEdit* edit, int from, int to)
{
    // Separate cursors on the document are used to measure, which leaves the editor's own cursor
    // and selection untouched.
    QTextCursor a(edit->document());
    a.setPosition(from);
    QTextCursor b(edit->document());
    b.setPosition(to);
    const QRect ra = edit->cursorRect(a), rb = edit->cursorRect(b);
    // The height comes from the first position only, so both positions have to be on the same
    // visual line.
    return QPoint((ra.left() + rb.left()) / 2, ra.center().y());
}

// A text edit gets its mouse events through its viewport, and the points from PointOf() are in the
// viewport's coordinates too.
void ClickViewport(QTextEdit* edit, QPoint p)
{
    QTest::mouseClick(edit->viewport(), Qt::LeftButton, {}, p);
    kyt_test::PumpEvents();
}

TEST(ChatBox, OnlyWebAddressesBecomeLinksAndAClickReportsOneLeavingTheSelection)
{
    ChatPage page;
    Heard heard;
    page.box->RegisterCallback("OnUrl", KytUiFn(&OnUrl), &heard);
    const QString text =
        QStringLiteral("see https://example.com/a?b=1. or file:///etc/passwd or javascript:alert(1) here");
    page.box->AppendMessage(LocalTime(12, 0, 0), 1, "Ann", text.toUtf8().constData());
    kyt_test::PumpEvents();
    QTextEdit* edit = page.edit();
    const QList<QTextEdit::ExtraSelection> links = edit->extraSelections();
    // Links are laid over the text as extra selections, and only one of the three address-like
    // pieces may have become one.
    ASSERT_EQ(links.size(), 1);
    // The full stop after "b=1" ends the sentence and is not part of the link.
    EXPECT_EQ(links[0].cursor.selectedText().toStdString(), "https://example.com/a?b=1");
    EXPECT_EQ(links[0].format.foreground().color(), QColor(0x00, 0x66, 0xCC));

    // A selection away from the link, set so that the check after the click can tell whether the
    // click moved it.
    page.box->SetSelection(2, 5);
    const QTextBlock body = Block(edit, 3);
    // indexOf counts within the paragraph and PointOf() within the document, so the paragraph's
    // start is added.
    const int base = body.position();
    const int https = base + static_cast<int>(body.text().indexOf("https"));
    ClickViewport(edit, PointOf(edit, https + 4, https + 8));
    ASSERT_EQ(heard.urls.size(), 1u);
    EXPECT_EQ(heard.urls[0], "https://example.com/a?b=1");
    DWORD start = 0, end = 0;
    // EM_GETSEL writes both ends through the pointers passed as its two parameters.
    SendMessageW(page.box->GetHandle(), EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
    EXPECT_EQ(start, 2u);
    EXPECT_EQ(end, 5u);
    // The other schemes are text: a click on them reports nothing.
    for (const char* other : {"file:///etc", "javascript:al"}) {
        const int at = base + static_cast<int>(body.text().indexOf(other));
        ClickViewport(edit, PointOf(edit, at + 2, at + 6));
    }
    EXPECT_EQ(heard.urls.size(), 1u);
    // Beside the link, on the blank before it, nothing either.
    ClickViewport(edit, PointOf(edit, https - 2, https - 1));
    EXPECT_EQ(heard.urls.size(), 1u);
}

// Protection stops the user's keys but not the program's own ClearSelection. The positions used
// below rest on "locked" being 0 to 6 and the whole text being 11 units long.
TEST(RichEdit, ProtectedTextResistsTheUserButNotClearSelection)
{
    ControlWindow win("KytTestRichEdit", 300, 200);
    auto* rich = new KytUiRichEdit(win.root);
    win.Layout();
    ShowWindow(win.hwnd(), SW_SHOW);
    QApplication::setActiveWindow(test::WidgetOf(win.hwnd()));
    kyt_test::PumpEvents();
    ASSERT_TRUE(rich->HasLibrary());
    EXPECT_STREQ(rich->GetUiClass(), "KytUiRichEdit");
    rich->AppendText("locked", 0, 0, 0, 1, nullptr, PFA_LEFT, 0);
    rich->AppendText(" free", 0, 0, 0, 0, nullptr, PFA_LEFT, 0);
    QTextEdit* edit = EditorOf(rich);
    ASSERT_NE(edit, nullptr);
    // Keys go to the control that has the focus, so it is set before the first one is sent.
    SetFocus(rich->GetHandle());
    // Delete inside the protected word: refused; at the end of the free text: it works.
    rich->SetSelection(2, 2);
    test::SendKey(rich->GetHandle(), VK_DELETE);
    test::SendKey(rich->GetHandle(), 'X');
    EXPECT_EQ(edit->toPlainText().toStdString(), "locked free");
    // 11 is the end of the text, so Backspace meets the unprotected "e" of "free".
    rich->SetSelection(11, 11);
    test::SendKey(rich->GetHandle(), VK_BACK);
    EXPECT_EQ(edit->toPlainText().toStdString(), "locked fre");
    // ClearSelection deletes protected text, read-only or not.
    rich->SetReadOnly(1);
    rich->SetSelection(0, 6);
    rich->ClearSelection();
    EXPECT_EQ(edit->toPlainText().toStdString(), " fre");
    // The deletion went through while the control was read-only, and the style must still be set
    // afterwards.
    EXPECT_TRUE(GetWindowLongPtrW(rich->GetHandle(), GWL_STYLE) & ES_READONLY);
    // Line lengths: of a paragraph by index, of the selection's rest with -1.
    rich->SetReadOnly(0);
    rich->AppendText("\r\nsecond line", 0, 0, 0, 0, nullptr, PFA_LEFT, 0);
    EXPECT_EQ(rich->GetLineLength(0), 4);
    // A break counts as one unit, so " fre" is 0 to 4 and the second paragraph starts at 5. Index
    // 6 lies inside it, and the answer is the paragraph's full length and not the rest from there.
    EXPECT_EQ(rich->GetLineLength(6), 11);
    rich->SetSelection(0, 7); // " fre", the break, "se"
    EXPECT_EQ(rich->GetLineLength(-1), 9) << "the rest of \"second line\" after \"se\"";
}

// Appends pieces with differing formats, puts one more in front, then selects each by its position
// and reads text, character format and paragraph format back through window messages.
TEST(RichEdit, AppendedPiecesReadBackAsTheirTextsAndFormats)
{
    ControlWindow win("KytTestRichEditFormats", 320, 240);
    auto* rich = new KytUiRichEdit(win.root);
    win.Layout();
    ShowWindow(win.hwnd(), SW_SHOW);
    kyt_test::PumpEvents();
    ASSERT_TRUE(rich->HasLibrary());
    struct Piece {
        const char* text;
        // This text also gives the piece's length in the control: "under\r\n" is 7 characters
        // going in but 6 units coming out, and the positions below count the 6.
        const char16_t* read; // as EM_GETSELTEXT gives it: a break is one "\r"
        int bold, italic, underline, protect;
        bool coloured;
        // A COLORREF holds red in its lowest byte, so 0x0000FF is red and 0x123456 has red 0x56
        // and blue 0x12.
        COLORREF colour;
        int alignment, indent;
    };
    // Alignment and indent belong to a whole paragraph, so the first three pieces, which share
    // one, have to agree on both. Both kinds of break, "\r\n" and "\n", occur.
    const Piece pieces[] = {
        {"Bold ", u"Bold ", 1, 0, 0, 0, true, 0x0000FF, PFA_LEFT, 0},
        {"italic ", u"italic ", 0, 1, 0, 1, false, 0, PFA_LEFT, 0},
        {"under\r\n", u"under\r", 0, 0, 1, 1, true, 0x00AA00, PFA_LEFT, 0},
        {"centred\n", u"centred\r", 1, 1, 1, 0, false, 0, PFA_CENTER, 720},
        {"right", u"right", 0, 0, 0, 1, true, 0x123456, PFA_RIGHT, 1440},
    };
    for (const Piece& p : pieces)
        rich->AppendText(p.text, p.bold, p.italic, p.underline, p.protect, p.coloured ? &p.colour : nullptr,
                         p.alignment, p.indent);
    // One piece put before all the others.
    const COLORREF first = 0x808080;
    // Inserted last but expected first: it must not change the formats of the pieces it pushes
    // back.
    rich->InsertAtStart("first\r\n", 0, 1, 0, 1, &first, PFA_CENTER, 288);

    std::vector<Piece> all{Piece{"first\r\n", u"first\r", 0, 1, 0, 1, true, first, PFA_CENTER, 288}};
    all.insert(all.end(), std::begin(pieces), std::end(pieces));
    // Runs through the text without gaps: "first\r" is 0 to 6, "Bold " 6 to 11, "italic " 11 to
    // 18, "under\r" 18 to 24, "centred\r" 24 to 32 and "right" 32 to 37.
    int start = 0;
    const HWND hwnd = rich->GetHandle();
    for (const Piece& p : all) {
        const std::u16string expected(p.read);
        const int end = start + static_cast<int>(expected.size());
        rich->SetSelection(start, end);
        // One unit more than the text, for the null that EM_GETSELTEXT writes behind it; the
        // comparison leaves that unit out.
        std::vector<WCHAR> buffer(expected.size() + 1);
        SendMessageW(hwnd, EM_GETSELTEXT, 0, reinterpret_cast<LPARAM>(buffer.data()));
        EXPECT_EQ(std::u16string(buffer.begin(), buffer.end() - 1), expected) << p.text;
        CHARFORMATW cf;
        SendMessageW(hwnd, EM_GETCHARFORMAT, SCF_SELECTION, reinterpret_cast<LPARAM>(&cf));
        EXPECT_EQ((cf.dwEffects & CFE_BOLD) != 0, p.bold != 0) << p.text;
        EXPECT_EQ((cf.dwEffects & CFE_ITALIC) != 0, p.italic != 0) << p.text;
        EXPECT_EQ((cf.dwEffects & CFE_UNDERLINE) != 0, p.underline != 0) << p.text;
        EXPECT_EQ((cf.dwEffects & CFE_PROTECTED) != 0, p.protect != 0) << p.text;
        // A clear CFE_AUTOCOLOR means the piece has a colour of its own. With the flag set,
        // crTextColor says nothing, so it is compared for coloured pieces only.
        EXPECT_EQ((cf.dwEffects & CFE_AUTOCOLOR) == 0, p.coloured) << p.text;
        if (p.coloured) {
            EXPECT_EQ(cf.crTextColor, p.colour) << p.text;
        }
        PARAFORMAT2 pf;
        SendMessageW(hwnd, EM_GETPARAFORMAT, 0, reinterpret_cast<LPARAM>(&pf));
        EXPECT_EQ(pf.wAlignment, p.alignment) << p.text;
        EXPECT_EQ(pf.dxStartIndent, p.indent) << p.text;
        // The one indent given with a piece applies to both sides of the paragraph.
        EXPECT_EQ(pf.dxRightIndent, p.indent) << p.text;
        start = end;
    }
    // Ends at 37, so the pieces account for the whole text and nothing was added between or behind
    // them.
    EXPECT_EQ(rich->GetTextLength(), start);
}

// Elements created while the library is missing have no window handle, and every later call on
// them has to cope with that.
TEST(RichEdit, WithoutTheLibraryThereIsNoWindowAndNothingHappens)
{
    ControlWindow win("KytTestNoRichEdit", 300, 200);
    test::SetRichEditMissing(true);
    auto* box = new KytUiChatBox(win.root);
    auto* rich = new KytUiRichEdit(win.root);
    // The switch applies to the whole process, so it is turned off again as soon as the step that
    // needs it is done; left on, it would take the editors from later tests.
    test::SetRichEditMissing(false);
    EXPECT_FALSE(box->HasLibrary());
    EXPECT_EQ(box->GetHandle(), nullptr);
    EXPECT_EQ(rich->GetHandle(), nullptr);
    box->AppendMessage(0, 1, "Ann", "hi");
    box->AppendNotice(0, 0, "n");
    rich->AppendText("x", 0, 0, 0, 0, nullptr, PFA_LEFT, 0);
    // The calls above had no control to write to, so the length is 0 rather than an error.
    EXPECT_EQ(box->GetTextLength(), 0);
    test::SetRichEditMissing(true);
    // A direct Init reports the missing library with 0.
    EXPECT_EQ(rich->Init(), 0);
    test::SetRichEditMissing(false);
    // The layout still contains both elements, so it has to run through with their handles null.
    win.Layout();
}

TEST(WebAddresses, OnlyHttpAndHttpsAddressesAreFound)
{
    struct Case {
        const char* text;
        // The addresses in the order they stand in the text, spelled as they were written.
        std::vector<std::string> found;
    };
    // The scheme matches in capitals too, but not right after a letter or digit; after a colon it
    // does. Closing punctuation is dropped, while a bracket opened inside the address stays:
    // "Foo_(bar))" keeps one of its two. A double quote or the direction mark U+202E ends the
    // address, and a scheme without a host is no address.
    const Case cases[] = {
        {"https://example.com", {"https://example.com"}},
        {"go to HTTP://Example.com/x?y=1#z, now", {"HTTP://Example.com/x?y=1#z"}},
        {"(see http://a.example/wiki/Foo_(bar)) and http://b.example/x).", {"http://a.example/wiki/Foo_(bar)", "http://b.example/x"}},
        {"'http://q.example/'", {"http://q.example/"}},
        {"http://u:p@h.example:8080/p", {"http://u:p@h.example:8080/p"}},
        {"file:///etc/passwd ftp://f.example/x javascript:alert(1) mailto:a@b.example", {}},
        {"xhttp://a.example 1http://b.example", {}},
        {"javascript:http://c.example", {"http://c.example"}},
        {"http:// https:/// http://?x http://@ http://:", {}},
        {"http://a.example\xE2\x80\xAE" "moc.live", {"http://a.example"}},
        {"http://a.example/\"onmouseover", {"http://a.example/"}},
        {"", {}},
    };
    for (const Case& c : cases) {
        const QString q = QString::fromUtf8(c.text);
        // A QString is stored as UTF-16, so its units can be copied over as they are.
        const std::u16string text(reinterpret_cast<const char16_t*>(q.utf16()), static_cast<size_t>(q.size()));
        std::vector<std::string> got;
        // Start and length count UTF-16 units and not bytes, so each range is cut from the UTF-16
        // text and converted afterwards.
        for (const WebAddressRange& r : FindWebAddresses(text))
            got.push_back(QString::fromUtf16(text.data() + r.start, static_cast<qsizetype>(r.length)).toStdString());
        EXPECT_EQ(got, c.found) << c.text;
    }
    // The 17 characters in front bring the address to WEB_ADDRESS_MAX + 17. It is left out as a
    // whole, not shortened to a link that leads elsewhere.
    EXPECT_EQ(FindWebAddresses(std::u16string(u"http://a.example/") + std::u16string(WEB_ADDRESS_MAX, u'x')).size(), 0u)
        << "an address longer than the bound is no link";
    EXPECT_TRUE(IsWebAddress("https://example.com/a"));
    // Unlike the search, this asks whether the entire string is one address, so a blank inside or
    // in front makes it false.
    EXPECT_FALSE(IsWebAddress("https://example.com/a b"));
    EXPECT_FALSE(IsWebAddress("file:///etc/passwd"));
    EXPECT_FALSE(IsWebAddress(" http://a.example"));
    EXPECT_FALSE(IsWebAddress(nullptr));
}

} // namespace
