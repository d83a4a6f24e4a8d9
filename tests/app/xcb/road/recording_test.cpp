// Recording on the user's road: in a session, the user opens the session window's menu, chooses Start Recording,
// lets the shared desktop change for a while and chooses Stop Recording; the recordings folder then holds one WebM
// file that ffprobe (an independent reader) reads as VP8 video of the shared desktop's size with frames and a
// duration. The folder is the RecordingPath setting's, or the temporary folder when it is unset. With and without a
// window manager on the viewer's side.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "road.h" // Xlib last: it defines Bool, None, ...

#include <X11/keysym.h>

namespace {

using namespace road;

// With KYT_E2E_COPY=<folder>, the processes' folders (their logs with KYT_E2E_DEBUG) are kept there.
struct KeepFolders {
    Road& road;
    ~KeepFolders()
    {
        if (const char* to = std::getenv("KYT_E2E_COPY"))
            std::system(("rm -rf '" + std::string(to) + "' && cp -r '" + road.folder() + "' '" + to + "'").c_str());
    }
};

std::vector<std::string> WebmFiles(const std::string& folder)
{
    std::vector<std::string> files;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        if (entry.path().extension() == ".webm")
            files.push_back(entry.path().string());
    return files;
}

// What ffprobe reads of a file: container, codec, size, frames and duration.
struct Probe {
    std::string format, codec;
    int width = 0, height = 0, frames = 0;
    double duration = 0;
};

Probe ProbeFile(const std::string& path)
{
    Probe p;
    const std::string out = Run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                "format=format_name,duration:stream=codec_name,width,height,nb_read_frames "
                                "-of default=noprint_wrappers=1 '" +
                                path + "' 2>/dev/null");
    size_t at = 0;
    while (at < out.size()) {
        const size_t end = out.find('\n', at);
        const std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? out.size() : end + 1;
        const size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        try {
            if (key == "format_name")
                p.format = value;
            else if (key == "codec_name")
                p.codec = value;
            else if (key == "width")
                p.width = std::stoi(value);
            else if (key == "height")
                p.height = std::stoi(value);
            else if (key == "nb_read_frames")
                p.frames = std::stoi(value);
            else if (key == "duration")
                p.duration = std::stod(value);
        } catch (...) {
            // "N/A" while the file is not complete
        }
    }
    return p;
}

// The popups open on the desktop: mapped override-redirect windows at the top (menus are such windows).
int Popups(Desktop& desktop)
{
    Display* d = desktop.display();
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    int popups = 0;
    XSync(d, False);
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count; ++i) {
            XWindowAttributes a;
            if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable && a.override_redirect)
                ++popups;
        }
        if (children)
            XFree(children);
    }
    return popups;
}

// Opens the session window's menu with a right click on the window's background and chooses the Session menu's
// recording item (Start or Stop Recording) with the keys: the first entry (Session) opened with Right, then up from
// its first item past the last one (Disconnect) to the recording item above it. Each key waits for its popup.
bool ChooseRecording(Road& road, const Budget& budget, int x, int y)
{
    Desktop& d = road.viewing();
    const int before = Popups(d);
    if (!WaitFor(budget.Deadline(20s), [&] {
            d.Click(x, y, 3);
            return WaitFor(Clock::now() + 3s, [&] { return Popups(d) > before; }, 100ms);
        }, 0ms))
        return false;
    std::this_thread::sleep_for(300ms);
    d.Key(XK_Down);
    d.Key(XK_Right);
    if (!WaitFor(budget.Deadline(10s), [&] { return Popups(d) > before + 1; }, 100ms))
        return false;
    std::this_thread::sleep_for(300ms);
    d.Key(XK_Up); // round to Disconnect
    d.Key(XK_Up);
    std::this_thread::sleep_for(200ms);
    d.Key(XK_Return);
    return WaitFor(budget.Deadline(10s), [&] { return Popups(d) <= before; }, 100ms);
}

struct RecordingCase {
    const char* name;
    bool windowManager;
    bool recordingPath; // RecordingPath set; otherwise the temporary folder ($TMPDIR) is used
};

class RecordingRoad : public ::testing::TestWithParam<RecordingCase> {};

