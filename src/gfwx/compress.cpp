/*
 * Turns planes of 16-bit samples into a stream of levels, coarse to fine, and back. Compression
 * lifts and quantises the planes in place, then codes the blocks of each level into equal slots of
 * the output and closes the gaps. Decompression reads each level's table, cuts the data into block
 * pieces, decodes them, and only at the end dequantises and unlifts the planes. Both directions
 * must build the same block grid in the same order, as the stream holds lengths but no positions.
 * Jobs that run side by side write to separate planes, blocks or slots.
 */
#include "gfwx/compress.h"

#include "gfwx/lifting.h"
#include "gfwx/pool.h"
#include "gfwx/processing.h"
#include "gfwx/quant.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace gfwx::compress {

namespace {

int32_t plane_quality(const Header& h, bool isChroma)
{
    return static_cast<int32_t>(isChroma ? header::chroma_quality(h) : h.quality);
}

uint64_t ceil_div(uint64_t a, uint64_t b)
{
    return a / b + (a % b != 0);
}

// Blocks of one level: planes * ceil(width / e) * ceil(height / e); false on overflow.
bool block_count(uint64_t planes, uint64_t width, uint64_t height, uint64_t e, uint64_t* count)
{
    // The further multiplication by 4 is only a check: it proves that the size of the length
    // table, 4 bytes a block, fits as well. The count is written only on success, and e must not
    // be zero.
    uint64_t a = 0, b = 0;
    return !__builtin_mul_overflow(planes, ceil_div(width, e), &a) &&
           !__builtin_mul_overflow(a, ceil_div(height, e), &b) && !__builtin_mul_overflow(b, uint64_t{4}, &a) &&
           (*count = b, true);
}

// The modulo keeps the shift defined for every block_size. Bits pushed off the top are lost, so
// the result can be 0, which must not reach the divisions by it. A step of 4 with block_size 5
// gives an edge of 128.
uint64_t shifted(uint64_t s, uint8_t blockSize)
{
    return s << (blockSize % 64);
}

uint32_t read_le32(const uint8_t* p)
{
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void write_le32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// The descriptors of one level's blocks over a plane of width x height samples (the grid
// has bw x bh blocks of edge e per plane).
std::vector<BlockDescriptor> level_blocks(int16_t* samples, size_t planes, size_t width, size_t height, size_t e,
                                          size_t bw, size_t bh, size_t step)
{
    std::vector<BlockDescriptor> blocks;
    blocks.reserve(planes * bw * bh);
    const size_t planeSize = width * height;
    for (size_t p = 0; p < planes; ++p)
        for (size_t by = 0; by < bh; ++by)
            for (size_t bx = 0; bx < bw; ++bx) {
                BlockDescriptor b;
                b.index = blocks.size();
                b.samples = samples;
                b.stride = width;
                b.planeSize = planeSize;
                b.planeStart = p * planeSize;
                // A block at the right or bottom edge is cut short: width 100 with e = 64 gives
                // columns 0 to 64 and 64 to 100.
                b.x0 = std::min(bx * e, width);
                b.x1 = std::min(b.x0 + e, width);
                b.y0 = std::min(by * e, height);
                b.y1 = std::min(b.y0 + e, height);
                b.plane = p;
                b.step = step;
                blocks.push_back(b);
            }
    return blocks;
}

encode::Block coder_block(const BlockDescriptor& d)
{
    encode::Block b;
    b.plane = d.samples + d.planeStart;
    b.stride = d.stride;
    b.x0 = d.x0;
    b.x1 = d.x1;
    b.y0 = d.y0;
    b.y1 = d.y1;
    return b;
}

// A level at step s holds about total / s^2 coefficients: its blocks go to the pool when that
// exceeds kBlockParallelThreshold (the coarse levels, a handful of small blocks, stay on the caller).
bool level_on_pool(uint64_t total, uint64_t s)
{
    // Divides twice instead of squaring s. Three planes of 1920 x 1080 hold 6220800 samples: step
    // 8 gives 97200, above 65536, and step 16 gives 24300, below it.
    return total / s / s > kBlockParallelThreshold;
}

bool is_chroma(std::span<const bool> flags, size_t p)
{
    return p < flags.size() && flags[p];
}

} // namespace

BlockResult encode_block_job(const BlockDescriptor& block, const Header& header, std::span<const bool> isChroma,
                             bool hasDc)
{
    const bool chroma = is_chroma(isChroma, block.plane);
    encode::BitWriter w(block.slot, block.slotSize);
    encode::encode_block(coder_block(block), block.step, w, header::encoder_kind(header), plane_quality(header, chroma),
                         hasDc, chroma);
    // The flush must come before the count is read, as it completes the last word; the level's
    // table can only express whole words.
    w.flush_write_word();
    return BlockResult{block.index, w.bytes_written(), w.error()};
}

encode::IoError decode_block_job(const BlockDescriptor& block, const Header& header, std::span<const bool> isChroma,
                                 bool hasDc, uint64_t expected, uint32_t downsampling, bool test)
{
    (void)downsampling;
    // A piece cut short by the end of the data is not an error here: its samples stay as they
    // were, and decode_levels reports the shortage through its result.
    if (test || block.piece.size() < expected)
        return {};
    const bool chroma = is_chroma(isChroma, block.plane);
    encode::BitReader r(block.piece.data(), block.piece.size());
    return encode::decode_block(coder_block(block), block.step, r, header::encoder_kind(header),
                                plane_quality(header, chroma), hasDc, chroma);
}

void transform_plane(std::span<int16_t> samples, const Header& header, size_t p, bool isChroma, bool splitPlane)
{
    const size_t width = header.width, height = header.height;
    std::vector<int16_t*> rows = processing::plane_rows(samples.data(), width * height, width, p);
    lifting::lift(rows.data(), height, width, splitPlane ? lifting::threshold(header.filter) : SIZE_MAX,
                  lifting::forward_passes(header.filter));
    quant::quantize(rows.data(), height, width, plane_quality(header, isChroma), 0, header::max_quality(header),
                    splitPlane);
}

void reconstruct_plane(std::span<int16_t> samples, const Header& header, size_t width, size_t height, size_t p,
                       bool isChroma, uint32_t downsampling, bool splitPlane)
{
    std::vector<int16_t*> rows = processing::plane_rows(samples.data(), width * height, width, p);
    // Leaving out d levels scales the quality by 2^d, so 64 with downsampling 2 becomes 256. The
    // shift is done in 64 bits and the result capped, as it may not fit in 32.
    const int64_t q = int64_t{plane_quality(header, isChroma)} << downsampling;
    quant::dequantize(rows.data(), height, width, static_cast<int32_t>(std::min<int64_t>(q, INT32_MAX)), 0,
                      header::max_quality(header), splitPlane);
    lifting::unlift(rows.data(), height, width, splitPlane ? lifting::threshold(header.filter) : SIZE_MAX,
                    lifting::inverse_passes(header.filter));
}

CompressResult compress_image(std::span<int16_t> samples, const Header& header, std::span<const bool> isChroma,
                              std::span<uint8_t> out)
{
    const CompressError overflow{CompressError::Kind::Overflow, {}};
    const uint64_t width = header.width, height = header.height;
    const uint64_t planes = uint64_t{header.layers} * header.channels;
    if (width == 0 || height == 0 || header.chroma_scale == 0 || planes == 0)
        return overflow;
    const uint64_t planeSize = width * height;
    uint64_t total = 0;
    if (__builtin_mul_overflow(planeSize, planes, &total) || samples.size() < total || isChroma.size() < planes)
        return overflow;

    const bool splitPlane = planes < kPlanesWithoutSplit;
    KytPool_For(planes, true, [&](size_t p) { transform_plane(samples, header, p, isChroma[p], splitPlane); });

    const size_t capacity = out.size();
    size_t pos = 0;
    bool dc = true;
    for (uint64_t s = header::top_step(width, height); s >= 1; s /= 2) {
        const uint64_t e = shifted(s, header.block_size);
        if (e == 0)
            return overflow;
        uint64_t count = 0;
        if (!block_count(planes, width, height, e, &count))
            return overflow;
        const uint64_t table = 4 * count;
        const uint64_t left = capacity - pos;
        // A block needs its table entry and at least one byte of slot. What the table leaves is
        // shared equally: with 1000 bytes left and 10 blocks, the table takes 40 and each slot
        // gets 96. A block that outgrows its slot fails the whole call, even if its neighbours use
        // little.
        if (left < table || left - table < count)
            return overflow;
        const size_t slot = static_cast<size_t>((left - table) / count);
        const size_t data = pos + static_cast<size_t>(table);

        std::vector<BlockDescriptor> blocks =
            level_blocks(samples.data(), planes, width, height, e, ceil_div(width, e), ceil_div(height, e), s);
        std::vector<BlockResult> results(blocks.size());
        KytPool_For(blocks.size(), level_on_pool(total, s), [&](size_t k) {
            BlockDescriptor& b = blocks[k];
            b.slot = out.data() + data + k * slot;
            b.slotSize = slot;
            // True for one block per plane, at the first level only: the sample at the plane's
            // origin is on no step's scan.
            const bool hasDc = dc && b.x0 == 0 && b.y0 == 0;
            results[k] = encode_block_job(b, header, isChroma, hasDc);
        });
        // Results sit at their block's index, so the first error met is the lowest block's.
        for (const BlockResult& r : results)
            if (r.error)
                return CompressError{CompressError::Kind::Io, r.error, r.index};

        // Closes the gaps between slots, front to back. A block never uses more than its slot, so
        // the target never passes the source, though the two may overlap, hence memmove. With
        // slots of 96, a first block of 40 bytes is entered as 10 words and the second moves from
        // offset 96 to 40.
        size_t to = data;
        for (size_t k = 0; k < results.size(); ++k) {
            write_le32(out.data() + pos + 4 * k, static_cast<uint32_t>(results[k].bytes / 4));
            if (to != data + k * slot)
                std::memmove(out.data() + to, out.data() + data + k * slot, results[k].bytes);
            to += results[k].bytes;
        }
        pos = to;
        dc = false;
    }
    return pos;
}

DecompressResult decode_levels(std::span<const uint8_t> data, const Header& header, std::span<const bool> isChroma,
                               uint32_t downsampling, bool test, std::span<int16_t> samples)
{
    const DecompressError malformed = DecompressError::Malformed;
    const uint64_t width = header.width, height = header.height;
    const uint64_t planes = uint64_t{header.layers} * header.channels;
    if (width == 0 || height == 0 || header.chroma_scale == 0 || planes == 0)
        return malformed;
    const uint64_t top = header::top_step(width, height);
    if (shifted(top, header.block_size) == 0)
        return malformed;
    if (downsampling >= 64 || (top >> downsampling) == 0)
        return size_t{0};
    const uint64_t wd = ((width - 1) >> downsampling) + 1, hd = ((height - 1) >> downsampling) + 1;
    uint64_t total = 0;
    if (__builtin_mul_overflow(wd * hd, planes, &total))
        return malformed;
    if (!test && (samples.size() < total || isChroma.size() < planes))
        return malformed;
    const size_t length = data.size();
    uint64_t pos = 0;
    uint64_t next = uint64_t{length} + 1024;
    bool dc = true;
    bool complete = true;
    for (uint64_t s = top; (s >> downsampling) >= 1; s /= 2) {
        // A level whose lengths ran past the data leaves pos beyond the end. Another level after
        // it is malformed, and stopping here keeps length - pos from wrapping.
        if (pos > length)
            return malformed;
        const uint64_t e = shifted(s, header.block_size);
        uint64_t count = 0;
        if (!block_count(planes, width, height, e, &count))
            return malformed;
        const uint64_t table = 4 * count;
        // Also bounds count by the size of the data before the vector below is allocated from it.
        if (length - pos <= table)
            return static_cast<size_t>(next);
        std::vector<uint64_t> lengths(static_cast<size_t>(count));
        uint64_t sum = 0;
        for (size_t k = 0; k < lengths.size(); ++k) {
            lengths[k] = 4 * uint64_t{read_le32(data.data() + pos + 4 * k)};
            sum += lengths[k];
        }
        const std::span<const uint8_t> area = data.subspan(static_cast<size_t>(pos + table));
        const uint64_t sd = s >> downsampling;
        const uint64_t ed = shifted(sd, header.block_size);
        // The grid is counted at full size and the edges at reduced size, and the two agree: width
        // 1000 with e = 256 gives 4 columns, and so does width 500 with edge 128.
        std::vector<BlockDescriptor> blocks = level_blocks(test ? nullptr : samples.data(), planes, wd, hd, ed,
                                                           ceil_div(width, e), ceil_div(height, e), sd);
        processing::variable_chunks_iterator pieces(area, lengths);
        for (BlockDescriptor& b : blocks)
            pieces.next(&b.piece);
        if (!test) {
            std::vector<encode::IoError> results(blocks.size());
            KytPool_For(blocks.size(), level_on_pool(total, sd), [&](size_t k) {
                const BlockDescriptor& b = blocks[k];
                const bool hasDc = dc && b.x0 == 0 && b.y0 == 0;
                results[k] = decode_block_job(b, header, isChroma, hasDc, lengths[k], downsampling, test);
            });
            for (const encode::IoError& r : results)
                if (r)
                    return malformed;
        }
        // Only the last level's value survives; a shortfall in an earlier one ends the loop at the
        // pos check.
        complete = sum <= area.size();
        // The next finer level halves the block edge, so it has up to four times as many blocks,
        // and 16 * count is room for its table. With 3 blocks that adds 48 bytes.
        next = pos + table + sum + (sd > 1 ? 16 * count : 0);
        pos = pos + table + sum;
        dc = false;
    }
    return complete ? size_t{0} : static_cast<size_t>(next);
}

DecompressResult decompress_image(std::span<const uint8_t> data, const Header& header, std::span<const bool> isChroma,
                                  uint32_t downsampling, bool test, std::span<int16_t> samples)
{
    // Reconstruction needs the decoded levels in place, so it runs after the loop, also when the
    // stream was cut short. Blocks that were not decoded enter it with the values the caller left
    // in samples.
    DecompressResult result = decode_levels(data, header, isChroma, downsampling, test, samples);
    if (std::holds_alternative<DecompressError>(result) || test)
        return result;
    const uint64_t top = header::top_step(header.width, header.height);
    // decode_levels returned before checking the size of samples in this case, so nothing here may
    // touch them.
    if (downsampling >= 64 || (top >> downsampling) == 0)
        return result;
    const size_t wd = ((header.width - 1) >> downsampling) + 1, hd = ((header.height - 1) >> downsampling) + 1;
    const size_t planes = size_t{header.layers} * header.channels;
    const bool splitPlane = planes < kPlanesWithoutSplit;
    KytPool_For(planes, true, [&](size_t p) {
        reconstruct_plane(samples, header, wd, hd, p, isChroma[p], downsampling, splitPlane);
    });
    return result;
}

} // namespace gfwx::compress
