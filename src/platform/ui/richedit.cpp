/*
 * Implements the rich edit window class on top of a QTextEdit, by translating window messages into
 * Qt document operations. LoadLibraryA registers the class, WM_CREATE builds the editor and its
 * RichState, and WM_NCDESTROY drops that state; until then the window procedure, the viewport's
 * event filter and the caret functions find it by window handle. Character and paragraph records
 * are converted to Qt formats and back, with twips scaled by the window's DPI. Web addresses are
 * searched for again after content changes and are kept as ranges beside the document, so mouse
 * messages can be matched to them and reported to the parent. Programmatic edits hold detection
 * back until they are complete.
 */
#include "platform/ui/richedit.h"

#include "platform/ui/comctl_internal.h"
#include "platform/ui/controls_internal.h"
#include "platform/ui/dialog.h"
#include "platform/ui/monitor.h"
#include "platform/ui/test_hooks.h"
#include "platform/ui/web_address.h"

#include <QAbstractTextDocumentLayout>
#include <QFontMetrics>
#include <QPainter>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>

#include <algorithm>
#include <cstring>
#include <strings.h>
#include <utility>
#include <vector>

namespace kyt::win::detail {
namespace {

const char16_t kClass[] = u"RICHEDIT50W";
constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
// Character and block properties of our own.
constexpr int kProtected = QTextFormat::UserProperty + 1;
// The indents are kept in twips because pixel margins are rounded and already combined.
// ApplyParaFormat recomputes the margins from these values when a message sets only some of them,
// and FillParaFormat answers them unchanged.
constexpr int kStartIndent = QTextFormat::UserProperty + 2; // twips, as set
constexpr int kRightIndent = QTextFormat::UserProperty + 3;
constexpr int kOffset = QTextFormat::UserProperty + 4;
const QColor kLinkColor(0x00, 0x66, 0xCC);

// Read only by LoadLibraryA, so setting it does not unregister a class that an earlier load has
// registered.
bool g_missing = false; // test hook: the library is not there

// The state of one control, from WM_CREATE to WM_NCDESTROY. The editor is a child of the window's
// widget and may be destroyed by Qt before the entry is removed; the QPointer then turns null,
// which is why users of the state test edit first.
struct RichState {
    HWND hwnd = nullptr;
    QPointer<QTextEdit> edit;
    HFONT font = nullptr;
    DWORD eventMask = 0;
    bool autoUrl = false;
    // The insertion point's format (EM_SETCHARFORMAT on an empty selection), for the next insertion there.
    bool pendingSet = false;
    // The position the pending format was set for. The user can move the caret by mouse or
    // keyboard without passing through Select, so ReplaceSelection compares this with the current
    // position before it uses the format.
    int pendingAt = 0;
    QTextCharFormat pending;
    QTextCharFormat base; // SCF_DEFAULT
    // Nested HideCaret calls not yet undone by ShowCaret; the caret is visible at 0.
    int caretHidden = 0;
    int batch = 0;                         // programmatic changes running: detection waits for their end
    std::vector<std::pair<int, int>> links; // detected addresses, [start, end)
    Qt::CursorShape textCursor = Qt::IBeamCursor;
};

ControlTable<RichState>& Table()
{
    // Built at first use, so it does not depend on the initialization order of other static
    // objects.
    static ControlTable<RichState> table;
    return table;
}

QTextDocument* DocOf(const RichState& st)
{
    return st.edit ? st.edit->document() : nullptr;
}

int TextLength(const RichState& st)
{
    QTextDocument* doc = DocOf(st);
    // Qt counts the final paragraph separator as a character, so an empty document has a count of
    // 1 and a length of 0 here. Inner breaks count as one unit each: "ab" and "cd" on two lines
    // make 5.
    return doc ? std::max(0, doc->characterCount() - 1) : 0;
}

// Brings a caller's position into 0 .. TextLength. QTextCursor refuses a position outside the
// document and stays where it was, so positions from messages pass through here first.
int Clamp(const RichState& st, long long pos)
{
    return static_cast<int>(std::clamp<long long>(pos, 0, TextLength(st)));
}

// Selection changes do not scroll: the rich edit's users scroll where they mean to (ScrollToBottom).
void SetCursorKeepingView(RichState& st, const QTextCursor& c)
{
    // setTextCursor scrolls until the caret is visible, so both scroll values are read before it
    // and written back after it.
    QScrollBar* v = st.edit->verticalScrollBar();
    QScrollBar* h = st.edit->horizontalScrollBar();
    const int vy = v ? v->value() : 0;
    const int hx = h ? h->value() : 0;
    st.edit->setTextCursor(c);
    if (v)
        v->setValue(vy);
    if (h)
        h->setValue(hx);
}

// Start becomes the anchor and end the caret, so an end before start selects backwards; Selection
// still answers the two in ascending order. The pending insertion format is dropped, since it
// belonged to the former insertion point.
void Select(RichState& st, int start, int end)
{
    QTextCursor c(DocOf(st));
    c.setPosition(Clamp(st, start));
    c.setPosition(Clamp(st, end), QTextCursor::KeepAnchor);
    SetCursorKeepingView(st, c);
    st.pendingSet = false;
}

std::pair<int, int> Selection(const RichState& st)
{
    const QTextCursor c = st.edit->textCursor();
    return {c.selectionStart(), c.selectionEnd()};
}

QColor QColorOf(COLORREF c)
{
    return QColor(GetRValue(c), GetGValue(c), GetBValue(c));
}

COLORREF ColorRefOf(const QColor& c)
{
    return RGB(static_cast<BYTE>(c.red()), static_cast<BYTE>(c.green()), static_cast<BYTE>(c.blue()));
}

int DpiOf(const RichState& st)
{
    return DpiOfWindow(st.hwnd);
}

// A twip is 1/1440 inch, and MulDiv rounds to the nearest pixel: 240 twips are 16 pixels at 96 DPI
// and 24 at 144 DPI.
int TwipsToPixels(int twips, int dpi)
{
    return MulDiv(twips, dpi, 1440);
}

// The Windows record's fields applied to a Qt format (only what the mask names).
void ApplyCharFormat(QTextCharFormat& f, const CHARFORMATW& cf, int dpi)
{
    const DWORD m = cf.dwMask;
    const DWORD e = cf.dwEffects;
    if (m & CFM_BOLD)
        f.setFontWeight((e & CFE_BOLD) ? QFont::Bold : QFont::Normal);
    if (m & CFM_ITALIC)
        f.setFontItalic((e & CFE_ITALIC) != 0);
    if (m & CFM_UNDERLINE)
        f.setFontUnderline((e & CFE_UNDERLINE) != 0);
    if (m & CFM_PROTECTED)
        f.setProperty(kProtected, (e & CFE_PROTECTED) != 0);
    if (m & CFM_COLOR) {
        // The automatic colour is stored as the absence of a foreground, so the text follows the
        // palette. FillCharFormat reads it back by the same rule.
        if (e & CFE_AUTOCOLOR)
            f.clearForeground();
        else
            f.setForeground(QColorOf(cf.crTextColor));
    }
    // Sizes are stored in pixels, and at least 1 so that a tiny height stays a valid font size. A
    // height of 200 twips at 96 DPI is 13.3, stored as 13 pixels. Zero or negative heights leave
    // the size as it is.
    if ((m & CFM_SIZE) && cf.yHeight > 0)
        f.setProperty(QTextFormat::FontPixelSize, std::max(1, TwipsToPixels(cf.yHeight, dpi)));
    if ((m & CFM_FACE) && cf.szFaceName[0]) {
        // The scan is bounded by the array, so a name that fills it without a terminator is still
        // read correctly.
        size_t n = 0;
        while (n < static_cast<size_t>(LF_FACESIZE) && cf.szFaceName[n])
            ++n;
        f.setFontFamilies(QStringList{QString::fromUtf16(reinterpret_cast<const char16_t*>(cf.szFaceName),
                                                         static_cast<qsizetype>(n))});
    }
}

// Answers a complete record: the mask names every field written here, whether or not the format
// sets it. What the format leaves open is resolved from the editor's own font first, so the caller
// gets the values in effect.
void FillCharFormat(const RichState& st, const QTextCharFormat& f, CHARFORMATW* out)
{
    const QFont font = f.font().resolve(st.edit->font());
    out->dwMask = CFM_BOLD | CFM_ITALIC | CFM_UNDERLINE | CFM_PROTECTED | CFM_COLOR | CFM_SIZE | CFM_FACE;
    out->dwEffects = 0;
    if (font.weight() >= QFont::DemiBold)
        out->dwEffects |= CFE_BOLD;
    if (font.italic())
        out->dwEffects |= CFE_ITALIC;
    if (f.fontUnderline())
        out->dwEffects |= CFE_UNDERLINE;
    if (f.boolProperty(kProtected))
        out->dwEffects |= CFE_PROTECTED;
    if (f.hasProperty(QTextFormat::ForegroundBrush)) {
        out->crTextColor = ColorRefOf(f.foreground().color());
    } else {
        out->dwEffects |= CFE_AUTOCOLOR;
        out->crTextColor = GetSysColor(COLOR_WINDOWTEXT);
    }
    // A font sized in points has no pixel size, and its line height stands in. Because sizes are
    // whole pixels, the answer can differ from what was set: 200 twips at 96 DPI become 13 pixels
    // and come back as 195.
    const int px = font.pixelSize() > 0 ? font.pixelSize() : QFontMetrics(font).height();
    out->yHeight = MulDiv(px, 1440, DpiOf(st));
    out->yOffset = 0;
    const QString family = font.family();
    // One unit is reserved for the terminator; longer family names are cut.
    const qsizetype n = std::min<qsizetype>(family.size(), LF_FACESIZE - 1);
    for (qsizetype i = 0; i < n; ++i)
        out->szFaceName[i] = family[i].unicode();
    out->szFaceName[n] = 0;
}

// The format a character at pos has (of the one before it; the block's at a block start).
QTextCharFormat FormatAt(const RichState& st, int pos)
{
    QTextCursor c(DocOf(st));
    c.setPosition(Clamp(st, pos));
    QTextCharFormat f = c.charFormat();
    return f;
}

// Applies a record to every character in [start, end), fragment by fragment (so that the automatic colour can
// clear a colour, which a merge cannot).
void ApplyToRange(RichState& st, int start, int end, const CHARFORMATW& cf)
{
    QTextDocument* doc = DocOf(st);
    const int dpi = DpiOf(st);
    // The new formats are collected before anything is changed, because setting a format can split
    // or merge fragments and would disturb the iteration over them. Positions stay valid in the
    // second pass, since formats do not alter the text length.
    std::vector<std::pair<std::pair<int, int>, QTextCharFormat>> parts;
    for (QTextBlock b = doc->findBlock(start); b.isValid() && b.position() < end; b = b.next()) {
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            const QTextFragment frag = it.fragment();
            // A fragment can reach beyond the range on either side, so only the overlap is
            // changed. With a fragment at 0 .. 10 and the range 4 .. 6, only units 4 and 5 get the
            // new format.
            const int fs = std::max(frag.position(), start);
            const int fe = std::min(frag.position() + frag.length(), end);
            if (fs >= fe)
                continue;
            QTextCharFormat f = frag.charFormat();
            ApplyCharFormat(f, cf, dpi);
            parts.push_back({{fs, fe}, f});
        }
    }
    QTextCursor c(doc);
    // The edit block groups the changes, so contentsChanged, and with it Redetect, follows once at
    // the end instead of after each part.
    c.beginEditBlock();
    for (const auto& [range, f] : parts) {
        c.setPosition(range.first);
        c.setPosition(range.second, QTextCursor::KeepAnchor);
        c.setCharFormat(f);
    }
    c.endEditBlock();
}

// True when at least one character in [start, end) carries the protected property. An empty range
// touches nothing, and paragraph breaks are not looked at, since they belong to no fragment.
bool TouchesProtected(const RichState& st, int start, int end)
{
    QTextDocument* doc = DocOf(st);
    if (!doc || start >= end)
        return false;
    for (QTextBlock b = doc->findBlock(start); b.isValid() && b.position() < end; b = b.next()) {
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            const QTextFragment frag = it.fragment();
            if (frag.position() < end && frag.position() + frag.length() > start &&
                frag.charFormat().boolProperty(kProtected))
                return true;
        }
    }
    return false;
}

