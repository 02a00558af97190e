// Cost of one captured BGRA frame through the compression session's backend: conversion to I420 with
// libswscale and encoding with libx264 at the preset the session uses. CPU time per frame is the figure that
// matters (the encoder runs two threads); 33.3 ms per frame of wall time is real time at 30 fps.

#include "backend/PixelTransfer.h"
#include "backend/X264Encoder.h"

#include <benchmark/benchmark.h>

#include <cstring>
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

} // namespace

BENCHMARK(BM_EncodeBgraFrame)
    ->Args({1280, 720, 2500000})
    ->Args({1920, 1080, 5000000})
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);
BENCHMARK(BM_ConvertBgraFrame)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
