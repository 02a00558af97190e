// Cost of capturing one 1920x1080 frame from X (XShm grab plus conversion into the frame buffer), against
// a plain memory copy of the same bytes: the bound no grab can beat. Starts its own Xvfb.
#include "FrameSources.h"
#include "X11Connection.h"
#include "X11WindowServer.h"

#include <CoreGraphics/CGWindowServer.h>

#include <x11fixture/X11TestSupport.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr std::size_t W = 1920, H = 1080;

struct Environment {
    x11test::XvfbServer server{{"1920x1080x24"}};
    x11test::Fixture window{{"--size", "1600x900", "--pos", "100,100", "--animate", "30"}};
};

Environment& env() {
    static Environment e;
    return e;
}

// Rows padded to 64 bytes, as pixel buffers lay them out.
struct Frame {
    std::size_t stride = (W * 4 + 63) / 64 * 64;
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(stride * H);
};

void BM_MemcpyFrame(benchmark::State& state) {
    std::vector<std::uint8_t> src(W * H * 4, 1);
    Frame dst;
    for (auto _ : state) {
        for (std::size_t y = 0; y < H; ++y)
            std::memcpy(dst.bytes.data() + y * dst.stride, src.data() + y * W * 4, W * 4);
        benchmark::DoNotOptimize(dst.bytes.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * W * H * 4));
}
BENCHMARK(BM_MemcpyFrame)->Unit(benchmark::kMillisecond);

void grab(benchmark::State& state, bool cursor, bool clicks, std::size_t outW, std::size_t outH, bool synthetic) {
    env();
    cgx::SourceConfig config;
    config.display = synthetic ? cgx::syntheticDisplay() : cg::currentWindowServer()->displays().at(0);
    config.displayName = cgx::currentDisplayName();
    config.region = {0, 0, int(W), int(H)};
    if (synthetic)
        config.display.pixelWidth = W, config.display.pixelHeight = H;
    config.outWidth = outW;
    config.outHeight = outH;
    config.showCursor = cursor;
    config.highlightClicks = clicks;
    auto source = synthetic ? cgx::makeSyntheticSource(config) : cgx::makeX11Source(config);
    if (!source) {
        state.SkipWithError("no X source");
        return;
    }
    for (auto _ : state) {
        // Dropped at once, as a consumer done with it: the next grab reuses its memory.
        const CGDisplayStreamFrame frame = source->grabFrame();
        if (!frame.data) {
            state.SkipWithError("grab failed");
            break;
        }
        benchmark::DoNotOptimize(frame.data);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * W * H * 4));
}

void BM_GrabX11(benchmark::State& state) {
    grab(state, false, false, W, H, false);
}
void BM_GrabX11WithCursorAndClicks(benchmark::State& state) {
    grab(state, true, true, W, H, false);
}
void BM_GrabX11ScaledTo720p(benchmark::State& state) {
    grab(state, true, false, 1280, 720, false);
}
void BM_SyntheticFrame(benchmark::State& state) {
    grab(state, false, false, W, H, true);
}
// The X server does part of the work: wall time counts.
BENCHMARK(BM_GrabX11)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GrabX11WithCursorAndClicks)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GrabX11ScaledTo720p)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SyntheticFrame)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