// ---- links ----

void ShowLinks(RichState& st)
{
    // The marks are extra selections, an overlay that leaves the document's formats alone.
    // FormatAt and FillCharFormat therefore never report the link colour, and showing links does
    // not raise contentsChanged again.
    QList<QTextEdit::ExtraSelection> marks;
    for (const auto& [start, end] : st.links) {
        QTextEdit::ExtraSelection mark;
        mark.cursor = QTextCursor(DocOf(st));
        mark.cursor.setPosition(start);
        mark.cursor.setPosition(end, QTextCursor::KeepAnchor);
        mark.format.setForeground(kLinkColor);
        mark.format.setFontUnderline(true);
        marks.push_back(mark);
    }
    st.edit->setExtraSelections(marks);
}

// Runs the address search over the whole text and stores the result. It is called by the
// contentsChanged handler, by the end of a Batch and by EM_AUTOURLDETECT. With detection off the
// new list is empty, which also removes marks shown earlier.
void Redetect(RichState& st)
{
    if (!st.edit || st.batch > 0)
        return;
    std::vector<std::pair<int, int>> links;
    if (st.autoUrl) {
        const QString text = st.edit->document()->toPlainText(); // one unit per block separator, as positions
        for (const WebAddressRange& r :
             FindWebAddresses(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<size_t>(text.size())))
            links.push_back({static_cast<int>(r.start), static_cast<int>(r.start + r.length)});
    }
    if (links == st.links)
        return;
    st.links = std::move(links);
    ShowLinks(st);
}

