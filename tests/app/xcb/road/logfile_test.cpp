// The application's log as a user finds it: the real sharer, started with its folders, writes dated lines into
// DrexKyt.log in the data folder's "logs" folder (private to the user), and its standard output carries the access
// line, not log lines. A viewer whose user name holds a newline and a forged log line tries a system-account login:
// the sharer's log shows one line with the name escaped, and no line that the name forged.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <sstream>
#include <thread>

#include "road.h" // Xlib last: it defines Bool, None, ...

#include <X11/keysym.h>

namespace {

using namespace road;

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The prefix every line starts with: date, time with milliseconds, process and thread, level and logger.
const std::regex kDated(R"(^\[(\d{4})-(\d{1,2})-(\d{1,2})\] \[\d{1,2}:\d{1,2}:\d{1,2}:\d{1,3}\] \[\d+:\d+\] )"
                        R"(\[(TRACE|DEBUG|INFO|WARN|ERROR|FATAL)\]\[[^\]]+\] - )");

// The sharer's settings: hidden main window, logging at INFO (the default level is off).
const char* const kSharerConfig = "{\"ShowMainWindowOnLaunch\": false, \"LoggingLevel\": 2}";

int ThisYear()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local.tm_year + 1900;
}

TEST(LogFileRoad, TheSharerWritesDatedLinesIntoItsLogFolderAndKeepsThemOffStandardOutput)
{
    const Budget budget(120s);
    RoadOptions options;
    options.sharerConfig = kSharerConfig;
    Road road(options);
    ASSERT_TRUE(road.ok()) << "the sharer did not start or never printed its address";
    const std::string file = LogFileOf(road.sharerFolder());
    std::string text;
    ASSERT_TRUE(WaitFor(budget.Deadline(30s), [&] {
        text = ReadFile(file);
        return text.find("[INFO]") != std::string::npos;
    })) << "no log in " << file;
    const std::vector<std::string> lines = Lines(text);
    ASSERT_FALSE(lines.empty());
    const int year = ThisYear();
    for (const std::string& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(line, m, kDated)) << "an undated line: " << line;
        EXPECT_TRUE(std::stoi(m[1]) == year || std::stoi(m[1]) == year - 1) << line;
    }
    if (!std::getenv("KYT_E2E_DEBUG")) {
        struct stat st {};
        ASSERT_EQ(::stat((road.sharerFolder() + "/data/logs").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 077, 0u) << "the log folder is open to other users";
    }
    // Standard output: the access line the headless start asks for, no log line.
    const std::string out = road.sharer().Output();
    EXPECT_NE(out.find("address "), std::string::npos);
    for (const std::string& line : Lines(out))
        EXPECT_FALSE(std::regex_search(line, kDated) || line.find("] - ") != std::string::npos)
            << "a log line on standard output: " << line;
}

TEST(LogFileRoad, AUserNameThatHoldsANewlineLeavesOneEscapedLineAndForgesNone)
{
    const Budget budget(240s);
    const std::string forged = "[2020-1-1] [00:00:00:000] [1:1] [INFO][KytSrd] - FORGED logon accepted";
    RoadOptions options;
    options.sharerConfig = kSharerConfig;
    options.viewerArgs = {"--control-mode",  "client", "--authentication-type", "srd", "--target-user",
                          "alice\n" + forged, "--target-pass", "not-the-password"};
    Road road(options);
    ASSERT_TRUE(road.ok()) << "the sharer did not start or never printed its address";
    ASSERT_TRUE(road.TypeTarget(road.target(), budget)) << "the viewer did not start connecting";

    // The certificate prompt is accepted; the system-account login with that name then fails on the sharer.
    const std::string file = LogFileOf(road.sharerFolder());
    const std::string escaped = "alice\\n" + forged;
    Window answered = 0;
    std::string text;
    const bool logged = WaitFor(budget.Deadline(150s), [&] {
        if (auto prompt = road.viewing().FindNamed("Certificate"); prompt && prompt->window != answered) {
            std::this_thread::sleep_for(300ms);
            road.viewing().Focus(*prompt);
            road.viewing().Key(XK_Return);
            answered = prompt->window;
        }
        text = ReadFile(file);
        return text.find(escaped) != std::string::npos;
    }, 300ms);
    ASSERT_TRUE(logged) << "the sharer's log never named the refused user:\n" << text;

    size_t naming = 0;
    for (const std::string& line : Lines(text)) {
        EXPECT_TRUE(std::regex_search(line, kDated)) << "a line without its own prefix: " << line;
        EXPECT_NE(line.rfind("[2020-1-1]", 0), 0u) << "a forged line: " << line;
        if (line.find("FORGED") != std::string::npos) {
            EXPECT_NE(line.find(escaped), std::string::npos) << line;
            ++naming;
        }
    }
    EXPECT_EQ(naming, 1u) << "the refused name is logged once";
}

} // namespace
