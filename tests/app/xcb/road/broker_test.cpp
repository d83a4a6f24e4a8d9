// The broker's road: `drexkyt` pointed at the loopback stand-ins of the broker and its router (VazUrl, the test CA
// trusted through DREX_TRUSTED_CA_FILE). The person sees the id the broker gave this machine in the Source ID box
// (copied from there as one would, and read back with xclip), the green light and "Ready"; when the broker's
// router goes away the light turns red, the line says so and the box shows the machine's own address again, and
// once the router is back the window is ready again with the broker's id.
// A brokered session: a sharer and a viewer, each with its data folder and its broker client on the stand-ins, meet
// by the sharer's broker id, read off the sharer's Source ID box and typed into the viewer's Target ID box. The sharer's certificate is trusted through the broker's CA chain, without a prompt; the viewer sees the
// sharer's desktop and its keys reach a client there. Once over a host candidate, once with the sharer's host
// candidates withheld, through the relay stand-in, which must then have carried the session. Each with the broker
// protocol of version 3 and of version 2, where both applications identify as machines registered with the broker
// (the registration laid out as the unattended service leaves it) and every session message goes over the router.
// Signing in: the options window's Connectivity page, picked with a click in its page list, shows the sign-in line
// of the broker of the settings with its "Log in" link; the authentication window it opens hands the address to the
// desktop's browser, closes by itself once the identity stand-in approved the code, and the line then shows the
// user's name left of "Log out".
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_services.h"
#include "support/temp_dir.h"

#include "menu_reader.h"
#include "road.h" // Xlib last: it defines Bool, None, ...

#include <X11/keysym.h>
#include <sys/stat.h>

