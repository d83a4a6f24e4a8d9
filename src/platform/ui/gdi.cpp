#include "platform/ui/gdi_internal.h"
#include "platform/ui/seam_internal.h"

#include "utils/log.h"

#include <QFontInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImageReader>
#include <QPolygon>
#include <QScreen>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace kyt::win {
namespace detail {
namespace {

enum class DcKind { Paint, Memory, Measure };

struct DcRecord {
    DcKind kind = DcKind::Measure;
    HWND hwnd = nullptr;
    int dpi = 96;
    HGDIOBJ brush = nullptr;
    HGDIOBJ pen = nullptr;
    HGDIOBJ font = nullptr;
    HGDIOBJ bitmap = nullptr;
    GdiPtr brushObj, penObj, fontObj, bitmapObj;
    COLORREF text = 0;
    COLORREF bk = 0xFFFFFF;
    int bkMode = OPAQUE;
    int rop = R2_COPYPEN;
    POINT pos;
    std::unique_ptr<QPainter> painter; // paint contexts
    QPainter* borrowed = nullptr;      // paint contexts over a painter of the caller's
    QRect paintRect;
};
using DcPtr = std::shared_ptr<DcRecord>;

// One handle space for objects and contexts; handles are never reused.
std::mutex g_lock;
std::unordered_map<uintptr_t, GdiPtr> g_objects;
std::unordered_map<uintptr_t, DcPtr> g_dcs;
uintptr_t g_next = 0x10000;

DcPtr LookupDc(HDC hdc)
{
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_dcs.find(reinterpret_cast<uintptr_t>(hdc));
    return it == g_dcs.end() ? nullptr : it->second;
}

QColor ToQColor(COLORREF c)
{
    return QColor(GetRValue(c), GetGValue(c), GetBValue(c));
}

GdiPtr NewObject(GdiKind kind)
{
    auto o = std::make_shared<GdiObject>();
    o->kind = kind;
    return o;
}

QFont MakeFont(const LOGFONTW& lf)
{
    QFont f(WideToQString(lf.lfFaceName, -1));
    f.setStyleStrategy(lf.lfQuality == 3 ? QFont::NoAntialias : QFont::PreferDefault);
    int height = lf.lfHeight;
    if (height == 0)
        height = -12;
    if (height < 0) {
        f.setPixelSize(std::max(1, -height));
    } else {
        // A cell height: the em is the cell height less the internal leading.
        f.setPixelSize(height);
        const int cell = QFontMetrics(f).height();
        if (cell > 0)
            f.setPixelSize(std::max(1, static_cast<int>(std::lround(static_cast<double>(height) * height / cell))));
    }
    const int weight = lf.lfWeight <= 0 ? FW_NORMAL : std::min(1000, static_cast<int>(lf.lfWeight));
    f.setWeight(static_cast<QFont::Weight>(std::clamp(weight, 1, 1000)));
    f.setItalic(lf.lfItalic != 0);
    f.setUnderline(lf.lfUnderline != 0);
    f.setStrikeOut(lf.lfStrikeOut != 0);
    f.setKerning(false);
    return f;
}

GdiPtr StockObject(int index, HGDIOBJ* handle);

// The painter of a context: the paint context's own, a new one on the
// selected bitmap, or none for measuring contexts (drawing goes nowhere).
class Surface {
public:
    explicit Surface(DcRecord& dc)
    {
        if (dc.kind == DcKind::Paint) {
            p_ = dc.painter ? dc.painter.get() : dc.borrowed;
        } else if (dc.kind == DcKind::Memory && dc.bitmapObj && !dc.bitmapObj->stock && !dc.bitmapObj->image.isNull()) {
            own_ = std::make_unique<QPainter>(&dc.bitmapObj->image);
            p_ = own_.get();
        }
        if (p_) {
            p_->save();
            if (dc.rop == R2_XORPEN || dc.rop == R2_NOT)
                p_->setCompositionMode(QPainter::RasterOp_SourceXorDestination);
        }
    }
    ~Surface()
    {
        if (p_)
            p_->restore();
    }
    QPainter* get() const { return p_; }

private:
    QPainter* p_ = nullptr;
    std::unique_ptr<QPainter> own_;
};

QColor RopColor(const DcRecord& dc, COLORREF c)
{
    switch (dc.rop) {
    case R2_BLACK:
        return Qt::black;
    case R2_WHITE:
        return Qt::white;
    case R2_NOT:
        return Qt::white; // XOR with white inverts
    default:
        return ToQColor(c);
    }
}

bool PenOf(const DcRecord& dc, QPen* out)
{
    if (!dc.penObj || dc.penObj->style == PS_NULL)
        return false;
    QPen pen(RopColor(dc, dc.penObj->color));
    pen.setWidth(std::max(1, dc.penObj->width));
    pen.setStyle(dc.penObj->style == PS_DASH ? Qt::DashLine : dc.penObj->style == PS_DOT ? Qt::DotLine : Qt::SolidLine);
    pen.setCapStyle(Qt::FlatCap);
    pen.setJoinStyle(Qt::MiterJoin);
    *out = pen;
    return true;
}

bool BrushOf(const DcRecord& dc, const GdiObject* b, QBrush* out)
{
    if (!b || b->kind != GdiKind::Brush || b->style == BS_NULL)
        return false;
    if (b->style == BS_PATTERN && !b->pattern.isNull())
        *out = QBrush(b->pattern);
    else
        *out = QBrush(RopColor(dc, b->color));
    return true;
}

QFont FontOf(const DcRecord& dc)
{
    if (dc.fontObj)
        return dc.fontObj->font;
    HGDIOBJ h = nullptr;
    GdiPtr f = StockObject(DEFAULT_GUI_FONT, &h);
    return f ? f->font : QFont();
}

// ---- system colours ----
constexpr COLORREF kSysColors[31] = {
    RGB(200, 200, 200), RGB(0, 0, 0),       RGB(153, 180, 209), RGB(191, 205, 219), RGB(240, 240, 240),
    RGB(255, 255, 255), RGB(100, 100, 100), RGB(0, 0, 0),       RGB(0, 0, 0),       RGB(0, 0, 0),
    RGB(180, 180, 180), RGB(244, 247, 252), RGB(171, 171, 171), RGB(0, 120, 215),   RGB(255, 255, 255),
    RGB(240, 240, 240), RGB(160, 160, 160), RGB(109, 109, 109), RGB(0, 0, 0),       RGB(0, 0, 0),
    RGB(255, 255, 255), RGB(105, 105, 105), RGB(227, 227, 227), RGB(0, 0, 0),       RGB(255, 255, 225),
    RGB(0, 0, 0),       RGB(0, 102, 204),   RGB(185, 209, 234), RGB(215, 228, 242), RGB(0, 120, 215),
    RGB(240, 240, 240),
};

struct StockTable {
    HGDIOBJ handles[19] = {};
    GdiPtr objects[19];
    HGDIOBJ sysBrushes[31] = {};
};

StockTable& Stock()
{
    static StockTable* table = [] {
        auto* t = new StockTable();
        auto brush = [](COLORREF c, UINT style) {
            GdiPtr o = NewObject(GdiKind::Brush);
            o->color = c;
            o->style = style;
            return o;
        };
        auto pen = [](COLORREF c, UINT style) {
            GdiPtr o = NewObject(GdiKind::Pen);
            o->color = c;
            o->style = style;
            return o;
        };
        t->objects[WHITE_BRUSH] = brush(RGB(255, 255, 255), BS_SOLID);
        t->objects[LTGRAY_BRUSH] = brush(RGB(192, 192, 192), BS_SOLID);
        t->objects[GRAY_BRUSH] = brush(RGB(128, 128, 128), BS_SOLID);
        t->objects[DKGRAY_BRUSH] = brush(RGB(64, 64, 64), BS_SOLID);
        t->objects[BLACK_BRUSH] = brush(RGB(0, 0, 0), BS_SOLID);
        t->objects[NULL_BRUSH] = brush(0, BS_NULL);
        t->objects[DC_BRUSH] = brush(RGB(255, 255, 255), BS_SOLID);
        t->objects[WHITE_PEN] = pen(RGB(255, 255, 255), PS_SOLID);
        t->objects[BLACK_PEN] = pen(RGB(0, 0, 0), PS_SOLID);
        t->objects[NULL_PEN] = pen(0, PS_NULL);
        for (int face : {SYSTEM_FONT, DEFAULT_GUI_FONT}) {
            GdiPtr f = NewObject(GdiKind::Font);
            f->log.lfHeight = face == SYSTEM_FONT ? 16 : -11;
            f->log.lfWeight = face == SYSTEM_FONT ? FW_BOLD : FW_NORMAL;
            const char16_t* name = face == SYSTEM_FONT ? u"System" : u"Tahoma";
            for (int i = 0; name[i] && i < LF_FACESIZE - 1; ++i)
                f->log.lfFaceName[i] = static_cast<WCHAR>(name[i]);
            f->font = MakeFont(f->log);
            t->objects[face] = f;
        }
        // The stock 1x1 bitmap of a new memory context.
        GdiPtr bm = NewObject(GdiKind::Bitmap);
        bm->image = QImage(1, 1, QImage::Format_ARGB32_Premultiplied);
        bm->image.fill(0);
        t->objects[9] = bm;
        for (int i = 0; i < 19; ++i) {
            if (!t->objects[i])
                continue;
            t->objects[i]->stock = true;
            t->handles[i] = InsertObject(t->objects[i]);
        }
        for (int i = 0; i < 31; ++i) {
            GdiPtr b = brush(kSysColors[i], BS_SOLID);
            b->stock = true;
            t->sysBrushes[i] = InsertObject(b);
        }
        return t;
    }();
    return *table;
}

GdiPtr StockObject(int index, HGDIOBJ* handle)
{
    if (index < 0 || index >= 19)
        return nullptr;
    StockTable& t = Stock();
    *handle = t.handles[index];
    return t.objects[index];
}

constexpr int kStockBitmap = 9;

void Select(DcRecord&, HGDIOBJ* slotHandle, GdiPtr* slotObj, HGDIOBJ handle, GdiPtr obj)
{
    if (*slotObj)
        --(*slotObj)->selected;
    *slotHandle = handle;
    *slotObj = std::move(obj);
    if (*slotObj)
        ++(*slotObj)->selected;
}

HDC NewDc(DcKind kind, HWND hwnd, int dpi)
{
    auto dc = std::make_shared<DcRecord>();
    dc->kind = kind;
    dc->hwnd = hwnd;
    dc->dpi = dpi;
    HGDIOBJ h = nullptr;
    GdiPtr o = StockObject(WHITE_BRUSH, &h);
    Select(*dc, &dc->brush, &dc->brushObj, h, o);
    o = StockObject(BLACK_PEN, &h);
    Select(*dc, &dc->pen, &dc->penObj, h, o);
    o = StockObject(DEFAULT_GUI_FONT, &h);
    Select(*dc, &dc->font, &dc->fontObj, h, o);
    if (kind == DcKind::Memory) {
        o = StockObject(kStockBitmap, &h);
        Select(*dc, &dc->bitmap, &dc->bitmapObj, h, o);
    }
    std::lock_guard<std::mutex> guard(g_lock);
    const uintptr_t id = g_next++;
    g_dcs[id] = dc;
    return reinterpret_cast<HDC>(id);
}

void ReleaseSelections(DcRecord& dc)
{
    Select(dc, &dc.brush, &dc.brushObj, nullptr, nullptr);
    Select(dc, &dc.pen, &dc.penObj, nullptr, nullptr);
    Select(dc, &dc.font, &dc.fontObj, nullptr, nullptr);
    Select(dc, &dc.bitmap, &dc.bitmapObj, nullptr, nullptr);
}

bool FreeDc(HDC hdc)
{
    DcPtr dc;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        auto it = g_dcs.find(reinterpret_cast<uintptr_t>(hdc));
        if (it == g_dcs.end())
            return false;
        dc = it->second;
        g_dcs.erase(it);
    }
    if (dc->painter && dc->painter->isActive())
        dc->painter->end();
    ReleaseSelections(*dc);
    return true;
}

thread_local HWND t_framePaintWindow = nullptr;
thread_local QPainter* t_framePainter = nullptr;

} // namespace

