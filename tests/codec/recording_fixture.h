// Helpers for the recording tests: generated frames, the independent tools that judge a recording (ffprobe,
// ffmpeg, mkvinfo) and libwebm's own parser as a reader of the container.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kyt_test {

// An RGB32 frame (blue, green, red, 255) of width x height: a gradient with a square whose position depends on step.
std::vector<uint8_t> MovingFrame(uint32_t width, uint32_t height, uint32_t step);
// A frame of noise from a seed: hard to compress.
std::vector<uint8_t> NoiseFrame(uint32_t width, uint32_t height, uint32_t seed);
// A frame of one colour.
std::vector<uint8_t> SolidFrame(uint32_t width, uint32_t height, uint8_t blue, uint8_t green, uint8_t red);

struct CommandResult {
    int exitCode = -1;
    std::string output; // standard output and standard error, in order
};
// Runs a shell command line.
CommandResult RunCommand(const std::string& command);
// The path quoted for the shell.
std::string Quote(const std::string& path);

// What libwebm's parser found in a WebM file.
struct ParsedWebM {
    bool ok = false; // the whole file parsed
    uint64_t timecodeScale = 0;
    double duration = 0;
    int64_t dateUtc = 0;
    std::string muxingApp;
    std::string writingApp;
    std::string codecId;
    uint64_t trackNumber = 0;
    uint64_t pixelWidth = 0;
    uint64_t pixelHeight = 0;
    struct Block {
        uint64_t timeMs; // cluster time code + block time code
        bool key;
    };
    std::vector<Block> blocks;
    size_t cuePoints = 0;
};
ParsedWebM ParseWebM(const std::string& path);

// The names of the entries of a folder, sorted.
std::vector<std::string> ListFolder(const std::string& folder);

} // namespace kyt_test
