/*
 * Makes test pictures, runs shell commands and reads recordings back, so that tests can check a
 * writer's output by other means. The frame makers return packed buffers of four bytes per pixel.
 * ParseWebM feeds a file to the parser, which calls a Collector, and that copies the values into
 * the ParsedWebM being returned. RunCommand hands its text to the shell, so paths in it need Quote
 * first.
 */
#include "recording_fixture.h"

#include <webm/callback.h>
#include <webm/file_reader.h>
#include <webm/webm_parser.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

namespace kyt_test {

std::vector<uint8_t> MovingFrame(uint32_t width, uint32_t height, uint32_t step)
{
    std::vector<uint8_t> frame(static_cast<size_t>(width) * height * 4);
    // A quarter of the shorter side, at least 4: 96 x 64 gives 16, so left runs over 0..79 and top
    // over 0..47. Step 12 gives left 84 % 80 = 4 and top 36. In a frame no larger than the square
    // the modulus is 1, which avoids a division by zero.
    const uint32_t side = std::max(4u, std::min(width, height) / 4);
    const uint32_t left = (step * 7) % (width > side ? width - side : 1);
    const uint32_t top = (step * 3) % (height > side ? height - side : 1);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            uint8_t* p = &frame[(static_cast<size_t>(y) * width + x) * 4];
            const bool inSquare = x >= left && x < left + side && y >= top && y < top + side;
            p[0] = inSquare ? 30 : static_cast<uint8_t>(x * 255 / width);
            p[1] = inSquare ? 220 : static_cast<uint8_t>(y * 255 / height);
            p[2] = inSquare ? 40 : 128;
            p[3] = 255;
        }
    }
    return frame;
}

std::vector<uint8_t> NoiseFrame(uint32_t width, uint32_t height, uint32_t seed)
{
    std::vector<uint8_t> frame(static_cast<size_t>(width) * height * 4);
    uint32_t state = seed * 2654435761u + 1;
    for (uint8_t& byte : frame) {
        // Unsigned overflow wraps, so a seed gives the same bytes on each run. The top byte is
        // taken because the low bits of such a generator repeat after short periods.
        state = state * 1664525u + 1013904223u;
        byte = static_cast<uint8_t>(state >> 24);
    }
    return frame;
}

std::vector<uint8_t> SolidFrame(uint32_t width, uint32_t height, uint8_t blue, uint8_t green, uint8_t red)
{
    std::vector<uint8_t> frame(static_cast<size_t>(width) * height * 4);
    for (size_t i = 0; i < frame.size(); i += 4) {
        frame[i] = blue;
        frame[i + 1] = green;
        frame[i + 2] = red;
        frame[i + 3] = 255;
    }
    return frame;
}

CommandResult RunCommand(const std::string& command)
{
    CommandResult result;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return result;
    char buffer[4096];
    size_t n = 0;
    // Reads to the end before pclose, so the command can't block on a full pipe. Appending by
    // count keeps zero bytes, which raw video output contains.
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        result.output.append(buffer, n);
    const int status = pclose(pipe);
    // A command ended by a signal has no exit code and reports -1, like a pipe that failed to
    // open.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string Quote(const std::string& path)
{
    std::string quoted = "'";
    // A single quote can't be escaped inside single quotes, so it closes them, adds an escaped
    // quote and reopens them: a'b becomes 'a'\''b'.
    for (char c : path)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

namespace {

class Collector : public webm::Callback {
public:
    explicit Collector(ParsedWebM* parsed) : parsed_(parsed) {}

    webm::Status OnInfo(const webm::ElementMetadata&, const webm::Info& info) override
    {
        parsed_->timecodeScale = info.timecode_scale.value();
        parsed_->duration = info.duration.value();
        parsed_->dateUtc = info.date_utc.value();
        parsed_->muxingApp = info.muxing_app.value();
        parsed_->writingApp = info.writing_app.value();
        return webm::Status(webm::Status::kOkCompleted);
    }
    webm::Status OnTrackEntry(const webm::ElementMetadata&, const webm::TrackEntry& entry) override
    {
        parsed_->trackNumber = entry.track_number.value();
        parsed_->codecId = entry.codec_id.value();
        parsed_->pixelWidth = entry.video.value().pixel_width.value();
        parsed_->pixelHeight = entry.video.value().pixel_height.value();
        return webm::Status(webm::Status::kOkCompleted);
    }
    webm::Status OnClusterBegin(const webm::ElementMetadata&, const webm::Cluster& cluster,
                                webm::Action* action) override
    {
        // Kept for the blocks that follow, whose time codes are relative to their cluster.
        clusterTime_ = cluster.timecode.value();
        *action = webm::Action::kRead;
        return webm::Status(webm::Status::kOkCompleted);
    }
    webm::Status OnSimpleBlockBegin(const webm::ElementMetadata&, const webm::SimpleBlock& block,
                                    webm::Action* action) override
    {
        // The block's offset is signed. A negative one wraps in the cast and the sum wraps back:
        // 1000 and -5 give 995.
        parsed_->blocks.push_back({clusterTime_ + static_cast<uint64_t>(block.timecode), block.is_key_frame});
        *action = webm::Action::kRead;
        return webm::Status(webm::Status::kOkCompleted);
    }
    webm::Status OnCuePoint(const webm::ElementMetadata&, const webm::CuePoint&) override
    {
        ++parsed_->cuePoints;
        return webm::Status(webm::Status::kOkCompleted);
    }

private:
    ParsedWebM* parsed_;
    uint64_t clusterTime_ = 0;
};

} // namespace

ParsedWebM ParseWebM(const std::string& path)
{
    ParsedWebM parsed;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return parsed;
    // The reader takes ownership of the file and closes it when destroyed.
    webm::FileReader reader(file);
    Collector collector(&parsed);
    webm::WebmParser parser;
    parsed.ok = parser.Feed(&collector, &reader).completed_ok();
    return parsed;
}

std::vector<std::string> ListFolder(const std::string& folder)
{
    std::vector<std::string> names;
    std::error_code error;
    // With the error code a folder that can't be opened gives an empty list instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace kyt_test