// Scope guard for changes made by messages. The contentsChanged signals raised meanwhile find
// batch above zero and return, and the destructor searches once over the finished text. Scopes may
// nest, as only the outermost brings the count to zero. The state must outlive the guard.
struct Batch {
    RichState& st;
    explicit Batch(RichState& s) : st(s) { ++st.batch; }
    ~Batch()
    {
        --st.batch;
        Redetect(st);
    }
};

// The link under a point of the editor's viewport, -1 for none.
int LinkAt(const RichState& st, QPoint pt)
{
    if (st.links.empty() || !st.edit)
        return -1;
    const QTextCursor c = st.edit->cursorForPosition(pt);
    const QRect caret = st.edit->cursorRect(c);
    if (pt.y() < caret.top() || pt.y() > caret.bottom())
        return -1; // below the last line, say
    // cursorForPosition answers the nearest gap between characters, not the character hit, so the
    // side of the gap decides. With the gap between units 1 and 2 at x = 20, a point at 18 is on
    // unit 1 and a point at 22 on unit 2.
    const int ch = pt.x() < caret.x() ? c.position() - 1 : c.position();
    const QTextBlock block = st.edit->document()->findBlock(ch);
    if (ch < 0 || !block.isValid() || ch >= block.position() + block.length() - 1)
        return -1; // past the end of its line
    for (size_t i = 0; i < st.links.size(); ++i)
        if (ch >= st.links[i].first && ch < st.links[i].second)
            return static_cast<int>(i);
    return -1;
}

// ---- editing ----

QString Normalized(const WCHAR* text)
{
    QString s = text ? WideToQString(text, -1) : QString();
    // Pairs must be replaced before single carriage returns; the other way round "a\r\nb" would
    // turn into two breaks. Afterwards '\n' is the only break left, which ReplaceSelection splits
    // at. A null text becomes an empty one.
    s.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    s.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    s.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    return s;
}

// Replaces the selection, or inserts at the caret, and leaves the caret after the new text.
// Neither read-only nor protected text is checked here: those rules apply to keys, in WM_KEYDOWN.
// An empty text just deletes the selection.
void ReplaceSelection(RichState& st, const QString& text)
{
    Batch batch(st);
    QTextCursor c = st.edit->textCursor();
    const int at = c.selectionStart();
    // The format is taken before the selection is removed. The pending one counts only for an
    // insertion at the very position it was set for; otherwise the new text continues the format
    // found at the selection's start.
    const QTextCharFormat format = st.pendingSet && st.pendingAt == at && !c.hasSelection() ? st.pending
                                                                                             : FormatAt(st, at);
    st.pendingSet = false;
    c.beginEditBlock();
    if (c.hasSelection())
        c.removeSelectedText();
    const QStringList lines = text.split(QLatin1Char('\n'));
    // Each piece after the first opens a new paragraph with the current one's block format, so
    // indents and alignment carry over. "a\n\nb" splits into "a", "" and "b": two breaks, and no
    // text for the empty piece.
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (i > 0)
            c.insertBlock(c.blockFormat(), format);
        if (!lines[i].isEmpty())
            c.insertText(lines[i], format);
    }
    c.endEditBlock();
    c.clearSelection();
    // textCursor() gave a copy, so the editor's own caret moves only when the copy is set back.
    SetCursorKeepingView(st, c);
}

