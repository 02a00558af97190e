// Ten seconds of a 720p30 recording, muxed per iteration: H.264 access units of 20-60 KB (an IDR every 30) and
// ~300-byte ADTS AAC frames at 44.1 kHz, interleaved by time. Both muxers copy their output into the same
// in-memory sink.

#include "media/TsMuxer.h"
#include "media/muxer/TsMuxerInterface.h"

#include <benchmark/benchmark.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

// Builds one fixed set of timed video and audio units and feeds it to three muxing paths, each
// timed over whole passes of the set. Every pass shifts the time stamps by ten seconds, so a muxer
// kept across iterations sees one continuous recording. Output lands in a Sink, whose running
// total, divided by the input bytes, gives the container's size overhead.
struct Unit {
    bool video;
    std::vector<uint8_t> bytes;
    int64_t pts; // 90 kHz
};

std::vector<Unit> makeUnits() {
    // The fixed seed gives every run of the same build the same sizes and bytes.
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> videoSize(20 * 1024, 60 * 1024);
    std::uniform_int_distribution<int> audioSize(280, 320);
    auto fill = [&](std::vector<uint8_t>& b) {
        for (auto& x : b) {
            x = static_cast<uint8_t>(rng());
        }
    };
    std::vector<Unit> units;
    constexpr int kVideoFrames = 300;
    // Integer division drops the partial frame: 441000 / 1024 gives 430.
    constexpr int kAudioFrames = 10 * 44100 / 1024;
    int v = 0;
    int a = 0;
    while (v < kVideoFrames || a < kAudioFrames) {
        // Compares v/30 with a*1024/44100 seconds, cross-multiplied to stay in integers; a tie
        // goes to video. The order starts video 0, audio 0, audio 1, video 1, since 44100 exceeds
        // 30720 but not 61440. Once one kind runs out, the other fills the rest.
        const bool video = v < kVideoFrames && (a >= kAudioFrames || int64_t(v) * 44100 <= int64_t(a) * 1024 * 30);
        Unit u{video, {}, 0};
        if (video) {
            u.bytes.resize(static_cast<size_t>(videoSize(rng)));
            fill(u.bytes);
            // A four-byte start code and the NAL header: the low five bits are 5 for an IDR slice
            // (0x65) and 1 for another slice (0x41). BM_Libavformat reads this byte again to set
            // the key flag.
            const uint8_t head[] = {0, 0, 0, 1, static_cast<uint8_t>(v % 30 == 0 ? 0x65 : 0x41)};
            std::memcpy(u.bytes.data(), head, sizeof head);
            u.pts = int64_t(v) * 3000;
            ++v;
        } else {
            const size_t size = static_cast<size_t>(audioSize(rng));
            u.bytes.resize(size);
            fill(u.bytes);
            // ADTS: MPEG-4 AAC LC, 44.1 kHz, stereo, no CRC.
            const uint8_t head[] = {0xFF,
                                    0xF1,
                                    0x50,
                                    static_cast<uint8_t>(0x80 | (size >> 11)),
                                    static_cast<uint8_t>(size >> 3),
                                    static_cast<uint8_t>(((size & 7) << 5) | 0x1F),
                                    0xFC};
            std::memcpy(u.bytes.data(), head, sizeof head);
            // Rounds to the nearest tick by adding half the divisor: frame 1 is at 2089.8 and
            // becomes 2090, where plain division would give 2089. Each stamp is computed from the
            // frame index, so rounding errors don't add up.
            u.pts = (int64_t(a) * 1024 * 90000 * 2 + 44100) / (int64_t{2} * 44100);
            ++a;
        }
        units.push_back(std::move(u));
    }
    return units;
}

// Built on the first call and shared afterwards. Each benchmark calls it before its loop, which
// keeps generation out of the timing.
const std::vector<Unit>& units() {
    static const std::vector<Unit> all = makeUnits();
    return all;
}

int64_t inputBytes() {
    int64_t n = 0;
    for (const auto& u : units()) {
        n += static_cast<int64_t>(u.bytes.size());
    }
    return n;
}

// Reused memory that both muxers copy their output into.
class Sink {
public:
    Sink() : memory_(4 << 20) {}
    void write(const uint8_t* p, size_t n) {
        // A write that doesn't fit starts over at the beginning, overwriting old output, so a
        // single write must not exceed the 4 MiB. The total keeps counting across such restarts.
        if (used_ + n > memory_.size()) {
            used_ = 0;
        }
        std::memcpy(memory_.data() + used_, p, n);
        used_ += n;
        total_ += n;
    }
    size_t total() const { return total_; }

private:
    std::vector<uint8_t> memory_;
    size_t used_ = 0;
    size_t total_ = 0;
};