HDC BeginPainterDc(QPainter* painter, HWND hwnd, int dpi)
{
    if (!painter)
        return nullptr;
    HDC hdc = NewDc(DcKind::Paint, hwnd, dpi);
    if (DcPtr dc = LookupDc(hdc))
        dc->borrowed = painter;
    return hdc;
}

void EndPainterDc(HDC hdc)
{
    DcPtr dc = LookupDc(hdc);
    if (dc && dc->borrowed)
        FreeDc(hdc);
}

void SetWindowPainter(HWND hwnd, QPainter* painter)
{
    t_framePaintWindow = painter ? hwnd : nullptr;
    t_framePainter = painter;
}

QPainter* WindowPainterOf(HWND hwnd)
{
    return hwnd && hwnd == t_framePaintWindow ? t_framePainter : nullptr;
}

namespace {

int PrimaryDpi()
{
    return ScreenDpi(QGuiApplication::primaryScreen());
}

// ---- text layout ----
const QString kEllipsis = QStringLiteral("...");

bool CutsSurrogate(const QString& s, qsizetype n)
{
    return n > 0 && n < s.size() && s[n - 1].isHighSurrogate();
}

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

QString WordEllipsis(const QFontMetrics& fm, const QString& s, int maxWidth)
{
    if (fm.horizontalAdvance(s) <= maxWidth)
        return s;
    for (qsizetype n = s.size() - 1; n > 0; --n) {
        if (s[n] != u' ')
            continue;
        QString head = s.left(n);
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
    if (sep <= 0)
        return EndEllipsis(fm, s, maxWidth);
    const QString head = s.left(sep);
    const QString tail = s.mid(sep);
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
        while (!trimmed.isEmpty() && trimmed.back() == u' ')
            trimmed.chop(1);
        if (line.isEmpty() || fm.horizontalAdvance(trimmed) <= maxWidth) {
            line = candidate;
        } else {
            while (!line.isEmpty() && line.back() == u' ')
                line.chop(1);
            lines.push_back(line);
            QString word = piece;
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

GdiPtr LookupObject(HGDIOBJ handle)
{
    Stock();
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_objects.find(reinterpret_cast<uintptr_t>(handle));
    return it == g_objects.end() ? nullptr : it->second;
}

HGDIOBJ InsertObject(GdiPtr object)
{
    std::lock_guard<std::mutex> guard(g_lock);
    const uintptr_t id = g_next++;
    g_objects[id] = std::move(object);
    return reinterpret_cast<HGDIOBJ>(id);
}

HICON MakeIcon(const QImage& image, bool isIcon, DWORD hotX, DWORD hotY)
{
    if (image.isNull())
        return nullptr;
    GdiPtr o = NewObject(GdiKind::Icon);
    o->image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    o->isIcon = isIcon;
    o->hotX = hotX;
    o->hotY = hotY;
    return reinterpret_cast<HICON>(InsertObject(std::move(o)));
}

QString WideToQString(const WCHAR* text, int count)
{
    if (!text)
        return QString();
    qsizetype n = 0;
    if (count < 0)
        while (text[n])
            ++n;
    else
        n = count;
    return QString::fromUtf16(reinterpret_cast<const char16_t*>(text), n);
}

} // namespace detail

using namespace detail;

// ---- Objects ----

HBRUSH CreateSolidBrush(COLORREF color)
{
    GdiPtr o = NewObject(GdiKind::Brush);
    o->color = color & 0xFFFFFF;
    return ToBrush(InsertObject(std::move(o)));
}

HBRUSH CreateBrushIndirect(const LOGBRUSH* brush)
{
    if (!brush)
        return nullptr;
    GdiPtr o = NewObject(GdiKind::Brush);
    o->style = brush->lbStyle;
    o->color = brush->lbColor & 0xFFFFFF;
    if (brush->lbStyle == BS_PATTERN) {
        GdiPtr bm = LookupObject(reinterpret_cast<HGDIOBJ>(brush->lbHatch));
        if (!bm || bm->kind != GdiKind::Bitmap)
            return nullptr;
        o->pattern = bm->image.copy();
    } else if (brush->lbStyle != BS_SOLID && brush->lbStyle != BS_NULL) {
        return nullptr;
    }
    return ToBrush(InsertObject(std::move(o)));
}

HPEN CreatePen(int style, int width, COLORREF color)
{
    if (style != PS_SOLID && style != PS_DASH && style != PS_DOT && style != PS_NULL)
        return nullptr;
    GdiPtr o = NewObject(GdiKind::Pen);
    o->style = static_cast<UINT>(style);
    o->width = std::max(1, width);
    o->color = color & 0xFFFFFF;
    return InsertObject(std::move(o));
}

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
    if (!font || !QGuiApplication::instance())
        return nullptr;
    GdiPtr o = NewObject(GdiKind::Font);
    o->log = *font;
    o->log.lfFaceName[LF_FACESIZE - 1] = 0;
    o->font = MakeFont(o->log);
    return InsertObject(std::move(o));
}

HGDIOBJ GetStockObject(int index)
{
    HGDIOBJ h = nullptr;
    if (index == kStockBitmap)
        return nullptr;
    return StockObject(index, &h) ? h : nullptr;
}

BOOL DeleteObject(HGDIOBJ object)
{
    GdiPtr o = LookupObject(object);
    if (!o)
        return FALSE;
    if (o->stock)
        return TRUE;
    if (o->selected > 0)
        return FALSE;
    std::lock_guard<std::mutex> guard(g_lock);
    g_objects.erase(reinterpret_cast<uintptr_t>(object));
    return TRUE;
}

int GetObjectW(HGDIOBJ object, int size, void* out)
{
    GdiPtr o = LookupObject(object);
    if (!o)
        return 0;
    auto give = [&](const auto& value) -> int {
        const int need = static_cast<int>(sizeof(value));
        if (!out)
            return need;
        if (size < need)
            return 0;
        std::memcpy(out, &value, sizeof(value));
        return need;
    };
    switch (o->kind) {
    case GdiKind::Brush: {
        LOGBRUSH lb;
        lb.lbStyle = o->style;
        lb.lbColor = o->color;
        return give(lb);
    }
    case GdiKind::Pen: {
        LOGPEN lp;
        lp.lopnStyle = o->style;
        lp.lopnWidth.x = o->width;
        lp.lopnColor = o->color;
        return give(lp);
    }
    case GdiKind::Font:
        return give(o->log);
    case GdiKind::Bitmap: {
        BITMAP bm;
        bm.bmWidth = o->image.width();
        bm.bmHeight = o->image.height();
        bm.bmWidthBytes = o->image.width() * 4;
        bm.bmBits = o->dib ? o->image.bits() : nullptr;
        return give(bm);
    }
    case GdiKind::Icon:
        return 0;
    }
    return 0;
}

// ---- System colours ----

DWORD GetSysColor(int index)
{
    return index >= 0 && index < 31 ? kSysColors[index] : 0;
}

HBRUSH GetSysColorBrush(int index)
{
    if (index < 0 || index >= 31)
        return nullptr;
    return ToBrush(Stock().sysBrushes[index]);
}

COLORREF ColorAdjustLuma(COLORREF color, int n, BOOL scale)
{
    if (n == 0)
        return color;
    // RGB to HLS on the 0..240 scale.
    const double r = GetRValue(color) / 255.0, g = GetGValue(color) / 255.0, b = GetBValue(color) / 255.0;
    const double mx = std::max({r, g, b}), mn = std::min({r, g, b});
    double h = 0, s = 0;
    double l = (mx + mn) / 2;
    if (mx != mn) {
        const double d = mx - mn;
        s = l > 0.5 ? d / (2 - mx - mn) : d / (mx + mn);
        if (mx == r)
            h = (g - b) / d + (g < b ? 6 : 0);
        else if (mx == g)
            h = (b - r) / d + 2;
        else
            h = (r - g) / d + 4;
        h /= 6;
    }
    double L = l * 240;
    if (scale)
        L += n > 0 ? (240 - L) * n / 1000.0 : L * n / 1000.0;
    else
        L += 240.0 * n / 1000.0;
    l = std::clamp(L, 0.0, 240.0) / 240;
    auto hue = [](double p, double q, double t) {
        if (t < 0)
            t += 1;
        if (t > 1)
            t -= 1;
        if (t < 1.0 / 6)
            return p + (q - p) * 6 * t;
        if (t < 0.5)
            return q;
        if (t < 2.0 / 3)
            return p + (q - p) * (2.0 / 3 - t) * 6;
        return p;
    };
    double rr = l, gg = l, bb = l;
    if (s != 0) {
        const double q = l < 0.5 ? l * (1 + s) : l + s - l * s;
        const double p = 2 * l - q;
        rr = hue(p, q, h + 1.0 / 3);
        gg = hue(p, q, h);
        bb = hue(p, q, h - 1.0 / 3);
    }
    auto byte = [](double v) { return static_cast<BYTE>(std::clamp(std::lround(v * 255), 0L, 255L)); };
    return RGB(byte(rr), byte(gg), byte(bb));
}

// ---- Device contexts ----

HDC GetDC(HWND hwnd)
{
    if (!hwnd)
        return NewDc(DcKind::Measure, nullptr, PrimaryDpi());
    if (!IsUiThread()) {
        SetLastError(ERROR_WINDOW_OF_OTHER_THREAD);
        return nullptr;
    }
    RecordPtr rec = LookupOrFail(hwnd);
    if (!rec)
        return nullptr;
    int dpi = rec->dpi;
    if (rec->widget)
        dpi = ScreenDpi(rec->widget->screen());
    return NewDc(DcKind::Measure, hwnd, dpi);
}

HDC GetWindowDC(HWND hwnd)
{
    // While a control paints its frame, the window context paints on it.
    if (QPainter* painter = WindowPainterOf(hwnd)) {
        RecordPtr rec = Lookup(hwnd);
        return BeginPainterDc(painter, hwnd, rec ? rec->dpi : 96);
    }
    return GetDC(hwnd);
}

int ReleaseDC(HWND, HDC hdc)
{
    DcPtr dc = LookupDc(hdc);
    if (!dc || (dc->kind != DcKind::Measure && !dc->borrowed) || dc->painter)
        return 0;
    return FreeDc(hdc) ? 1 : 0;
}

HDC CreateCompatibleDC(HDC hdc)
{
    int dpi = 0;
    if (hdc) {
        DcPtr src = LookupDc(hdc);
        if (!src)
            return nullptr;
        dpi = src->dpi;
    } else {
        dpi = QGuiApplication::instance() && IsUiThread() ? PrimaryDpi() : 96;
    }
    return NewDc(DcKind::Memory, nullptr, dpi);
}

BOOL DeleteDC(HDC hdc)
{
    DcPtr dc = LookupDc(hdc);
    if (!dc || dc->kind == DcKind::Paint)
        return FALSE;
    return FreeDc(hdc) ? TRUE : FALSE;
}

HGDIOBJ SelectObject(HDC hdc, HGDIOBJ object)
{
    DcPtr dc = LookupDc(hdc);
    GdiPtr o = LookupObject(object);
    if (!dc || !o)
        return nullptr;
    HGDIOBJ previous = nullptr;
    switch (o->kind) {
    case GdiKind::Brush:
        previous = dc->brush;
        Select(*dc, &dc->brush, &dc->brushObj, object, o);
        break;
    case GdiKind::Pen:
        previous = dc->pen;
        Select(*dc, &dc->pen, &dc->penObj, object, o);
        break;
    case GdiKind::Font:
        previous = dc->font;
        Select(*dc, &dc->font, &dc->fontObj, object, o);
        break;
    case GdiKind::Bitmap:
        if (dc->kind != DcKind::Memory)
            return nullptr;
        if (dc->bitmap == object)
            return object;
        if (o->selected > 0 && !o->stock)
            return nullptr; // in another context already
        previous = dc->bitmap;
        Select(*dc, &dc->bitmap, &dc->bitmapObj, object, o);
        break;
    case GdiKind::Icon:
        return nullptr;
    }
    return previous;
}

HGDIOBJ GetCurrentObject(HDC hdc, UINT type)
{
    DcPtr dc = LookupDc(hdc);
    if (!dc)
        return nullptr;
    switch (type) {
    case OBJ_PEN:
        return dc->pen;
    case OBJ_BRUSH:
        return dc->brush;
    case OBJ_FONT:
        return dc->font;
    case OBJ_BITMAP:
        return dc->bitmap;
    default:
        return nullptr;
    }
}

int GetDeviceCaps(HDC hdc, int index)
{
    DcPtr dc = LookupDc(hdc);
    if (!dc)
        return 0;
    switch (index) {
    case LOGPIXELSX:
    case LOGPIXELSY:
        return dc->dpi;
    case BITSPIXEL:
        return 32;
    case HORZRES:
    case VERTRES: {
        if (dc->kind == DcKind::Memory && dc->bitmapObj)
            return index == HORZRES ? dc->bitmapObj->image.width() : dc->bitmapObj->image.height();
        const QScreen* s = IsUiThread() ? QGuiApplication::primaryScreen() : nullptr;
        if (!s)
            return 0;
        return index == HORZRES ? s->geometry().width() : s->geometry().height();
    }
    default:
        return 0;
    }
}

COLORREF SetTextColor(HDC hdc, COLORREF color)
{
    DcPtr dc = LookupDc(hdc);
    if (!dc)
        return CLR_INVALID;
    return std::exchange(dc->text, color & 0xFFFFFF);
}

COLORREF GetTextColor(HDC hdc)
{
    DcPtr dc = LookupDc(hdc);
    return dc ? dc->text : CLR_INVALID;
}

COLORREF SetBkColor(HDC hdc, COLORREF color)
{
    DcPtr dc = LookupDc(hdc);
    if (!dc)
        return CLR_INVALID;
    return std::exchange(dc->bk, color & 0xFFFFFF);
}

COLORREF GetBkColor(HDC hdc)
{
    DcPtr dc = LookupDc(hdc);
    return dc ? dc->bk : CLR_INVALID;
}

int SetBkMode(HDC hdc, int mode)
{
    DcPtr dc = LookupDc(hdc);
    if (!dc || (mode != TRANSPARENT && mode != OPAQUE))
        return 0;
    return std::exchange(dc->bkMode, mode);
}

int GetBkMode(HDC hdc)
{
    DcPtr dc = LookupDc(hdc);
    return dc ? dc->bkMode : 0;
}

int SetROP2(HDC hdc, int mode)
{
    DcPtr dc = LookupDc(hdc);
    if (!dc || mode < 1 || mode > 16)
        return 0;
    return std::exchange(dc->rop, mode);
}

// ---- Drawing ----

int FillRect(HDC hdc, const RECT* rect, HBRUSH brush)
{
    DcPtr dc = LookupDc(hdc);
    GdiPtr b = LookupObject(ToObject(brush));
    if (!dc || !rect || !b || b->kind != GdiKind::Brush)
        return 0;
    Surface s(*dc);
    QBrush qb;
    if (s.get() && rect->right > rect->left && rect->bottom > rect->top && BrushOf(*dc, b.get(), &qb)) {
        if (dc->rop == R2_COPYPEN)
            s.get()->setCompositionMode(QPainter::CompositionMode_Source);
        s.get()->fillRect(QRect(rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top), qb);
    }
    return 1;
}

BOOL Rectangle(HDC hdc, int left, int top, int right, int bottom)
{
    DcPtr dc = LookupDc(hdc);
    if (!dc)
        return FALSE;
    if (right < left)
        std::swap(left, right);
    if (bottom < top)
        std::swap(top, bottom);
    Surface s(*dc);
    QPainter* p = s.get();
    if (!p || right - left < 1 || bottom - top < 1)
        return TRUE;
    QBrush qb;
    QPen pen;
    const bool hasPen = PenOf(*dc, &pen);
    const int w = hasPen ? pen.width() : 0;
    if (BrushOf(*dc, dc->brushObj.get(), &qb))
        p->fillRect(QRect(left + w, top + w, right - left - 2 * w, bottom - top - 2 * w), qb);
    if (hasPen) {
        // The outline lies inside the rectangle, as GDI draws it.
        const QBrush edge = pen.brush();
        p->fillRect(QRect(left, top, right - left, w), edge);
        p->fillRect(QRect(left, bottom - w, right - left, w), edge);
        p->fillRect(QRect(left, top + w, w, bottom - top - 2 * w), edge);
        p->fillRect(QRect(right - w, top + w, w, bottom - top - 2 * w), edge);
    }
    return TRUE;
}

BOOL Polygon(HDC hdc, const POINT* points, int count)
{
    DcPtr dc = LookupDc(hdc);
    if (!dc || !points || count < 2)
        return FALSE;
    Surface s(*dc);
    QPainter* p = s.get();
    if (!p)
        return TRUE;
    QPolygon poly;
    for (int i = 0; i < count; ++i)
        poly << QPoint(points[i].x, points[i].y);
    QBrush qb;
    QPen pen;
    p->setPen(PenOf(*dc, &pen) ? pen : QPen(Qt::NoPen));
    p->setBrush(BrushOf(*dc, dc->brushObj.get(), &qb) ? qb : QBrush(Qt::NoBrush));
    p->drawPolygon(poly, Qt::OddEvenFill);
    return TRUE;
}

BOOL MoveToEx(HDC hdc, int x, int y, POINT* previous)
{
    DcPtr dc = LookupDc(hdc);
    if (!dc)
        return FALSE;
    if (previous)
        *previous = dc->pos;
    dc->pos = POINT{x, y};
    return TRUE;
}

BOOL LineTo(HDC hdc, int x, int y)
{
    DcPtr dc = LookupDc(hdc);
    if (!dc)
        return FALSE;
    Surface s(*dc);
    QPen pen;
    if (s.get() && PenOf(*dc, &pen)) {
        const QPoint a(dc->pos.x, dc->pos.y), b(x, y);
        if (pen.width() == 1 && (a.x() == b.x() || a.y() == b.y())) {
            // Horizontal and vertical lines as pixel runs, end point excluded.
            const int x0 = std::min(a.x(), b.x()), y0 = std::min(a.y(), b.y());
            QRect r = a.x() == b.x() ? QRect(a.x(), y0, 1, std::abs(b.y() - a.y()))
                                     : QRect(x0, a.y(), std::abs(b.x() - a.x()), 1);
            if (a.x() == b.x() && b.y() < a.y())
                r.translate(0, 1);
            if (a.y() == b.y() && b.x() < a.x())
                r.translate(1, 0);
            s.get()->fillRect(r, pen.brush());
        } else {
            s.get()->setPen(pen);
            s.get()->drawLine(a, b);
        }
    }
    dc->pos = POINT{x, y};
    return TRUE;
}

BOOL SetPixelV(HDC hdc, int x, int y, COLORREF color)
{
    DcPtr dc = LookupDc(hdc);
    if (!dc || dc->kind != DcKind::Memory || !dc->bitmapObj || dc->bitmapObj->stock)
        return FALSE;
    QImage& img = dc->bitmapObj->image;
    if (x < 0 || y < 0 || x >= img.width() || y >= img.height())
        return FALSE;
    img.setPixel(x, y, 0xFF000000u | (GetRValue(color) << 16) | (GetGValue(color) << 8) | GetBValue(color));
    return TRUE;
}

COLORREF GetPixel(HDC hdc, int x, int y)
{
    DcPtr dc = LookupDc(hdc);
    if (!dc || dc->kind != DcKind::Memory || !dc->bitmapObj || dc->bitmapObj->stock)
        return CLR_INVALID;
    const QImage& img = dc->bitmapObj->image;
    if (x < 0 || y < 0 || x >= img.width() || y >= img.height())
        return CLR_INVALID;
    const QRgb v = reinterpret_cast<const QRgb*>(img.constScanLine(y))[x];
    return RGB(static_cast<BYTE>(qRed(v)), static_cast<BYTE>(qGreen(v)), static_cast<BYTE>(qBlue(v)));
}

// ---- Text ----

int DrawTextW(HDC hdc, WCHAR* text, int count, RECT* rect, UINT format)
{
    DcPtr dc = LookupDc(hdc);
    if (!dc || !text || !rect)
        return 0;
    QString all = WideToQString(text, count);
    if (!(format & DT_NOPREFIX))
        all = StripPrefix(all);
    const QFont font = FontOf(*dc);
    const QFontMetrics fm(font);
    const int lineHeight = fm.height();
    const int width = rect->right - rect->left;
    const bool single = (format & DT_SINGLELINE) != 0;

    QStringList lines;
    if (single) {
        all.remove(u'\r');
        all.remove(u'\n');
        lines.push_back(all);
    } else {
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
            QString cut = (format & DT_PATH_ELLIPSIS)  ? PathEllipsis(fm, line, width)
                          : (format & DT_END_ELLIPSIS) ? EndEllipsis(fm, line, width)
                                                       : WordEllipsis(fm, line, width);
            if (cut != line) {
                line = cut;
                shortened = true;
            }
        }
    }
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
        const qsizetype m = std::min<qsizetype>(shown.size(), n + 3);
        for (qsizetype i = 0; i < m; ++i)
            text[i] = static_cast<WCHAR>(shown[i].unicode());
        text[m] = 0;
    }
    if (format & DT_CALCRECT) {
        rect->right = rect->left + widest;
        rect->bottom = rect->top + total;
        return total;
    }
    int y = rect->top;
    if (single && (format & DT_VCENTER))
        y = rect->top + (rect->bottom - rect->top - lineHeight) / 2;
    else if (single && (format & DT_BOTTOM))
        y = rect->bottom - lineHeight;
    Surface s(*dc);
    if (QPainter* p = s.get()) {
        p->setFont(font);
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
            if (dc->bkMode == OPAQUE)
                p->fillRect(QRect(x, ly, lw, lineHeight), ToQColor(dc->bk));
            p->setPen(ToQColor(dc->text));
            p->drawText(QPoint(x, ly + fm.ascent()), line);
            ly += lineHeight;
        }
    }
    return y - rect->top + total;
}

