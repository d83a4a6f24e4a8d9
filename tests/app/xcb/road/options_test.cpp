// The options window on the user's road: File > Options opens it on its General page, a click on the check box for
// update checks at start clears it, Return presses OK, the window closes and the user's DrexKyt.cfg holds the
// change. Opened with Ctrl+,, its Credentials page opens the credential store dialog over the vault; the person
// selects the host's row, removes it, and the vault file no longer holds that password.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>
#include <thread>

#include "menu_reader.h"
#include "vault_script.h"
#include "road.h" // Xlib last: it defines Bool, None, ...

#include <X11/keysym.h>

namespace {

using namespace road;

TEST(OptionsRoad, AGeneralCheckBoxChangedAndOkIsInTheSettingsFile)
{
    const Budget budget(150s);
    Road road;
    ASSERT_TRUE(road.ok()) << "the sharer did not start";
    const auto main = road.StartViewer(budget);
    ASSERT_TRUE(main.has_value()) << "the viewer's main window did not show";
    Desktop& viewer = road.viewing();
    Menus menus(viewer, budget);
    ASSERT_TRUE(menus.WaitForBar(*main, 4)) << "the main window shows " << menus.items().size() << " bar items";

    const std::set<Window> windows = WindowSet(viewer);
    auto file = menus.Open(0);
    ASSERT_TRUE(file.has_value()) << "the File menu did not open";
    const std::vector<Row> rows = menus.Read(*file);
    ASSERT_EQ(rows.size(), 2u) << Describe(rows);
    ASSERT_FALSE(rows[0].greyed) << "Options is enabled";
    menus.Choose(*file, rows[0]);
    const auto options = WaitForNewWindow(viewer, windows, "Drex Kyt Options", budget.Deadline(20s));
    ASSERT_TRUE(options.has_value()) << "File > Options opened no options window";
    std::this_thread::sleep_for(500ms);

    // The General page at 96 DPI: the page list takes 199 pixels with its margins and the page starts 12 down;
    // the check box "When opening Drex Kyt" sits 24 into the page, below the first header, the friendly name row
    // and the second header, its box 13 pixels high from 116 down.
    viewer.Focus(*options);
    viewer.Click(options->x + 199 + 24 + 8, options->y + 122);
    std::this_thread::sleep_for(300ms);
    viewer.Key(XK_Return); // the default button: OK
    EXPECT_TRUE(WaitFor(budget.Deadline(20s), [&] { return !viewer.Refresh(*options).has_value(); }))
        << "OK left the options window open";
    const std::string config = road.viewerFolder() + "/data/DrexKyt.cfg";
    EXPECT_TRUE(WaitFor(budget.Deadline(10s), [&] {
        return ReadFile(config).find("\"VersionCheck\": false") != std::string::npos;
    })) << ReadFile(config);
}

// The vault entry's SRP password as the file has it (empty when it has none).
std::string StoredPassword(const std::string& vault, const std::string& host)
{
    const auto json = nlohmann::json::parse(ReadFile(vault), nullptr, false);
    if (json.is_discarded() || !json.contains("entries") || !json["entries"].contains(host))
        return {};
    const auto& entry = json["entries"][host];
    return entry.contains("srp") && entry["srp"].contains("password") ? entry["srp"]["password"].get<std::string>()
                                                                      : std::string();
}

TEST(OptionsRoad, TheCredentialStoreDialogRemovesAStoredPasswordFromTheVault)
{
    if (std::system("python3 -c 'import cryptography' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3-cryptography is not installed";
    const Budget budget(150s);
    Road road;
    ASSERT_TRUE(road.ok()) << "the sharer did not start";
    const std::string data = road.viewerFolder() + "/data";
    ASSERT_EQ(std::system(("mkdir -p '" + data + "'").c_str()), 0);
    const std::string script = road.folder() + "/make_vault.py";
    ASSERT_TRUE(WriteFile(script, kMakeVault));
    const std::string host = "stored.example";
    ASSERT_EQ(std::system(("python3 '" + script + "' '" + data + "' '" + host + "' '" + host + "' secret").c_str()), 0);
    const std::string vault = data + "/DrexKyt.vault";
    ASSERT_FALSE(StoredPassword(vault, host).empty());

    const auto main = road.StartViewer(budget);
    ASSERT_TRUE(main.has_value()) << "the viewer's main window did not show";
    Desktop& viewer = road.viewing();
    Menus menus(viewer, budget);
    ASSERT_TRUE(menus.WaitForBar(*main, 4)) << "the main window shows " << menus.items().size() << " bar items";
    // This time by the menu item's shortcut, Ctrl+,.
    std::set<Window> windows = WindowSet(viewer);
    viewer.Focus(*main);
    viewer.Chord({XK_Control_L, XK_comma});
    const auto options = WaitForNewWindow(viewer, windows, "Drex Kyt Options", budget.Deadline(20s));
    ASSERT_TRUE(options.has_value()) << "Ctrl+, opened no options window";
    std::this_thread::sleep_for(500ms);

    // The page list has the focus: End picks its last page, Credentials, whose one control is the button
    // "Manage credentials".
    viewer.Focus(*options);
    windows = WindowSet(viewer);
    viewer.Key(XK_End);
    std::this_thread::sleep_for(300ms);
    viewer.Key(XK_Tab);
    viewer.Key(XK_space);
    const auto dialog = WaitForNewWindow(viewer, windows, "Drex Kyt Credential Store", budget.Deadline(20s));
    ASSERT_TRUE(dialog.has_value()) << "Manage credentials opened no credential store dialog";
    std::this_thread::sleep_for(500ms);

    // The list has the focus: Down selects the host's one row, and two Tabs pass the reveal box (the automatic
    // login box stays disabled for a host's lone password) to Remove.
    viewer.Focus(*dialog);
    viewer.Key(XK_Down);
    std::this_thread::sleep_for(300ms);
    viewer.Key(XK_Tab);
    viewer.Key(XK_Tab);
    viewer.Key(XK_space);
    EXPECT_TRUE(WaitFor(budget.Deadline(10s), [&] { return StoredPassword(vault, host).empty(); }))
        << "the password is still in the vault\n"
        << ReadFile(vault);
}

} // namespace
