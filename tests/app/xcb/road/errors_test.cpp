// What the user is told when a connection does not come about: a wrong password brings the credentials window back
// with the failure's text and an empty password box (the right password typed into it then connects), the sharer
// logs each failed attempt with the viewer's address and never the password, and after the allowed attempts the
// attempt ends with the status text. Targets that cannot be reached, or cannot be targets at all, each give their
// own translated message, never a raw text key. Both applications log at INFO into their folders: the message
// windows and the credentials window log what they show, which the test reads back.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "road.h" // Xlib last: it defines Bool, None, ...

#include <X11/keysym.h>

namespace {

using namespace road;

std::vector<std::string> kLogAtInfo(const std::string& folder)
{
    return {"WLOG_LEVEL=INFO", "WLOG_APPENDER=FILE", "WLOG_FILEAPPENDER_OUTPUT_FILE_PATH=" + folder};
}

size_t Count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

class ErrorsRoad : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(logs_.ok());
        std::filesystem::create_directories(logs_.Path("sharer"));
        std::filesystem::create_directories(logs_.Path("viewer"));
        RoadOptions options;
        options.windowManager = windowManager_;
        road_ = std::make_unique<Road>(WithLogs(options));
        ASSERT_TRUE(road_->ok()) << "the sharer did not start or never printed its address";
    }

    RoadOptions WithLogs(RoadOptions options)
    {
        options.sharerEnv = kLogAtInfo(logs_.Path("sharer"));
        options.viewerEnv = kLogAtInfo(logs_.Path("viewer"));
        return options;
    }
    std::string SharerLog() { return Logged(logs_.Path("sharer")) + Logged(road_->sharerFolder()); }
    std::string ViewerLog() { return Logged(logs_.Path("viewer")) + Logged(road_->viewerFolder()); }

    // Focuses the main window, replaces the target box's text and presses Return (Connect).
    void Target(const TopLevel& main, const std::string& target)
    {
        road_->viewing().Focus(main);
        std::this_thread::sleep_for(300ms);
        road_->viewing().Chord({XK_Control_L, XK_a});
        road_->viewing().Type(target);
        road_->viewing().Key(XK_Return);
    }

    // A window of the viewer other than the main window whose name contains `part`.
    std::optional<TopLevel> Other(const TopLevel& main, const std::string& part)
    {
        return road_->viewing().Find(
            [&](const TopLevel& t) { return t.window != main.window && t.name.find(part) != std::string::npos; });
    }

    // Answers a prompt window with a key once it is up.
    bool Answer(const TopLevel& window, KeySym key)
    {
        std::this_thread::sleep_for(300ms);
        road_->viewing().Focus(window);
        road_->viewing().Key(key);
        return true;
    }

    bool windowManager_ = GetParam();
    kyt_test::TempDir logs_{"drexkyt_errors_logs"};
    std::unique_ptr<Road> road_;
};

// Types `password` into the credentials window `login` (after the text it holds, nothing selected first).
void TypePassword(Desktop& desktop, const TopLevel& login, const std::string& password, bool replace)
{
    std::this_thread::sleep_for(300ms);
    desktop.Focus(login);
    if (replace)
        desktop.Chord({XK_Control_L, XK_a});
    desktop.Type(password);
    desktop.Key(XK_Return);
}