TEST_P(RecordingRoad, StartedAndStoppedFromTheMenuGivesAWebMOfTheSession)
{
    const RecordingCase c = GetParam();
    const Budget budget(280s);
    kyt_test::TempDir recordings("drexkyt_recordings");
    ASSERT_TRUE(recordings.ok());
    RoadOptions options;
    options.windowManager = c.windowManager;
    if (c.recordingPath)
        options.viewerConfig = "{\"RecordingPath\": \"" + recordings.path() + "\"}";
    else
        options.viewerEnv = {"TMPDIR=" + recordings.path()};
    Road road(options);
    KeepFolders keep{road};
    ASSERT_TRUE(road.ok()) << "the sharer did not start or never printed its address";
    const auto picture = road.Connect(budget);
    ASSERT_TRUE(picture.has_value()) << "the session window never showed the shared desktop";
    const auto window = road.SessionWindow();
    ASSERT_TRUE(window.has_value());

    // The background around the picture, where a right click opens the window's menu: beside the picture when the
    // window is larger, else made by zooming out (Ctrl+Shift+Minus), which centres a smaller picture.
    const int px = picture->first, py = picture->second, pw = 800, ph = 600;
    int bx = -1, by = -1;
    if (window->x + window->width - (px + pw) > 20) {
        bx = px + pw + 10;
        by = py + ph / 2;
    } else {
        const bool zoomed = WaitFor(budget.Deadline(30s), [&] {
            road.viewing().Click(px + 50, py + 50); // the session window has the keys
            road.viewing().Chord({XK_Control_L, XK_Shift_L, XK_minus});
            return WaitFor(Clock::now() + 3s, [&] {
                const auto now = FindPicture(road.viewing(), pw, ph);
                return !now || *now != *picture;
            }, 300ms);
        }, 0ms);
        ASSERT_TRUE(zoomed) << "the picture fills the session window " << window->width << "x" << window->height
                            << " and zooming out did not change it";
        bx = window->x + 8;
        by = window->y + window->height / 2;
    }

    ASSERT_TRUE(ChooseRecording(road, budget, bx, by)) << "the menu did not open or close";
    // Frames flow: the desktop's picture changes while the recording runs.
    bool opened = false;
    for (int i = 0; i < 12 && Clock::now() < budget.Deadline(60s); ++i) {
        road.scene().Fill(i % 2 ? 0x2040C0 : 0xC04020);
        std::this_thread::sleep_for(400ms);
        opened = opened || !WebmFiles(recordings.path()).empty();
    }
    ASSERT_TRUE(opened || WaitFor(budget.Deadline(20s), [&] { return !WebmFiles(recordings.path()).empty(); }))
        << "no recording was opened in " << recordings.path();
    road.scene().Paint();
    ASSERT_TRUE(ChooseRecording(road, budget, bx, by)) << "the menu did not open or close";

    // Once the recording is closed, the file is a complete WebM of the session.
    Probe probe;
    const bool read = WaitFor(budget.Deadline(30s), [&] {
        const std::vector<std::string> files = WebmFiles(recordings.path());
        if (files.size() != 1)
            return false;
        probe = ProbeFile(files.front());
        return probe.duration > 0 && probe.frames > 0;
    }, 500ms);
    ASSERT_TRUE(read) << "no complete recording: format '" << probe.format << "' codec '" << probe.codec
                      << "' frames " << probe.frames << " duration " << probe.duration;
    EXPECT_NE(probe.format.find("webm"), std::string::npos) << probe.format;
    EXPECT_EQ(probe.codec, "vp8");
    EXPECT_EQ(probe.width, 800);
    EXPECT_EQ(probe.height, 600);
    EXPECT_GE(probe.frames, 2);
    EXPECT_GE(probe.duration, 1.0);

    // Stopped means stopped: while the desktop goes on changing, the file stays as it is and no other is opened.
    const std::string file = WebmFiles(recordings.path()).front();
    const auto size = std::filesystem::file_size(file);
    for (int i = 0; i < 5; ++i) {
        road.scene().Fill(i % 2 ? 0x30A030 : 0xA0A030);
        std::this_thread::sleep_for(400ms);
    }
    EXPECT_EQ(std::filesystem::file_size(file), size);
    EXPECT_EQ(WebmFiles(recordings.path()).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Folders, RecordingRoad,
                         ::testing::Values(RecordingCase{"none_setting", false, true},
                                           RecordingCase{"openbox_temporary", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