BOOL GetTextExtentPoint32W(HDC hdc, const WCHAR* text, int count, SIZE* size)
{
    DcPtr dc = LookupDc(hdc);
    if (!dc || !size || count < 0 || (count > 0 && !text))
        return FALSE;
    const QFontMetrics fm(FontOf(*dc));
    size->cx = fm.horizontalAdvance(WideToQString(text, count));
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
    tm.tmInternalLeading = std::max(0, tm.tmHeight - font.pixelSize());
    tm.tmExternalLeading = std::max(0, fm.leading());
    tm.tmAveCharWidth = fm.averageCharWidth();
    tm.tmMaxCharWidth = fm.maxWidth();
    tm.tmWeight = dc->fontObj ? (dc->fontObj->log.lfWeight ? dc->fontObj->log.lfWeight : FW_NORMAL) : FW_NORMAL;
    tm.tmItalic = font.italic() ? 1 : 0;
    tm.tmUnderlined = font.underline() ? 1 : 0;
    tm.tmStruckOut = font.strikeOut() ? 1 : 0;
    tm.tmDigitizedAspectX = tm.tmDigitizedAspectY = dc->dpi;
    *metrics = tm;
    return TRUE;
}

// ---- Bitmaps ----

HBITMAP CreateCompatibleBitmap(HDC hdc, int width, int height)
{
    if (!LookupDc(hdc) || width <= 0 || height <= 0 || width > 32768 || height > 32768)
        return nullptr;
    GdiPtr o = NewObject(GdiKind::Bitmap);
    o->image = QImage(width, height, QImage::Format_ARGB32_Premultiplied);
    if (o->image.isNull())
        return nullptr;
    o->image.fill(0);
    return InsertObject(std::move(o));
}