// Lines here are paragraphs: the units of the one holding index, without its break.
int LineLengthAt(const RichState& st, int index)
{
    const QTextBlock b = DocOf(st)->findBlock(Clamp(st, index));
    return b.isValid() ? b.length() - 1 : 0;
}

// The unselected units on the lines the selection touches.
int SelectionLineRest(const RichState& st)
{
    const auto [start, end] = Selection(st);
    QTextDocument* doc = DocOf(st);
    const QTextBlock first = doc->findBlock(start);
    if (start == end)
        return first.isValid() ? first.length() - 1 : 0;
    // The last line is the one holding the last selected unit, so a selection ending right after a
    // break does not count the next line. For "hello\nworld" with 2 .. 8 selected, 2 units stand
    // before it and 3 after, and the answer is 5.
    const QTextBlock last = doc->findBlock(end - 1);
    if (!first.isValid() || !last.isValid())
        return 0;
    const int before = start - first.position();
    const int lastEnd = last.position() + last.length() - 1; // where its break stands
    const int after = std::max(0, lastEnd - end);
    return before + after;
}

void ApplyParaFormat(RichState& st, const PARAFORMAT2& pf)
{
    Batch batch(st);
    const auto [start, end] = Selection(st);
    QTextDocument* doc = DocOf(st);
    const int dpi = DpiOf(st);
    QTextCursor c(doc);
    c.beginEditBlock();
    // The paragraphs whose text the selection holds: one that it only enters by its break (a selection starting
    // at the end of a line) or only touches at its start (one ending there) keeps its format.
    QTextBlock first = doc->findBlock(start);
    // In "ab\ncd" the break stands at 2. A selection of 2 .. 4 starts on it, so formatting begins
    // with "cd"; a selection of 0 .. 3 ends just after it, so only "ab" is formatted.
    if (end > start && first.isValid() && start == first.position() + first.length() - 1 && first.next().isValid())
        first = first.next();
    QTextBlock last = doc->findBlock(end > start ? end - 1 : start);
    if (!last.isValid() || last.position() < first.position())
        last = first; // the selection is one break: the paragraph after it
    for (QTextBlock b = first; b.isValid(); b = b.next()) {
        QTextBlockFormat f = b.blockFormat();
        if (pf.dwMask & PFM_ALIGNMENT) {
            if (pf.wAlignment == PFA_LEFT)
                f.setAlignment(Qt::AlignLeft);
            else if (pf.wAlignment == PFA_RIGHT)
                f.setAlignment(Qt::AlignRight);
            else if (pf.wAlignment == PFA_CENTER)
                f.setAlignment(Qt::AlignHCenter);
        }
        if (pf.dwMask & PFM_STARTINDENT)
            f.setProperty(kStartIndent, pf.dxStartIndent);
        if (pf.dwMask & PFM_RIGHTINDENT)
            f.setProperty(kRightIndent, pf.dxRightIndent);
        if (pf.dwMask & PFM_OFFSET)
            f.setProperty(kOffset, pf.dxOffset);
        // The first line starts at the start indent, the others at start + offset.
        const int startIndent = f.intProperty(kStartIndent);
        const int offset = f.intProperty(kOffset);
        // The left margin holds the later lines, and the text indent pulls the first one back. A
        // start of 720 and an offset of 360 twips at 96 DPI give a margin of 72 and an indent of
        // -24 pixels, so the first line starts at 48, which is 720 twips.
        f.setLeftMargin(TwipsToPixels(startIndent + offset, dpi));
        f.setTextIndent(-TwipsToPixels(offset, dpi));
        f.setRightMargin(TwipsToPixels(f.intProperty(kRightIndent), dpi));
        c.setPosition(b.position());
        c.setBlockFormat(f);
        if (b == last)
            break;
    }
    c.endEditBlock();
}

// Describes the paragraph at the selection's start only; other paragraphs in the selection are not
// compared with it.
void FillParaFormat(const RichState& st, PARAFORMAT2* out)
{
    const QTextBlock b = DocOf(st)->findBlock(Selection(st).first);
    const QTextBlockFormat f = b.blockFormat();
    out->dwMask = PFM_STARTINDENT | PFM_RIGHTINDENT | PFM_OFFSET | PFM_ALIGNMENT;
    out->dxStartIndent = f.intProperty(kStartIndent);
    out->dxRightIndent = f.intProperty(kRightIndent);
    out->dxOffset = f.intProperty(kOffset);
    const Qt::Alignment a = f.alignment() & Qt::AlignHorizontal_Mask;
    out->wAlignment = (a & Qt::AlignRight) ? PFA_RIGHT : (a & Qt::AlignHCenter) ? PFA_CENTER : PFA_LEFT;
}

