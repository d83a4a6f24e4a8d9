// GFWX on the desktop-like 1920 x 1080 frame of the codec benchmarks, and the colour-conversion pipelines.
//
// Gfwx_LosslessEncode_1080p / Gfwx_LosslessDecode_1080p: KytGfwx_Encode / KytGfwx_Decode at quality mode 4 (the
// colour transform included) against libpng at compression level 1 (baseline_png1) and at its default level
// (baseline_png), and against lossless JPEG 2000 by OpenJPEG (baseline_openjpeg, reversible 5/3, one layer), all of
// the same BGRX frame. The "bytes" counter is each coder's output size.
// Gfwx_Mode2_1080p: encode and decode of the full frame at quality mode 2 on all cores against TurboJPEG at
// quality 85 (4:2:0) encode and decode, in wall time; the counters split it into encode and decode, each in wall
// and in CPU milliseconds per frame (enc_ms, enc_cpu_ms, dec_ms, dec_cpu_ms: the CPU time of all the process's
// threads).
// Gfwx_Mode2_1080p_cpu, Gfwx_LosslessEncode_1080p_cpu, Gfwx_LosslessDecode_1080p_cpu: the same work timed in CPU
// time of all threads (so the ratio is of the CPU spent per frame), against TurboJPEG and libpng level 1;
// Gfwx_Mode2_1080p_cpu_1thread: the same with the pool limited to one thread (the coder's own work, without
// the cost of spreading it).
// Pipeline_<op>_1080p_1thread: the generated form with the pool limited to one thread against the SSE2 form (the
// generic form where there is none); Pipeline_<op>_1080p: the generated form on all cores against libyuv's nearest
// equivalent (ARGBToI420, I420ToARGB, ARGBToI444 for the 16-bit forward and backward, ARGBCopy).
#include <benchmark/benchmark.h>
#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>
#include <openjpeg.h>
#include <png.h>
#include <turbojpeg.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <vector>

#include "codec/color.h"
#include "codec/gfwx.h"
#include "codec/image.h"
#include "codec/pipelines.h"
#include "frame_fixture.h"
#include "gfwx/pool.h"