TEST_P(ErrorsRoad, AWrongPasswordIsToldTheFieldIsClearedAndTheRightOneThenConnects)
{
    const Budget budget(270s);
    const auto main = road_->StartViewer(budget);
    ASSERT_TRUE(main.has_value()) << "the viewer's main window never came up";
    Target(*main, road_->target());

    const std::string wrong = "Wr0ngPassw0rd";
    std::optional<TopLevel> first;
    ASSERT_TRUE(WaitFor(budget.Deadline(90s), [&] {
        if (auto prompt = Other(*main, "Certificate")) {
            Answer(*prompt, XK_Return);
            WaitFor(budget.Deadline(10s), [&] { return !Other(*main, "Certificate"); });
        }
        first = Other(*main, "Security");
        return first.has_value();
    })) << "the credentials window never came up";
    TypePassword(road_->viewing(), *first, wrong, true);

    // The credentials window comes again (a new window), and says why.
    std::optional<TopLevel> again;
    ASSERT_TRUE(WaitFor(budget.Deadline(60s), [&] {
        again = road_->viewing().Find([&](const TopLevel& t) {
            return t.window != first->window && t.name.find("Security") != std::string::npos;
        });
        return again.has_value();
    })) << "the credentials window did not come back after the wrong password";
    EXPECT_TRUE(WaitFor(budget.Deadline(20s), [&] {
        return ViewerLog().find("asking again: \"The authentication sequence has failed.\"") != std::string::npos;
    })) << "the credentials window did not show the failure's text:\n" << ViewerLog();

    // The sharer logged the failed attempt with the viewer's address, and not what was typed.
    EXPECT_TRUE(WaitFor(budget.Deadline(20s), [&] {
        return std::regex_search(SharerLog(), std::regex("authentication attempt 1 from 127\\.0\\.0\\.1:[0-9]+ failed"));
    })) << "the sharer did not log the failed attempt:\n" << SharerLog();
    EXPECT_EQ(SharerLog().find(wrong), std::string::npos) << "the sharer logged the password";
    EXPECT_EQ(ViewerLog().find(wrong), std::string::npos) << "the viewer logged the password";

    // Typed without selecting anything first: only an empty box makes this the right password.
    TypePassword(road_->viewing(), *again, road_->password(), false);
    EXPECT_TRUE(WaitFor(budget.Deadline(90s), [&] { return road_->SessionWindow().has_value(); }))
        << "the right password typed into the cleared box did not connect";
}

TEST_P(ErrorsRoad, AfterTheAllowedAttemptsTheAttemptEndsWithTheStatusText)
{
    const Budget budget(270s);
    const auto main = road_->StartViewer(budget);
    ASSERT_TRUE(main.has_value());
    Target(*main, road_->target());

    const std::string ended = "Drex Kyt: The authentication sequence has failed.";
    std::set<Window> answered;
    int prompts = 0;
    WaitFor(budget.Deadline(180s), [&] {
        if (auto prompt = Other(*main, "Certificate")) {
            Answer(*prompt, XK_Return);
            WaitFor(budget.Deadline(10s), [&] { return !Other(*main, "Certificate"); });
        }
        if (auto login = Other(*main, "Security"); login && !answered.count(login->window)) {
            answered.insert(login->window);
            ++prompts;
            TypePassword(road_->viewing(), *login, "wrong" + std::to_string(prompts), true);
        }
        return ViewerLog().find(ended) != std::string::npos || prompts > 8;
    }, 300ms);
    EXPECT_NE(ViewerLog().find(ended), std::string::npos)
        << "no message ended the attempt after " << prompts << " wrong passwords:\n" << ViewerLog();
    RecordProperty("prompts", prompts);
    // The sharer allows three more attempts after the first: the fourth failure ends the attempt.
    EXPECT_EQ(prompts, 4);
    const std::string sharer = SharerLog();
    EXPECT_EQ(Count(sharer, "authentication attempt "), static_cast<size_t>(prompts)) << sharer;
    EXPECT_NE(sharer.find("no further attempt is allowed"), std::string::npos) << sharer;
    // The message window is up, and no credentials window comes again.
    EXPECT_TRUE(road_->viewing()
                    .Find([&](const TopLevel& t) { return t.window != main->window && t.name == "Drex Kyt"; })
                    .has_value());
    EXPECT_FALSE(Other(*main, "Security").has_value());
}

