// Viewers without a password ask the sharer's user for permission. Several bare peers asking at once open one
// prompt on the sharer's desktop (the others are refused at once); the prompt goes when its peer leaves, and when
// the connection's pending time runs out; SIGTERM with a prompt open ends the application as File > Exit does.
// A password-guessing loop against the real sharer is slowed and then locked out, while a viewer from another
// address still logs in. With and without a window manager on the sharer's desktop.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "raw_peer.h"
#include "road.h" // Xlib last: it defines Bool, None, ...

namespace {

using namespace road;

constexpr const char* kPromptTitle = "Security"; // "%s Security": the permission prompt's title

// Informational lines too; the X and D-Bus libraries' own allocations at exit are not the application's leaks.
std::vector<std::string> Env()
{
    static const std::string file = [] {
        const std::string path = ::testing::TempDir() + "drexkyt_prompt_lsan.supp";
        WriteFile(path, "leak:libdbus-1.so\n");
        return path;
    }();
    return {"WLOG_LEVEL=INFO", "LSAN_OPTIONS=suppressions=" + file};
}

// A sharer alone on its desktop, its main window hidden; the port it printed.
struct Sharer {
    kyt_test::TempDir folder{"drexkyt_road"};
    std::unique_ptr<Desktop> desktop;
    std::unique_ptr<App> app;
    std::string host, password;
    int port = 0;