namespace {

// Both sides are even, so the 4:2:0 chroma planes divide exactly: 960 x 540 = 518400 samples each.
constexpr int32_t W = 1920;
constexpr int32_t H = 1080;

const std::vector<uint8_t>& Frame()
{
    // The frame is built on the first call and then shared by reference, so every coder and
    // pipeline reads the same pixels. Nothing may write to it.
    static const std::vector<uint8_t> frame = kyt_test::DesktopFrame(W, H);
    return frame;
}

// ---- timing ----

// CPU seconds of every thread of the process so far.
double ProcessCpuSeconds()
{
    // Sums user and system time over all threads, so work spread over several cores can count more
    // seconds than passed on the wall. A tv_sec of 2 with a tv_nsec of 500000000 gives 2.5.
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

double WallSeconds()
{
    // The steady clock never steps back, so a difference of two readings is never negative. Its
    // zero point is arbitrary, so a single reading means nothing.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Wall and CPU time of the encode and the decode phase of each iteration, reported per frame.
class PhaseClock {
public:
    // Must open each iteration before the first Lap. Time between the last Lap of one iteration
    // and this call is dropped, which keeps the loop's own bookkeeping out of the sums.
    void Start()
    {
        wall_ = WallSeconds();
        cpu_ = ProcessCpuSeconds();
    }
    // Ends the running phase (0 encode, 1 decode) and starts the next.
    void Lap(int phase)
    {
        // One pair of readings both closes the old phase and opens the next, so no time falls
        // between the phases or is counted twice. The phase indexes two-element arrays unchecked
        // and must be 0 or 1.
        const double wall = WallSeconds(), cpu = ProcessCpuSeconds();
        wallSum_[phase] += wall - wall_;
        cpuSum_[phase] += cpu - cpu_;
        wall_ = wall;
        cpu_ = cpu;
    }
    void Report(benchmark::State& state) const
    {
        // The divisor falls back to 1 when no iteration ran, which avoids a division by zero. As
        // an example, 0.5 s summed over 100 iterations is reported as 5 ms.
        const double n = static_cast<double>(state.iterations() ? state.iterations() : 1);
        state.counters["enc_ms"] = 1e3 * wallSum_[0] / n;
        state.counters["enc_cpu_ms"] = 1e3 * cpuSum_[0] / n;
        state.counters["dec_ms"] = 1e3 * wallSum_[1] / n;
        state.counters["dec_cpu_ms"] = 1e3 * cpuSum_[1] / n;
    }

private:
    double wall_ = 0, cpu_ = 0;
    double wallSum_[2] = {}, cpuSum_[2] = {};
};

// Runs work once per iteration and reports the process's CPU time as the iteration's time (manual time).
// The wall time per iteration is the "wall_ms" counter.
template <class Work> void CpuTimed(benchmark::State& state, Work&& work)
{
    double wall = 0;
    for (auto _ : state) {
        const double start = ProcessCpuSeconds(), wallStart = WallSeconds();
        // SkipWithError does not leave the loop by itself, so the break is needed. The failed
        // iteration sets no time.
        if (!work()) {
            state.SkipWithError("failed");
            break;
        }
        state.SetIterationTime(ProcessCpuSeconds() - start);
        wall += WallSeconds() - wallStart;
    }
    state.counters["wall_ms"] = 1e3 * wall / static_cast<double>(state.iterations() ? state.iterations() : 1);
}

// ---- GFWX ----

// The coded frame in a buffer kept from one call to the next (as the sharer keeps its own), so
// the time is the coder's rather than that of first touching a fresh output buffer.
struct Coded {
    // Holds 1920 * 1080 * 6 = 12441600 bytes, one and a half times the 8294400 bytes of the raw
    // frame. The vector keeps this length; the size member tells how many leading bytes are coded
    // data.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(static_cast<size_t>(W) * H * 6);
    size_t size = 0;
    // Tests the coded length, because the vector itself has its full length even after a failed
    // encode.
    bool empty() const { return size == 0; }
};

// Encodes the shared frame with the parameters of the given mode. The returned reference points at
// one buffer per thread, which the next call on that thread overwrites, so a caller that needs the
// result for longer must copy it. The work vector must have room for W * H * 3 values, as the
// callers here allocate.
const Coded& GfwxEncode(uint32_t mode, std::vector<int16_t>& work)
{
    thread_local Coded out;
    KytGfwxParams params;
    KytGfwx_GetParams(mode, &params);
    const int n = KytGfwx_Encode(out.bytes.data(), static_cast<uint32_t>(out.bytes.size()), 0, 0, W, H, Frame().data(),
                                 W * 4, &params, work.data());
    // A zero or negative result becomes size 0, so callers see a failed encode through empty() or
    // a zero size.
    out.size = n > 0 ? static_cast<size_t>(n) : 0;
    return out;
}

bool GfwxDecode(const Coded& coded, std::vector<uint8_t>& frame, std::vector<int16_t>& work)
{
    KytGfwxParams params{};
    // Passes the coded length rather than the length of the whole buffer, so the stale bytes
    // behind it are not offered as input. A result above zero counts as success.
    return KytGfwx_Decode(frame.data(), W * 4, 0, 0, W, H, coded.bytes.data(), static_cast<uint32_t>(coded.size),
                          &params, work.data(), work.size(), W, H) > 0;
}

void LosslessEncodeKyt(benchmark::State& state)
{
    // Allocated ahead of the loop so that the timing does not include it.
    std::vector<int16_t> work(static_cast<size_t>(W) * H * 3);
    size_t bytes = 0;
    for (auto _ : state) {
        bytes = GfwxEncode(4, work).size;
        if (bytes == 0) {
            state.SkipWithError("encode failed");
            break;
        }
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}

void LosslessDecodeKyt(benchmark::State& state)
{
    std::vector<int16_t> work(static_cast<size_t>(W) * H * 3);
    // Takes a copy, which detaches the input from the encoder's per-thread buffer. The encode
    // happens before the loop and is not timed.
    const Coded coded = GfwxEncode(4, work);
    std::vector<uint8_t> frame(static_cast<size_t>(W) * H * 4);
    for (auto _ : state)
        if (!GfwxDecode(coded, frame, work)) {
            state.SkipWithError("decode failed");
            break;
        }
    state.counters["bytes"] = static_cast<double>(coded.size);
}

void Mode2Kyt(benchmark::State& state)
{
    std::vector<int16_t> work(static_cast<size_t>(W) * H * 3);
    std::vector<uint8_t> frame(static_cast<size_t>(W) * H * 4);
    size_t bytes = 0;
    PhaseClock clock;
    for (auto _ : state) {
        clock.Start();
        // Binds a reference instead of copying, so the encode phase holds no copy of the 12 MB
        // buffer. The decode below is finished with it before the next iteration overwrites it.
        const Coded& coded = GfwxEncode(2, work);
        clock.Lap(0);
        bytes = coded.size;
        // There is no separate check of the encode: a failed one arrives here as length 0, and the
        // decoder's result decides for both.
        const bool ok = GfwxDecode(coded, frame, work);
        clock.Lap(1);
        if (!ok) {
            state.SkipWithError("mode 2 failed");
            break;
        }
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    clock.Report(state);
}

// TurboJPEG at quality 85, 4:2:0: the baseline of the mode-2 cases.
class Jpeg85 {
public:
    // tjBufSize gives the largest size a JPEG of these dimensions and this subsampling can take,
    // which the fixed output buffer in Encode relies on.
    Jpeg85() : out_(tjBufSize(W, H, TJSAMP_420)), frame_(static_cast<size_t>(W) * H * 4) {}
    ~Jpeg85()
    {
        tjDestroy(c_);
        tjDestroy(d_);
    }
    // A copy would hold the same handles, and both destructors would destroy them.
    Jpeg85(const Jpeg85&) = delete;
    Jpeg85& operator=(const Jpeg85&) = delete;
    bool Encode()
    {
        // tjCompress2 takes the address of a buffer pointer because it may replace the buffer.
        // TJFLAG_NOREALLOC forbids that, so the data stays in the vector's storage.
        unsigned char* buffer = out_.data();
        // The size is read as the buffer's capacity on entry and replaced by the JPEG's length on
        // return. Without this reset, the second call would offer just the length of the previous
        // JPEG as capacity.
        size_ = out_.size();
        return tjCompress2(c_, Frame().data(), W, W * 4, H, TJPF_BGRX, &buffer, &size_, TJSAMP_420, 85,
                           TJFLAG_NOREALLOC) == 0;
    }
    bool Decode() { return tjDecompress2(d_, out_.data(), size_, frame_.data(), W, W * 4, H, TJPF_BGRX, 0) == 0; }
    unsigned long size() const { return size_; }

private:
    tjhandle c_ = tjInitCompress(), d_ = tjInitDecompress();
    std::vector<uint8_t> out_, frame_;
    unsigned long size_ = 0;
};

void Mode2Baseline(benchmark::State& state)
{
    Jpeg85 jpeg;
    PhaseClock clock;
    for (auto _ : state) {
        clock.Start();
        const bool encoded = jpeg.Encode();
        clock.Lap(0);
        // The decode is skipped when the encode failed, as size_ and out_ would then not describe
        // a JPEG.
        const bool ok = encoded && jpeg.Decode();
        clock.Lap(1);
        if (!ok) {
            state.SkipWithError("TurboJPEG failed");
            break;
        }
    }
    state.counters["bytes"] = static_cast<double>(jpeg.size());
    clock.Report(state);
}

// Times encode and decode together as one CPU figure. A threads value of 0 is what the all-cores
// cases pass.
void Mode2CpuKyt(benchmark::State& state, int threads)
{
    std::vector<int16_t> work(static_cast<size_t>(W) * H * 3);
    std::vector<uint8_t> frame(static_cast<size_t>(W) * H * 4);
    KytPool_SetConcurrency(threads);
    CpuTimed(state, [&] { return GfwxDecode(GfwxEncode(2, work), frame, work); });
    // Puts the setting back, so that a limit of 1, 2 or 4 threads does not carry over into the
    // benchmarks that run later.
    KytPool_SetConcurrency(0);
}

void Mode2CpuBaseline(benchmark::State& state)
{
    Jpeg85 jpeg;
    CpuTimed(state, [&] { return jpeg.Encode() && jpeg.Decode(); });
}

void LosslessEncodeCpuKyt(benchmark::State& state)
{
    std::vector<int16_t> work(static_cast<size_t>(W) * H * 3);
    CpuTimed(state, [&] { return !GfwxEncode(4, work).empty(); });
}

void LosslessDecodeCpuKyt(benchmark::State& state)
{
    std::vector<int16_t> work(static_cast<size_t>(W) * H * 3);
    // Runs before CpuTimed, so the encoder's CPU time is not part of the decode figure. The copy
    // keeps the input independent of the per-thread buffer.
    const Coded coded = GfwxEncode(4, work);
    std::vector<uint8_t> frame(static_cast<size_t>(W) * H * 4);
    CpuTimed(state, [&] { return GfwxDecode(coded, frame, work); });
}

// ---- libpng ----

void PngWrite(png_structp png, png_bytep data, png_size_t length)
{
    // The pointer is the vector that PngEncode registered with png_set_write_fn. libpng delivers
    // the file in pieces, which are appended in order.
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

// Memory needs no flushing, but the function has to exist: given a null flush callback, libpng
// falls back to its default one, which treats the I/O pointer as a FILE.
void PngFlush(png_structp)
{
}

std::vector<uint8_t> PngEncode(int level)
{
    std::vector<uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports errors by jumping back here, so a failure in any call below ends in this
    // branch, which frees the structs and returns an empty vector.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(png, &out, PngWrite, PngFlush);
    // A negative level leaves libpng's own default in place; the baseline_png cases pass -1.
    if (level >= 0)
        png_set_compression_level(png, level);
    png_set_IHDR(png, info, W, H, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // The PNG stores three channels while the frame has four bytes per pixel. These two calls make
    // libpng swap blue and red and drop the fourth byte: 10, 20, 30, 0 in the frame is written as
    // 30, 20, 10. The filler is stripped on writing when it is set after png_write_info.
    png_set_bgr(png);
    png_set_filler(png, 0, PNG_FILLER_AFTER);
    for (int32_t y = 0; y < H; ++y)
        png_write_row(png, const_cast<png_bytep>(Frame().data() + static_cast<size_t>(y) * W * 4));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// A read cursor over coded data that it does not own; the vector must outlive the decode.
struct PngSource {
    const std::vector<uint8_t>* data;
    size_t at;
};

void PngRead(png_structp png, png_bytep out, png_size_t length)
{
    auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
    // Refuses a read past the end before copying. png_error does not return: it jumps to the
    // setjmp in PngDecode, so the memcpy below is not reached.
    if (src->at + length > src->data->size())
        png_error(png, "short");
    std::memcpy(out, src->data->data() + src->at, length);
    src->at += length;
}

bool PngDecode(const std::vector<uint8_t>& coded, std::vector<uint8_t>& frame)
{
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    PngSource src{&coded, 0};
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &src, PngRead);
    png_read_info(png, info);
    // The reverse of the encoder's transforms: red and blue are swapped back and a fourth byte of
    // 0xFF is added to each pixel.
    png_set_bgr(png);
    png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    // Must follow the transforms, because it recomputes the row layout with them applied. Rows
    // then take 1920 * 4 = 7680 bytes, matching the step used below.
    png_read_update_info(png, info);
    for (int32_t y = 0; y < H; ++y)
        png_read_row(png, frame.data() + static_cast<size_t>(y) * W * 4, nullptr);
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

void PngEncodeBench(benchmark::State& state, int level)
{
    size_t bytes = 0;
    for (auto _ : state)
        bytes = PngEncode(level).size();
    state.counters["bytes"] = static_cast<double>(bytes);
}

void PngEncodeCpuBench(benchmark::State& state)
{
    CpuTimed(state, [] { return !PngEncode(1).empty(); });
}

void PngDecodeCpuBench(benchmark::State& state)
{
    const std::vector<uint8_t> coded = PngEncode(1);
    std::vector<uint8_t> frame(static_cast<size_t>(W) * H * 4);
    CpuTimed(state, [&] { return PngDecode(coded, frame); });
}

void PngDecodeBench(benchmark::State& state, int level)
{
    // The level decides the input of the decode, which is prepared untimed, so the two levels give
    // two decode cases.
    const std::vector<uint8_t> coded = PngEncode(level);
    std::vector<uint8_t> frame(static_cast<size_t>(W) * H * 4);
    for (auto _ : state)
        if (!PngDecode(coded, frame)) {
            state.SkipWithError("png decode failed");
            break;
        }
    state.counters["bytes"] = static_cast<double>(coded.size());
}

// ---- OpenJPEG ----

struct MemoryStream {
    std::vector<uint8_t> bytes;
    size_t at = 0;
};

OPJ_SIZE_T StreamWrite(void* buffer, OPJ_SIZE_T n, void* user)
{
    auto* s = static_cast<MemoryStream*>(user);
    // Grows the buffer only when the write passes its end. After a seek back, existing bytes are
    // overwritten and the rest stays: with 20 bytes held and the position at 10, writing 4
    // replaces bytes 10 to 13 and the length remains 20.
    if (s->at + n > s->bytes.size())
        s->bytes.resize(s->at + n);
    std::memcpy(s->bytes.data() + s->at, buffer, n);
    s->at += n;
    return n;
}

OPJ_SIZE_T StreamRead(void* buffer, OPJ_SIZE_T n, void* user)
{
    auto* s = static_cast<MemoryStream*>(user);
    // OpenJPEG takes -1, cast to the unsigned size type, as the end of the stream. Short reads are
    // allowed before that: with 100 bytes held and the position at 96, a request for 10 returns 4.
    if (s->at >= s->bytes.size())
        return static_cast<OPJ_SIZE_T>(-1);
    n = std::min(n, s->bytes.size() - s->at);
    std::memcpy(buffer, s->bytes.data() + s->at, n);
    s->at += n;
    return n;
}

OPJ_OFF_T StreamSkip(OPJ_OFF_T n, void* user)
{
    auto* s = static_cast<MemoryStream*>(user);
    // Moves the position without touching the buffer. A position past the end is dealt with by the
    // next call: a write grows the buffer up to it with zeros in the gap, and a read reports the
    // end.
    s->at += static_cast<size_t>(n);
    return n;
}

OPJ_BOOL StreamSeek(OPJ_OFF_T n, void* user)
{
    static_cast<MemoryStream*>(user)->at = static_cast<size_t>(n);
    return OPJ_TRUE;
}

opj_stream_t* NewStream(MemoryStream& s, bool input)
{
    // OpenJPEG gathers its reads and writes in a buffer of 1 MiB, so the callbacks run in large
    // pieces. The stream keeps a pointer to s and gets no function to free it, so s must outlive
    // the stream.
    opj_stream_t* stream = opj_stream_create(1 << 20, input ? OPJ_TRUE : OPJ_FALSE);
    opj_stream_set_user_data(stream, &s, nullptr);
    // The length is that of the coded data when reading, and 0 when writing, since the buffer is
    // still empty then.
    opj_stream_set_user_data_length(stream, s.bytes.size());
    opj_stream_set_read_function(stream, StreamRead);
    opj_stream_set_write_function(stream, StreamWrite);
    opj_stream_set_skip_function(stream, StreamSkip);
    opj_stream_set_seek_function(stream, StreamSeek);
    return stream;
}

std::vector<uint8_t> J2kEncode()
{
    opj_image_cmptparm_t comps[3];
    std::memset(comps, 0, sizeof comps);
    for (auto& c : comps) {
        // A step of 1 in both directions gives each component full resolution, with no chroma
        // subsampling.
        c.dx = c.dy = 1;
        c.w = W;
        c.h = H;
        c.prec = 8;
        c.sgnd = 0;
    }
    opj_image_t* image = opj_image_create(3, comps, OPJ_CLRSPC_SRGB);
    image->x1 = W;
    image->y1 = H;
    const uint8_t* px = Frame().data();
    for (size_t i = 0; i < static_cast<size_t>(W) * H; ++i) {
        // Components are in R, G, B order while the frame stores B, G, R and an unused byte, hence
        // the offsets 2, 1 and 0. The fourth byte is not coded.
        image->comps[0].data[i] = px[4 * i + 2];
        image->comps[1].data[i] = px[4 * i + 1];
        image->comps[2].data[i] = px[4 * i];
    }
    opj_cparameters_t params;
    opj_set_default_encoder_parameters(&params);
    params.tcp_numlayers = 1;
    params.tcp_rates[0] = 0; // lossless
    params.cp_disto_alloc = 1;
    params.irreversible = 0;
    // Turns on the colour transform across the three components. Together with irreversible = 0 it
    // is the integer form, which can be undone exactly.
    params.tcp_mct = 1;
    opj_codec_t* codec = opj_create_compress(OPJ_CODEC_J2K);
    MemoryStream s;
    opj_stream_t* stream = NewStream(s, false);
    // The steps must run in this order, and the chain stops at the first that fails. The three
    // objects are destroyed in either case.
    bool ok = opj_setup_encoder(codec, &params, image) && opj_start_compress(codec, image, stream) &&
              opj_encode(codec, stream) && opj_end_compress(codec, stream);
    opj_stream_destroy(stream);
    opj_destroy_codec(codec);
    opj_image_destroy(image);
    if (!ok)
        return {};
    s.bytes.resize(s.at);
    return s.bytes;
}

bool J2kDecode(const std::vector<uint8_t>& coded, std::vector<uint8_t>& frame)
{
    // The stream holds its bytes by value, so each decode begins by copying the coded data.
    MemoryStream s{coded, 0};
    opj_stream_t* stream = NewStream(s, true);
    opj_codec_t* codec = opj_create_decompress(OPJ_CODEC_J2K);
    opj_dparameters_t params;
    opj_set_default_decoder_parameters(&params);
    // opj_read_header allocates the image. Starting from null lets the cleanup below run even when
    // the header was not reached, as opj_image_destroy ignores a null pointer.
    opj_image_t* image = nullptr;
    bool ok = opj_setup_decoder(codec, &params) && opj_read_header(stream, codec, &image) &&
              opj_decode(codec, stream, image) && opj_end_decompress(codec, stream);
    if (ok)
        for (size_t i = 0; i < static_cast<size_t>(W) * H; ++i) {
            // Puts the components back in B, G, R order, narrowing OpenJPEG's 32-bit samples to
            // bytes.
            frame[4 * i] = static_cast<uint8_t>(image->comps[2].data[i]);
            frame[4 * i + 1] = static_cast<uint8_t>(image->comps[1].data[i]);
            frame[4 * i + 2] = static_cast<uint8_t>(image->comps[0].data[i]);
            frame[4 * i + 3] = 255;
        }
    opj_image_destroy(image);
    opj_destroy_codec(codec);
    opj_stream_destroy(stream);
    return ok;
}

void J2kEncodeBench(benchmark::State& state)
{
    size_t bytes = 0;
    for (auto _ : state) {
        bytes = J2kEncode().size();
        if (!bytes) {
            state.SkipWithError("OpenJPEG encode failed");
            break;
        }
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}

void J2kDecodeBench(benchmark::State& state)
{
    // Coded once ahead of the loop, so just the decode is timed.
    const std::vector<uint8_t> coded = J2kEncode();
    std::vector<uint8_t> frame(static_cast<size_t>(W) * H * 4);
    for (auto _ : state)
        if (!J2kDecode(coded, frame)) {
            state.SkipWithError("OpenJPEG decode failed");
            break;
        }
    state.counters["bytes"] = static_cast<double>(coded.size());
}

// ---- pipelines ----

struct Buffers {
    std::vector<uint8_t> y8 = std::vector<uint8_t>(W * H), u8 = std::vector<uint8_t>(W / 2 * H / 2),
                         v8 = std::vector<uint8_t>(W / 2 * H / 2);
    std::vector<int16_t> p16[3] = {std::vector<int16_t>(W * H), std::vector<int16_t>(W* H), std::vector<int16_t>(W* H)};
    std::vector<uint8_t> out = std::vector<uint8_t>(static_cast<size_t>(W) * H * 4);
    uint8_t* ptr8[3] = {y8.data(), u8.data(), v8.data()};
    int32_t steps8[3] = {W, W / 2, W / 2};
    int16_t* ptr16[3] = {p16[0].data(), p16[1].data(), p16[2].data()};
    // Steps are in bytes, not samples: a row of 1920 16-bit values takes 3840 bytes.
    int32_t steps16[3] = {2 * W, 2 * W, 2 * W};
    Buffers()
    {
        // Fills both sets of planes up front, so the backward conversions have real input even
        // when a filter leaves out the forward ones.
        Xpp_RGBToYCoCgR420_8u_P3AC4R_generic(Frame().data(), W * 4, ptr8, steps8, W, H);
        Xpp_RGBToYCoCgR_16s_P3AC4R_generic(Frame().data(), W * 4, ptr16, steps16, W, H);
    }
};

enum Op { ToYCoCgR420, FromYCoCgR420, ToYCoCgR16, FromYCoCgR16, CopyOp };

// Runs one operation over the whole frame. Forward conversions write the planes in b, and backward
// ones read those planes and write b.out. The three runners share this signature so that
// PipelineBench can take any of them.
void RunPipeline(Buffers& b, Op op)
{
    const uint8_t* const c8[3] = {b.ptr8[0], b.ptr8[1], b.ptr8[2]};
    const int16_t* const c16[3] = {b.ptr16[0], b.ptr16[1], b.ptr16[2]};
    switch (op) {
    case ToYCoCgR420:
        Xpp_RGBToYCoCgR420_8u_P3AC4R_brevan(Frame().data(), W * 4, b.ptr8, b.steps8, W, H);
        break;
    case FromYCoCgR420:
        Xpp_YCoCgR420ToRGB_8u_P3AC4R_brevan(c8, b.steps8, b.out.data(), W * 4, W, H);
        break;
    case ToYCoCgR16:
        Xpp_RGBToYCoCgR_16s_P3AC4R_brevan(Frame().data(), W * 4, b.ptr16, b.steps16, W, H);
        break;
    case FromYCoCgR16:
        Xpp_YCoCgRToRGB_16s_P3AC4R_brevan(c16, b.steps16, b.out.data(), W * 4, W, H);
        break;
    case CopyOp:
        Xpp_Copy_brevan(b.out.data(), W * 4, 0, 0, W, H, Frame().data(), W * 4, 0, 0);
        break;
    }
}

// Uses the same buffers, steps and sizes as RunPipeline, so the two differ just in the form of the
// function called.
void RunSse2(Buffers& b, Op op)
{
    const uint8_t* const c8[3] = {b.ptr8[0], b.ptr8[1], b.ptr8[2]};
    const int16_t* const c16[3] = {b.ptr16[0], b.ptr16[1], b.ptr16[2]};
    switch (op) {
    case ToYCoCgR420:
        Xpp_RGBToYCoCgR420_8u_P3AC4R_sse2(Frame().data(), W * 4, b.ptr8, b.steps8, W, H);
        break;
    case FromYCoCgR420:
        Xpp_YCoCgR420ToRGB_8u_P3AC4R_sse2(c8, b.steps8, b.out.data(), W * 4, W, H);
        break;
    case ToYCoCgR16:
        Xpp_RGBToYCoCgR_16s_P3AC4R_sse2(Frame().data(), W * 4, b.ptr16, b.steps16, W, H);
        break;
    case FromYCoCgR16:
        Xpp_YCoCgRToRGB_16s_P3AC4R_sse2(c16, b.steps16, b.out.data(), W * 4, W, H);
        break;
    case CopyOp:
        Xpp_Copy_sse2(b.out.data(), W * 4, 0, 0, W, H, Frame().data(), W * 4, 0, 0);
        break;
    }
}

void RunLibyuv(Buffers& b, Op op)
{
    switch (op) {
    case ToYCoCgR420:
        // libyuv's ARGB is B, G, R, A in memory, so the BGRX frame goes in without reordering.
        libyuv::ARGBToI420(Frame().data(), W * 4, b.ptr8[0], W, b.ptr8[1], W / 2, b.ptr8[2], W / 2, W, H);
        break;
    case FromYCoCgR420:
        libyuv::I420ToARGB(b.ptr8[0], W, b.ptr8[1], W / 2, b.ptr8[2], W / 2, b.out.data(), W * 4, W, H);
        break;
    case ToYCoCgR16: // 8-bit planes at full resolution: the nearest libyuv has
        // Full-resolution chroma needs 2073600 bytes per plane, while u8 and v8 have 518400. The
        // 16-bit planes are borrowed as bytes instead: with a step of W, the data fills the first
        // half of their 4147200 bytes.
        libyuv::ARGBToI444(Frame().data(), W * 4, b.ptr8[0], W, reinterpret_cast<uint8_t*>(b.ptr16[1]), W,
                           reinterpret_cast<uint8_t*>(b.ptr16[2]), W, W, H);
        break;
    case FromYCoCgR16:
        // Reads the planes from where the forward case puts them, with the same byte view and
        // step.
        libyuv::I444ToARGB(b.ptr8[0], W, reinterpret_cast<uint8_t*>(b.ptr16[1]), W,
                           reinterpret_cast<uint8_t*>(b.ptr16[2]), W, b.out.data(), W * 4, W, H);
        break;
    case CopyOp:
        libyuv::ARGBCopy(Frame().data(), W * 4, b.out.data(), W * 4, W, H);
        break;
    }
}

template <void (*Run)(Buffers&, Op)> void PipelineBench(benchmark::State& state, Op op, int threads)
{
    // Run is a template parameter, so each runner gets a static of its own. libyuv's planes, which
    // hold other values and partly another layout, therefore do not become the input of the other
    // two runners. It is built before the loop, outside the timing.
    static Buffers b;
    KytPool_SetConcurrency(threads);
    for (auto _ : state) {
        Run(b, op);
        // Makes the compiler treat memory as read and changed here, so it cannot drop or merge the
        // writes of successive iterations.
        benchmark::ClobberMemory();
    }
    KytPool_SetConcurrency(0);
}

void Register()
{
    static const struct {
        const char* name;
        Op op;
    } ops[] = {{"RGBToYCoCgR420", ToYCoCgR420},
               {"YCoCgR420ToRGB", FromYCoCgR420},
               {"RGBToYCoCgR16", ToYCoCgR16},
               {"YCoCgR16ToRGB", FromYCoCgR16},
               {"Copy", CopyOp}};
    for (const auto& o : ops) {
        const std::string base = std::string("Pipeline_") + o.name + "_1080p";
        // Copied so that the lambdas capture the value; they run long after this loop has ended.
        const Op op = o.op;
        benchmark::RegisterBenchmark((base + "_1thread/kyt").c_str(), [op](benchmark::State& s) {
            PipelineBench<RunPipeline>(s, op, 1);
        })->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark((base + "_1thread/baseline").c_str(), [op](benchmark::State& s) {
            PipelineBench<RunSse2>(s, op, 1);
        })->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark((base + "/kyt").c_str(), [op](benchmark::State& s) {
            PipelineBench<RunPipeline>(s, op, 0);
        })->Unit(benchmark::kMicrosecond);
        // The thread setting acts on the project's own pool, so 0 here matches the kyt case and is
        // not a setting of libyuv.
        benchmark::RegisterBenchmark((base + "/baseline").c_str(), [op](benchmark::State& s) {
            PipelineBench<RunLibyuv>(s, op, 0);
        })->Unit(benchmark::kMicrosecond);
    }
}

// The comma expression calls Register during static initialisation, before main. Initialisers in
// one source file run in order, so the pipeline cases are registered ahead of the BENCHMARK lines
// below.
const int g_registered = (Register(), 0);

} // namespace

BENCHMARK(LosslessEncodeKyt)->Name("Gfwx_LosslessEncode_1080p/kyt")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(PngEncodeBench, png1, 1)
    ->Name("Gfwx_LosslessEncode_1080p/baseline_png1")
    ->Unit(benchmark::kMillisecond);
// The -1 is the level argument and selects libpng's default.
BENCHMARK_CAPTURE(PngEncodeBench, png, -1)
    ->Name("Gfwx_LosslessEncode_1080p/baseline_png")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(J2kEncodeBench)->Name("Gfwx_LosslessEncode_1080p/baseline_openjpeg")->Unit(benchmark::kMillisecond);
BENCHMARK(LosslessDecodeKyt)->Name("Gfwx_LosslessDecode_1080p/kyt")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(PngDecodeBench, png1, 1)
    ->Name("Gfwx_LosslessDecode_1080p/baseline_png1")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(PngDecodeBench, png, -1)
    ->Name("Gfwx_LosslessDecode_1080p/baseline_png")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(J2kDecodeBench)->Name("Gfwx_LosslessDecode_1080p/baseline_openjpeg")->Unit(benchmark::kMillisecond);
BENCHMARK(Mode2Kyt)->Name("Gfwx_Mode2_1080p/kyt")->Unit(benchmark::kMillisecond);
BENCHMARK(Mode2Baseline)->Name("Gfwx_Mode2_1080p/baseline")->Unit(benchmark::kMillisecond);
// Cases built on CpuTimed need UseManualTime, here and below, for their reported time to be the
// CPU time.
BENCHMARK_CAPTURE(Mode2CpuKyt, all, 0)
    ->Name("Gfwx_Mode2_1080p_cpu/kyt")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Mode2CpuBaseline)->Name("Gfwx_Mode2_1080p_cpu/baseline")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Mode2CpuKyt, one, 1)
    ->Name("Gfwx_Mode2_1080p_cpu_1thread/kyt")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
// The same function as the baseline of the all-cores case. It does not touch the pool setting, and
// is registered again so that this group has its own reference.
BENCHMARK(Mode2CpuBaseline)
    ->Name("Gfwx_Mode2_1080p_cpu_1thread/baseline")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
// The cases with 2 and 4 threads have no baseline; they show how the CPU cost per frame changes
// with the thread limit.
BENCHMARK_CAPTURE(Mode2CpuKyt, two, 2)
    ->Name("Gfwx_Mode2_1080p_cpu_2threads/kyt")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Mode2CpuKyt, four, 4)
    ->Name("Gfwx_Mode2_1080p_cpu_4threads/kyt")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(LosslessEncodeCpuKyt)
    ->Name("Gfwx_LosslessEncode_1080p_cpu/kyt")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(PngEncodeCpuBench)
    ->Name("Gfwx_LosslessEncode_1080p_cpu/baseline_png1")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(LosslessDecodeCpuKyt)
    ->Name("Gfwx_LosslessDecode_1080p_cpu/kyt")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(PngDecodeCpuBench)
    ->Name("Gfwx_LosslessDecode_1080p_cpu/baseline_png1")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