HBITMAP CreateDIBSection(HDC, const BITMAPINFO* info, UINT usage, void** bits, void* section, DWORD)
{
    if (bits)
        *bits = nullptr;
    if (!info || usage != DIB_RGB_COLORS || section)
        return nullptr;
    const BITMAPINFOHEADER& h = info->bmiHeader;
    if (h.biSize < sizeof(BITMAPINFOHEADER) || h.biBitCount != 32 || h.biCompression != BI_RGB || h.biWidth <= 0 ||
        h.biWidth > 32768 || h.biHeight >= 0 || h.biHeight < -32768) {
        KYT_LOG_W(TAG, "CreateDIBSection: only top-down 32-bit sections (width %d, height %d, %u bits)", h.biWidth,
                  h.biHeight, h.biBitCount);
        return nullptr;
    }
    GdiPtr o = NewObject(GdiKind::Bitmap);
    o->image = QImage(h.biWidth, -h.biHeight, QImage::Format_ARGB32_Premultiplied);
    if (o->image.isNull())
        return nullptr;
    o->image.fill(0);
    o->dib = true;
    if (bits)
        *bits = o->image.bits();
    return InsertObject(std::move(o));
}

namespace {

const QImage* SourceImage(const DcRecord& src)
{
    if (src.kind != DcKind::Memory || !src.bitmapObj || src.bitmapObj->stock)
        return nullptr;
    return &src.bitmapObj->image;
}

bool InsideImage(const QImage& img, int x, int y, int w, int h)
{
    return x >= 0 && y >= 0 && w >= 0 && h >= 0 && x <= img.width() - w && y <= img.height() - h;
}

} // namespace

