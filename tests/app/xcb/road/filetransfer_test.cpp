// File transfer on the user's road, both ways through the transfer windows: the viewer chooses Actions > File
// Transfer > Send File in its session window and types the path of a 20 MB file into the file dialog; the file
// arrives byte for byte in the sharer's download folder, and the sharer's transfer window shows itself on the shared
// desktop. From that window's own menu (Send File) the sharer sends a file back, which arrives in the viewer's
// download folder. Each side's rows end completed, as their logs record them. The transfers are not paced (the
// chunk interval is 0), so that 20 MB take seconds rather than minutes.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <thread>

#include "menu_reader.h"
#include "road.h" // Xlib last: it defines Bool, None, ...

#include <X11/keysym.h>

namespace {

using namespace road;
namespace fs = std::filesystem;

constexpr const char* kTransferSettings = "\"LoggingLevel\": 2, \"FileTransferChunkInterval\": 0";

std::string Read(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string Random(size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    std::mt19937 random(seed);
    for (char& c : bytes)
        c = static_cast<char>(random());
    return bytes;
}

// The file's content once it has all its bytes (its size first, as it grows).
bool Arrived(const fs::path& path, const std::string& content)
{
    std::error_code error;
    return fs::file_size(path, error) == content.size() && !error && Read(path) == content;
}

// The file dialog that opens on the desktop (a window not among `known`): the path typed into its name field, then
// Return, as the user does.
bool TypeIntoFileDialog(Desktop& desktop, const std::set<Window>& known, const std::string& path,
                        const Budget& budget)
{
    std::optional<TopLevel> dialog;
    WaitFor(budget.Deadline(20s), [&] {
        dialog = desktop.Find([&](const TopLevel& t) { return !known.count(t.window); });
        return dialog.has_value();
    });
    if (!dialog)
        return false;
    std::this_thread::sleep_for(500ms); // drawn, its name field focused
    desktop.Focus(*dialog);
    desktop.Type(path);
    std::this_thread::sleep_for(200ms);
    desktop.Key(XK_Return);
    return WaitFor(budget.Deadline(20s), [&] {
        return !desktop.Find([&](const TopLevel& t) { return t.window == dialog->window; });
    });
}

// The "completed" line the transfer window logged for the file on that side.
bool LoggedCompleted(const std::string& folder, const std::string& direction, const std::string& name)
{
    const std::string log = ReadFile(LogFileOf(folder));
    const std::string line = "(" + direction + ") completed \"" + name + "\": Completed - ";
    return log.find(line) != std::string::npos;
}

// The process ends on SIGTERM as the user's session ends it: exit code 0, no sanitizer report.
void ExpectCleanEnd(App& app, const Budget& budget)
{
    app.Signal(SIGTERM);
    EXPECT_EQ(app.Wait(budget.Left(60s)).value_or(-1), 0) << app.Errors();
    EXPECT_EQ(app.Errors().find("Sanitizer"), std::string::npos) << app.Errors();
}

TEST(FileTransferRoad, AFileGoesToTheSharerFromTheSessionWindowAndOneComesBackFromTheTransferWindow)
{
    const Budget budget(290s);
    // Qt's xcb platform talks to D-Bus, whose library keeps one buffer to the end: left out of the leak check.
    static const std::string suppressions = [] {
        const std::string path = ::testing::TempDir() + "drexkyt_filetransfer_lsan.supp";
        WriteFile(path, "leak:libdbus-1.so\n");
        return path;
    }();
    RoadOptions options;
    options.sharerConfig = std::string("{\"ShowMainWindowOnLaunch\": false, ") + kTransferSettings + "}";
    options.viewerConfig = std::string("{") + kTransferSettings + "}";
    options.sharerEnv = {"LSAN_OPTIONS=suppressions=" + suppressions};
    options.viewerEnv = {"LSAN_OPTIONS=suppressions=" + suppressions};
    Road road(options);
    ASSERT_TRUE(road.ok()) << "the sharer did not start or never printed its address";
    const fs::path files = road.folder() + "/files";
    fs::create_directories(files);
    const std::string big = Random(20u << 20, 48);
    const std::string back = Random(300001, 49);
    std::ofstream(files / "big.bin", std::ios::binary) << big;
    std::ofstream(files / "back.bin", std::ios::binary) << back;

    ASSERT_TRUE(road.Connect(budget).has_value()) << "the session window never showed the shared desktop";
    const auto session = road.SessionWindow();
    ASSERT_TRUE(session.has_value());
    Desktop& viewer = road.viewing();

    // Actions (rows: Ctrl+Alt+Del, Type Clipboard, File Transfer, Remote Execution, Chat, System Info) > File
    // Transfer (Send File, Show File Transfers) > Send File.
    Menus menus(viewer, budget);
    ASSERT_TRUE(menus.WaitForBar(*session, 4));
    std::optional<TopLevel> transfers;
    std::vector<Row> rows;
    ASSERT_TRUE(WaitFor(budget.Deadline(30s), [&] {
        const auto actions = menus.Open(1);
        if (!actions)
            return false;
        rows = menus.Read(*actions);
        if (rows.size() != 6 || rows[2].greyed)
            return false;
        transfers = menus.Hover(*actions, rows[2]);
        if (transfers && menus.Read(*transfers).size() == 2 && !menus.Read(*transfers)[0].greyed)
            return true;
        menus.CloseAll();
        return false;
    }, 1s)) << "File Transfer > Send File was not offered: " << Describe(rows);
    const std::set<Window> known = WindowSet(viewer);
    menus.Choose(*transfers, menus.Read(*transfers)[0]);
    ASSERT_TRUE(TypeIntoFileDialog(viewer, known, (files / "big.bin").string(), budget)) << "no file dialog";

    // The file lands whole in the sharer's download folder; both transfer windows show the transfer.
    const fs::path sharerDownloads = road.sharerFolder() + "/downloads";
    EXPECT_TRUE(WaitFor(budget.Deadline(180s), [&] { return Arrived(sharerDownloads / "big.bin", big); }, 500ms))
        << "the 20 MB file did not arrive intact";
    ASSERT_TRUE(viewer.WaitForWindow("Drex Kyt File Transfers", budget.Deadline(20s)).has_value());
    const auto sharerWindow = road.shared().WaitForWindow("Drex Kyt File Transfers", budget.Deadline(20s));
    ASSERT_TRUE(sharerWindow.has_value()) << "the sharer's transfer window did not show";
    EXPECT_TRUE(WaitFor(budget.Deadline(30s), [&] {
        return LoggedCompleted(road.sharerFolder(), "receiving", "big.bin") &&
               LoggedCompleted(road.viewerFolder(), "sending", "big.bin");
    })) << "the rows did not end completed";

    // The sharer sends one back: its window's menu (a right click below the row), Send File, the path typed.
    Desktop& shared = road.shared();
    std::optional<TopLevel> popup;
    ASSERT_TRUE(WaitFor(budget.Deadline(30s), [&] {
        const std::set<Window> before = PopupSet(shared);
        shared.Click(sharerWindow->x + sharerWindow->width / 2, sharerWindow->y + sharerWindow->height - 30, 3);
        popup = WaitForNewPopup(shared, before, budget.Deadline(5s));
        return popup && Rows(shared, *popup).size() == 2;
    }, 1s)) << "the transfer window's menu did not open";
    const std::set<Window> sharedKnown = WindowSet(shared);
    shared.Click(popup->x + popup->width / 3, Rows(shared, *popup)[0].Middle());
    ASSERT_TRUE(TypeIntoFileDialog(shared, sharedKnown, (files / "back.bin").string(), budget))
        << "no file dialog on the shared desktop";
    EXPECT_TRUE(WaitFor(budget.Deadline(60s), [&] {
        return Arrived(road.viewerFolder() + "/downloads/back.bin", back);
    }, 500ms)) << "the file sent back did not arrive intact";
    EXPECT_TRUE(WaitFor(budget.Deadline(30s), [&] {
        return LoggedCompleted(road.sharerFolder(), "sending", "back.bin") &&
               LoggedCompleted(road.viewerFolder(), "receiving", "back.bin");
    })) << "the rows of the file sent back did not end completed";

    // Nothing else was written into the download folders.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(sharerDownloads))
        names.insert(entry.path().filename().string());
    EXPECT_EQ(names, std::set<std::string>{"big.bin"});
    ExpectCleanEnd(*road.viewer(), budget);
    ExpectCleanEnd(road.sharer(), budget);
}

} // namespace
