/*
 * Reads the X screen for the tests: grabbed pixels become menu items and rows, and the window tree
 * becomes lists of popups and windows. BarItems and Rows both start from GrabRect and judge ink by
 * its Luma against the picture's most frequent colour, so they depend on what is drawn at that
 * moment. The sets from PopupSet and WindowSet are snapshots to take before a click; the two
 * waiting functions then answer a window that is missing from the snapshot. Nothing is kept
 * between calls, and positions come back in root window coordinates, except the spans of BarItems,
 * which count from the window's left edge.
 */
#include "menu_reader.h"

#include <algorithm>
#include <map>
#include <thread>

#include <X11/Xutil.h>

namespace road {

int Luma(uint32_t p)
{
    // The weights add up to 1000, so the result stays within 0 to 255: 0xFF0000 gives 255 * 299 /
    // 1000 = 76.
    return static_cast<int>((((p >> 16) & 0xFF) * 299 + ((p >> 8) & 0xFF) * 587 + (p & 0xFF) * 114) / 1000);
}

// The rectangle must lie inside the root window, or the X server answers with a BadMatch error. A
// failed grab gives an image without pixels, which callers must test before Background(), since
// that needs at least one.
Image GrabRect(Desktop& desktop, int x, int y, int width, int height)
{
    Image out;
    XImage* image = XGetImage(desktop.display(), DefaultRootWindow(desktop.display()), x, y,
                              static_cast<unsigned>(width), static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (!image)
        return out;
    out.width = width;
    out.height = height;
    out.pixels.resize(static_cast<size_t>(width) * static_cast<size_t>(height));
    for (int j = 0; j < height; ++j)
        for (int i = 0; i < width; ++i)
            out.pixels[static_cast<size_t>(j) * static_cast<size_t>(width) + i] =
                static_cast<uint32_t>(XGetPixel(image, i, j)) & 0xFFFFFF;
    XDestroyImage(image);
    return out;
}

// The popup menus on the desktop: mapped override-redirect children of the root.
std::vector<TopLevel> Popups(Desktop& desktop)
{
    std::vector<TopLevel> out;
    Display* d = desktop.display();
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count))
        return out;
    // The attributes' x and y are relative to the parent, here the root, so they serve as screen
    // positions. A window may vanish after the query, hence the check on each call.
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes a{};
        if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable && a.override_redirect &&
            a.width > 30 && a.height > 15)
            out.push_back({children[i], "", a.x, a.y, a.width, a.height});
    }
    if (children)
        XFree(children);
    return out;
}

// A popup not among `known`, once one shows and its pixels stop changing.
std::optional<TopLevel> WaitForNewPopup(Desktop& desktop, const std::set<Window>& known, Clock::time_point deadline)
{
    std::optional<TopLevel> found;
    WaitFor(
        deadline,
        [&] {
            // XQueryTree lists children from bottom to top, so with several new popups the topmost
            // one is kept.
            for (const TopLevel& p : Popups(desktop))
                if (!known.count(p.window))
                    found = p;
            return found.has_value();
        },
        50ms);
    if (found)
        std::this_thread::sleep_for(300ms); // drawn
    return found;
}

std::set<Window> PopupSet(Desktop& desktop)
{
    std::set<Window> out;
    for (const TopLevel& p : Popups(desktop))
        out.insert(p.window);
    return out;
}

// The spans of text across a menu bar: [left, right) of each item's text.
std::vector<std::pair<int, int>> BarItems(Desktop& desktop, const TopLevel& window)
{
    const int width = std::min(window.width, 600);
    const Image bar = GrabRect(desktop, window.x, window.y, width, kBarHeight);
    if (bar.pixels.empty())
        return {};
    const int background = Luma(bar.Background());
    std::vector<std::pair<int, int>> spans;
    // Starts above the limit so that the first ink column opens a span; spans.back() is then never
    // reached on an empty list.
    int gap = 1000;
    for (int x = 0; x < width; ++x) {
        bool ink = false;
        for (int y = 2; y < kBarHeight - 2 && !ink; ++y)
            ink = Luma(bar.At(x, y)) < background - 90;
        if (ink) {
            // Up to 6 blank columns count as spacing within one item: ink at 10 to 14 and again at
            // 21 gives [10, 22), while ink resuming at 22 opens a second span.
            if (gap > 6)
                spans.push_back({x, x + 1});
            spans.back().second = x + 1;
            gap = 0;
        } else {
            ++gap;
        }
    }
    return spans;
}