BOOL StretchBlt(HDC dest, int x, int y, int width, int height, HDC src, int sx, int sy, int sw, int sh, DWORD rop)
{
    DcPtr d = LookupDc(dest);
    DcPtr s = LookupDc(src);
    if (!d || !s || rop != SRCCOPY || width < 0 || height < 0 || sw < 0 || sh < 0)
        return FALSE;
    const QImage* from = SourceImage(*s);
    if (!from)
        return s->kind == DcKind::Measure ? TRUE : FALSE;
    // Only the part inside the source is copied.
    QRect srcRect = QRect(sx, sy, sw, sh).intersected(from->rect());
    if (srcRect.isEmpty() || width == 0 || height == 0)
        return TRUE;
    if (d == s)
        return FALSE;
    if (d->kind == DcKind::Memory && sw == width && sh == height && d->bitmapObj && !d->bitmapObj->stock) {
        // Memory to memory at the same size: the four bytes of each pixel, as they are.
        QImage& to = d->bitmapObj->image;
        const QRect dstRect = QRect(x + (srcRect.x() - sx), y + (srcRect.y() - sy), srcRect.width(), srcRect.height())
                                  .intersected(to.rect());
        for (int row = 0; row < dstRect.height(); ++row) {
            const int srcY = dstRect.y() - y + sy + row;
            const int srcX = dstRect.x() - x + sx;
            std::memcpy(to.scanLine(dstRect.y() + row) + dstRect.x() * 4, from->constScanLine(srcY) + srcX * 4,
                        static_cast<size_t>(dstRect.width()) * 4);
        }
        return TRUE;
    }
    Surface surface(*d);
    if (QPainter* p = surface.get()) {
        // The screen has no alpha: the source's fourth byte is ignored.
        const QImage view(from->constBits(), from->width(), from->height(), from->bytesPerLine(), QImage::Format_RGB32);
        p->setCompositionMode(QPainter::CompositionMode_Source);
        p->setRenderHint(QPainter::SmoothPixmapTransform, sw != width || sh != height);
        p->drawImage(QRect(x, y, width, height), view, QRect(sx, sy, sw, sh));
    }
    return TRUE;
}