void SetReadOnlyState(const RecordPtr& rec, RichState& st, bool on)
{
    // The style bit is kept in step with the editor because the key, clear and dialog code
    // handling reads the style, not the widget.
    if (on)
        rec->style |= ES_READONLY;
    else
        rec->style &= ~ES_READONLY;
    st.edit->setReadOnly(on);
    // setReadOnly picks interaction flags of its own, so these must come after it; in the other
    // order keyboard selection would be lost in a read-only control.
    st.edit->setTextInteractionFlags(on ? (Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard)
                                        : Qt::TextEditorInteraction);
}

// Shared by WM_VSCROLL and EM_SCROLL. The scroll bar limits each value to its range, so no step
// needs a check at the ends. Thumb matters for the two thumb codes only and is taken as a pixel
// value.
void Scroll(RichState& st, WORD code, int thumb)
{
    QScrollBar* v = st.edit->verticalScrollBar();
    if (!v)
        return;
    const int line = std::max(1, QFontMetrics(st.edit->font()).lineSpacing());
    switch (code) {
    case SB_LINEUP:
        v->setValue(v->value() - line);
        break;
    case SB_LINEDOWN:
        v->setValue(v->value() + line);
        break;
    case SB_PAGEUP:
        v->setValue(v->value() - v->pageStep());
        break;
    case SB_PAGEDOWN:
        v->setValue(v->value() + v->pageStep());
        break;
    case SB_TOP:
        v->setValue(v->minimum());
        break;
    case SB_BOTTOM:
        v->setValue(v->maximum());
        break;
    case SB_THUMBPOSITION:
    case SB_THUMBTRACK:
        v->setValue(thumb);
        break;
    default:
        break;
    }
}

bool IsCharacterKey(UINT vk)
{
    // These are virtual-key codes, not characters, so 'A' .. 'Z' stands for the letter keys with
    // or without Shift.
    return vk == 0x20 || (vk >= '0' && vk <= '9') || (vk >= 'A' && vk <= 'Z') || (vk >= 0x60 && vk <= 0x6F) ||
           (vk >= 0xBA && vk <= 0xC0) || (vk >= 0xDB && vk <= 0xDF) || vk == 0xE2;
}

// Whether a key pressed in an editable control would change protected text.
bool ChangesProtected(const RichState& st, UINT vk)
{
    const bool ctrl = (KeyModifierBits() & 2) != 0;
    const bool changes = vk == VK_BACK || vk == VK_DELETE || vk == VK_RETURN ||
                         (ctrl && (vk == 'X' || vk == 'V')) || (!ctrl && IsCharacterKey(vk));
    if (!changes)
        return false;
    const auto [start, end] = Selection(st);
    // With a selection, each of these keys replaces or removes it, so one protected character
    // inside is enough to refuse the key.
    if (start != end)
        return TouchesProtected(st, start, end);
    // Backspace at 3 removes unit 2 and Delete at 3 removes unit 3, so just that unit is tested.
    if (vk == VK_BACK)
        return start > 0 && TouchesProtected(st, start - 1, start);
    if (vk == VK_DELETE)
        return TouchesProtected(st, start, start + 1);
    // Inserting is refused only between two protected characters. At the edge of a protected run,
    // or at the start of the text, typing is allowed.
    return start > 0 && TouchesProtected(st, start - 1, start) && TouchesProtected(st, start, start + 1);
}

// The viewport's paint and pointer: WM_PAINT runs the chain before the editor paints; the pointer is a hand over
// a link.
class ViewportWatch : public QObject {
public:
    ViewportWatch(HWND hwnd, QObject* owner) : QObject(owner), hwnd_(hwnd) {}

protected:
    bool eventFilter(QObject* watched, QEvent* e) override
    {
        // The state is looked up by handle at each event instead of being held by pointer, since
        // the entry can be removed while the filter still exists.
        RichState* st = Table().Find(hwnd_);
        if (!st || !st->edit || watched != st->edit->viewport())
            return false;
        if (e->type() == QEvent::Paint) {
            // Message handlers run inside Dispatch, so st is not used after it. The answer false
            // lets the editor go on to paint its text.
            if (RecordPtr rec = Lookup(hwnd_); rec && !rec->destroying)
                Dispatch(rec, WM_PAINT, 0, 0);
            return false;
        }
        if (e->type() == QEvent::MouseMove) {
            const QPoint p = static_cast<QMouseEvent*>(e)->position().toPoint();
            // Only with ENM_LINK is a link clickable, so only then does the pointer change;
            // elsewhere the shape saved at creation is put back.
            const bool hand = (st->eventMask & ENM_LINK) && LinkAt(*st, p) >= 0;
            st->edit->viewport()->setCursor(hand ? Qt::PointingHandCursor : st->textCursor);
        }
        return false;
    }

private:
    HWND hwnd_;
};

void Place(const RecordPtr& rec, RichState& st, int width, int height)
{
    // The border is one pixel wide and belongs to the window, so the editor is moved inside it: a
    // 200 x 100 window gets an editor of 198 x 98 at (1, 1). The limits at 0 cover windows smaller
    // than their border.
    const int inset = (rec->style & WS_BORDER) ? 1 : 0;
    st.edit->setGeometry(inset, inset, std::max(0, width - 2 * inset), std::max(0, height - 2 * inset));
}