void BM_OurMuxer(benchmark::State& state) {
    const auto& all = units();
    void* muxer = createTsMuxer();
    Sink sink;
    int64_t offset = 0;
    for (auto _ : state) {
        for (const auto& u : all) {
            int32_t length = 0;
            const auto pts = static_cast<uint64_t>(u.pts + offset);
            const uint8_t* p = u.video ? muxH264(muxer, u.bytes.data(), int32_t(u.bytes.size()), pts, &length)
                                       : muxAac(muxer, u.bytes.data(), int32_t(u.bytes.size()), pts, &length);
            sink.write(p, static_cast<size_t>(length));
        }
        // The last video stamp of a pass is 299 * 3000 = 897000, so the next pass, starting at
        // 900000, continues without going back.
        offset += int64_t{10} * 90000;
    }
    destroyTsMuxer(muxer);
    state.SetBytesProcessed(state.iterations() * inputBytes());
    state.counters["output_per_input"] = double(sink.total()) / double(state.iterations() * inputBytes());
}

// The path the segment writers take: CMTime in, a fresh byte buffer per unit out.
void BM_OurWrapper(benchmark::State& state) {
    const auto& all = units();
    media::TsMuxer muxer;
    muxer.startSession(CMTimeMake(0, 1));
    Sink sink;
    int64_t offset = 0;
    for (auto _ : state) {
        for (const auto& u : all) {
            // A timescale of 90000 carries the tick count over unchanged.
            const CMTime pts = CMTimeMake(u.pts + offset, 90000);
            const std::vector<uint8_t> out = u.video ? muxer.writeH264(u.bytes, pts) : muxer.writeAac(u.bytes, pts);
            sink.write(out.data(), out.size());
        }
        offset += int64_t{10} * 90000;
    }
    state.SetBytesProcessed(state.iterations() * inputBytes());
    state.counters["output_per_input"] = double(sink.total()) / double(state.iterations() * inputBytes());
}

// Reports the full size as written, which tells libavformat that nothing is left over.
int writeToSink(void* opaque, uint8_t* buf, int size) {
    static_cast<Sink*>(opaque)->write(buf, static_cast<size_t>(size));
    return size;
}

void BM_Libavformat(benchmark::State& state) {
    const auto& all = units();
    Sink sink;
    AVFormatContext* ctx = nullptr;
    if (avformat_alloc_output_context2(&ctx, nullptr, "mpegts", nullptr) < 0) {
        state.SkipWithError("no mpegts muxer");
        return;
    }
    constexpr int kIoSize = 32768;
    auto* ioBuffer = static_cast<uint8_t*>(av_malloc(kIoSize));
    // The sink is passed as the opaque pointer that writeToSink gets back; the 1 opens the context
    // for writing.
    ctx->pb = avio_alloc_context(ioBuffer, kIoSize, 1, &sink, nullptr, writeToSink, nullptr);
    AVStream* video = avformat_new_stream(ctx, nullptr);
    video->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    video->codecpar->codec_id = AV_CODEC_ID_H264;
    video->codecpar->width = 1280;
    video->codecpar->height = 720;
    video->time_base = {1, 90000};
    AVStream* audio = avformat_new_stream(ctx, nullptr);
    audio->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    audio->codecpar->codec_id = AV_CODEC_ID_AAC;
    audio->codecpar->sample_rate = 44100;
    av_channel_layout_default(&audio->codecpar->ch_layout, 2);
    audio->time_base = {1, 90000};
    // Writing the header may replace the time bases requested above, so the loop rescales to each
    // stream's current one.
    if (avformat_write_header(ctx, nullptr) < 0) {
        state.SkipWithError("mpegts header failed");
        return;
    }
    AVPacket* packet = av_packet_alloc();
    int64_t offset = 0;
    for (auto _ : state) {
        for (const auto& u : all) {
            AVStream* st = u.video ? video : audio;
            // The packet only borrows the unit's bytes, which stay owned by the shared set; one
            // packet is reused for all writes.
            packet->data = const_cast<uint8_t*>(u.bytes.data());
            packet->size = int(u.bytes.size());
            packet->stream_index = st->index;
            // Decoding and presentation times are equal because the video units are in display
            // order.
            packet->pts = packet->dts = av_rescale_q(u.pts + offset, {1, 90000}, st->time_base);
            packet->flags = u.video && (u.bytes[4] & 0x1F) == 5 ? AV_PKT_FLAG_KEY : 0;
            // The units already alternate by time, so the non-interleaving call is enough and no
            // packet queue is measured.
            if (av_write_frame(ctx, packet) < 0) {
                state.SkipWithError("mpegts write failed");
                break;
            }
        }
        offset += int64_t{10} * 90000;
    }
    av_write_trailer(ctx);
    // Bytes still held in the 32 KiB buffer must reach the sink before its total is read.
    avio_flush(ctx->pb);
    state.SetBytesProcessed(state.iterations() * inputBytes());
    state.counters["output_per_input"] = double(sink.total()) / double(state.iterations() * inputBytes());
    av_packet_free(&packet);
    // Freeing the I/O context leaves its buffer alone, so the buffer goes first. It is taken from
    // the context because libavformat may have replaced the one allocated above.
    av_freep(&ctx->pb->buffer);
    avio_context_free(&ctx->pb);
    avformat_free_context(ctx);
}

} // namespace

// One iteration muxes ten seconds of media, so 10 ms would be 0.1 % of real time.
BENCHMARK(BM_OurMuxer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OurWrapper)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Libavformat)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
