// What the sharer tells a viewer: with the default listening (every address of the machine, in a network namespace
// of the test's own), the address it prints
// is one a viewer types and connects to; the password box of its main window shows the printed password readable
// (the user copies it out of the box); after a session, which renews the password, the sharer prints the new one
// and a second connection with it succeeds. A sharer whose port another one holds says so on standard error and in
// a message window on its desktop, and prints no address. The viewer runs with and without a window manager.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include "road.h" // Xlib last: it defines Bool, None, ...

#include <X11/keysym.h>

namespace {

using namespace road;

// Whether the machine has an IPv4 address a viewer on another machine could reach (not loopback, not link-local).
bool HasOutsideAddress()
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    bool found = false;
    for (const ifaddrs* e = list; e && !found; e = e->ifa_next) {
        if (!e->ifa_addr || e->ifa_addr->sa_family != AF_INET)
            continue;
        const uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(e->ifa_addr)->sin_addr.s_addr);
        found = (a >> 24) != 127 && (a >> 16) != 0xA9FE && a != 0;
    }
    freeifaddrs(list);
    return found;
}

// Where to click into the main window's password box: found from the status bar at the bottom of the window
// (a dark band; its two ends hold no text), which does not move with what is above the body.
std::optional<std::pair<int, int>> PasswordBox(Desktop& desktop, const TopLevel& main)
{
    int width = 0, height = 0;
    const std::vector<uint32_t> screen = desktop.Grab(width, height);
    const int left = main.x + 1, right = main.x + main.width - 2;
    if (left < 0 || right >= width || main.y < 0)
        return std::nullopt;
    auto dark = [&](int y) {
        for (int x : {left, right}) {
            const uint32_t p = screen[static_cast<size_t>(y) * width + x];
            if (((p >> 16) & 0xFF) < 0x60 && ((p >> 8) & 0xFF) < 0x60 && (p & 0xFF) < 0x60)
                return true;
        }
        return false;
    };
    int y = std::min(main.y + main.height - 1, height - 1);
    while (y > main.y && !dark(y))
        --y;
    if (y <= main.y)
        return std::nullopt;
    while (y > main.y && dark(y - 1))
        --y;
    return std::make_pair(main.x + 210, y - 48);
}

class AccessRoad : public ::testing::TestWithParam<bool> {};

TEST_P(AccessRoad, ThePrintedAddressConnectsAndEachNewPasswordIsPrintedAndWorks)
{
    // Every address of the machine is served: the test runs in a network of its own.
    KYT_ROAD_IN_PRIVATE_NETWORK();
    const Budget budget(285s);
    RoadOptions options;
    options.windowManager = GetParam();
    options.sharerConfig = "{\"ShowMainWindowOnLaunch\": true}";
    options.sharerArgs = {"--source-port", "0", "--control-mode", "server"}; // every address of the (private) machine
    Road road(options);
    ASSERT_TRUE(road.ok()) << "the sharer did not start or never printed its address";
    const std::string host = road.host();
    const int port = road.port();
    in_addr numeric{};
    EXPECT_EQ(inet_pton(AF_INET, host.c_str(), &numeric), 1) << "a machine name may not resolve to what is served: "
                                                              << host;
    ASSERT_TRUE(HasOutsideAddress());
    EXPECT_EQ(host, kPrivateAddress) << "a viewer on another machine cannot reach " << host;

    // The main window's password box holds the printed password in readable form: select it and copy it out.
    const auto main = road.shared().WaitForWindow("Drex Kyt", budget.Deadline(60s));
    ASSERT_TRUE(main.has_value()) << "the sharer's main window never came up";
    // The password box is the last row of the sharing column (the left 300 pixels), its middle 48 pixels above
    // the top of the dark status bar.
    // A window just mapped may not be painted yet.
    std::optional<std::pair<int, int>> box;
    WaitFor(budget.Deadline(30s), [&] { return (box = PasswordBox(road.shared(), *main)).has_value(); }, 200ms);
    ASSERT_TRUE(box.has_value()) << "no status bar in the sharer's main window";
    const int bx = box->first, by = box->second;
    std::string copied;
    WaitFor(budget.Deadline(40s), [&] {
        road.shared().Click(bx, by);
        road.shared().Chord({XK_Control_L, XK_a});
        road.shared().Chord({XK_Control_L, XK_c});
        copied = ReadClipboard(road.shared().name());
        return copied == road.password();
    }, 500ms);
    EXPECT_EQ(copied, road.password()) << "the password box does not show the printed password readable (clicked at "
                                       << bx << "," << by << " in " << main->width << "x" << main->height << "+"
                                       << main->x << "+" << main->y << ")";

    // The viewer types exactly the printed address and port.
    const std::string typed = host + ":" + std::to_string(port);
    ASSERT_TRUE(road.ConnectTo(typed, budget).has_value()) << "the printed address " << typed << " did not connect";
    const std::string first = road.password();

    // The session renewed the password: the sharer prints it.
    ASSERT_TRUE(road.ReadAccess(budget.Left(60s))) << "no new access line after the session started";
    EXPECT_NE(road.password(), first);
    EXPECT_EQ(road.host(), host);
    EXPECT_EQ(road.port(), port);

    // The viewer ends the session; a second connection with the newly printed password succeeds.
    ASSERT_TRUE(road.EndSession(budget)) << "the session window did not close";
    ASSERT_TRUE(road.ConnectTo(typed, budget, road.password()).has_value())
        << "the newly printed password did not connect";
}