namespace {

using namespace road;

constexpr uint32_t kGreen = kLampGreen;
constexpr uint32_t kRed = kLampRed;

// The broker publishes a public key (its stand-in answers what it is given).
bool PublishKey(const kyt_test::FakeServices& services)
{
    const std::string key = road::Run("openssl x509 -in '" + services.caPath() + "' -pubkey -noout");
    if (key.find("BEGIN PUBLIC KEY") == std::string::npos)
        return false;
    const nlohmann::json answer = {{"method", "GET"},
                                   {"path", "/publish/key"},
                                   {"status", 200},
                                   {"body", key},
                                   {"content_type", "application/x-pem-file"}};
    return services.Control("POST", "/broker/responses", answer.dump()).status == 200;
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
    // The broker publishes its key and calls this machine 123456789.
    ASSERT_TRUE(PublishKey(services));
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

    // The router goes away for a while: the link ends and every attempt fails until it is back. The stand-in
    // answers the restart once the router is back, so the light is watched while that request waits.
    auto restarted = std::async(std::launch::async, [&] { return services.Restart("router", 10000); });
    ASSERT_TRUE(WaitFor(
        budget.Deadline(30s), [&] { return LightIs(desktop, *window, kRed); }, 100ms))
        << "the light never turned red (lamp pixels: green " << LampPixels(desktop, *window, kGreen) << ", red "
        << LampPixels(desktop, *window, kRed) << ")\n"
        << Logged(folder.path());
    EXPECT_TRUE(logged("broker state 5: Disconnected from Drex Vaz"));
    const std::string own = CopyIdBox(desktop, *window);
    EXPECT_EQ(own.rfind("127.0.0.1:", 0), 0u) << "the box shows the own address again: " << own;
    ASSERT_TRUE(restarted.get());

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

// ---- a brokered session between two applications ----

// The broker's config for one application: its URL and the link service, both the stand-ins'.
std::string BrokerConfig(const kyt_test::FakeServices& services, bool showMainWindow)
{
    const nlohmann::json config = {
        {"ShowMainWindowOnLaunch", showMainWindow},
        {"LoggingLevel", 2},
        {"VazUrl", "wss://localhost:" + std::to_string(services.port("broker", "https"))},
        {"LinkServiceUrl", "https://localhost:" + std::to_string(services.port("link", "https"))}};
    return config.dump();
}

// A version-2 broker client identifies as a machine registered with the broker for unattended access, a
// registration the unattended service makes (the application asks it to; without the service it registers
// nothing). What that leaves behind, laid out here with the broker's own answers: the id the broker knows the
// machine by, which is the application's unique id (".unique" of the data folder) and the machine's (".unique" of
// the system folder's "server"); and in the realm's folder under "vaz" of the data folder, named after that id, the
// machine's key ("<id>.key", the owner's only), the certificate the broker issued for its request (POST "/machine"
// with the user's bearer token, "<id>.crt") and the PKI's CA chain as it was fetched then ("<id>-ca-chain.pem",
// from "<PKI URI>/chain"). The id, or empty when a step failed.
std::string RegisterMachine(const kyt_test::FakeServices& services, const std::string& folder)
{
    const std::string broker = "https://localhost:" + std::to_string(services.port("broker", "https"));
    const std::string curl = "curl -sf --cacert " + Quote(services.caPath()) + " ";
    const nlohmann::json configuration =
        nlohmann::json::parse(Run(curl + Quote(broker + "/.well-known/configuration")), nullptr, false);
    if (!configuration.is_object() || !configuration["realm"].is_string() || !configuration["grell_uri"].is_string())
        return {};
    std::string id = Run("cat /proc/sys/kernel/random/uuid");
    id.erase(id.find_last_not_of("\n") + 1);
    if (id.size() != 36 || !WriteFile(folder + "/data/.unique", id) ||
        !WriteFile(folder + "/system/server/.unique", id))
        return {};
    const std::string realm = folder + "/data/vaz/" + configuration["realm"].get<std::string>() + "/";
    const std::string key = realm + id + ".key";
    const std::string csr =
        Run("mkdir -p -m 700 " + Quote(realm) + " && openssl req -new -newkey rsa:2048 -nodes -keyout " + Quote(key) +
            " -subj " + Quote("/CN=" + id) + " 2>/dev/null && chmod 600 " + Quote(key));
    if (csr.find("BEGIN CERTIFICATE REQUEST") == std::string::npos)
        return {};
    const nlohmann::json request = {
        {"csr", csr}, {"machine_id", id}, {"machine_name", "road-machine"}, {"user_agent", "DrexKytService"}};
    const std::string body = folder + "/machine.json";
    if (!WriteFile(body, request.dump()))
        return {};
    const nlohmann::json answer = nlohmann::json::parse(
        Run(curl + "-H 'Authorization: Bearer road-user-token' -H 'Content-Type: application/json' --data-binary @" +
            Quote(body) + " " + Quote(broker + "/machine")),
        nullptr, false);
    std::remove(body.c_str());
    if (!answer.is_object() || !answer["certificate"].is_string())
        return {};
    const std::string chain = Run(curl + Quote(configuration["grell_uri"].get<std::string>() + "/chain"));
    if (chain.find("BEGIN CERTIFICATE") == std::string::npos ||
        !WriteFile(realm + id + ".crt", answer["certificate"].get<std::string>()) ||
        !WriteFile(realm + id + "-ca-chain.pem", chain))
        return {};
    return id;
}

// The sharer's main window on its desktop, once it is Ready: the broker id copied from its Source ID box.
std::string SharerId(Road& road, const Budget& budget)
{
    Desktop& desktop = road.shared();
    const auto window = desktop.WaitForWindow("Drex Kyt", budget.Deadline(60s));
    if (!window)
        return {};
    if (!WaitFor(budget.Deadline(60s), [&] { return LightIs(desktop, *window, kGreen); }))
        return {};
    return CopyIdBox(desktop, *window);
}

// Clicks into the shown desktop until the sharer's client gets the click, then types `text` in the viewer: what the
// client received once it has as many key presses as the text has characters (all lower case, no Shift).
std::string TypeIntoScene(Road& road, const std::pair<int, int>& picture, const std::string& text,
                          const Budget& budget)
{
    Scene& scene = road.scene();
    const bool clicked = WaitFor(budget.Deadline(60s), [&] {
        road.viewing().Click(picture.first + 3 * kBlock + 50, picture.second + 2 * kBlock + 50);
        return WaitFor(Clock::now() + 2s, [&] {
            scene.Pump();
            return !scene.buttonPresses().empty();
        }, 50ms);
    }, 0ms);
    if (!clicked)
        return "(the click did not reach the sharer's client)";
    scene.TakeFocus();
    scene.Clear();
    road.viewing().Type(text);
    WaitFor(budget.Deadline(30s), [&] {
        scene.Pump();
        return scene.keyPresses() >= static_cast<int>(text.size());
    }, 50ms);
    std::this_thread::sleep_for(300ms); // anything more still on its way
    scene.Pump();
    return scene.text();
}

struct BrokeredCase {
    bool hosts;       // with the sharer's host candidates or without
    int version;      // the broker protocol both applications speak
    const char* name;
};

class BrokeredRoad : public ::testing::TestWithParam<BrokeredCase> {};

TEST_P(BrokeredRoad, TheViewerReachesTheSharerByItsBrokerId)
{
    const bool hosts = GetParam().hosts;
    // A viewer drops the host candidates that name one of its own addresses (they would lead back to itself): on
    // one machine the sharer listens on a loopback address that no interface carries, 127.0.0.2, in a network
    // namespace of the test's own.
    if (hosts)
        KYT_ROAD_IN_PRIVATE_NETWORK();
    const Budget budget(280s);
    kyt_test::FakeServices services("router,broker,relay,identity,link");
    ASSERT_TRUE(services.ok()) << services.Log();
    ASSERT_TRUE(PublishKey(services));
    // The stand-in calls each host "host-<its peer id>": the two applications have ids of their own.
    ASSERT_EQ(services.Control("POST", "/broker/v3", R"({"cert_not_after": 7776000})").status, 200);

    RoadOptions options;
    options.sharedScreen = "1024x768x24";
    options.sharerConfig = BrokerConfig(services, true);
    options.viewerConfig = BrokerConfig(services, true);
    options.sharerArgs = {"--source-host", hosts ? "127.0.0.2" : "127.0.0.1", "--source-port", "0"};
    options.sharerEnv = options.viewerEnv = Env(services);
    std::vector<std::string> machines; // the registered machines' ids, the sharer's and the viewer's
    if (GetParam().version == 2)
        options.prepareFolder = [&](const std::string& folder) {
            machines.push_back(RegisterMachine(services, folder));
            return !machines.back().empty();
        };
    if (!hosts)
        options.sharerEnv.push_back("VYN_GATHER_HOSTS=0"); // only relay candidates in the sharer's answer
    for (auto* env : {&options.sharerEnv, &options.viewerEnv})
        env->push_back("VAZ_VERSION=" + std::to_string(GetParam().version));
    Road road(options);
    KeepFolders keep{road};
    ASSERT_TRUE(road.ok()) << "the sharer did not start or never printed its address";

    const std::string id = SharerId(road, budget);
    // The stand-in's ids: "host-<peer id>" for a version-3 host, "vaz-<n>" for a version-2 identity.
    ASSERT_EQ(id.rfind(GetParam().version >= 3 ? "host-" : "vaz-", 0), 0u)
        << "the sharer's Source ID box does not show its broker id: \"" << id << "\"\n"
        << Logged(road.sharerFolder()) << services.Log();
    road.scene().Paint(); // the shared desktop's picture above the sharer's main window again

    const auto picture = road.ConnectTo(id, budget);
    ASSERT_TRUE(picture.has_value()) << "the session window never showed the sharer's desktop\n"
                                     << Logged(road.folder()) << services.Log();
    EXPECT_EQ(road.certificatePrompts(), 0) << "the broker's CA chain should vouch for the sharer's certificate";

    // The broker made the session and saw it completed; the viewer did not fall back to a direct connection.
    const nlohmann::json sessions = services.Control("GET", "/broker/sessions").Json();
    ASSERT_TRUE(sessions.contains("sessions") && !sessions["sessions"].empty()) << sessions.dump();
    EXPECT_EQ(sessions["sessions"].back().value("version", 0), GetParam().version) << sessions.dump();
    if (GetParam().version == 2) {
        // Each application identified as its registered machine, signing with the machine's key.
        const nlohmann::json identity = services.Control("GET", "/broker/v2/identity").Json();
        for (const std::string& machine : machines) {
            const nlohmann::json& signed_ = identity["signed"];
            EXPECT_TRUE(std::any_of(signed_.begin(), signed_.end(),
                                    [&](const nlohmann::json& check) {
                                        return check.value("machine_id", "") == machine && check.value("valid", false);
                                    }))
                << machine << ": " << identity.dump();
        }
    }
    const nlohmann::json& events = sessions["sessions"].back()["events"];
    EXPECT_NE(std::find(events.begin(), events.end(), "completed"), events.end()) << sessions.dump();
    EXPECT_EQ(Logged(road.viewerFolder()).find("Attempt local connection"), std::string::npos);

    const std::string text = "typed through the broker";
    EXPECT_EQ(TypeIntoScene(road, *picture, text, budget), text);

    // The viewer meets the sharer on every candidate it can and keeps one. Through the relay, one pair the stand-in
    // joined carried the session both ways (the desktop's pictures towards the viewer); over the host candidate
    // none carried it.
    const nlohmann::json joins = services.Control("GET", "/relay/joins").Json()["joins"];
    int64_t carried = 0, answered = 0;
    for (const nlohmann::json& join : joins) {
        carried = std::max(carried, join.value("to_connecting", int64_t{0}));
        answered = std::max(answered, join.value("to_accepting", int64_t{0}));
    }
    if (hosts) {
        EXPECT_LT(carried, 1000) << joins.dump();
    } else {
        EXPECT_GT(carried, 100000) << joins.dump();
        EXPECT_GT(answered, 1000) << joins.dump();
    }
    EXPECT_TRUE(road.EndSession(budget));
    // The viewer gone, the sharer's transport closes and its session ends at the broker.
    nlohmann::json ended;
    EXPECT_TRUE(WaitFor(budget.Deadline(30s), [&] {
        ended = services.Control("GET", "/broker/sessions").Json()["sessions"].back()["events"];
        return std::find(ended.begin(), ended.end(), "terminated") != ended.end();
    })) << ended.dump() << "\n" << Logged(road.sharerFolder());
}

INSTANTIATE_TEST_SUITE_P(Candidates, BrokeredRoad,
                         ::testing::Values(BrokeredCase{true, 3, "OverAHostCandidate"},
                                           BrokeredCase{false, 3, "ThroughTheRelay"},
                                           BrokeredCase{true, 2, "Version2OverAHostCandidate"},
                                           BrokeredCase{false, 2, "Version2ThroughTheRelay"}),
                         [](const ::testing::TestParamInfo<BrokeredCase>& info) { return info.param.name; });

} // namespace

// ---- signing in to the broker on the options window's Connectivity page ----

constexpr uint32_t kLinkBlue = 0x0066CC; // the link colour of link lines

// The columns of a link line (16 rows from `top`, from x `left` to `right`) holding link-blue pixels, and the dark
// text pixels left of the first of them.
struct LinePixels {
    int firstBlue = -1, lastBlue = -1;
    int dark = 0; // pixels of plain text left of the link
};
LinePixels LinkLine(Desktop& desktop, int left, int right, int top)
{
    int width = 0, height = 0;
    const std::vector<uint32_t> screen = desktop.Grab(width, height);
    LinePixels line;
    for (int x = std::max(left, 0); x < right && x < width; ++x)
        for (int y = std::max(top, 0); y < top + 16 && y < height; ++y) {
            const uint32_t p = screen[static_cast<size_t>(y) * width + x];
            if (Near(p, kLinkBlue, 40)) {
                if (line.firstBlue < 0)
                    line.firstBlue = x;
                line.lastBlue = x;
            } else if (line.firstBlue < 0 && Luma(p) < 80) {
                ++line.dark;
            }
        }
    return line;
}

// The centre of the link-blue pixels inside a window (its first link), when there are any.
std::optional<std::pair<int, int>> BlueCentre(Desktop& desktop, const TopLevel& window)
{
    int width = 0, height = 0;
    const std::vector<uint32_t> screen = desktop.Grab(width, height);
    long sx = 0, sy = 0, n = 0;
    for (int y = std::max(window.y, 0); y < window.y + window.height && y < height; ++y)
        for (int x = std::max(window.x, 0); x < window.x + window.width && x < width; ++x)
            if (Near(screen[static_cast<size_t>(y) * width + x], kLinkBlue, 40)) {
                sx += x;
                sy += y;
                ++n;
            }
    if (n < 10)
        return std::nullopt;
    return std::make_pair(static_cast<int>(sx / n), static_cast<int>(sy / n));
}

// The person opens the options (File > Options) and picks Connectivity in the page list: under the broker's rows the
// sign-in line of the broker of the settings shows its "Log in" link alone (the broker client itself is switched
// off: the line asks the broker all the same). A click on it brings the authentication window, which hands the
// address to the desktop's browser and shows it as a link of its own; the person approves the code in the browser
// (the identity stand-in), the window closes by itself and the line shows the user's name left of "Log out".
TEST(BrokerRoad, APersonLogsInOnTheConnectivityPageAndSeesTheSignedInUser)
{
    const Budget budget(240s);
    kyt_test::FakeServices services("broker,identity");
    ASSERT_TRUE(services.ok()) << services.Log();
    ASSERT_EQ(services.Control("POST", "/identity/config", R"({"username": "ada"})").status, 200);
    Desktop desktop("1024x768x24");
    ASSERT_TRUE(desktop.ok());
    kyt_test::TempDir folder("drexkyt_connectivity");
    ASSERT_TRUE(folder.ok());
    // The desktop's opener writes down the addresses it is given.
    const std::string record = folder.Path("opened.txt");
    ASSERT_TRUE(WriteFile(folder.Path("tools/xdg-open"), "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + record + "'\n"));
    ASSERT_EQ(::chmod(folder.Path("tools/xdg-open").c_str(), 0700), 0);
    const char* path = std::getenv("PATH");
    std::vector<std::string> env = Env(services);
    env.push_back("PATH=" + folder.Path("tools") + ":" + (path ? path : "/usr/bin:/bin"));
    const nlohmann::json config = {{"ShowMainWindowOnLaunch", true},
                                   {"LoggingLevel", 2},
                                   {"VazEnabled", false},
                                   {"VazUrl", "wss://localhost:" + std::to_string(services.port("broker", "https"))}};
    ASSERT_TRUE(WriteFile(folder.Path("data/DrexKyt.cfg"), config.dump()));
    App app(desktop.name(), folder.path(), {"--source-host", "127.0.0.1", "--source-port", "0"}, env);
    ASSERT_TRUE(app.ok());
    const auto main = desktop.WaitForWindow("Drex Kyt", budget.Deadline(60s));
    ASSERT_TRUE(main.has_value()) << "no main window";

    Menus menus(desktop, budget);
    ASSERT_TRUE(menus.WaitForBar(*main, 4)) << "the main window shows " << menus.items().size() << " bar items";
    const std::set<Window> windows = WindowSet(desktop);
    auto file = menus.Open(0);
    ASSERT_TRUE(file.has_value()) << "the File menu did not open";
    const std::vector<Row> rows = menus.Read(*file);
    ASSERT_FALSE(rows.empty());
    menus.Choose(*file, rows[0]);
    const auto options = WaitForNewWindow(desktop, windows, "Drex Kyt Options", budget.Deadline(20s));
    ASSERT_TRUE(options.has_value()) << "File > Options opened no options window\n" << Logged(folder.path());
    std::this_thread::sleep_for(300ms);
    // The page list at 96 DPI: 12 from the window's edges, items 40 high; Connectivity is the third.
    desktop.Focus(*options);
    desktop.Click(options->x + 12 + 60, options->y + 12 + 2 * 40 + 20);

    // The page right of the list (175 wide with its margins of 12) holds the page's one link: signed out, the line
    // is the "Log in" link alone.
    const TopLevel page{options->window, options->name,        options->x + 199,
                        options->y,      options->width - 199, options->height - 44};
    std::optional<std::pair<int, int>> link;
    ASSERT_TRUE(WaitFor(budget.Deadline(60s), [&] { return (link = BlueCentre(desktop, page)).has_value(); }))
        << "the Connectivity page shows no sign-in link\n"
        << Logged(folder.path());
    EXPECT_TRUE(Logged(folder.path()).find("sign-in state 2") != std::string::npos) << Logged(folder.path());
    const int lineTop = link->second - 8;
    const int pageRight = page.x + page.width;
    LinePixels line = LinkLine(desktop, page.x, pageRight, lineTop);
    ASSERT_GE(line.firstBlue, 0);
    EXPECT_LT(line.dark, 5) << "text beside the login link while signed out";
    const int loginStart = line.firstBlue;
    const int loginWidth = line.lastBlue - line.firstBlue;

    // The person clicks it: the authentication window comes and hands the address to the browser.
    desktop.Click(link->first, link->second);
    const auto dialog = desktop.WaitForWindow("Authentication", budget.Deadline(30s));
    ASSERT_TRUE(dialog.has_value()) << "the link opened no authentication window\n" << Logged(folder.path());
    ASSERT_TRUE(WaitFor(budget.Deadline(30s), [&] { return ReadFile(record).find("/device") != std::string::npos; }))
        << "the browser was never given the address\n"
        << Logged(folder.path());
    // The address in the window is a link: a click hands it to the browser once more.
    std::optional<std::pair<int, int>> address;
    ASSERT_TRUE(WaitFor(budget.Deadline(30s), [&] { return (address = BlueCentre(desktop, *dialog)).has_value(); }))
        << "the login step shows no link";
    desktop.Click(address->first, address->second);
    ASSERT_TRUE(WaitFor(budget.Deadline(30s), [&] {
        const std::string opened = ReadFile(record);
        return std::count(opened.begin(), opened.end(), '\n') >= 2;
    })) << ReadFile(record);

    // The person signs in in the browser (the stand-in approves the code); the window closes by itself.
    const nlohmann::json state = services.Control("GET", "/identity/state").Json();
    ASSERT_TRUE(state.is_object() && state["devices"].is_object() && state["devices"].size() == 1) << state.dump();
    const nlohmann::json approve = {{"device_code", state["devices"].begin().key()}, {"username", "ada"}};
    ASSERT_EQ(services.Control("POST", "/identity/approve", approve.dump()).status, 200);
    ASSERT_TRUE(WaitFor(budget.Deadline(60s), [&] { return !desktop.FindNamed("Authentication").has_value(); }))
        << "the authentication window stayed\n"
        << Logged(folder.path());

    // Signed in: the user's name, then the "Log out" link further right, on the same line of the page.
    ASSERT_TRUE(WaitFor(budget.Deadline(60s), [&] {
        line = LinkLine(desktop, page.x, pageRight, lineTop);
        return line.dark >= 10 && line.firstBlue > loginStart + 20;
    })) << "the line never showed the signed-in user (dark " << line.dark << ", link from " << line.firstBlue << ")\n"
        << Logged(folder.path());
    EXPECT_NE(line.lastBlue - line.firstBlue, loginWidth);
    EXPECT_TRUE(Logged(folder.path()).find("sign-in state 3") != std::string::npos) << Logged(folder.path());
    EXPECT_TRUE(ReadFile(folder.Path("data/vaz/drex-test/oauth.cfg")).find("device_code") != std::string::npos);

    app.Signal(SIGTERM);
    const auto code = app.Wait(budget.Left(30s));
    ASSERT_TRUE(code.has_value()) << "the application did not end";
    EXPECT_EQ(*code, 0) << app.Errors();
}