BOOL BitBlt(HDC dest, int x, int y, int width, int height, HDC src, int sx, int sy, DWORD rop)
{
    return StretchBlt(dest, x, y, width, height, src, sx, sy, width, height, rop);
}

BOOL AlphaBlend(HDC dest, int x, int y, int width, int height, HDC src, int sx, int sy, int sw, int sh,
                BLENDFUNCTION blend)
{
    DcPtr d = LookupDc(dest);
    DcPtr s = LookupDc(src);
    if (!d || !s || d == s || blend.BlendOp != AC_SRC_OVER || width < 0 || height < 0 || sw < 0 || sh < 0)
        return FALSE;
    const QImage* from = SourceImage(*s);
    if (!from || !InsideImage(*from, sx, sy, sw, sh))
        return FALSE;
    if (width == 0 || height == 0 || sw == 0 || sh == 0)
        return TRUE;
    QImage part = from->copy(sx, sy, sw, sh);
    if (sw != width || sh != height)
        part = part.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const uint32_t ca = blend.SourceConstantAlpha;
    const bool perPixel = (blend.AlphaFormat & AC_SRC_ALPHA) != 0;
    // The source as premultiplied values after the constant alpha.
    for (int row = 0; row < part.height(); ++row) {
        auto* px = reinterpret_cast<uint32_t*>(part.scanLine(row));
        for (int col = 0; col < part.width(); ++col) {
            uint32_t v = px[col];
            if (!perPixel)
                v |= 0xFF000000u;
            uint32_t out = 0;
            for (int shift = 0; shift < 32; shift += 8) {
                const uint32_t c = (v >> shift) & 0xFF;
                out |= ((c * ca + 127) / 255) << shift;
            }
            px[col] = out;
        }
    }
    if (d->kind == DcKind::Memory && d->bitmapObj && !d->bitmapObj->stock) {
        // dst = src + dst * (255 - srcAlpha) / 255, rounded, per byte.
        QImage& to = d->bitmapObj->image;
        const QRect area = QRect(x, y, width, height).intersected(to.rect());
        for (int row = area.top(); row <= area.bottom(); ++row) {
            auto* dp = reinterpret_cast<uint32_t*>(to.scanLine(row));
            const auto* sp = reinterpret_cast<const uint32_t*>(part.constScanLine(row - y));
            for (int col = area.left(); col <= area.right(); ++col) {
                const uint32_t sv = sp[col - x];
                const uint32_t inv = 255 - (sv >> 24);
                const uint32_t dv = dp[col];
                uint32_t out = 0;
                for (int shift = 0; shift < 32; shift += 8) {
                    const uint32_t c = ((sv >> shift) & 0xFF) + (((dv >> shift) & 0xFF) * inv + 127) / 255;
                    out |= std::min<uint32_t>(c, 255) << shift;
                }
                dp[col] = out;
            }
        }
        return TRUE;
    }
    Surface surface(*d);
    if (QPainter* p = surface.get()) {
        p->setCompositionMode(QPainter::CompositionMode_SourceOver);
        p->drawImage(QPoint(x, y), part);
    }
    return TRUE;
}