    Sharer(bool windowManager, const std::string& config, const std::vector<std::string>& args, const Budget& budget)
    {
        desktop = std::make_unique<Desktop>("800x600x24", windowManager);
        if (!folder.ok() || !desktop->ok() || !WriteFile(folder.Path("sharer") + "/data/DrexKyt.cfg", config + "\n"))
            return;
        app = std::make_unique<App>(desktop->name(), folder.Path("sharer"), args, Env());
        if (!app->ok())
            return;
        const auto line = app->ReadLineStartingWith("address ", budget.Left(60s));
        char h[256] = {}, p[256] = {};
        if (line && std::sscanf(line->c_str(), "address %255s port %d password %255s", h, &port, p) == 3) {
            host = h;
            password = p;
        }
    }
    bool ok() const { return app && app->ok() && port > 0; }
    // Ends the application as SIGTERM does: its exit code, nothing when it does not end.
    std::optional<int> End(const Budget& budget)
    {
        app->Signal(SIGTERM);
        return app->Wait(budget.Left(60s));
    }
    // What the sharer logged (complete once it has ended): its standard output and error, and the log files of its
    // folders (the data folder's logs folder, or the folder itself with KYT_E2E_DEBUG).
    std::string Log() const
    {
        std::string all = app->Output() + app->Errors();
        namespace fs = std::filesystem;
        std::error_code error;
        for (const auto& entry : fs::recursive_directory_iterator(folder.Path("sharer"), error)) {
            if (!entry.is_regular_file(error) || entry.path().extension() != ".log")
                continue;
            std::ifstream in(entry.path());
            all += std::string(std::istreambuf_iterator<char>(in), {});
        }
        return all;
    }
    int Prompts() const
    {
        int n = 0;
        for (const TopLevel& t : desktop->Windows())
            n += t.name.find(kPromptTitle) != std::string::npos;
        return n;
    }
};

const std::vector<std::string> kLoopbackArgs = {"--source-host",  "127.0.0.1", "--source-port", "0",
                                                "--control-mode", "server"};
const std::string kHidden = "{\"ShowMainWindowOnLaunch\": false, \"LoggingLevel\": 2}"; // logging at INFO

class PromptRoad : public ::testing::TestWithParam<bool> {};

TEST_P(PromptRoad, SeveralRequestsOpenOnePromptThatGoesWhenItsPeerLeaves)
{
    const Budget budget(240s);
    Sharer sharer(GetParam(), kHidden, kLoopbackArgs, budget);
    ASSERT_TRUE(sharer.ok()) << "the sharer did not start or printed no address";

    // Five peers ask at once.
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (int i = 0; i < 5; ++i) {
        peers.push_back(std::make_unique<RawPeer>("127.0.0.1", sharer.port, budget.Left(30s)));
        ASSERT_TRUE(peers.back()->ok()) << "peer " << i << " did not get through the opening messages";
    }
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(peers[i]->RequestPermission("peer " + std::to_string(i), "let me in"));

    ASSERT_TRUE(WaitFor(budget.Deadline(60s), [&] { return sharer.Prompts() >= 1; }))
        << "no permission prompt came up on the sharer's desktop";
    // Four of them are refused at once while the one prompt is open; the fifth waits for the user.
    std::vector<int> outcome(peers.size(), -1); // -1 no answer yet, 0 refused
    int refused = 0;
    WaitFor(
        budget.Deadline(30s),
        [&] {
            for (size_t i = 0; i < peers.size(); ++i) {
                if (outcome[i] == 0)
                    continue;
                const int r = peers[i]->WaitOutcome(100ms);
                if (r == 0 || (r < 0 && peers[i]->WaitClosed(0ms))) {
                    outcome[i] = 0;
                    ++refused;
                }
            }
            return refused >= 4;
        },
        0ms);
    int waiting = -1;
    for (size_t i = 0; i < peers.size(); ++i)
        if (outcome[i] != 0)
            waiting = static_cast<int>(i);
    EXPECT_EQ(refused, 4) << "every request but one must be refused while a prompt is open";
    ASSERT_GE(waiting, 0) << "no request is waiting for the user";
    EXPECT_EQ(sharer.Prompts(), 1) << "more than one permission prompt on the sharer's desktop";

    // The waiting peer leaves: its prompt goes.
    peers[waiting]->Close();
    EXPECT_TRUE(WaitFor(budget.Deadline(30s), [&] { return sharer.Prompts() == 0; }))
        << "the prompt stayed after its peer left";

    // The next request gets a prompt of its own.
    RawPeer next("127.0.0.1", sharer.port, budget.Left(30s));
    ASSERT_TRUE(next.ok());
    ASSERT_TRUE(next.RequestPermission("next", "again"));
    EXPECT_TRUE(WaitFor(budget.Deadline(60s), [&] { return sharer.Prompts() == 1; }))
        << "a later request after the prompt went got none";

    EXPECT_EQ(sharer.End(budget), 0) << sharer.app->Errors();
    const std::string log = sharer.Log();
    EXPECT_NE(log.find("left before its permission request was answered"), std::string::npos) << log;
    EXPECT_NE(log.find("refused: another one is being answered"), std::string::npos) << log;
}

TEST_P(PromptRoad, APromptClosesWhenThePendingTimeRunsOut)
{
    const Budget budget(200s);
    const std::string config = "{\"ShowMainWindowOnLaunch\": false, \"LoggingLevel\": 2, \"PendingSessionTimeout\": 8}";
    Sharer sharer(GetParam(), config, kLoopbackArgs, budget);
    ASSERT_TRUE(sharer.ok());
    RawPeer peer("127.0.0.1", sharer.port, budget.Left(30s));
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(peer.RequestPermission("patient", "still here"));
    ASSERT_TRUE(WaitFor(budget.Deadline(60s), [&] { return sharer.Prompts() == 1; })) << "no prompt came up";
    // Nobody answers: the prompt closes and the request is refused, though the peer stays connected.
    EXPECT_TRUE(WaitFor(budget.Deadline(60s), [&] { return sharer.Prompts() == 0; }))
        << "the prompt outlived the pending time";
    EXPECT_LE(peer.WaitOutcome(budget.Left(30s)), 0) << "the request was not refused";
    EXPECT_EQ(sharer.End(budget), 0) << sharer.app->Errors();
    EXPECT_NE(sharer.Log().find("was not answered within 8 s"), std::string::npos) << sharer.Log();
}

TEST_P(PromptRoad, SigtermWithAPromptOpenEndsTheApplication)
{
    const Budget budget(200s);
    Sharer sharer(GetParam(), kHidden, kLoopbackArgs, budget);
    ASSERT_TRUE(sharer.ok());
    RawPeer peer("127.0.0.1", sharer.port, budget.Left(30s));
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(peer.RequestPermission("stays", "until the end"));
    ASSERT_TRUE(WaitFor(budget.Deadline(60s), [&] { return sharer.Prompts() == 1; })) << "no prompt came up";
    sharer.app->Signal(SIGTERM);
    const auto code = sharer.app->Wait(budget.Left(60s));
    ASSERT_TRUE(code.has_value()) << "the application did not end on SIGTERM with a prompt open";
    EXPECT_EQ(*code, 0) << "SIGTERM ends the application as File > Exit does\n" << sharer.Log() << sharer.app->Errors();
    EXPECT_TRUE(peer.WaitClosed(budget.Left(10s)));
}

INSTANTIATE_TEST_SUITE_P(WindowManager, PromptRoad, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "openbox" : "none"; });

