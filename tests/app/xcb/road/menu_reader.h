// Reading menus and windows off a viewer's screen for the road tests: the menu bar's item texts, each popup (an
// override-redirect X window of its own) row by row, where a row's text is black when enabled, grey when greyed,
// with a mark left of it when checked; and the windows that come and go.
#pragma once

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "road.h" // Xlib last: it defines Bool, None, ...

namespace road {

constexpr int kBarHeight = 20; // at the viewer's 96 DPI

int Luma(uint32_t pixel);

struct Image {
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;
    uint32_t At(int x, int y) const { return pixels[static_cast<size_t>(y) * static_cast<size_t>(width) + x]; }
    // The most frequent colour: the background.
    uint32_t Background() const
    {
        std::map<uint32_t, int> count;
        for (uint32_t p : pixels)
            ++count[p];
        return std::max_element(count.begin(), count.end(), [](auto& a, auto& b) { return a.second < b.second; })
            ->first;
    }
};

Image GrabRect(Desktop& desktop, int x, int y, int width, int height);
// The popup menus on the desktop: mapped override-redirect children of the root.
std::vector<TopLevel> Popups(Desktop& desktop);
// A popup not among `known`, once one shows and its pixels stop changing.
std::optional<TopLevel> WaitForNewPopup(Desktop& desktop, const std::set<Window>& known, Clock::time_point deadline);
std::set<Window> PopupSet(Desktop& desktop);
// The spans of text across a menu bar: [left, right) of each item's text.
std::vector<std::pair<int, int>> BarItems(Desktop& desktop, const TopLevel& window);

// One item row of a popup: where its text is, whether it is greyed and whether it carries a mark.
struct Row {
    int top = 0, bottom = 0;
    bool greyed = false;
    bool checked = false;
    int Middle() const { return (top + bottom) / 2; }
};

std::vector<Row> Rows(Desktop& desktop, const TopLevel& popup);
// "enabled greyed+checked ...", one word per row.
std::string Describe(const std::vector<Row>& rows);

// A menu on the viewer's screen: the bar window, its item spans, the open popups.
class Menus {
public:
    Menus(Desktop& desktop, const Budget& budget) : desktop_(desktop), budget_(budget) {}

    // Waits for the window's bar to show `count` items.
    bool WaitForBar(const TopLevel& window, size_t count)
    {
        window_ = window;
        return WaitFor(budget_.Deadline(30s), [&] { return (items_ = BarItems(desktop_, window_)).size() == count; });
    }
    const std::vector<std::pair<int, int>>& items() const { return items_; }

    // Clicks the bar's item and answers its popup.
    std::optional<TopLevel> Open(size_t item)
    {
        CloseAll();
        const std::set<Window> before = PopupSet(desktop_);
        const auto [left, right] = items_.at(item);
        desktop_.Click(window_.x + (left + right) / 2, window_.y + kBarHeight / 2);
        return WaitForNewPopup(desktop_, before, budget_.Deadline(10s));
    }
    // Points at a row holding a submenu and answers the submenu.
    std::optional<TopLevel> Hover(const TopLevel& popup, const Row& row)
    {
        const std::set<Window> before = PopupSet(desktop_);
        desktop_.MovePointer(popup.x + popup.width / 3, row.Middle() - 1);
        std::this_thread::sleep_for(50ms);
        desktop_.MovePointer(popup.x + popup.width / 3, row.Middle());
        return WaitForNewPopup(desktop_, before, budget_.Deadline(10s));
    }
    // Rows of a popup, read with the pointer away from it (a hovered row is drawn highlighted).
    std::vector<Row> Read(const TopLevel& popup) { return Rows(desktop_, popup); }
    void Choose(const TopLevel& popup, const Row& row)
    {
        desktop_.Click(popup.x + popup.width / 3, row.Middle());
        WaitFor(
            budget_.Deadline(5s), [&] { return Popups(desktop_).empty(); }, 50ms);
    }
    // Closes the open menus with a click on the bar's empty end.
    void CloseAll()
    {
        for (int i = 0; i < 3 && !Popups(desktop_).empty(); ++i) {
            desktop_.Click(window_.x + std::min(window_.width, 600) - 20, window_.y + kBarHeight / 2);
            WaitFor(
                budget_.Deadline(3s), [&] { return Popups(desktop_).empty(); }, 50ms);
        }
    }

private:
    Desktop& desktop_;
    const Budget& budget_;
    TopLevel window_{};
    std::vector<std::pair<int, int>> items_;
};

// A window of the viewer not in `known` whose name contains `part`.
std::optional<TopLevel> WaitForNewWindow(Desktop& desktop, const std::set<Window>& known, const std::string& part,
                                         Clock::time_point deadline);
std::set<Window> WindowSet(Desktop& desktop);
// Whether any window of the desktop, mapped or not, has a name starting with `prefix`.
bool AnyWindowNamed(Desktop& desktop, const std::string& prefix);

} // namespace road