void* CopyImage(void* image, UINT type, int cx, int cy, UINT flags)
{
    auto* handle = reinterpret_cast<HGDIOBJ>(image);
    GdiPtr o = LookupObject(handle);
    if (!o || cx < 0 || cy < 0 || cx > 32768 || cy > 32768)
        return nullptr;
    if ((type == IMAGE_BITMAP && o->kind != GdiKind::Bitmap) || (type == IMAGE_ICON && o->kind != GdiKind::Icon) ||
        (type != IMAGE_BITMAP && type != IMAGE_ICON) || o->image.isNull())
        return nullptr;
    const int w = cx ? cx : o->image.width();
    const int h = cy ? cy : o->image.height();
    if ((flags & LR_COPYRETURNORG) && w == o->image.width() && h == o->image.height())
        return image;
    GdiPtr copy = NewObject(o->kind);
    copy->image = (w == o->image.width() && h == o->image.height())
                      ? o->image.copy()
                      : o->image.scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                            .convertToFormat(QImage::Format_ARGB32_Premultiplied);
    copy->isIcon = o->isIcon;
    copy->hotX = o->hotX;
    copy->hotY = o->hotY;
    HGDIOBJ result = InsertObject(std::move(copy));
    if (flags & LR_COPYDELETEORG)
        DeleteObject(handle);
    return result;
}

void* LoadImageW(HINSTANCE, const WCHAR* name, UINT type, int cx, int cy, UINT flags)
{
    if (!name || !(flags & LR_LOADFROMFILE) || (type != IMAGE_ICON && type != IMAGE_BITMAP) || cx < 0 || cy < 0 ||
        cx > 32768 || cy > 32768)
        return nullptr;
    if (!cx && !cy && type == IMAGE_ICON && (flags & LR_DEFAULTSIZE))
        cx = cy = 32;
    QImageReader reader(WideToQString(name, -1));
    QImage best;
    // Of several images (an ICO's sizes) the smallest that covers the size
    // asked for, else the largest.
    for (int i = 0; i < 64; ++i) {
        QImage img;
        if (!reader.read(&img) || img.isNull())
            break;
        if (!cx && !cy) {
            best = img; // no size asked for: the first one
            break;
        }
        const bool covers = img.width() >= cx && img.height() >= cy;
        const bool bestCovers = !best.isNull() && best.width() >= cx && best.height() >= cy;
        if (best.isNull() || (covers && (!bestCovers || img.width() < best.width())) ||
            (!covers && !bestCovers && img.width() > best.width()))
            best = img;
        if (!reader.jumpToNextImage())
            break;
    }
    if (best.isNull())
        return nullptr;
    best = best.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const int w = cx ? cx : best.width();
    const int h = cy ? cy : best.height();
    if (w != best.width() || h != best.height())
        best = best.scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    if (type == IMAGE_ICON)
        return MakeIcon(best);
    GdiPtr o = NewObject(GdiKind::Bitmap);
    o->image = best;
    return InsertObject(std::move(o));
}

// ---- Icons ----

HICON CreateIconIndirect(const ICONINFO* info)
{
    if (!info)
        return nullptr;
    GdiPtr color = LookupObject(info->hbmColor);
    GdiPtr mask = LookupObject(info->hbmMask);
    if (!color || color->kind != GdiKind::Bitmap || color->image.isNull())
        return nullptr;
    QImage img = color->image.copy();
    bool anyAlpha = false;
    for (int y = 0; y < img.height() && !anyAlpha; ++y) {
        const auto* p = reinterpret_cast<const uint32_t*>(img.constScanLine(y));
        for (int x = 0; x < img.width(); ++x)
            if (p[x] >> 24) {
                anyAlpha = true;
                break;
            }
    }
    if (!anyAlpha) {
        // No alpha: opaque except where the mask is set (non-black mask pixels).
        for (int y = 0; y < img.height(); ++y) {
            auto* p = reinterpret_cast<uint32_t*>(img.scanLine(y));
            const uint32_t* m = mask && mask->kind == GdiKind::Bitmap && y < mask->image.height()
                                    ? reinterpret_cast<const uint32_t*>(mask->image.constScanLine(y))
                                    : nullptr;
            for (int x = 0; x < img.width(); ++x) {
                const bool transparent = m && x < mask->image.width() && (m[x] & 0xFFFFFF) != 0;
                p[x] = transparent ? 0 : (p[x] | 0xFF000000u);
            }
        }
    }
    return MakeIcon(img, info->fIcon != 0, info->xHotspot, info->yHotspot);
}