std::vector<Row> Rows(Desktop& desktop, const TopLevel& popup)
{
    const Image image = GrabRect(desktop, popup.x, popup.y, popup.width, popup.height);
    if (image.pixels.empty())
        return {};
    const int background = Luma(image.Background());
    struct Run {
        int top, bottom, darkest, left;
    };
    std::vector<Run> runs;
    // Ink: text, marks and arrows (a separator's line is fainter); the frame's border columns are left out.
    for (int y = 2; y < image.height - 2; ++y) {
        int darkest = 255, left = image.width;
        for (int x = 3; x < image.width - 3; ++x) {
            const int l = Luma(image.At(x, y));
            // A smaller step than the bar's 90, so that the paler text of greyed rows counts too.
            if (l < background - 30) {
                darkest = std::min(darkest, l);
                left = std::min(left, x);
            }
        }
        if (left == image.width)
            continue;
        // bottom is exclusive, so up to two blank lines are bridged, such as the one under an i's
        // dot: after a run with bottom 15, ink at 17 joins it and ink at 18 starts a new one.
        if (!runs.empty() && y - runs.back().bottom <= 2) {
            runs.back().bottom = y + 1;
            runs.back().darkest = std::min(runs.back().darkest, darkest);
            runs.back().left = std::min(runs.back().left, left);
        } else {
            runs.push_back({y, y + 1, darkest, left});
        }
    }
    std::vector<Row> rows;
    std::vector<int> lefts;
    for (const Run& r : runs) {
        if (r.bottom - r.top < 5)
            continue; // a separator, or a stray pixel row
        // One dark pixel is enough to make the row enabled, as the darkest value of the whole run
        // decides.
        rows.push_back({popup.y + r.top, popup.y + r.bottom, r.darkest > 120, false});
        lefts.push_back(r.left);
    }
    // The text starts at one column for every row; a mark is drawn left of it.
    if (!lefts.empty()) {
        std::vector<int> sorted = lefts;
        std::sort(sorted.begin(), sorted.end());
        // The median holds as the text column while marked rows are the minority: lefts of 28, 28,
        // 28 and 10 give 28, and only 10 lies below 24, so the last row is checked.
        const int textLeft = sorted[sorted.size() / 2];
        for (size_t i = 0; i < rows.size(); ++i)
            rows[i].checked = lefts[i] < textLeft - 4;
    }
    return rows;
}

// Each word ends with a space, the last one too, and expected strings must include it.
std::string Describe(const std::vector<Row>& rows)
{
    std::string s;
    for (const Row& r : rows)
        s += std::string(r.greyed ? "greyed" : "enabled") + (r.checked ? "+checked " : " ");
    return s;
}

// A window of the viewer not in `known` whose name contains `part`.
std::optional<TopLevel> WaitForNewWindow(Desktop& desktop, const std::set<Window>& known, const std::string& part,
                                         Clock::time_point deadline)
{
    std::optional<TopLevel> found;
    WaitFor(deadline, [&] {
        found = desktop.Find(
            [&](const TopLevel& t) { return !known.count(t.window) && t.name.find(part) != std::string::npos; });
        return found.has_value();
    });
    return found;
}

std::set<Window> WindowSet(Desktop& desktop)
{
    std::set<Window> out;
    for (const TopLevel& t : desktop.Windows())
        out.insert(t.window);
    return out;
}

// Whether any window of the desktop, mapped or not, has a name starting with `prefix`.
bool AnyWindowNamed(Desktop& desktop, const std::string& prefix)
{
    Display* d = desktop.display();
    std::vector<Window> pending{DefaultRootWindow(d)};
    // Goes three levels below the root, because a window manager may reparent a window into its
    // frame, where it is no longer a child of the root.
    for (int level = 0; level < 3; ++level) {
        std::vector<Window> next;
        for (Window w : pending) {
            Window root = 0, parent = 0, *children = nullptr;
            unsigned int count = 0;
            if (!XQueryTree(d, w, &root, &parent, &children, &count))
                continue;
            for (unsigned int i = 0; i < count; ++i) {
                char* name = nullptr;
                if (XFetchName(d, children[i], &name) && name) {
                    const bool match = std::string(name).rfind(prefix, 0) == 0;
                    XFree(name);
                    if (match) {
                        XFree(children);
                        return true;
                    }
                }
                next.push_back(children[i]);
            }
            if (children)
                XFree(children);
        }
        pending.swap(next);
    }
    return false;
}

} // namespace road
