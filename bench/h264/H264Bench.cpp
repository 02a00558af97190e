// Cost of one captured BGRA frame through the compression session's backend: conversion to I420 and encoding
// with libx264 at the preset the session uses. CPU time per frame is the figure that matters (the encoder runs
// two threads); 33.3 ms per frame of wall time is real time at 30 fps.

#include "backend/BgraToI420.h"
#include "backend/PixelTransfer.h"
#include "backend/X264Encoder.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

using namespace vtbackend;

namespace {

// A screen-like picture: flat areas, text-like stripes and a moving block, so that the encoder meets both
// static and changing content.
void paint(std::vector<std::uint8_t>& px, int w, int h, int n) {
    for (int y = 0; y < h; ++y) {
        std::uint8_t* row = &px[std::size_t(y) * w * 4];
        for (int x = 0; x < w; ++x) {
            bool text = (y / 12) % 3 == 0 && ((x / 3 + y) % 7) < 3;
            bool block = ((x + 8 * n) % w) < w / 6 && ((y + 4 * n) % h) < h / 5;
            std::uint8_t v = block ? 40 : (text ? 20 : 230);
            row[x * 4 + 0] = static_cast<std::uint8_t>(v + (block ? n : 0));
            row[x * 4 + 1] = v;
            row[x * 4 + 2] = static_cast<std::uint8_t>(block ? 200 : v);
            row[x * 4 + 3] = 255;
        }
    }
}

void BM_EncodeBgraFrame(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0));
    const int h = static_cast<int>(state.range(1));
    X264Config config;
    config.width = w;
    config.height = h;
    config.maxKeyFrameInterval = 210;
    config.averageBitRate = state.range(2);
    std::string error;
    auto enc = X264Encoder::open(config, error);
    if (!enc) {
        state.SkipWithError(error.c_str());
        return;
    }
    PixelTransfer transfer(w, h, enc->codedWidth(), enc->codedHeight(), ScalingMode::Normal);
    // A few distinct frames, reused round-robin so that painting stays out of the measurement.
    std::vector<std::vector<std::uint8_t>> frames(8, std::vector<std::uint8_t>(std::size_t(w) * h * 4));
    for (std::size_t i = 0; i < frames.size(); ++i) {
        paint(frames[i], w, h, static_cast<int>(i));
    }
    std::vector<EncodedFrame> out;
    std::int64_t n = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        SourceImage src;
        src.width = w;
        src.height = h;
        src.plane[0] = frames[std::size_t(n) % frames.size()].data();
        src.stride[0] = w * 4;
        Picture pic;
        transfer.transfer(src, pic);
        out.clear();
        enc->encode(pic, std::uint64_t(n), n % 210 == 0, out);
        for (auto& f : out) {
            bytes += f.data.size();
        }
        ++n;
    }
    state.counters["kbit/s@30fps"] = benchmark::Counter(double(bytes) * 8 * 30 / 1000 / double(n));
    state.SetLabel(std::string(kX264Preset) + "/" + kX264Tune + ", " + std::to_string(kX264Threads) + " threads");
}

void BM_ConvertBgraFrame(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0));
    const int h = static_cast<int>(state.range(1));
    PixelTransfer transfer(w, h, w, h, ScalingMode::Normal);
    std::vector<std::uint8_t> px(std::size_t(w) * h * 4);
    paint(px, w, h, 0);
    for (auto _ : state) {
        SourceImage src;
        src.width = w;
        src.height = h;
        src.plane[0] = px.data();
        src.stride[0] = w * 4;
        Picture pic;
        transfer.transfer(src, pic);
        benchmark::DoNotOptimize(pic.plane[0]);
    }
}

// The conversion alone, through the run-time choice or the baseline loops, on one frame over and over (it stays
// in the cache) or on frames that come cold from memory, as captured frames do (another process has just written
// them): a rotating set larger than the last-level cache, so that every frame is read from DRAM. The third
// argument is the size of that set in MiB, 0 for one frame.
using Convert = void (*)(const std::uint8_t*, int, int, int, const I420Planes&);

void BM_ConvertBgraFrames(benchmark::State& state, Convert convert) {
    const int w = static_cast<int>(state.range(0));
    const int h = static_cast<int>(state.range(1));
    const std::size_t frameBytes = std::size_t(w) * h * 4;
    const std::size_t count = (std::size_t(state.range(2)) << 20) / frameBytes + 1;
    std::vector<std::vector<std::uint8_t>> frames(count, std::vector<std::uint8_t>(frameBytes));
    for (std::size_t i = 0; i < frames.size(); ++i) {
        paint(frames[i], w, h, static_cast<int>(i));
    }
    const int cw = (w + 1) / 2;
    std::vector<std::uint8_t> y(std::size_t(w) * h), u(std::size_t(cw) * ((h + 1) / 2)), v(u.size());
    std::size_t n = 0;
    for (auto _ : state) {
        convert(frames[n % count].data(), w * 4, w, h, {y.data(), w, u.data(), cw, v.data(), cw});
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
        ++n;
    }
    state.SetLabel(std::to_string(count) + (count == 1 ? " frame" : " frames") + ", " +
                   std::to_string((count * frameBytes) >> 20) + " MiB");
}

} // namespace

BENCHMARK(BM_EncodeBgraFrame)
    ->Args({1280, 720, 2500000})
    ->Args({1920, 1080, 5000000})
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);
BENCHMARK(BM_ConvertBgraFrame)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);
// 64 MiB: twice the L3 of the machine the figures in bench/README.md come from.
BENCHMARK_CAPTURE(BM_ConvertBgraFrames, dispatched, convertBgraToI420)
    ->Args({1920, 1080, 0})
    ->Args({1920, 1080, 64})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ConvertBgraFrames, baseline, convertBgraToI420Baseline)
    ->Args({1920, 1080, 0})
    ->Args({1920, 1080, 64})
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
