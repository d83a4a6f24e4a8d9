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

constexpr uint32_t kGreen = kLampGreen;
constexpr uint32_t kRed = kLampRed;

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