TEST(GuessRoad, GuessingIsSlowedThenLockedOutWhileAnotherAddressLogsIn)
{
    // A second address for the honest viewer: the test runs in a network of its own.
    KYT_ROAD_IN_PRIVATE_NETWORK();
    const Budget budget(240s);
    Sharer sharer(false, kHidden, {"--source-port", "0", "--control-mode", "server"}, budget);
    ASSERT_TRUE(sharer.ok()) << "the sharer did not start or printed no address";
    ASSERT_EQ(sharer.host, kPrivateAddress);

    // The guesser on loopback: wrong passwords, as fast as the sharer answers, until it is locked out.
    struct Guess {
        double at; // seconds since the loop started
        int outcome;
    };
    std::vector<Guess> guesses;
    const auto start = Clock::now();
    auto seconds = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
    bool locked = false;
    for (int connection = 0; !locked && connection < 40 && budget.Left(60s) > 0ms; ++connection) {
        RawPeer guesser("127.0.0.1", sharer.port, budget.Left(30s));
        if (!guesser.ok())
            continue;
        for (int attempt = 0; guesser.retry() && !locked; ++attempt) {
            const int outcome =
                guesser.TryPassword("guesser", "wrong-" + std::to_string(guesses.size()), budget.Left(30s));
            if (outcome < 0)
                break;
            EXPECT_EQ(outcome, 0) << "a wrong password was taken";
            // Refused at the first attempt of a connection with no retry allowed: the address is locked out.
            locked = attempt == 0 && !guesser.retry();
            if (!locked)
                guesses.push_back({seconds(), outcome});
        }
    }
    ASSERT_TRUE(locked) << "the guesser was never locked out after " << guesses.size() << " guesses";
    ASSERT_GE(guesses.size(), 3u);
    // The rates, for the record: the free guesses, then the throttled ones.
    const double freeRate = 2 / std::max(guesses[1].at, 1e-3);
    const double throttledRate = (guesses.size() - 2) / std::max(guesses.back().at - guesses[1].at, 1e-3);
    std::cout << "guesses before the throttle: " << freeRate << "/s; while throttled: " << throttledRate << "/s over "
              << guesses.size() << " guesses until the lockout at " << guesses.back().at << " s" << std::endl;
    RecordProperty("free_guesses_per_second", std::to_string(freeRate));
    RecordProperty("throttled_guesses_per_second", std::to_string(throttledRate));

    // Locked out: even the right password from that address is refused now.
    {
        RawPeer again("127.0.0.1", sharer.port, budget.Left(30s));
        ASSERT_TRUE(again.ok());
        EXPECT_NE(again.TryPassword("guesser", sharer.password, budget.Left(30s)), 1) << "a locked-out address got in";
    }
    // The honest viewer from the other address logs in with the printed password, at once.
    RawPeer honest(kPrivateAddress, sharer.port, budget.Left(30s), kPrivateAddress);
    ASSERT_TRUE(honest.ok()) << "the honest viewer did not get through the opening messages";
    EXPECT_EQ(honest.TryPassword("viewer", sharer.password, budget.Left(30s)), 1)
        << "the honest viewer from another address was refused";

    EXPECT_EQ(sharer.End(budget), 0) << sharer.app->Errors();
    const std::string log = sharer.Log();
    EXPECT_NE(log.find("127.0.0.1 is throttled after"), std::string::npos) << "no warning that the source was slowed\n"
                                                                           << log;
    EXPECT_NE(log.find("127.0.0.1 is locked out"), std::string::npos) << "no warning of the lockout\n" << log;
    EXPECT_EQ(log.find(kPrivateAddress + std::string(" is throttled")), std::string::npos)
        << "the honest viewer's address was throttled";
}

} // namespace