// Builds the editor as a child of the window's widget. Without a record or widget it returns
// before adding a state, and WM_CREATE then sees no entry and answers -1.
void CreateEditor(HWND hwnd, const CREATESTRUCTW* cs)
{
    RecordPtr rec = Lookup(hwnd);
    if (!rec || !rec->widget)
        return;
    RichState* st = Table().Add(hwnd);
    st->hwnd = hwnd;
    auto* edit = new InputSink<QTextEdit>(rec->widget);
    st->edit = edit;
    edit->setFrameShape(QFrame::NoFrame);
    edit->setAcceptRichText(false);
    edit->setUndoRedoEnabled(false);
    edit->setContextMenuPolicy(Qt::NoContextMenu);
    edit->setFocusPolicy(Qt::ClickFocus);
    edit->setTabChangesFocus(true);
    edit->setLineWrapMode(QTextEdit::WidgetWidth);
    edit->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    const bool always = (rec->style & ES_DISABLENOSCROLL) && (rec->style & WS_VSCROLL);
    edit->setVerticalScrollBarPolicy(always                         ? Qt::ScrollBarAlwaysOn
                                     : (rec->style & WS_VSCROLL) ? Qt::ScrollBarAsNeeded
                                                                   : Qt::ScrollBarAlwaysOff);
    if (QScrollBar* v = edit->verticalScrollBar()) {
        // A bar that is always there is disabled while there is nothing to scroll.
        if (always) {
            v->setEnabled(false);
            QObject::connect(v, &QScrollBar::rangeChanged, v, [v](int lo, int hi) { v->setEnabled(hi > lo); });
        }
    }
    QPalette pal = edit->palette();
    pal.setColor(QPalette::Base, QColorOf(GetSysColor(COLOR_WINDOW)));
    pal.setColor(QPalette::Text, QColorOf(GetSysColor(COLOR_WINDOWTEXT)));
    edit->setPalette(pal);
    edit->setFont(QFontOf(nullptr));
    edit->document()->setDocumentMargin(2);
    SetReadOnlyState(rec, *st, (rec->style & ES_READONLY) != 0);
    st->textCursor = edit->viewport()->cursor().shape();
    if (cs && cs->lpszName && cs->lpszName[0])
        edit->setPlainText(WideToQString(cs->lpszName, -1));
    // The handler captures the handle, not the state, and finds nothing once WM_NCDESTROY has
    // removed the entry.
    QObject::connect(edit->document(), &QTextDocument::contentsChanged, edit, [hwnd] {
        if (RichState* s = Table().Find(hwnd))
            Redetect(*s);
    });
    rec->widget->setFocusProxy(edit);
    // Painting and mouse moves arrive at the viewport, not at the editor itself, so the filter
    // sits there. Tracking makes moves arrive with no button pressed, which the hand pointer
    // needs.
    edit->viewport()->installEventFilter(new ViewportWatch(hwnd, edit));
    edit->viewport()->setMouseTracking(true);
    BridgeInput(hwnd, edit);
    Place(rec, *st, rec->rect.right - rec->rect.left, rec->rect.bottom - rec->rect.top);
    edit->show();
}

// BeginPaint and EndPaint are called even without a border, so that the paint cycle is always
// completed.
void PaintBorder(HWND hwnd, const RecordPtr& rec)
{
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);
    if (dc && (rec->style & WS_BORDER))
        DrawControlFrame(dc, *rec);
    EndPaint(hwnd, &ps);
}

// A mouse button message: over a link (with ENM_LINK) it goes to the parent as EN_LINK and not to the editor.
void MouseButton(HWND hwnd, const RecordPtr& rec, RichState& st, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (st.eventMask & ENM_LINK) {
        // The message's point is relative to the window, while LinkAt expects viewport
        // coordinates; the border inset, for one, lies between them.
        const QPoint p = st.edit->viewport()->mapFrom(rec->widget.data(), QPoint(GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)));
        const int i = LinkAt(st, p);
        if (i >= 0) {
            ENLINK link;
            link.msg = msg;
            link.wParam = wParam;
            link.lParam = lParam;
            link.chrg.cpMin = st.links[static_cast<size_t>(i)].first;
            link.chrg.cpMax = st.links[static_cast<size_t>(i)].second;
            // The parent gets the original message and the link's range in document positions.
            // Returning here keeps the click from Qt, so it neither moves the caret nor starts a
            // selection.
            SendNotify(hwnd, &link.nmhdr, EN_LINK);
            return;
        }
    }
    PassInputToQt();
}