INSTANTIATE_TEST_SUITE_P(WindowManager, AccessRoad, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "openbox" : "none"; });

TEST(AccessPortRoad, APortAlreadyTakenIsReportedAndNoAddressIsPrinted)
{
    KYT_ROAD_IN_PRIVATE_NETWORK();
    const Budget budget(200s);
    kyt_test::TempDir folder("drexkyt_road");
    ASSERT_TRUE(folder.ok());
    Desktop firstDesktop("800x600x24"), secondDesktop("800x600x24");
    ASSERT_TRUE(firstDesktop.ok() && secondDesktop.ok());
    const std::string config = "{\"ShowMainWindowOnLaunch\": false}\n";
    ASSERT_TRUE(WriteFile(folder.Path("first") + "/data/DrexKyt.cfg", config));
    ASSERT_TRUE(WriteFile(folder.Path("second") + "/data/DrexKyt.cfg", config));
    App first(firstDesktop.name(), folder.Path("first"), {"--source-port", "0", "--control-mode", "server"});
    ASSERT_TRUE(first.ok());
    const auto line = first.ReadLineStartingWith("address ", budget.Left(60s));
    ASSERT_TRUE(line.has_value()) << "the first sharer printed no address";
    char host[256] = {};
    int port = 0;
    ASSERT_EQ(std::sscanf(line->c_str(), "address %255s port %d", host, &port), 2) << *line;

    // The second sharer on the same port.
    App second(secondDesktop.name(), folder.Path("second"),
               {"--source-port", std::to_string(port), "--control-mode", "server"});
    ASSERT_TRUE(second.ok());
    const std::string said = "cannot listen on port " + std::to_string(port);
    bool told = false;
    for (auto end = budget.Deadline(60s); !told && Clock::now() < end;)
        if (auto error = second.ReadErrorLine(budget.Left(5s)))
            told = error->find(said) != std::string::npos;
    EXPECT_TRUE(told) << "standard error does not say that the port is taken:\n" << second.Errors();
    // The main window is hidden: the one window named after the product is the message window.
    const auto box = secondDesktop.WaitForWindow("Drex Kyt", budget.Deadline(60s));
    EXPECT_TRUE(box.has_value()) << "no message window on the second sharer's desktop";
    const std::string out = "\n" + second.Output();
    EXPECT_EQ(out.find("\naddress "), std::string::npos) << "an address was printed:" << out;
    if (box) {
        secondDesktop.Focus(*box);
        secondDesktop.Key(XK_Return);
    }
    // The first sharer still serves its port.
    EXPECT_TRUE(first.Wait(0ms) == std::nullopt);
}

} // namespace
