// Fonts and text in the seam: creating fonts from a LOGFONT, and drawing and measuring text with the font and
// colours of a device context (DrawTextW's lines, word breaks, ellipses and mnemonic marks, TextOutW, extents and
// metrics).

#include "platform/ui/gdi_state.h"
#include "platform/ui/seam_internal.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kyt::win {
namespace detail {

// Turns LOGFONT descriptions into Qt fonts, then measures, lays out and paints text with them. A
// created font object keeps both the LOGFONT and the QFont, and the text calls fetch the QFont
// through the device context, falling back to a stock font. DrawTextW sends its text through mark
// removal, line splitting or wrapping and shortening before it measures or paints, so the size it
// reports belongs to the lines it draws. Measuring needs just the context's font; painting goes
// through a Surface, which puts the painter's state back afterwards.
QFont MakeFont(const LOGFONTW& lf)
{
    QFont f(WideToQString(lf.lfFaceName, -1));
    f.setStyleStrategy(lf.lfQuality == 3 ? QFont::NoAntialias : QFont::PreferDefault);
    int height = lf.lfHeight;
    // Height 0 asks for a default size, here an em of 12 pixels. A negative height gives the em
    // directly, a positive one the whole cell.
    if (height == 0)
        height = -12;
    if (height < 0) {
        f.setPixelSize(std::max(1, -height));
    } else {
        // A cell height: the em is the cell height less the internal leading.
        f.setPixelSize(height);
        // The font has to be set to a trial size first, since the ratio of cell to em is known
        // only from its metrics. For height 20 with a measured cell of 25, the em becomes 20 * 20
        // / 25 = 16.
        const int cell = QFontMetrics(f).height();
        if (cell > 0)
            f.setPixelSize(std::max(1, static_cast<int>(std::lround(static_cast<double>(height) * height / cell))));
    }
    // Qt accepts weights from 1 to 1000; zero or less means no preference and becomes normal.
    const int weight = lf.lfWeight <= 0 ? FW_NORMAL : std::min(1000, static_cast<int>(lf.lfWeight));
    f.setWeight(static_cast<QFont::Weight>(std::clamp(weight, 1, 1000)));
    f.setItalic(lf.lfItalic != 0);
    f.setUnderline(lf.lfUnderline != 0);
    f.setStrikeOut(lf.lfStrikeOut != 0);
    f.setKerning(false);
    return f;
}

namespace {

// A context with no font selected uses the default GUI stock font, and Qt's default font if even
// that is absent.
QFont FontOf(const DcRecord& dc)
{
    if (dc.fontObj)
        return dc.fontObj->font;
    HGDIOBJ h = nullptr;
    GdiPtr f = StockObject(DEFAULT_GUI_FONT, &h);
    return f ? f->font : QFont();
}

// ---- text layout ----
const QString kEllipsis = QStringLiteral("...");

// True if cutting before unit n would part a surrogate pair. For "a" followed by a pair, n = 2 is
// such a cut while 1 and 3 are not.
bool CutsSurrogate(const QString& s, qsizetype n)
{
    return n > 0 && n < s.size() && s[n - 1].isHighSurrogate();
}

// Tries the longest head first, so the first fit keeps the most text. At least one character is
// kept if possible; otherwise the bare ellipsis comes back, even if it is wider than maxWidth.
QString EndEllipsis(const QFontMetrics& fm, const QString& s, int maxWidth)
{
    if (fm.horizontalAdvance(s) <= maxWidth)
        return s;
    for (qsizetype n = s.size() - 1; n > 0; --n) {
        if (CutsSurrogate(s, n))
            continue;
        const QString cand = s.left(n) + kEllipsis;
        if (fm.horizontalAdvance(cand) <= maxWidth)
            return cand;
    }
    return kEllipsis;
}

// Cuts only at spaces: "open the file" is tried as "open the..." and then "open...".
QString WordEllipsis(const QFontMetrics& fm, const QString& s, int maxWidth)
{
    if (fm.horizontalAdvance(s) <= maxWidth)
        return s;
    for (qsizetype n = s.size() - 1; n > 0; --n) {
        if (s[n] != u' ')
            continue;
        QString head = s.left(n);
        // Spaces before the cut go too, so the dots follow the word directly. An empty head means
        // only leading spaces remain, and the search ends.
        while (!head.isEmpty() && head.back() == u' ')
            head.chop(1);
        if (head.isEmpty())
            break;
        const QString cand = head + kEllipsis;
        if (fm.horizontalAdvance(cand) <= maxWidth)
            return cand;
    }
    // Not even the first word fits: it is cut like an end ellipsis.
    return EndEllipsis(fm, s, maxWidth);
}

QString PathEllipsis(const QFontMetrics& fm, const QString& s, int maxWidth)
{
    if (fm.horizontalAdvance(s) <= maxWidth)
        return s;
    const qsizetype sep = std::max(s.lastIndexOf(u'\\'), s.lastIndexOf(u'/'));
    // With no separator, or only one at the very start, there is no head to shorten.
    if (sep <= 0)
        return EndEllipsis(fm, s, maxWidth);
    const QString head = s.left(sep);
    const QString tail = s.mid(sep);
    // The tail keeps its separator, and the head shrinks from its end: "C:\docs\a.txt" goes from
    // "C:\doc...\a.txt" down to "...\a.txt". Here n may reach 0, as the tail still tells
    // something.
    for (qsizetype n = head.size() - 1; n >= 0; --n) {
        if (CutsSurrogate(head, n))
            continue;
        const QString cand = head.left(n) + kEllipsis + tail;
        if (fm.horizontalAdvance(cand) <= maxWidth)
            return cand;
    }
    // The last component alone is too wide: its end goes.
    return EndEllipsis(fm, kEllipsis + tail, maxWidth);
}

// Removes mnemonic marks: "&x" shows x, "&&" shows '&'.
QString StripPrefix(const QString& s)
{
    QString out;
    out.reserve(s.size());
    for (qsizetype i = 0; i < s.size(); ++i) {
        if (s[i] == u'&') {
            // Both characters of a pair are consumed at once, so the second is not taken for a
            // mark: "&&&x" gives "&x". A single '&' at the end simply disappears.
            if (i + 1 < s.size() && s[i + 1] == u'&') {
                out.push_back(u'&');
                ++i;
            }
            continue;
        }
        out.push_back(s[i]);
    }
    return out;
}

// Fills lines greedily. If maxWidth holds "aa bb" but not "aa bb cc", the pieces "aa", " bb" and "
// cc" give the lines "aa bb" and "cc". An empty paragraph gives one empty line, which keeps blank
// lines in the height.
QStringList WrapParagraph(const QFontMetrics& fm, const QString& para, int maxWidth)
{
    QStringList lines;
    QString line;
    qsizetype i = 0;
    while (i < para.size()) {
        // A word with the spaces before it.
        qsizetype j = i;
        while (j < para.size() && para[j] == u' ')
            ++j;
        while (j < para.size() && para[j] != u' ')
            ++j;
        const QString piece = para.mid(i, j - i);
        const QString candidate = line + piece;
        QString trimmed = candidate;
        // Trailing spaces are left out of the measurement, so they can't push a fitting line over
        // the limit.
        while (!trimmed.isEmpty() && trimmed.back() == u' ')
            trimmed.chop(1);
        // An empty line takes any piece, so a word wider than maxWidth stands whole on its own
        // line rather than being split.
        if (line.isEmpty() || fm.horizontalAdvance(trimmed) <= maxWidth) {
            line = candidate;
        } else {
            while (!line.isEmpty() && line.back() == u' ')
                line.chop(1);
            lines.push_back(line);
            QString word = piece;
            // Spaces at a break are swallowed; those at the start of the paragraph stay.
            while (!word.isEmpty() && word.front() == u' ')
                word.remove(0, 1);
            line = word;
        }
        i = j;
    }
    while (!line.isEmpty() && line.back() == u' ')
        line.chop(1);
    lines.push_back(line);
    return lines;
}

} // namespace
} // namespace detail

