// Cost of the capture statistics on the media-writer queue: one processed buffer of each kind, one timed
// (empty) block, and the once-per-segment log line.

#include "ZovovereZuv/Benchmark.h"
#include "ZovovereZuv/MediaStats.h"

#include <CoreMedia/CoreMedia.h>

#include <benchmark/benchmark.h>

#include <vector>

namespace {

AudioStreamBasicDescription stereoFloat() {
    return {48000, kAudioFormatLinearPCM, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked, 8, 1, 8, 2, 32, 0};
}

// 1024 frames of silence; the data only has to exist.
CMSampleBufferRef audioBuffer(CMTime pts) {
    const AudioStreamBasicDescription asbd = stereoFloat();
    CMBlockBufferRef block;
    CMBlockBufferCreateWithMemoryBlock(nullptr, 1024 * 8, nullptr, 0, 1024 * 8, 0, &block);
    CMFormatDescriptionRef format;
    CMAudioFormatDescriptionCreate(&asbd, &format);
    CMSampleBufferRef buffer;
    CMAudioSampleBufferCreateWithPacketDescriptions(block, true, format, 1024, pts, nullptr, &buffer);
    return buffer;
}

CMSampleBufferRef videoBuffer(CMTime pts) {
    CMFormatDescriptionRef format;
    CMVideoFormatDescriptionCreate(kCMVideoCodecType_H264, 1280, 720, &format);
    const CMSampleTimingInfo timing{CMTimeMake(1, 30), pts, kCMTimeInvalid};
    CMSampleBufferRef buffer;
    CMSampleBufferCreate(nullptr, true, format, 1, 1, &timing, 0, nullptr, &buffer);
    return buffer;
}

// Continuous buffers, so the timestamp checker stays quiet.
void BM_ProcessedAudio(benchmark::State& state) {
    std::vector<CMSampleBufferRef> buffers;
    for (int i = 0; i < 1000; ++i) {
        buffers.push_back(audioBuffer(CMTimeMake(1024LL * i, 48000)));
    }
    for (auto _ : state) {
        MediaStats stats("HLSCapture");
        for (const auto& b : buffers) {
            stats.processed(b);
        }
        benchmark::DoNotOptimize(stats.audioNumSamplesWrongPts);
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_ProcessedAudio);

void BM_ProcessedVideo(benchmark::State& state) {
    std::vector<CMSampleBufferRef> buffers;
    for (int i = 0; i < 1000; ++i) {
        buffers.push_back(videoBuffer(CMTimeMake(i, 30)));
    }
    for (auto _ : state) {
        MediaStats stats("HLSCapture");
        for (const auto& b : buffers) {
            stats.processed(b);
        }
        benchmark::DoNotOptimize(stats.videoDeltaPtsMsStatistics.totalSum);
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_ProcessedVideo);

// A five-second segment's worth of 30 fps video and 1024-frame audio, then its line.
void BM_SegmentLogAndReset(benchmark::State& state) {
    MediaStats stats("HLSCapture");
    for (int i = 0; i < 150; ++i) {
        stats.processed(videoBuffer(CMTimeMake(i, 30)));
    }
    for (int i = 0; i < 235; ++i) {
        stats.processed(audioBuffer(CMTimeMake(1024LL * i, 48000)));
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(stats.log());
    }
}
BENCHMARK(BM_SegmentLogAndReset);

void BM_BenchmarkMeasure(benchmark::State& state) {
    // A period longer than any run keeps its report out of the measurement.
    Benchmark timer("Bench", 1e9);
    for (auto _ : state) {
        timer.measureExecutionTime([] {});
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BenchmarkMeasure);

} // namespace

BENCHMARK_MAIN();
