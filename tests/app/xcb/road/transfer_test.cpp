// Files a viewer sends to the real sharer land in the sharer's download folder, under the names the file-transfer
// checks give them, and nowhere else; an execution request gets its answer; a large transfer does not grow the
// sharer's memory with its size. The viewer's side is the test peer kyt_transfer_peer, which logs in like a viewer
// and drives the channels' client ends, so that it can send what the application's windows never would.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <set>

#include "road.h" // Xlib last: it defines Bool, None, ...

namespace {

using namespace road;
namespace fs = std::filesystem;

std::string Hex(const std::string& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string Read(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The peer's next line that is not one of its log lines ("[time] [pid:tid] [LEVEL][logger] - ...").
std::optional<std::string> Answer(App& peer, const Budget& budget)
{
    while (auto line = peer.ReadLine(budget.Left(240s))) {
        if (!line->empty() && (*line)[0] != '[')
            return line;
    }
    return std::nullopt;
}

// The peer's answer lines, one per step, up to "done".
std::vector<std::string> Lines(App& peer, const Budget& budget)
{
    std::vector<std::string> lines;
    while (auto line = Answer(peer, budget)) {
        if (*line == "done")
            break;
        lines.push_back(*line);
    }
    return lines;
}

// "VmRSS" or "VmHWM" of a process, in KiB; 0 when it cannot be read.
long Memory(pid_t pid, const std::string& field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0)
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
    return 0;
}

std::string Environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The sharer's options: the exit code is read at the end, so the one leak at exit that is not ours (the D-Bus
// library's, which Qt keeps to the end) is suppressed.
RoadOptions SharerOptions(const std::string& config = "{\"ShowMainWindowOnLaunch\": false}")
{
    static const std::string file = [] {
        const std::string path = ::testing::TempDir() + "drexkyt_transfer_lsan.supp";
        WriteFile(path, "leak:libdbus-1.so\n");
        return path;
    }();
    RoadOptions options;
    options.sharerConfig = config;
    options.sharerEnv = {"LSAN_OPTIONS=suppressions=" + file};
    return options;
}

// The sharer ends on SIGTERM as the user's session ends it: exit code 0, no sanitizer report.
void ExpectCleanEnd(Road& road, const Budget& budget)
{
    road.sharer().Signal(SIGTERM);
    EXPECT_EQ(road.sharer().Wait(budget.Left(60s)).value_or(-1), 0) << road.sharer().Errors();
    EXPECT_EQ(road.sharer().Errors().find("Sanitizer"), std::string::npos) << road.sharer().Errors();
}

TEST(TransferRoad, HostileNamesStayInTheDownloadFolderAndAnOrdinaryFileArrivesIntact)
{
    const Budget budget(270s);
    Road road(SharerOptions());
    ASSERT_TRUE(road.ok()) << "the sharer did not start or never printed its address";
    const fs::path downloads = road.sharerFolder() + "/downloads";
    const fs::path outside = road.folder() + "/outside";
    fs::create_directories(downloads);
    fs::create_directories(outside);
    // A link in the download folder to a place outside it: a file of that name must not be written through it.
    fs::create_symlink(outside / "target.txt", downloads / "link.txt");
    // An ordinary file of an odd size, not a whole number of chunks.
    std::string content(300001, '\0');
    std::mt19937 random(44);
    for (char& c : content)
        c = static_cast<char>(random());
    const fs::path source = road.folder() + "/source";
    fs::create_directories(source);
    std::ofstream(source / "ordinary.bin", std::ios::binary) << content;

    struct Case {
        std::string name;
        uint64_t announced, sent;
        bool created, complete;
        std::string lands; // the name in the download folder; empty when nothing stays
    } cases[] = {
        {"../escape.txt", 5, 5, true, true, "escape.txt"},
        {(outside / "absolute.txt").string(), 6, 6, true, true, "absolute.txt"},
        {"..\\..\\windows.txt", 7, 7, true, true, "windows.txt"},
        {"link.txt", 8, 8, true, true, "link - 2.txt"},
        {std::string("nul\0hidden.txt", 14), 3, 3, false, false, ""},
        {std::string(4096, 'a'), 3, 3, false, false, ""},
        {"more.txt", 10, 20, true, false, ""},
        {"..", 1, 1, false, false, ""},
        {"folder/", 1, 1, false, false, ""},
        {"", 1, 1, false, false, ""},
    };
    std::vector<std::string> args = {road.target(), road.password()};
    for (const Case& c : cases)
        args.push_back("name:" + Hex(c.name) + ":" + std::to_string(c.announced) + ":" + std::to_string(c.sent));
    args.push_back("file:" + (source / "ordinary.bin").string());
    args.push_back("exec:echo ran on the sharer; exit 3");
    App peer(Program{KYT_TRANSFER_PEER}, "", road.folder() + "/peer", args);
    ASSERT_TRUE(peer.ok());
    ASSERT_EQ(Answer(peer, budget).value_or(""), "ready") << peer.Output() << peer.Errors();
    const std::vector<std::string> lines = Lines(peer, budget);
    ASSERT_EQ(lines.size(), std::size(cases) + 2) << peer.Output() << peer.Errors();

    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(lines[i], "name " + std::to_string(i) + " created " + std::to_string(c.created) + " complete " +
                                std::to_string(c.complete))
            << "name " << Hex(c.name);
        if (!c.lands.empty()) {
            EXPECT_EQ(Read(downloads / c.lands), std::string(c.sent, 'h')) << c.lands;
        }
    }
    EXPECT_EQ(lines[std::size(cases)], "file ordinary.bin created 1 complete 1");
    EXPECT_TRUE(Read(downloads / "ordinary.bin") == content) << "the ordinary file did not arrive intact";
    EXPECT_EQ(lines[std::size(cases) + 1], "exec exit 3 output " + Hex("ran on the sharer\n"));

    // The download folder holds what the names became, the link untouched, and no partial file.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(downloads))
        names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"escape.txt", "absolute.txt", "windows.txt", "link.txt", "link - 2.txt",
                                            "ordinary.bin"}));
    EXPECT_TRUE(fs::is_symlink(downloads / "link.txt"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside / "target.txt"))) << "a file was written through the link";
    // Nothing the peer named landed anywhere else under the test's folder.
    EXPECT_TRUE(fs::is_empty(outside));
    for (const auto& entry : fs::recursive_directory_iterator(road.folder())) {
        const std::string name = entry.path().filename().string();
        if (entry.path().parent_path() == downloads || entry.path().parent_path() == source)
            continue;
        for (const char* sent : {"escape.txt", "absolute.txt", "windows.txt", "more.txt", "ordinary.bin"})
            EXPECT_NE(name, sent) << entry.path();
        EXPECT_EQ(name.find(".part"), std::string::npos) << entry.path();
    }
    EXPECT_EQ(peer.Wait(budget.Left(30s)).value_or(-1), 0) << peer.Errors();
    ExpectCleanEnd(road, budget);
}