using namespace detail;

// ---- Fonts ----

HFONT CreateFontA(int height, int width, int escapement, int orientation, int weight, DWORD italic, DWORD underline,
                  DWORD strikeOut, DWORD charSet, DWORD outPrecision, DWORD clipPrecision, DWORD quality,
                  DWORD pitchAndFamily, const char* face)
{
    LOGFONTW lf;
    lf.lfHeight = height;
    lf.lfWidth = width;
    lf.lfEscapement = escapement;
    lf.lfOrientation = orientation;
    lf.lfWeight = weight;
    // Flags are reduced to 0 or 1 before narrowing, because a plain cast would turn a value such
    // as 0x100 into 0.
    lf.lfItalic = static_cast<BYTE>(italic ? 1 : 0);
    lf.lfUnderline = static_cast<BYTE>(underline ? 1 : 0);
    lf.lfStrikeOut = static_cast<BYTE>(strikeOut ? 1 : 0);
    lf.lfCharSet = static_cast<BYTE>(charSet);
    lf.lfOutPrecision = static_cast<BYTE>(outPrecision);
    lf.lfClipPrecision = static_cast<BYTE>(clipPrecision);
    lf.lfQuality = static_cast<BYTE>(quality);
    lf.lfPitchAndFamily = static_cast<BYTE>(pitchAndFamily);
    // The face is ANSI: bytes above 0x7F are Latin-1, as code page 1252 mostly is.
    if (face) {
        // Longer faces are cut to the 31 characters a LOGFONT holds.
        const size_t n = strnlen(face, LF_FACESIZE - 1);
        for (size_t i = 0; i < n; ++i)
            lf.lfFaceName[i] = static_cast<WCHAR>(static_cast<unsigned char>(face[i]));
    }
    return CreateFontIndirectW(&lf);
}