// Each target that cannot be reached or cannot be one gives its own text in a message window, at once for those
// refused before any lookup; a declined certificate says so. No message is a raw text key. Each case runs in a
// viewer of its own, whose target box has the focus from the start.
TEST_P(ErrorsRoad, EachFailedTargetShowsItsOwnText)
{
    const Budget budget(290s);
    // A port bound on 127.0.0.1 but not listening: the connection is refused.
    const int closed = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(closed, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(closed, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    socklen_t length = sizeof(address);
    ASSERT_EQ(getsockname(closed, reinterpret_cast<sockaddr*>(&address), &length), 0);

    const std::string badPort = "The port of the target must be a number from 1 to 65535.";
    const struct {
        std::string target;
        std::string text;
        bool checkedFirst; // refused before any lookup
        bool declineCertificate;
    } cases[] = {
        {"127.0.0.1:" + std::to_string(ntohs(address.sin_port)), "The target host refused the connection.", false,
         false},
        {"nosuch.invalid:4489", "The target hostname could not be resolved.", false, false},
        {"a b::", "The target is not a valid ID, host name or address.", true, false},
        {":4489", "The target has no host name or address before its port.", true, false},
        {"127.0.0.1:70000", badPort, true, false},
        {"127.0.0.1:0", badPort, true, false},
        {"127.0.0.1:-5", badPort, true, false},
        {road_->target(), "The TLS server certificate could not be validated.", false, true},
    };
    Desktop& desktop = road_->viewing();
    int n = 0;
    for (const auto& c : cases) {
        const std::string folder = logs_.Path("viewer" + std::to_string(++n));
        std::filesystem::create_directories(folder + "/logs");
        // No broker: a host name without a port would otherwise wait for the broker client, which has none to reach.
        ASSERT_TRUE(WriteFile(folder + "/data/DrexKyt.cfg", "{\"VazEnabled\": false}"));
        std::optional<TopLevel> main;
        {
            App viewer(desktop.name(), folder, {"--control-mode", "client"}, kLogAtInfo(folder + "/logs"));
            ASSERT_TRUE(viewer.ok());
            WaitFor(budget.Deadline(90s), [&] {
                main = desktop.Find([](const TopLevel& t) { return t.name == "Drex Kyt"; });
                return main.has_value();
            });
            ASSERT_TRUE(main.has_value()) << c.target << ": the viewer's main window never came up";
            auto other = [&](const std::string& part) {
                return desktop.Find([&](const TopLevel& t) {
                    return t.window != main->window && t.name.find(part) != std::string::npos;
                });
            };
            // Keys typed before the window reads them are lost: typed again (over the old text) while nothing
            // answers.
            bool answered = false;
            for (int attempt = 0; attempt < 3 && !answered; ++attempt) {
                desktop.Focus(*main);
                std::this_thread::sleep_for(300ms);
                if (attempt > 0)
                    desktop.Chord({XK_Control_L, XK_a});
                desktop.Type(c.target);
                desktop.Key(XK_Return);
                answered = WaitFor(budget.Deadline(20s), [&] { return other("").has_value(); });
            }
            const std::string shown = "Drex Kyt: " + c.text;
            std::optional<TopLevel> box;
            const bool told = WaitFor(budget.Deadline(45s), [&] {
                if (auto prompt = other("Certificate"))
                    Answer(*prompt, c.declineCertificate ? XK_Escape : XK_Return);
                box = desktop.Find([&](const TopLevel& t) { return t.window != main->window && t.name == "Drex Kyt"; });
                return box && Logged(folder).find(shown) != std::string::npos;
            });
            const std::string log = Logged(folder);
            EXPECT_TRUE(told) << c.target << ": no message window said \"" << c.text << "\":\n" << log;
            EXPECT_FALSE(std::regex_search(log, std::regex("Drex Kyt: (wnd|kstatus)[A-Za-z]*\\.")))
                << c.target << ": a message showed a raw text key:\n" << log;
            // Refused before any lookup: no connection attempt was made.
            EXPECT_EQ(log.find("was refused: wndMain.msgTarget") != std::string::npos, c.checkedFirst) << c.target;
            if (c.checkedFirst) {
                EXPECT_EQ(log.find("connecting to "), std::string::npos) << c.target;
            }
            if (box)
                Answer(*box, XK_Return);
            EXPECT_FALSE(other("Security").has_value()) << c.target;
        }
        // The viewer has ended: its windows go with it.
        WaitFor(budget.Deadline(15s), [&] { return !desktop.FindNamed("Drex Kyt").has_value(); });
    }
    close(closed);
}

INSTANTIATE_TEST_SUITE_P(WindowManager, ErrorsRoad, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "openbox" : "none"; });

} // namespace