// Where the settings have the user confirm execution, a viewer that has not asked for execution access (which the
// sharer's user would accept in the access prompt) is refused and told so; nothing runs.
TEST(TransferRoad, AnExecutionTheUserMustConfirmIsRefusedUntilAccessIsGranted)
{
    const Budget budget(200s);
    Road road(SharerOptions(R"({"ShowMainWindowOnLaunch": false, "AccessControl": {"Exec": 2}})"));
    ASSERT_TRUE(road.ok()) << "the sharer did not start or never printed its address";
    const fs::path mark = road.folder() + "/ran";
    App peer(Program{KYT_TRANSFER_PEER}, "", road.folder() + "/peer",
             {road.target(), road.password(), "exec:touch '" + mark.string() + "'"});
    ASSERT_TRUE(peer.ok());
    ASSERT_EQ(Answer(peer, budget).value_or(""), "ready") << peer.Output() << peer.Errors();
    const std::vector<std::string> lines = Lines(peer, budget);
    ASSERT_EQ(lines.size(), 1u) << peer.Output() << peer.Errors();
    EXPECT_EQ(lines[0], "exec aborted 0x80830003"); // refused: no access to execution
    EXPECT_FALSE(fs::exists(mark)) << "the command ran";
    EXPECT_EQ(peer.Wait(budget.Left(30s)).value_or(-1), 0) << peer.Errors();
    ExpectCleanEnd(road, budget);
}

// A large file goes through the sharer's transfer worker into the download folder: the sharer's memory does not
// grow with its size (before the worker ran, 500 MiB queued up as 526 MB of memory). KYT_ROAD_FLOOD_MIB sets the
// size (128 MiB unless set); the figures are printed.
TEST(TransferRoad, ALargeTransferDoesNotGrowTheSharersMemory)
{
    const Budget budget(290s);
    const char* asked = std::getenv("KYT_ROAD_FLOOD_MIB");
    const uint64_t mebibytes = asked ? std::strtoull(asked, nullptr, 10) : 128;
    ASSERT_GT(mebibytes, 0u);
    RoadOptions options = SharerOptions();
    // Freed memory goes back at once rather than into the sanitizer's quarantine, so that what is held is measured.
    const std::string asan = Environment("ASAN_OPTIONS");
    options.sharerEnv.push_back("ASAN_OPTIONS=" + asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=8");
    Road road(options);
    ASSERT_TRUE(road.ok()) << "the sharer did not start or never printed its address";
    const fs::path go = road.folder() + "/go";
    App peer(Program{KYT_TRANSFER_PEER}, "", road.folder() + "/peer",
             {road.target(), road.password(), "wait:" + go.string(), "flood:" + std::to_string(mebibytes)});
    ASSERT_TRUE(peer.ok());
    ASSERT_EQ(Answer(peer, budget).value_or(""), "ready") << peer.Output() << peer.Errors();
    const long rssBefore = Memory(road.sharer().pid(), "VmRSS");
    const long peakBefore = Memory(road.sharer().pid(), "VmHWM");
    std::ofstream(go) << "go";
    const std::vector<std::string> lines = Lines(peer, budget);
    ASSERT_EQ(lines.size(), 2u) << peer.Output() << peer.Errors();
    EXPECT_EQ(lines[0], "waited 1");
    EXPECT_EQ(lines[1], "flood sent " + std::to_string(mebibytes << 20) + " complete 1");
    const long rssAfter = Memory(road.sharer().pid(), "VmRSS");
    const long peakAfter = Memory(road.sharer().pid(), "VmHWM");
    std::printf("sharer memory for %llu MiB sent: VmRSS %ld -> %ld KiB, VmHWM %ld -> %ld KiB\n",
                static_cast<unsigned long long>(mebibytes), rssBefore, rssAfter, peakBefore, peakAfter);
    EXPECT_EQ(fs::file_size(road.sharerFolder() + "/downloads/flood.bin"), mebibytes << 20);
    ASSERT_GT(peakBefore, 0);
    // Far below the size sent: what the channel may queue is bounded (16 MiB) whatever the file's size.
    EXPECT_LT(peakAfter - peakBefore, 96 * 1024) << "the sharer's memory grew with the transfer";
    EXPECT_EQ(peer.Wait(budget.Left(30s)).value_or(-1), 0) << peer.Errors();
    ExpectCleanEnd(road, budget);
}

} // namespace