HFONT CreateFontIndirectW(const LOGFONTW* font)
{
    // Qt fonts and their metrics need a running QGuiApplication, so no font is created before
    // there is one.
    if (!font || !QGuiApplication::instance())
        return nullptr;
    GdiPtr o = NewObject(GdiKind::Font);
    o->log = *font;
    // Forcing a terminator keeps MakeFont, which reads the face up to its terminator, inside the
    // array.
    o->log.lfFaceName[LF_FACESIZE - 1] = 0;
    o->font = MakeFont(o->log);
    return InsertObject(std::move(o));
}

// ---- Text ----

int DrawTextW(HDC hdc, WCHAR* text, int count, RECT* rect, UINT format)
{
    DcPtr dc = LookupDc(hdc);
    if (!dc || !text || !rect)
        return 0;
    QString all = WideToQString(text, count);
    // Marks go before anything is measured, so they take no width.
    if (!(format & DT_NOPREFIX))
        all = StripPrefix(all);
    const QFont font = FontOf(*dc);
    const QFontMetrics fm(font);
    const int lineHeight = fm.height();
    const int width = rect->right - rect->left;
    const bool single = (format & DT_SINGLELINE) != 0;

    QStringList lines;
    if (single) {
        // On a single line, breaks vanish without leaving a space: "a\r\nb" is drawn as "ab".
        all.remove(u'\r');
        all.remove(u'\n');
        lines.push_back(all);
    } else {
        // The pairs are replaced first; otherwise each "\r\n" would count as two breaks.
        all.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        all.replace(u'\r', u'\n');
        const QStringList paragraphs = all.split(u'\n');
        for (const QString& para : paragraphs) {
            if (format & DT_WORDBREAK)
                lines += WrapParagraph(fm, para, width);
            else
                lines.push_back(para);
        }
    }
    bool shortened = false;
    if (format & (DT_END_ELLIPSIS | DT_PATH_ELLIPSIS | DT_WORD_ELLIPSIS)) {
        for (QString& line : lines) {
            // If several ellipsis flags are set, path wins over end, and end over word.
            QString cut = (format & DT_PATH_ELLIPSIS)  ? PathEllipsis(fm, line, width)
                          : (format & DT_END_ELLIPSIS) ? EndEllipsis(fm, line, width)
                                                       : WordEllipsis(fm, line, width);
            if (cut != line) {
                line = cut;
                shortened = true;
            }
        }
    }
    // Splitting an empty text still yields one empty line; clearing it makes the height 0.
    if (all.isEmpty())
        lines.clear();
    int widest = 0;
    for (const QString& line : lines)
        widest = std::max(widest, fm.horizontalAdvance(line));
    const int total = lineHeight * static_cast<int>(lines.size());

    if ((format & DT_MODIFYSTRING) && shortened && lines.size() == 1 && count != 0) {
        // The caller's buffer holds the text and four more units.
        const qsizetype n = count < 0 ? WideToQString(text, -1).size() : count;
        const QString& shown = lines.front();
        // For a text of 10 units at most 13 are written, and the terminator takes the 14th place.
        // What is written back has had its marks removed if prefixes were processed.
        const qsizetype m = std::min<qsizetype>(shown.size(), n + 3);
        for (qsizetype i = 0; i < m; ++i)
            text[i] = static_cast<WCHAR>(shown[i].unicode());
        text[m] = 0;
    }
    // Leaves before a Surface exists, so nothing is painted. The left and top edges stay; the
    // width passed in has already served for wrapping and shortening.
    if (format & DT_CALCRECT) {
        rect->right = rect->left + widest;
        rect->bottom = rect->top + total;
        return total;
    }
    int y = rect->top;
    // Vertical placement applies to single lines only. In a rectangle 30 high, a line of 16 starts
    // 7 below the top; a line taller than the rectangle starts above it.
    if (single && (format & DT_VCENTER))
        y = rect->top + (rect->bottom - rect->top - lineHeight) / 2;
    else if (single && (format & DT_BOTTOM))
        y = rect->bottom - lineHeight;
    Surface s(*dc);
    if (QPainter* p = s.get()) {
        p->setFont(font);
        // Intersecting keeps a clip already set on the painter, which replacing it would lose.
        // Surface's restore removes this one.
        if (!(format & DT_NOCLIP))
            p->setClipRect(QRect(rect->left, rect->top, width, rect->bottom - rect->top), Qt::IntersectClip);
        int ly = y;
        for (const QString& line : lines) {
            const int lw = fm.horizontalAdvance(line);
            int x = rect->left;
            if (format & DT_CENTER)
                x = rect->left + (width - lw) / 2;
            else if (format & DT_RIGHT)
                x = rect->right - lw;
            // The background covers the line's own width, not the rectangle's.
            if (dc->bkMode == OPAQUE)
                p->fillRect(QRect(x, ly, lw, lineHeight), ToQColor(dc->bk));
            p->setPen(ToQColor(dc->text));
            // Qt places text by its baseline, GDI by the top of the line, hence the added ascent.
            p->drawText(QPoint(x, ly + fm.ascent()), line);
            ly += lineHeight;
        }
    }
    // The result runs from the rectangle's top to the bottom of the last line: 7 + 16 = 23 in the
    // centred case above.
    return y - rect->top + total;
}