BOOL GetIconInfo(HICON icon, ICONINFO* info)
{
    GdiPtr o = LookupObject(reinterpret_cast<HGDIOBJ>(icon));
    if (!o || o->kind != GdiKind::Icon || !info)
        return FALSE;
    GdiPtr colour = NewObject(GdiKind::Bitmap);
    colour->image = o->image.copy();
    GdiPtr mask = NewObject(GdiKind::Bitmap);
    mask->image = QImage(o->image.size(), QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < o->image.height(); ++y) {
        const auto* s = reinterpret_cast<const uint32_t*>(o->image.constScanLine(y));
        auto* m = reinterpret_cast<uint32_t*>(mask->image.scanLine(y));
        for (int x = 0; x < o->image.width(); ++x)
            m[x] = (s[x] >> 24) ? 0xFF000000u : 0xFFFFFFFFu;
    }
    info->fIcon = o->isIcon ? TRUE : FALSE;
    info->xHotspot = o->hotX;
    info->yHotspot = o->hotY;
    info->hbmColor = InsertObject(std::move(colour));
    info->hbmMask = InsertObject(std::move(mask));
    return TRUE;
}

BOOL DestroyIcon(HICON icon)
{
    GdiPtr o = LookupObject(reinterpret_cast<HGDIOBJ>(icon));
    if (!o || o->kind != GdiKind::Icon)
        return FALSE;
    std::lock_guard<std::mutex> guard(g_lock);
    g_objects.erase(reinterpret_cast<uintptr_t>(icon));
    return TRUE;
}

SIZE GetIconSize(HICON icon)
{
    GdiPtr o = LookupObject(reinterpret_cast<HGDIOBJ>(icon));
    if (!o || o->kind != GdiKind::Icon)
        return SIZE{};
    return SIZE{o->image.width(), o->image.height()};
}

BOOL DrawIconEx(HDC hdc, int x, int y, HICON icon, int cx, int cy, UINT, HBRUSH flicker, UINT flags)
{
    DcPtr dc = LookupDc(hdc);
    GdiPtr o = LookupObject(reinterpret_cast<HGDIOBJ>(icon));
    if (!dc || !o || o->kind != GdiKind::Icon || cx < 0 || cy < 0)
        return FALSE;
    const int w = cx ? cx : o->image.width();
    const int h = cy ? cy : o->image.height();
    if (flicker) {
        RECT r{x, y, x + w, y + h};
        FillRect(hdc, &r, flicker);
    }
    if (!(flags & DI_IMAGE))
        return TRUE;
    // Through a temporary memory context, so both kinds of target blend alike.
    HDC mem = CreateCompatibleDC(hdc);
    GdiPtr tmp = NewObject(GdiKind::Bitmap);
    tmp->image = o->image;
    HGDIOBJ bm = InsertObject(tmp);
    HGDIOBJ old = SelectObject(mem, bm);
    BLENDFUNCTION bf;
    bf.AlphaFormat = AC_SRC_ALPHA;
    const BOOL ok = AlphaBlend(hdc, x, y, w, h, mem, 0, 0, o->image.width(), o->image.height(), bf);
    SelectObject(mem, old);
    DeleteDC(mem);
    DeleteObject(bm);
    return ok;
}

// ---- Painting ----

HDC BeginPaint(HWND hwnd, PAINTSTRUCT* ps)
{
    if (!ps || !IsUiThread())
        return nullptr;
    RecordPtr rec = LookupOrFail(hwnd);
    if (!rec)
        return nullptr;
    *ps = PAINTSTRUCT{};
    const bool painting = CurrentPaintWindow() == hwnd && rec->widget;
    HDC hdc = nullptr;
    if (painting) {
        auto dc = std::make_shared<DcRecord>();
        dc->kind = DcKind::Paint;
        dc->hwnd = hwnd;
        dc->dpi = rec->dpi;
        dc->painter = std::make_unique<QPainter>(rec->widget.data());
        const QRegion* region = CurrentPaintRegion();
        // A window with a menu bar paints its client area below the bar.
        const int top = MenuBarHeight(hwnd);
        QRegion clip = region ? *region : QRegion(rec->widget->rect());
        if (top) {
            clip = clip.intersected(QRect(0, top, rec->widget->width(), std::max(0, rec->widget->height() - top)));
            clip.translate(0, -top);
            dc->painter->translate(0, top);
        }
        const QRect bounds = clip.boundingRect();
        if (region || top)
            dc->painter->setClipRegion(clip);
        dc->paintRect = bounds;
        HGDIOBJ h = nullptr;
        GdiPtr o = StockObject(WHITE_BRUSH, &h);
        Select(*dc, &dc->brush, &dc->brushObj, h, o);
        o = StockObject(BLACK_PEN, &h);
        Select(*dc, &dc->pen, &dc->penObj, h, o);
        o = StockObject(DEFAULT_GUI_FONT, &h);
        Select(*dc, &dc->font, &dc->fontObj, h, o);
        {
            std::lock_guard<std::mutex> guard(g_lock);
            const uintptr_t id = g_next++;
            g_dcs[id] = dc;
            hdc = reinterpret_cast<HDC>(id);
        }
        ps->rcPaint = RECT{bounds.left(), bounds.top(), bounds.right() + 1, bounds.bottom() + 1};
    } else {
        hdc = GetDC(hwnd);
    }
    ps->hdc = hdc;
    if (rec->erasePending) {
        rec->erasePending = false;
        ps->fErase = SendMessageW(hwnd, WM_ERASEBKGND, reinterpret_cast<WPARAM>(hdc), 0) ? FALSE : TRUE;
    }
    return hdc;
}

BOOL EndPaint(HWND, const PAINTSTRUCT* ps)
{
    if (!ps || !ps->hdc)
        return FALSE;
    return FreeDc(ps->hdc) ? TRUE : FALSE;
}

BOOL InvalidateRect(HWND hwnd, const RECT* rect, BOOL erase)
{
    if (!IsLive(hwnd))
        return FALSE;
    const bool whole = rect == nullptr;
    const RECT r = rect ? *rect : RECT{};
    auto apply = [hwnd, whole, r, erase] {
        RecordPtr rec = Lookup(hwnd);
        if (!rec || !rec->widget)
            return;
        if (erase)
            rec->erasePending = true;
        if (whole)
            rec->widget->update();
        else
            rec->widget->update(QRect(r.left, r.top + MenuBarHeight(hwnd), r.right - r.left, r.bottom - r.top));
    };
    if (IsUiThread()) {
        apply();
        return TRUE;
    }
    return PostToUiThread(apply) ? TRUE : FALSE;
}

BOOL UpdateWindow(HWND hwnd)
{
    if (!IsUiThread())
        return FALSE;
    RecordPtr rec = LookupOrFail(hwnd);
    if (!rec)
        return FALSE;
    if (rec->widget && rec->widget->isVisible())
        rec->widget->repaint();
    return TRUE;
}

} // namespace kyt::win
