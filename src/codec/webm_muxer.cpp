/*
 * Builds a WebM byte stream from the inside out: an element's size comes before its content, so
 * children are collected in a byte vector first and then wrapped. Finished groups gather in
 * buffer_ until Commit appends them to the file. committed_ is the shared anchor: the position of
 * a byte still in the buffer is committed_ plus its offset there. Patch later overwrites the
 * eight-byte size placeholders without changing the file's length. The order of calls is Start,
 * then AddFrame for the frames, then Finalize once.
 */
#include "codec/webm_muxer.h"

#include <cerrno>
#include <cstring>
#include <random>

#include <sys/stat.h>
#include <unistd.h>

namespace kyt_webm {
namespace {

// Element IDs, with their length marker bits.
constexpr uint32_t ID_EBML = 0x1A45DFA3;
constexpr uint32_t ID_EBML_VERSION = 0x4286;
constexpr uint32_t ID_EBML_READ_VERSION = 0x42F7;
constexpr uint32_t ID_EBML_MAX_ID_LENGTH = 0x42F2;
constexpr uint32_t ID_EBML_MAX_SIZE_LENGTH = 0x42F3;
constexpr uint32_t ID_DOC_TYPE = 0x4282;
constexpr uint32_t ID_DOC_TYPE_VERSION = 0x4287;
constexpr uint32_t ID_DOC_TYPE_READ_VERSION = 0x4285;
constexpr uint32_t ID_SEGMENT = 0x18538067;
constexpr uint32_t ID_SEEK_HEAD = 0x114D9B74;
constexpr uint32_t ID_SEEK = 0x4DBB;
constexpr uint32_t ID_SEEK_ID = 0x53AB;
constexpr uint32_t ID_SEEK_POSITION = 0x53AC;
constexpr uint32_t ID_VOID = 0xEC;
constexpr uint32_t ID_INFO = 0x1549A966;
constexpr uint32_t ID_TIMECODE_SCALE = 0x2AD7B1;
constexpr uint32_t ID_DURATION = 0x4489;
constexpr uint32_t ID_DATE_UTC = 0x4461;
constexpr uint32_t ID_MUXING_APP = 0x4D80;
constexpr uint32_t ID_WRITING_APP = 0x5741;
constexpr uint32_t ID_TRACKS = 0x1654AE6B;
constexpr uint32_t ID_TRACK_ENTRY = 0xAE;
constexpr uint32_t ID_TRACK_NUMBER = 0xD7;
constexpr uint32_t ID_TRACK_UID = 0x73C5;
constexpr uint32_t ID_TRACK_TYPE = 0x83;
constexpr uint32_t ID_FLAG_LACING = 0x9C;
constexpr uint32_t ID_CODEC_ID = 0x86;
constexpr uint32_t ID_VIDEO = 0xE0;
constexpr uint32_t ID_PIXEL_WIDTH = 0xB0;
constexpr uint32_t ID_PIXEL_HEIGHT = 0xBA;
constexpr uint32_t ID_STEREO_MODE = 0x53B8;
constexpr uint32_t ID_CLUSTER = 0x1F43B675;
constexpr uint32_t ID_TIMECODE = 0xE7;
constexpr uint32_t ID_SIMPLE_BLOCK = 0xA3;
constexpr uint32_t ID_CUES = 0x1C53BB6B;
constexpr uint32_t ID_CUE_POINT = 0xBB;
constexpr uint32_t ID_CUE_TIME = 0xB3;
constexpr uint32_t ID_CUE_TRACK_POSITIONS = 0xB7;
constexpr uint32_t ID_CUE_TRACK = 0xF7;
constexpr uint32_t ID_CUE_CLUSTER_POSITION = 0xF1;

// Also stored in each block header as a one-byte coded number (0x80 | 1 = 0x81), so it has to stay
// between 1 and 126.
constexpr uint64_t TRACK_NUMBER = 1;
constexpr uint64_t TRACK_TYPE_VIDEO = 1;
constexpr uint64_t STEREO_MODE_MONO = 0;
constexpr const char* CODEC_VP8 = "V_VP8";
constexpr size_t SEEK_HEAD_RESERVE = 96; // room for three seek entries and a void element
constexpr size_t SIZE8 = 8;              // bytes of a size that is filled in later
// The marker bit plus 56 one bits, which EBML reserves for "size unknown". A reader can still walk
// a segment or cluster whose real size was never patched in.
constexpr uint64_t UNKNOWN_SIZE = 0x01FFFFFFFFFFFFFFULL;
constexpr uint64_t MAX_CLUSTER_SPAN_MS = 30000; // block time codes are 16-bit relative to their cluster

using Bytes = std::vector<uint8_t>;

// Takes the lowest bytes of the value, highest first: 0x4286 in two bytes gives 0x42, 0x86. Higher
// bits are dropped silently, so the caller has to pick a sufficient width.
void PutBigEndian(Bytes& out, uint64_t value, size_t bytes)
{
    for (size_t i = bytes; i-- > 0;)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void PutId(Bytes& out, uint32_t id)
{
    // The marker bits are part of the constant, so its magnitude alone gives the length: 0xEC
    // takes one byte, 0x2AD7B1 three.
    const size_t bytes = id > 0xFFFFFF ? 4 : id > 0xFFFF ? 3 : id > 0xFF ? 2 : 1;
    PutBigEndian(out, id, bytes);
}

void PutSize(Bytes& out, uint64_t size)
{
    size_t bytes = 1;
    // A size with all value bits set would mean "unknown", hence the - 1: 126 fits one byte
    // (0xFE), but 127 takes two (0x40, 0x7F).
    while (bytes < 8 && size >= (1ULL << (7 * bytes)) - 1)
        ++bytes;
    PutBigEndian(out, size | (1ULL << (7 * bytes)), bytes);
}

// A size of eight bytes, so that it can be rewritten in place.
void PutSize8(Bytes& out, uint64_t size)
{
    PutBigEndian(out, size | (1ULL << 56), SIZE8);
}

Bytes Size8(uint64_t size)
{
    Bytes out;
    PutSize8(out, size);
    return out;
}

// Uses the fewest bytes that hold the value, and one byte for 0. For example, 300 is written as
// size 2 and the bytes 0x01, 0x2C.
void PutUInt(Bytes& out, uint32_t id, uint64_t value)
{
    size_t bytes = 1;
    while (bytes < 8 && (value >> (8 * bytes)) != 0)
        ++bytes;
    PutId(out, id);
    PutSize(out, bytes);
    PutBigEndian(out, value, bytes);
}

// Fixed width whatever the value, for elements whose length has to be known beforehand or must not
// vary.
void PutUInt8(Bytes& out, uint32_t id, uint64_t value)
{
    PutId(out, id);
    PutSize(out, 8);
    PutBigEndian(out, value, 8);
}

void PutFloat(Bytes& out, uint32_t id, double value)
{
    uint64_t bits = 0;
    // Copies the bit pattern of the double; a cast would convert the number to an integer instead.
    std::memcpy(&bits, &value, sizeof(bits));
    PutUInt8(out, id, bits);
}

void PutString(Bytes& out, uint32_t id, const std::string& text)
{
    PutId(out, id);
    PutSize(out, text.size());
    out.insert(out.end(), text.begin(), text.end());
}

void PutBinary(Bytes& out, uint32_t id, const Bytes& data)
{
    PutId(out, id);
    PutSize(out, data.size());
    out.insert(out.end(), data.begin(), data.end());
}

void PutMaster(Bytes& out, uint32_t id, const Bytes& content)
{
    PutBinary(out, id, content);
}

Bytes IdBytes(uint32_t id)
{
    Bytes out;
    PutId(out, id);
    return out;
}

uint64_t RandomTrackUid()
{
    std::random_device device;
    const uint64_t uid = (static_cast<uint64_t>(device()) << 32) | device();
    return uid ? uid : 1; // any value but 0 identifies the track
}

} // namespace

Muxer::Muxer(FILE* file) : file_(file)
{
    // Every element group is written with one call; the stream's own buffer would only hide failures.
    if (file_)
        std::setvbuf(file_, nullptr, _IONBF, 0);
}

// Collects the whole file head in buffer_ and writes it with a single Commit, recording the
// positions that Finalize needs for its patches and seek entries.
bool Muxer::Start(const SegmentInfo& info, uint32_t width, uint32_t height)
{
    if (!file_) {
        Fail(EBADF);
        return false;
    }
    // AddFrame divides by this, so zero is replaced with one millisecond per unit.
    timecodeScale_ = info.timecodeScale ? info.timecodeScale : 1000000;

    Bytes ebml;
    PutUInt(ebml, ID_EBML_VERSION, 1);
    PutUInt(ebml, ID_EBML_READ_VERSION, 1);
    PutUInt(ebml, ID_EBML_MAX_ID_LENGTH, 4);
    PutUInt(ebml, ID_EBML_MAX_SIZE_LENGTH, 8);
    PutString(ebml, ID_DOC_TYPE, "webm");
    PutUInt(ebml, ID_DOC_TYPE_VERSION, 2);
    PutUInt(ebml, ID_DOC_TYPE_READ_VERSION, 2);
    PutMaster(buffer_, ID_EBML, ebml);

    PutId(buffer_, ID_SEGMENT);
    PutBigEndian(buffer_, UNKNOWN_SIZE, SIZE8);
    // Seek entries and cue positions count from here, the first byte after the segment's size
    // field; the size field itself is the eight bytes before it.
    segmentDataStart_ = committed_ + buffer_.size();

    seekHeadPosition_ = committed_ + buffer_.size();
    PutId(buffer_, ID_VOID);
    // One ID byte and one size byte precede the 94 zeros, which makes exactly 96 bytes. Finalize
    // overwrites this area with the seek head.
    PutSize(buffer_, SEEK_HEAD_RESERVE - 2);
    buffer_.insert(buffer_.end(), SEEK_HEAD_RESERVE - 2, 0);

    infoPosition_ = committed_ + buffer_.size();
    Bytes segmentInfo;
    PutUInt(segmentInfo, ID_TIMECODE_SCALE, timecodeScale_);
    const size_t durationOffset = segmentInfo.size() + 3; // after the two ID bytes and the size byte
    PutFloat(segmentInfo, ID_DURATION, 0.0);
    PutString(segmentInfo, ID_MUXING_APP, info.muxingApp);
    PutString(segmentInfo, ID_WRITING_APP, info.writingApp);
    // The cast keeps the two's complement bits, so a date before 2001 stays a negative number.
    PutUInt8(segmentInfo, ID_DATE_UTC, static_cast<uint64_t>(info.dateUtc));
    PutId(buffer_, ID_INFO);
    PutSize8(buffer_, segmentInfo.size());
    // Points at the eight bytes of the double itself. This holds because the size field just
    // written has a fixed width and the duration's offset was taken within segmentInfo.
    durationPosition_ = committed_ + buffer_.size() + durationOffset;
    buffer_.insert(buffer_.end(), segmentInfo.begin(), segmentInfo.end());

    tracksPosition_ = committed_ + buffer_.size();
    Bytes video;
    PutUInt(video, ID_PIXEL_WIDTH, width);
    PutUInt(video, ID_PIXEL_HEIGHT, height);
    PutUInt(video, ID_STEREO_MODE, STEREO_MODE_MONO);
    Bytes entry;
    PutUInt(entry, ID_TRACK_NUMBER, TRACK_NUMBER);
    PutUInt(entry, ID_TRACK_UID, RandomTrackUid());
    PutUInt(entry, ID_TRACK_TYPE, TRACK_TYPE_VIDEO);
    PutUInt(entry, ID_FLAG_LACING, 0);
    PutString(entry, ID_CODEC_ID, CODEC_VP8);
    PutMaster(entry, ID_VIDEO, video);
    Bytes tracks;
    PutMaster(tracks, ID_TRACK_ENTRY, entry);
    PutMaster(buffer_, ID_TRACKS, tracks);
    return Commit();
}

// A block, together with the head of a new cluster if it needs one, goes out in one Commit. State
// such as the cue, the last time and the block count changes only after that succeeded.
bool Muxer::AddFrame(const uint8_t* data, size_t size, uint64_t timeNs, bool keyFrame)
{
    if (failed_ || finalized_ || (!data && size))
        return false;
    uint64_t timeMs = timeNs / timecodeScale_;
    // Time codes never run backwards. This also keeps the unsigned subtraction from clusterTimeMs_
    // below from wrapping.
    if (timeMs < lastTimeMs_)
        timeMs = lastTimeMs_;

    // A block exactly 30000 units after its cluster still joins it; one at 30001 opens a new
    // cluster, well before the signed 16-bit limit of 32767.
    const bool newCluster = !clusterOpen_ || keyFrame || timeMs - clusterTimeMs_ > MAX_CLUSTER_SPAN_MS;
    if (newCluster) {
        // The old cluster's size is derived from committed_, so it has to be patched before bytes
        // of the new cluster are committed.
        if (!CloseCluster())
            return false;
        clusterPosition_ = committed_;
        PutId(buffer_, ID_CLUSTER);
        clusterSizePosition_ = committed_ + buffer_.size();
        PutBigEndian(buffer_, UNKNOWN_SIZE, SIZE8);
        PutUInt(buffer_, ID_TIMECODE, timeMs);
        clusterTimeMs_ = timeMs;
    }
    PutId(buffer_, ID_SIMPLE_BLOCK);
    // The four extra bytes are the track number (1), the relative time (2) and the flags (1).
    PutSize(buffer_, size + 4);
    buffer_.push_back(static_cast<uint8_t>(0x80 | TRACK_NUMBER));
    // With a cluster at 5000 and a frame at 5040 this stores 40, as 0x00, 0x28.
    PutBigEndian(buffer_, static_cast<uint16_t>(static_cast<int16_t>(timeMs - clusterTimeMs_)), 2);
    buffer_.push_back(keyFrame ? 0x80 : 0x00);
    if (size)
        buffer_.insert(buffer_.end(), data, data + size);
    if (!Commit() || !FileStillLinked()) {
        if (newCluster)
            clusterOpen_ = false; // cut off with the block; the cluster before it is closed already
        return false;
    }
    if (newCluster) {
        clusterOpen_ = true;
        // Only clusters that begin with a key frame get a cue, since decoding can start there. A
        // cluster opened because of the time span alone gets none.
        if (keyFrame)
            cues_.push_back({timeMs, clusterPosition_ - segmentDataStart_});
    }
    lastTimeMs_ = timeMs;
    ++blocks_;
    return true;
}

bool Muxer::Finalize(uint64_t durationMs)
{
    if (finalized_ || !file_)
        return false;
    // Set before any work, so a second call returns false and later frames are refused even if a
    // step below fails.
    finalized_ = true;
    bool ok = CloseCluster();

    bool cuesWritten = false;
    uint64_t cuesPosition = 0;
    if (!failed_ && !cues_.empty()) {
        Bytes cues;
        for (const Cue& cue : cues_) {
            Bytes positions;
            PutUInt(positions, ID_CUE_TRACK, TRACK_NUMBER);
            PutUInt(positions, ID_CUE_CLUSTER_POSITION, cue.clusterPosition);
            Bytes point;
            PutUInt(point, ID_CUE_TIME, cue.timeMs);
            PutMaster(point, ID_CUE_TRACK_POSITIONS, positions);
            PutMaster(cues, ID_CUE_POINT, point);
        }
        // Taken before the commit, while committed_ still marks where the cues will begin.
        cuesPosition = committed_;
        PutMaster(buffer_, ID_CUES, cues);
        cuesWritten = Commit(); // a failure leaves a file without cues, still playable
    }

    Bytes seeks;
    const std::pair<uint32_t, uint64_t> entries[] = {
        {ID_INFO, infoPosition_}, {ID_TRACKS, tracksPosition_}, {ID_CUES, cuesPosition}};
    for (const auto& [id, position] : entries) {
        // Without this the seek head would point to cues that are not in the file.
        if (id == ID_CUES && !cuesWritten)
            continue;
        Bytes seek;
        PutBinary(seek, ID_SEEK_ID, IdBytes(id));
        PutUInt8(seek, ID_SEEK_POSITION, position - segmentDataStart_);
        PutMaster(seeks, ID_SEEK, seek);
    }
    Bytes seekHead;
    PutMaster(seekHead, ID_SEEK_HEAD, seeks);
    // An entry takes 21 bytes, so three make a seek head of 5 + 63 = 68 bytes and leave 28: a
    // two-byte void header and 26 zeros. The total stays at 96, so the info element behind it is
    // untouched.
    const size_t rest = SEEK_HEAD_RESERVE - seekHead.size(); // at least 2: the reserve fits three entries
    PutId(seekHead, ID_VOID);
    PutSize(seekHead, rest - 2);
    seekHead.insert(seekHead.end(), rest - 2, 0);
    ok = Patch(seekHeadPosition_, seekHead) && ok;

    // A duration of 0 with a last block at 5000 gives 5000, so the stated length does not end
    // before the last block.
    const uint64_t lastMs = durationMs > lastTimeMs_ ? durationMs : lastTimeMs_;
    Bytes duration;
    uint64_t bits = 0;
    const double value = static_cast<double>(lastMs);
    std::memcpy(&bits, &value, sizeof(bits));
    PutBigEndian(duration, bits, 8);
    ok = Patch(durationPosition_, duration) && ok;
    // Comes after the cues were committed, so that they count as part of the segment.
    ok = Patch(segmentDataStart_ - SIZE8, Size8(committed_ - segmentDataStart_)) && ok;
    return ok && std::fflush(file_) == 0;
}

bool Muxer::Commit()
{
    if (failed_)
        return false;
    if (buffer_.empty())
        return true;
    const size_t written = std::fwrite(buffer_.data(), 1, buffer_.size(), file_);
    if (written != buffer_.size() || std::fflush(file_) != 0) {
        Fail(errno ? errno : EIO);
        return false;
    }
    // Advances only after both write and flush succeeded; until then Fail can cut the file back to
    // the old value.
    committed_ += buffer_.size();
    buffer_.clear();
    return true;
}

// Works even after Fail, which lets Finalize close the sizes of a recording that broke off. A
// failed patch is only reported to the caller and does not set failed_.
bool Muxer::Patch(uint64_t position, const std::vector<uint8_t>& bytes)
{
    // Patches may replace existing bytes but not extend the file, otherwise committed_ would no
    // longer match its end.
    if (position + bytes.size() > committed_)
        return false;
    bool ok = fseeko(file_, static_cast<off_t>(position), SEEK_SET) == 0 &&
              std::fwrite(bytes.data(), 1, bytes.size(), file_) == bytes.size() && std::fflush(file_) == 0;
    std::clearerr(file_);
    // Done even when the patch failed, because Commit writes at the current position and relies on
    // it being the end.
    ok = fseeko(file_, static_cast<off_t>(committed_), SEEK_SET) == 0 && ok;
    return ok;
}

void Muxer::Fail(int error)
{
    // The first error is kept; later ones are mostly consequences of it.
    if (!failed_) {
        failed_ = true;
        error_ = error;
    }
    buffer_.clear();
    if (!file_)
        return;
    // Cut off a block that was written only in part, so the file ends after the last whole one.
    std::clearerr(file_);
    if (ftruncate(fileno(file_), static_cast<off_t>(committed_)) != 0) {
        // Nothing more can be done; the sizes written at the end still stop at the last whole block.
    }
    fseeko(file_, static_cast<off_t>(committed_), SEEK_SET);
}

bool Muxer::CloseCluster()
{
    if (!clusterOpen_)
        return true;
    clusterOpen_ = false;
    // The content begins after the size field: with the field at 200 and 1208 bytes committed, the
    // size is 1208 - 200 - 8 = 1000.
    return Patch(clusterSizePosition_, Size8(committed_ - clusterSizePosition_ - SIZE8));
}

bool Muxer::FileStillLinked()
{
    struct stat status {};
    // Writing to a removed file still succeeds while it is open, so the link count is checked
    // instead. If fstat itself fails, the file counts as present.
    if (fstat(fileno(file_), &status) == 0 && status.st_nlink == 0) {
        Fail(ENOENT); // the file or its folder was removed: nothing written from now on can be kept
        return false;
    }
    return true;
}

} // namespace kyt_webm