BOOL GetTextExtentPoint32W(HDC hdc, const WCHAR* text, int count, SIZE* size)
{
    DcPtr dc = LookupDc(hdc);
    // A negative count is refused here, since WideToQString would read -1 as "up to the
    // terminator". Null text is accepted with a count of 0.
    if (!dc || !size || count < 0 || (count > 0 && !text))
        return FALSE;
    const QFontMetrics fm(FontOf(*dc));
    size->cx = fm.horizontalAdvance(WideToQString(text, count));
    // The height is that of a full line, even for an empty text.
    size->cy = fm.height();
    return TRUE;
}

BOOL TextOutW(HDC hdc, int x, int y, const WCHAR* text, int count)
{
    DcPtr dc = LookupDc(hdc);
    if (!dc || count < 0 || (count > 0 && !text))
        return FALSE;
    Surface s(*dc);
    if (QPainter* p = s.get()) {
        const QFont font = FontOf(*dc);
        const QFontMetrics fm(font);
        const QString str = WideToQString(text, count);
        // The background goes first, or it would cover the text. Here y is the top of the line,
        // and neither line breaks nor marks are processed.
        if (dc->bkMode == OPAQUE)
            p->fillRect(QRect(x, y, fm.horizontalAdvance(str), fm.height()), ToQColor(dc->bk));
        p->setFont(font);
        p->setPen(ToQColor(dc->text));
        p->drawText(QPoint(x, y + fm.ascent()), str);
    }
    return TRUE;
}

BOOL GetTextMetricsW(HDC hdc, TEXTMETRICW* metrics)
{
    DcPtr dc = LookupDc(hdc);
    if (!dc || !metrics)
        return FALSE;
    const QFont font = FontOf(*dc);
    const QFontMetrics fm(font);
    TEXTMETRICW tm;
    tm.tmAscent = fm.ascent();
    tm.tmDescent = fm.descent();
    tm.tmHeight = tm.tmAscent + tm.tmDescent;
    // Internal leading is what the cell adds to the em: ascent 13 and descent 3 with a pixel size
    // of 13 give 3. It is kept from going negative.
    tm.tmInternalLeading = std::max(0, tm.tmHeight - font.pixelSize());
    tm.tmExternalLeading = std::max(0, fm.leading());
    tm.tmAveCharWidth = fm.averageCharWidth();
    tm.tmMaxCharWidth = fm.maxWidth();
    // The weight comes from the stored LOGFONT, so it is the one asked for; 0 is reported as
    // normal.
    tm.tmWeight = dc->fontObj ? (dc->fontObj->log.lfWeight ? dc->fontObj->log.lfWeight : FW_NORMAL) : FW_NORMAL;
    tm.tmItalic = font.italic() ? 1 : 0;
    tm.tmUnderlined = font.underline() ? 1 : 0;
    tm.tmStruckOut = font.strikeOut() ? 1 : 0;
    tm.tmDigitizedAspectX = tm.tmDigitizedAspectY = dc->dpi;
    *metrics = tm;
    return TRUE;
}

} // namespace kyt::win
