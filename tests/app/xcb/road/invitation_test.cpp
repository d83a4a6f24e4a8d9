// Invitations on the user's road: the sharer's user creates an invitation from the main window's Invitation menu
// (the link stand-in keeps it) and copies its link; the viewer's user opens that link in its own invitation window
// and reaches the sharer without typing an address or a password: the session window shows the sharer's desktop.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "support/fake_services.h"
#include "menu_reader.h" // Xlib last: it defines Bool, None, ...

#include <X11/keysym.h>

namespace {

using namespace road;

constexpr const char* kInvitationTitle = "Drex Kyt Invitation";

// The short links the stand-in gave out so far.
std::vector<std::string> Links(const kyt_test::FakeServices& services)
{
    const auto reply = services.Control("GET", "/link/state");
    const nlohmann::json state = reply.Json();
    std::vector<std::string> links;
    if (state.is_object() && state.contains("links") && state["links"].is_object())
        for (const auto& [id, record] : state["links"].items())
            links.push_back(state.value("base", "") + "/" + id);
    return links;
}

// The menu's row `index` is chosen once it reads `expected` ("enabled greyed").
bool ChooseInvitationItem(Desktop& desktop, const TopLevel& main, size_t barItems, size_t menu, size_t index,
                          const std::string& expected, const Budget& budget, std::string& seen)
{
    Menus menus(desktop, budget);
    if (!menus.WaitForBar(main, barItems)) {
        seen = "a bar of " + std::to_string(menus.items().size()) + " items";
        return false;
    }
    const auto popup = menus.Open(menu);
    if (!popup)
        return false;
    const std::vector<Row> rows = menus.Read(*popup);
    seen = Describe(rows);
    if (seen != expected || rows.size() <= index)
        return false;
    menus.Choose(*popup, rows[index]);
    return true;
}

TEST(InvitationRoad, TheViewerOpensTheSharersInvitationAndSeesItsDesktop)
{
    const Budget budget(280s);
    kyt_test::FakeServices services("link");
    ASSERT_TRUE(services.ok()) << services.Log();
    const std::string linkService = "https://127.0.0.1:" + std::to_string(services.port("link", "https"));
    RoadOptions options;
    options.sharerConfig = nlohmann::json{{"ShowMainWindowOnLaunch", true}, {"LinkServiceUrl", linkService}, {"LoggingLevel", 2}}.dump();
    options.viewerConfig = nlohmann::json{{"LinkServiceUrl", linkService}, {"LoggingLevel", 2}}.dump();
    options.sharerEnv = options.viewerEnv = {"DREX_TRUSTED_CA_FILE=" + services.caPath()};
    Road road(options);
    ASSERT_TRUE(road.ok()) << "the sharer did not start or never printed its address";
    // A link opened from the invitation window starts an automated session, which asks no one about a certificate:
    // the viewer's user accepted the sharer's for good before (as a broker-issued one would be trusted anyway).
    const std::string hash = TbsHash(road.sharerFolder() + "/data/DrexKyt.crt");
    ASSERT_EQ(hash.size(), 64u) << hash;
    ASSERT_TRUE(WriteFile(road.viewerFolder() + "/data/known_hosts", road.target() + " " + hash + "\n"));

    // The sharer's user: Invitation > Create invitation (Open invitation is the viewer's and greyed here).
    Desktop& sharer = road.shared();
    const auto main = sharer.WaitForWindow("Drex Kyt", budget.Deadline(60s));
    ASSERT_TRUE(main.has_value()) << "the sharer's main window never came up";
    std::string seen;
    // File, Invitation, Help: the sharing role alone has no Bookmarks menu.
    ASSERT_TRUE(ChooseInvitationItem(sharer, *main, 3, 1, 0, "enabled greyed ", budget, seen))
        << "the sharer's Invitation menu reads " << seen;
    const auto share = sharer.WaitForWindow(kInvitationTitle, budget.Deadline(30s));
    ASSERT_TRUE(share.has_value()) << "no invitation window on the sharer's desktop";
    std::vector<std::string> links;
    ASSERT_TRUE(WaitFor(budget.Deadline(60s), [&] { return !(links = Links(services)).empty(); }))
        << "the link service got no invitation\n" << services.Log();
    ASSERT_EQ(links.size(), 1u);
    const std::string link = links.front();
    // Copy Link is the default button once the link shows: Return copies it and hides the window.
    std::string copied;
    ASSERT_TRUE(WaitFor(budget.Deadline(40s), [&] {
        if (auto window = sharer.FindNamed(kInvitationTitle)) {
            sharer.Focus(*window);
            sharer.Key(XK_Return);
        }
        copied = ReadClipboard(sharer.name());
        return copied == link;
    }, 500ms)) << "the clipboard holds \"" << copied << "\", not the link " << link;
    EXPECT_TRUE(WaitFor(budget.Deadline(15s), [&] { return !sharer.FindNamed(kInvitationTitle).has_value(); }))
        << "the invitation window stayed after Copy Link";

    // The viewer's user: Invitation > Open invitation, the link typed in, Return.
    const auto viewerMain = road.StartViewer(budget);
    ASSERT_TRUE(viewerMain.has_value()) << "the viewer's main window did not show";
    Desktop& viewer = road.viewing();
    // File, Bookmarks, Invitation, Help; creating an invitation is the sharer's and greyed here.
    ASSERT_TRUE(ChooseInvitationItem(viewer, *viewerMain, 4, 2, 1, "greyed enabled ", budget, seen))
        << "the viewer's Invitation menu reads " << seen;
    const auto open = viewer.WaitForWindow(kInvitationTitle, budget.Deadline(30s));
    ASSERT_TRUE(open.has_value()) << "no invitation window on the viewer's desktop";
    viewer.Focus(*open);
    viewer.Type(link);
    viewer.Key(XK_Return);

    // The invitation carries the target and the password: the session window comes up (its title is the product
    // name, " - " and the peer) with no certificate or password asked for, and shows the sharer's desktop.
    bool prompted = false;
    std::optional<TopLevel> session;
    WaitFor(budget.Deadline(120s), [&] {
        prompted = prompted || viewer.FindNamed("Security").has_value() || viewer.FindNamed("Certificate").has_value();
        session = viewer.Find([](const TopLevel& t) { return t.name.rfind("Drex Kyt - ", 0) == 0; });
        return session.has_value() || prompted;
    }, 300ms);
    ASSERT_FALSE(prompted) << "the viewer was asked for what the invitation carries";
    ASSERT_TRUE(session.has_value()) << "the viewer never reached the sharer\n"
                                     << services.Log() << "\n---- viewer ----\n"
                                     << ReadFile(road.viewerFolder() + "/data/logs/DrexKyt.log")
                                     << "\n---- sharer ----\n"
                                     << ReadFile(road.sharerFolder() + "/data/logs/DrexKyt.log");
    EXPECT_TRUE(WaitFor(budget.Deadline(60s), [&] { return PictureCorner(viewer).has_value(); }))
        << "the session window does not show the sharer's desktop";

    // An invitation admits one session: opened again after the session, its login fails and the viewer says that
    // it has expired.
    ASSERT_TRUE(road.EndSession(budget)) << "the session window did not close";
    ASSERT_TRUE(ChooseInvitationItem(viewer, *viewerMain, 4, 2, 1, "greyed enabled ", budget, seen))
        << "the viewer's Invitation menu reads " << seen;
    const auto again = viewer.WaitForWindow(kInvitationTitle, budget.Deadline(30s));
    ASSERT_TRUE(again.has_value()) << "no invitation window on the viewer's desktop the second time";
    viewer.Focus(*again);
    viewer.Type(link);
    viewer.Key(XK_Return);
    // The message window has the product's name as its title, as the main window has.
    const Window mainWindow = viewerMain->window;
    std::optional<TopLevel> expired;
    ASSERT_TRUE(WaitFor(budget.Deadline(60s), [&] {
        expired = viewer.Find([&](const TopLevel& t) { return t.name == "Drex Kyt" && t.window != mainWindow; });
        return expired.has_value();
    }, 300ms)) << "no message after the used invitation was opened again";
    EXPECT_FALSE(viewer.Find([](const TopLevel& t) { return t.name.rfind("Drex Kyt - ", 0) == 0; }).has_value())
        << "a used invitation admitted a second session";
    EXPECT_NE(ReadFile(road.sharerFolder() + "/data/logs/DrexKyt.log").find("admitted its session"),
              std::string::npos);
}

} // namespace
