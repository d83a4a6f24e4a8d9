// The broker's road: `drexkyt` pointed at the loopback stand-ins of the broker and its router (VazUrl, the test CA
// trusted through DREX_TRUSTED_CA_FILE). The person sees the id the broker gave this machine in the Source ID box
// (copied from there as one would, and read back with xclip), the green light and "Ready"; when the broker's
// router goes away the light turns red, the line says so and the box shows the machine's own address again, and
// once the router is back the window is ready again with the broker's id.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "support/fake_services.h"
#include "support/temp_dir.h"

#include "road.h" // Xlib last: it defines Bool, None, ...

#include <X11/keysym.h>

namespace {

using namespace road;

constexpr uint32_t kGreen = 0x2DB83D; // the status lights' lamps
constexpr uint32_t kRed = 0xE04343;

// The main window's element rectangles at 96 DPI, from its bottom edge (a menu bar above the tree or not): the
// status light is the bottom-left 32 × 32, the Source ID box spans x 150..276 of the row 124..100 above the bottom.
constexpr int kLightSize = 32;
constexpr int kIdBoxX = 210;
constexpr int kIdBoxFromBottom = 124;

// Pixels of the light's square near the lamp's colour, where the window is now (it may be placed again after it
// first shows).
int LampPixels(Desktop& desktop, const TopLevel& shown, uint32_t colour)
{
    const TopLevel window = desktop.Refresh(shown).value_or(shown);
    int width = 0, height = 0;
    const std::vector<uint32_t> screen = desktop.Grab(width, height);
    int count = 0;
    const int top = window.y + window.height - kLightSize;
    for (int y = top; y < top + kLightSize && y < height; ++y)
        for (int x = window.x; x < window.x + kLightSize && x < width; ++x)
            if (y >= 0 && x >= 0 && Near(screen[static_cast<size_t>(y) * width + x], colour, 24))
                ++count;
    return count;
}

bool LightIs(Desktop& desktop, const TopLevel& window, uint32_t colour)
{
    return LampPixels(desktop, window, colour) >= 20;
}

// What the Source ID box holds, as a person gets it: a click into it, select all, copy, paste elsewhere.
std::string CopyIdBox(Desktop& desktop, const TopLevel& shown)
{
    const TopLevel window = desktop.Refresh(shown).value_or(shown);
    SetClipboard(desktop.name(), "-");
    desktop.Click(window.x + kIdBoxX, window.y + window.height - kIdBoxFromBottom);
    desktop.Chord({XK_Control_L, XK_a});
    desktop.Chord({XK_Control_L, XK_c});
    return ReadClipboard(desktop.name());
}

std::vector<std::string> Env(const kyt_test::FakeServices& services)
{
    static const std::string file = [] {
        const std::string path = ::testing::TempDir() + "drexkyt_broker_lsan.supp";
        WriteFile(path, "leak:libdbus-1.so\n");
        return path;
    }();
    return {"LSAN_OPTIONS=suppressions=" + file, "DREX_TRUSTED_CA_FILE=" + services.caPath(),
            "VAZ_RECONNECTION_DELAY=3000"};
}

TEST(BrokerRoad, TheMainWindowShowsTheBrokersIdAndFollowsItsConnection)
{
    const Budget budget(240s);
    kyt_test::FakeServices services("router,broker,identity,link");
    ASSERT_TRUE(services.ok()) << services.Log();
    // The broker publishes a public key (its stand-in answers what it is given) and calls this machine 123456789.
    const std::string key = road::Run("openssl x509 -in '" + services.caPath() + "' -pubkey -noout");
    ASSERT_NE(key.find("BEGIN PUBLIC KEY"), std::string::npos) << key;
    const nlohmann::json answer = {{"method", "GET"},
                                   {"path", "/publish/key"},
                                   {"status", 200},
                                   {"body", key},
                                   {"content_type", "application/x-pem-file"}};
    ASSERT_EQ(services.Control("POST", "/broker/responses", answer.dump()).status, 200);
    ASSERT_EQ(services.Control("POST", "/broker/v3", R"({"vaz_id": "123456789"})").status, 200);

    Desktop desktop("1024x768x24");
    ASSERT_TRUE(desktop.ok());
    kyt_test::TempDir folder("drexkyt_broker");
    ASSERT_TRUE(folder.ok());
    const nlohmann::json config = {{"ShowMainWindowOnLaunch", true},
                                   {"LoggingLevel", 2},
                                   {"VazUrl", "wss://localhost:" + std::to_string(services.port("broker", "https"))},
                                   // Once connected the machine's broker id goes to the link service: the stand-in's.
                                   {"LinkServiceUrl", "https://localhost:" + std::to_string(services.port("link", "https"))}};
    ASSERT_TRUE(WriteFile(folder.Path("data/DrexKyt.cfg"), config.dump()));
    App app(desktop.name(), folder.path(), {"--source-host", "127.0.0.1", "--source-port", "0"}, Env(services));
    ASSERT_TRUE(app.ok());
    const auto access = app.ReadLineStartingWith("address ", budget.Left(60s));
    ASSERT_TRUE(access.has_value()) << app.Errors();
    const auto window = desktop.WaitForWindow("Drex Kyt", budget.Deadline(60s));
    ASSERT_TRUE(window.has_value()) << "no main window";

    const auto logged = [&](const std::string& text) { return Logged(folder.path()).find(text) != std::string::npos; };
    ASSERT_TRUE(WaitFor(budget.Deadline(60s), [&] { return LightIs(desktop, *window, kGreen); }))
        << "the light never turned green\n"
        << Logged(folder.path()) << services.Log();
    EXPECT_TRUE(logged("broker state 3: Ready"));
    EXPECT_EQ(CopyIdBox(desktop, *window), "123 456 789");

    // The router goes away for a while: the link ends and every attempt fails until it is back.
    ASSERT_TRUE(services.Restart("router", 10000));
    ASSERT_TRUE(WaitFor(
        budget.Deadline(30s), [&] { return LightIs(desktop, *window, kRed); }, 100ms))
        << "the light never turned red (lamp pixels: green " << LampPixels(desktop, *window, kGreen) << ", red "
        << LampPixels(desktop, *window, kRed) << ")\n"
        << Logged(folder.path());
    EXPECT_TRUE(logged("broker state 5: Disconnected from Drex Vaz"));
    const std::string own = CopyIdBox(desktop, *window);
    EXPECT_EQ(own.rfind("127.0.0.1:", 0), 0u) << "the box shows the own address again: " << own;

    // Back: the next attempt (three seconds after the last) connects and the broker's id is shown again.
    ASSERT_TRUE(WaitFor(budget.Deadline(90s), [&] { return LightIs(desktop, *window, kGreen); }))
        << "the light never turned green again\n"
        << Logged(folder.path()) << services.Log();
    EXPECT_EQ(CopyIdBox(desktop, *window), "123 456 789");
    const std::string log = Logged(folder.path());
    EXPECT_LT(log.find("broker state 5: Disconnected from Drex Vaz"), log.rfind("broker state 3: Ready"));

    app.Signal(SIGTERM);
    const auto code = app.Wait(budget.Left(30s));
    ASSERT_TRUE(code.has_value()) << "the application did not end";
    EXPECT_EQ(*code, 0) << app.Errors();
}

} // namespace
