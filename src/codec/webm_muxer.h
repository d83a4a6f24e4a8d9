// The WebM container of a session recording: one VP8 video track written to an open file as EBML header, segment
// (seek head, info, tracks), clusters of simple blocks and, at the end, the cues of the key frames. Sizes that are
// only known at the end (segment, clusters, duration) are written as placeholders and filled in by Finalize.
//
// Every block is written and flushed on its own. When a write fails (disk full, file removed) the file is cut back
// to the last whole block, no more blocks are written, and Finalize still closes the sizes in place so that what
// was written stays a playable file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kyt_webm {

// The segment information.
struct SegmentInfo {
    uint64_t timecodeScale = 1000000; // nanoseconds per time-code unit
    std::string muxingApp;
    std::string writingApp;
    int64_t dateUtc = 0; // nanoseconds since 2001-01-01 00:00 UTC
};

class Muxer {
public:
    // The file stays the caller's; the muxer writes from its current position, which must be the start.
    explicit Muxer(FILE* file);
    Muxer(const Muxer&) = delete;
    Muxer& operator=(const Muxer&) = delete;

    // Writes the EBML header, the segment start and the info and tracks of a V_VP8 track number 1; false on a
    // write failure.
    bool Start(const SegmentInfo& info, uint32_t width, uint32_t height);
    // Adds one compressed frame at a time code in nanoseconds (not below the previous one); a key frame starts a
    // new cluster and gets a cue. False when the frame could not be written, or after an earlier failure.
    bool AddFrame(const uint8_t* data, size_t size, uint64_t timeNs, bool keyFrame);
    // Closes the last cluster, writes the cues (unless writing failed before), the seek head, the duration (in
    // milliseconds, at least up to the last block) and the segment size, and flushes. False when any of it failed.
    bool Finalize(uint64_t durationMs);

    bool Failed() const { return failed_; }
    int Error() const { return error_; } // errno of the failure
    uint64_t BlockCount() const { return blocks_; }

private:
    struct Cue {
        uint64_t timeMs;
        uint64_t clusterPosition; // relative to the segment's data
    };

    bool Commit();                                                    // writes and flushes the buffer
    bool Patch(uint64_t position, const std::vector<uint8_t>& bytes); // overwrites bytes already committed
    void Fail(int error);
    bool CloseCluster();
    bool FileStillLinked();

    FILE* file_;
    std::vector<uint8_t> buffer_; // bytes not yet written
    uint64_t committed_ = 0;      // file bytes known to be written
    bool failed_ = false;
    int error_ = 0;
    bool finalized_ = false;

    uint64_t segmentDataStart_ = 0;
    uint64_t seekHeadPosition_ = 0;
    uint64_t infoPosition_ = 0;
    uint64_t tracksPosition_ = 0;
    uint64_t durationPosition_ = 0;
    uint64_t timecodeScale_ = 1000000;

    bool clusterOpen_ = false;
    uint64_t clusterPosition_ = 0; // the cluster's ID
    uint64_t clusterSizePosition_ = 0;
    uint64_t clusterTimeMs_ = 0;
    uint64_t lastTimeMs_ = 0;
    uint64_t blocks_ = 0;
    std::vector<Cue> cues_;
};

} // namespace kyt_webm
