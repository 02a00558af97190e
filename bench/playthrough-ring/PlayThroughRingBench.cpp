// Cost per buffer of the play-through path through the mirrored ring: the capture side's append (the input
// callback's work after its render) and the play side's render callback (lag check, dequeue, gain), alone and
// with producer and consumer on two threads, against a floor of the same copies and gain done directly.

#include "HALAudioPlayThruRenderCallback/HALAudioPlayThruRenderCallback.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr AudioStreamBasicDescription kFormat{44100.0, kAudioFormatLinearPCM, 0x29, 4, 1, 4, 2, 32, 0};
constexpr UInt32 kRingBytes = 883200; // the play-through ring

struct Stereo {
    explicit Stereo(UInt32 frames) : left(frames, 0.25f), right(frames, -0.25f), list(makeAudioBufferList(2)) {
        list->mBuffers[0] = AudioBuffer{1, frames * 4, left.data()};
        list->mBuffers[1] = AudioBuffer{1, frames * 4, right.data()};
    }
    std::vector<float> left, right;
    AudioBufferListPtr list;
};

void report(benchmark::State& state, UInt32 frames) {
    state.SetItemsProcessed(state.iterations() * frames);
    state.SetBytesProcessed(state.iterations() * frames * 8);
    // Share of one buffer's real-time budget (its duration at 44.1 kHz) that the work takes, per buffer.
    state.counters["budget_pct"] = benchmark::Counter(double(state.iterations()) * frames / (44100.0 * 100.0),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The same bytes moved and scaled without a ring: copy in, copy out, multiply.
void BM_Floor(benchmark::State& state) {
    const auto frames = UInt32(state.range(0));
    Stereo in(frames), staging(frames), out(frames);
    const float gain = 2.0f;
    for (auto _ : state) {
        for (int b = 0; b < 2; ++b) {
            std::memcpy(staging.list->mBuffers[b].mData, in.list->mBuffers[b].mData, std::size_t(frames) * 4);
            std::memcpy(out.list->mBuffers[b].mData, staging.list->mBuffers[b].mData, std::size_t(frames) * 4);
            auto* samples = static_cast<float*>(out.list->mBuffers[b].mData);
            for (UInt32 i = 0; i < frames; ++i) {
                samples[i] *= gain;
            }
        }
        benchmark::DoNotOptimize(out.left.data());
        benchmark::ClobberMemory();
    }
    report(state, frames);
}

// One thread: append a captured buffer, then render it out (the two callbacks' ring work back to back).
void BM_RingOneThread(benchmark::State& state) {
    const auto frames = UInt32(state.range(0));
    TPCircularBuffer ring;
    if (!TPCircularBufferInit(&ring, kRingBytes)) {
        state.SkipWithError("ring");
        return;
    }
    Stereo in(frames), out(frames);
    HALAudioPlayThruRenderCallbackState render{&ring, nullptr, kFormat, 2.0f};
    const AURenderCallbackStruct cb = createHALAudioPlayThruRenderCallbackStruct(&render);
    const AudioTimeStamp ts{};
    for (auto _ : state) {
        WriteAudioBufferListToRingBuffer(in.list.get(), &ring, &kFormat);
        AudioUnitRenderActionFlags flags = 0;
        cb.inputProc(cb.inputProcRefCon, &flags, &ts, 0, frames, out.list.get());
        benchmark::DoNotOptimize(out.left.data());
    }
    report(state, frames);
    TPCircularBufferCleanup(&ring);
}

// Two threads: a producer keeps about two buffers queued (as a capture thread a little ahead would); the
// benchmark thread waits until a buffer's worth has arrived and renders it. The time per buffer is the
// handoff's throughput with both sides touching the ring; silent_pct counts renders that found too little
// (none expected).
void BM_RingTwoThreads(benchmark::State& state) {
    const auto frames = UInt32(state.range(0));
    TPCircularBuffer ring;
    if (!TPCircularBufferInit(&ring, kRingBytes)) {
        state.SkipWithError("ring");
        return;
    }
    std::atomic<bool> stop{false};
    std::thread producer([&] {
        Stereo in(frames);
        // The producer may read only the fill count: walking the queued blocks would race with the consumer,
        // which rewrites the tail block's header in place.
        const UInt32 twoBuffers = 2 * (frames * 8 + 128);
        while (!stop.load(std::memory_order_relaxed)) {
            if (UInt32(ring.fillCount.load(std::memory_order_acquire)) < twoBuffers) {
                WriteAudioBufferListToRingBuffer(in.list.get(), &ring, &kFormat);
            }
        }
    });
    Stereo out(frames);
    HALAudioPlayThruRenderCallbackState render{&ring, nullptr, kFormat, 2.0f};
    const AURenderCallbackStruct cb = createHALAudioPlayThruRenderCallbackStruct(&render);
    const AudioTimeStamp ts{};
    std::int64_t silent = 0;
    for (auto _ : state) {
        while (TPCircularBufferPeek(&ring, nullptr, &kFormat) < frames) {
        }
        AudioUnitRenderActionFlags flags = 0;
        cb.inputProc(cb.inputProcRefCon, &flags, &ts, 0, frames, out.list.get());
        silent += flags != 0;
        benchmark::DoNotOptimize(out.left.data());
    }
    stop = true;
    producer.join();
    report(state, frames);
    state.counters["silent_pct"] = 100.0 * double(silent) / double(state.iterations());
    TPCircularBufferCleanup(&ring);
}

BENCHMARK(BM_Floor)->Arg(128)->Arg(512)->Arg(1024);
BENCHMARK(BM_RingOneThread)->Arg(128)->Arg(512)->Arg(1024);
BENCHMARK(BM_RingTwoThreads)->Arg(128)->Arg(512)->Arg(1024)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
