// GDI objects of the seam: the one handle space of objects and device contexts, the stock objects and the system
// colours and their brushes; looking objects up, inserting, describing (GetObjectW) and deleting them.

#include "platform/ui/gdi_state.h"
#include "platform/ui/seam_internal.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace kyt::win {
namespace detail {

// One handle space for objects and contexts; handles are never reused.
std::mutex g_lock;
// An entry is one reference to a shared object. Erasing it retires the handle, while code that
// still holds the GdiPtr keeps the object alive.
std::unordered_map<uintptr_t, GdiPtr> g_objects;
std::unordered_map<uintptr_t, DcPtr> g_dcs;
// Counts up from a nonzero start under g_lock, so a null handle finds no object.
uintptr_t g_next = 0x10000;

QColor ToQColor(COLORREF c)
{
    return QColor(GetRValue(c), GetGValue(c), GetBValue(c));
}

// The object has no handle until InsertObject puts it in the table.
GdiPtr NewObject(GdiKind kind)
{
    auto o = std::make_shared<GdiObject>();
    o->kind = kind;
    return o;
}

namespace {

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

// Both object arrays are indexed by the stock constants. Indices without an object (10 to 12, 14
// to 16) stay null. The system brushes need only handles here, because g_objects owns the objects.
struct StockTable {
    HGDIOBJ handles[19] = {};
    GdiPtr objects[19];
    HGDIOBJ sysBrushes[31] = {};
};

// Builds the table once, on the first call from whichever thread comes first, and never frees it.
// The builder takes g_lock through InsertObject, so a caller must not hold that lock. Nor may the
// builder call LookupObject, which would re-enter this initialisation.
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
            // Stops at 31 units. The zero-initialised array then supplies the terminator.
            for (int i = 0; name[i] && i < LF_FACESIZE - 1; ++i)
                f->log.lfFaceName[i] = static_cast<WCHAR>(name[i]);
            f->font = MakeFont(f->log);
            t->objects[face] = f;
        }
        // The stock 1x1 bitmap of a new memory context.
        GdiPtr bm = NewObject(GdiKind::Bitmap);
        bm->image = QImage(1, 1, QImage::Format_ARGB32_Premultiplied);
        // QImage leaves new pixels uninitialised, so they are cleared explicitly.
        bm->image.fill(0);
        t->objects[9] = bm;
        for (int i = 0; i < 19; ++i) {
            if (!t->objects[i])
                continue;
            // Marked before the handle exists, so DeleteObject can't meet a stock object that
            // looks deletable.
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

} // namespace

// An index out of range returns null and leaves *handle untouched; a gap in the table returns null
// and sets *handle to null. The handle pointer itself must not be null.
GdiPtr StockObject(int index, HGDIOBJ* handle)
{
    if (index < 0 || index >= 19)
        return nullptr;
    StockTable& t = Stock();
    *handle = t.handles[index];
    return t.objects[index];
}

GdiPtr LookupObject(HGDIOBJ handle)
{
    // Must come before the lock: the first call inserts the stock objects, and InsertObject locks
    // the same non-recursive mutex.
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

// A negative count scans for the terminator. Any other count is taken as given, embedded zeros
// included, so the buffer must hold that many units.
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

HGDIOBJ GetStockObject(int index)
{
    HGDIOBJ h = nullptr;
    // StockObject does serve this index inside the seam; only the public call refuses it.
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
    // Drops only the table's reference. The local o is destroyed after guard, so the object's own
    // clean-up never runs under g_lock.
    g_objects.erase(reinterpret_cast<uintptr_t>(object));
    return TRUE;
}

int GetObjectW(HGDIOBJ object, int size, void* out)
{
    GdiPtr o = LookupObject(object);
    if (!o)
        return 0;
    // Shared by all kinds: a null out asks for the size whatever size says, and a buffer that is
    // too small gets nothing rather than a partial structure.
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

// Converts to hue, luminance and saturation, moves only the luminance and converts back. With n =
// 0 the colour returns unchanged, high byte included; otherwise RGB rebuilds it with that byte 0.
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
        // Hue is counted in sixths of a turn from the largest channel. The added 6 keeps it from
        // going negative when red leads and blue exceeds green: (1, 0, 0.5) gives -0.5 + 6 = 5.5.
        if (mx == r)
            h = (g - b) / d + (g < b ? 6 : 0);
        else if (mx == g)
            h = (b - r) / d + 2;
        else
            h = (r - g) / d + 4;
        h /= 6;
    }
    double L = l * 240;
    // From L = 120, n = 500 adds 60 with scale and 120 without; n = -500 with scale subtracts 60.
    if (scale)
        L += n > 0 ? (240 - L) * n / 1000.0 : L * n / 1000.0;
    else
        L += 240.0 * n / 1000.0;
    l = std::clamp(L, 0.0, 240.0) / 240;
    // Gives one channel between the low level p and the high level q. Since t is the hue shifted
    // by a third of a turn at most, one wrap either way is enough.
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
    // Greys have no saturation and keep all three channels at l. Pure red with n = 500 and scale
    // has l = 0.75, q = 1 and p = 0.5, which gives RGB(255, 128, 128).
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

} // namespace kyt::win