// The window procedure. WM_CREATE and WM_NCDESTROY come before the lookup because they make and
// remove the state it needs; later messages that find no state or editor take the default
// handling.
LRESULT RichEditProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg == WM_CREATE) {
        CreateEditor(hwnd, reinterpret_cast<const CREATESTRUCTW*>(lParam));
        return Table().Find(hwnd) ? 0 : -1;
    }
    if (msg == WM_NCDESTROY) {
        Table().Remove(hwnd);
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
    RecordPtr rec = Lookup(hwnd);
    RichState* st = Table().Find(hwnd);
    if (!rec || !st || !st->edit)
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    switch (msg) {
    case WM_SIZE:
        Place(rec, *st, LOWORD(static_cast<uintptr_t>(lParam)), HIWORD(static_cast<uintptr_t>(lParam)));
        return 0;
    case WM_PAINT:
        // ViewportWatch dispatches WM_PAINT as well, for the viewport; the frame is drawn only
        // while this window is the one being painted.
        if (CurrentPaintWindow() == hwnd)
            PaintBorder(hwnd, rec);
        return 0; // the editor paints its own text
    case WM_ERASEBKGND:
        return 1;
    case WM_SETFONT:
        st->font = reinterpret_cast<HFONT>(wParam);
        st->edit->setFont(QFontOf(st->font));
        return 0;
    case WM_GETFONT:
        return reinterpret_cast<LRESULT>(st->font);
    case WM_GETDLGCODE: {
        LRESULT code = DLGC_WANTCHARS | DLGC_WANTARROWS;
        // Only an editable multiline control that wants Return claims all keys; otherwise the
        // dialog may use Enter itself.
        if ((rec->style & ES_MULTILINE) && (rec->style & ES_WANTRETURN) && !(rec->style & ES_READONLY))
            code |= DLGC_WANTALLKEYS;
        return code;
    }
    case WM_KEYDOWN:
        if ((rec->style & ES_READONLY) && (wParam == VK_UP || wParam == VK_DOWN))
            return 0; // the hidden caret moves; the view does not
        if (!(rec->style & ES_READONLY) && ChangesProtected(*st, static_cast<UINT>(wParam)))
            return 0;
        PassInputToQt();
        return 0;
    case WM_KEYUP:
        PassInputToQt();
        return 0;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_LBUTTONDBLCLK:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
    case WM_RBUTTONDBLCLK:
        MouseButton(hwnd, rec, *st, msg, wParam, lParam);
        return 0;
    case WM_MBUTTONDOWN:
    case WM_MBUTTONUP:
    case WM_MBUTTONDBLCLK:
        PassInputToQt();
        return 0;
    case WM_VSCROLL:
        Scroll(*st, LOWORD(wParam), HIWORD(wParam));
        return 0;
    case EM_SCROLL:
        Scroll(*st, static_cast<WORD>(wParam), 0);
        return MAKELPARAM(0, 1);
    case WM_SETTEXT: {
        // The guard spans setPlainText, so addresses are searched for once, in the new text.
        Batch batch(*st);
        st->edit->setPlainText(Normalized(reinterpret_cast<const WCHAR*>(lParam)));
        st->pendingSet = false;
        return TRUE;
    }
    case WM_GETTEXT: {
        auto* buffer = reinterpret_cast<WCHAR*>(lParam);
        if (!buffer || wParam == 0)
            return 0;
        QString t = st->edit->document()->toPlainText();
        // A break stays one unit, so the copied length agrees with WM_GETTEXTLENGTH and with
        // positions. At most wParam - 1 units and a terminator are written: "ab\ncd" with wParam 4
        // gives "ab\r" and the answer 3.
        t.replace(QLatin1Char('\n'), QLatin1Char('\r'));
        const auto n = std::min<size_t>(static_cast<size_t>(t.size()), static_cast<size_t>(wParam - 1));
        for (size_t i = 0; i < n; ++i)
            buffer[i] = t[static_cast<qsizetype>(i)].unicode();
        buffer[n] = 0;
        return static_cast<LRESULT>(n);
    }
    case WM_GETTEXTLENGTH:
        return TextLength(*st);
    case WM_CLEAR: {
        if (rec->style & ES_READONLY)
            return 0;
        Batch batch(*st);
        QTextCursor c = st->edit->textCursor();
        c.removeSelectedText();
        SetCursorKeepingView(*st, c);
        st->pendingSet = false;
        return 0;
    }
    case EM_SETREADONLY:
        SetReadOnlyState(rec, *st, wParam != 0);
        return TRUE;
    case EM_SETSEL: {
        const auto start = static_cast<long long>(static_cast<intptr_t>(wParam));
        const auto end = static_cast<long long>(lParam);
        // A negative start removes the selection and leaves the caret at its beginning. Otherwise
        // a negative end means the end of the text, so 0 and -1 select everything. Larger values
        // are first cut to fit an int, then limited to the text by Select.
        if (start < 0) {
            QTextCursor c = st->edit->textCursor();
            c.setPosition(c.selectionStart());
            SetCursorKeepingView(*st, c);
            st->pendingSet = false;
        } else {
            Select(*st, static_cast<int>(std::min<long long>(start, 0x7FFFFFFF)),
                   end < 0 ? TextLength(*st) : static_cast<int>(std::min<long long>(end, 0x7FFFFFFF)));
        }
        return 0;
    }
    case EM_EXSETSEL: {
        const auto* r = reinterpret_cast<const CHARRANGE*>(lParam);
        if (r)
            Select(*st, r->cpMin, r->cpMax < 0 ? TextLength(*st) : r->cpMax);
        return Selection(*st).second;
    }
    case EM_GETSEL:
    case EM_EXGETSEL: {
        const auto [start, end] = Selection(*st);
        if (msg == EM_EXGETSEL) {
            if (auto* r = reinterpret_cast<CHARRANGE*>(lParam)) {
                r->cpMin = start;
                r->cpMax = end;
            }
            return 0;
        }
        if (auto* s = reinterpret_cast<DWORD*>(wParam))
            *s = static_cast<DWORD>(start);
        if (auto* e = reinterpret_cast<DWORD*>(lParam))
            *e = static_cast<DWORD>(end);
        // The packed answer holds the low 16 bits of each position; the two optional pointers
        // receive the full values.
        return static_cast<LRESULT>(MAKEWPARAM(static_cast<WORD>(start), static_cast<WORD>(end)));
    }
    case EM_GETSELTEXT: {
        auto* buffer = reinterpret_cast<WCHAR*>(lParam);
        if (!buffer)
            return 0;
        // The message carries no buffer size: the caller must provide room for the selection and a
        // terminator. Qt marks breaks in selected text with a paragraph separator, which is
        // answered as a carriage return.
        const QString t = st->edit->textCursor().selectedText();
        for (qsizetype i = 0; i < t.size(); ++i)
            buffer[i] = t[i] == QChar::ParagraphSeparator ? u'\r' : t[i].unicode();
        buffer[t.size()] = 0;
        return static_cast<LRESULT>(t.size());
    }
    case EM_REPLACESEL:
        ReplaceSelection(*st, Normalized(reinterpret_cast<const WCHAR*>(lParam)));
        return 0;
    case EM_LINELENGTH:
        return static_cast<intptr_t>(wParam) < 0 ? SelectionLineRest(*st)
                                                 : LineLengthAt(*st, static_cast<int>(static_cast<intptr_t>(wParam)));
    case EM_GETCHARFORMAT: {
        auto* cf = reinterpret_cast<CHARFORMATW*>(lParam);
        // The size identifies the structure version; records of another size are refused before
        // any field is used.
        if (!cf || cf->cbSize != sizeof(CHARFORMATW))
            return 0;
        if (wParam == SCF_DEFAULT) {
            FillCharFormat(*st, st->base, cf);
        } else {
            const auto [start, end] = Selection(*st);
            // FormatAt looks at the character before a position, so one is added to get the first
            // selected character: for a selection of 3 .. 7, position 4 gives the format of unit
            // 3.
            FillCharFormat(*st, FormatAt(*st, start == end ? start : start + 1), cf);
        }
        return static_cast<LRESULT>(cf->dwMask);
    }
    case EM_SETCHARFORMAT: {
        const auto* cf = reinterpret_cast<const CHARFORMATW*>(lParam);
        if (!cf || cf->cbSize != sizeof(CHARFORMATW))
            return 0;
        if (wParam & SCF_ALL) {
            ApplyToRange(*st, 0, TextLength(*st), *cf);
            return 1;
        }
        if (wParam & SCF_SELECTION) {
            const auto [start, end] = Selection(*st);
            if (start == end) {
                // A pending format for the same place is extended, not replaced, so bold in one
                // message and italic in the next both apply to the next insertion.
                QTextCharFormat f = st->pendingSet && st->pendingAt == start ? st->pending : FormatAt(*st, start);
                ApplyCharFormat(f, *cf, DpiOf(*st));
                st->pending = f;
                st->pendingAt = start;
                st->pendingSet = true;
            } else {
                ApplyToRange(*st, start, end, *cf);
            }
            return 1;
        }
        ApplyCharFormat(st->base, *cf, DpiOf(*st));
        return 1;
    }
    case EM_GETPARAFORMAT: {
        auto* pf = reinterpret_cast<PARAFORMAT2*>(lParam);
        if (!pf || pf->cbSize != sizeof(PARAFORMAT2))
            return 0;
        FillParaFormat(*st, pf);
        return static_cast<LRESULT>(pf->dwMask);
    }
    case EM_SETPARAFORMAT: {
        const auto* pf = reinterpret_cast<const PARAFORMAT2*>(lParam);
        if (!pf || pf->cbSize != sizeof(PARAFORMAT2))
            return 0;
        ApplyParaFormat(*st, *pf);
        return 1;
    }
    case EM_GETEVENTMASK:
        return static_cast<LRESULT>(st->eventMask);
    case EM_SETEVENTMASK: {
        const DWORD previous = st->eventMask;
        st->eventMask = static_cast<DWORD>(lParam);
        return static_cast<LRESULT>(previous);
    }
    case EM_AUTOURLDETECT:
        st->autoUrl = wParam != 0;
        // Applied to the existing text at once, without waiting for the next change.
        Redetect(*st);
        return 0;
    default:
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}

} // namespace
} // namespace kyt::win::detail

namespace kyt::win {

using namespace detail;

// Stands in for loading the library: its visible effect is that the window class exists
// afterwards. Any other name, a null one or a call off the UI thread fails with
// ERROR_MOD_NOT_FOUND. The name is compared without regard to case.
HMODULE LoadLibraryA(const char* name)
{
    if (!name || strcasecmp(name, "msftedit.dll") != 0 || g_missing || !IsUiThread()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    WNDCLASSEXW known;
    // A repeated load finds the class registered and skips the registration.
    if (!GetClassInfoExW(nullptr, reinterpret_cast<const WCHAR*>(kClass), &known)) {
        WNDCLASSEXW wc;
        wc.style = CS_DBLCLKS;
        wc.lpfnWndProc = &RichEditProc;
        wc.lpszClassName = reinterpret_cast<const WCHAR*>(kClass);
        if (!RegisterClassExW(&wc))
            return nullptr;
    }
    // The handle is the address of this byte, a non-null value that is the same at every load;
    // nothing reads through it.
    static char module = 0;
    return reinterpret_cast<HMODULE>(&module);
}

// Only tells a null handle from another one; the class stays registered, so existing controls keep
// working.
BOOL FreeLibrary(HMODULE module)
{
    return module ? TRUE : FALSE;
}

// Hiding is counted: after two calls, two of ShowCaret are needed. Only the first sets the cursor
// width to 0, and the caret position and selection stay as they are.
BOOL HideCaret(HWND hwnd)
{
    RichState* st = IsUiThread() ? Table().Find(hwnd) : nullptr;
    if (!st || !st->edit)
        return FALSE;
    if (st->caretHidden++ == 0)
        st->edit->setCursorWidth(0);
    return TRUE;
}

BOOL ShowCaret(HWND hwnd)
{
    RichState* st = IsUiThread() ? Table().Find(hwnd) : nullptr;
    // A call without a matching HideCaret fails, which keeps the count from going below zero.
    if (!st || !st->edit || st->caretHidden == 0)
        return FALSE;
    if (--st->caretHidden == 0)
        st->edit->setCursorWidth(1);
    return TRUE;
}

namespace test {

void SetRichEditMissing(bool missing)
{
    g_missing = missing;
}

} // namespace test

} // namespace kyt::win
