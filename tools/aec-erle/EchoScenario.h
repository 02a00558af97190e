#pragma once

#include <cstdint>
#include <functional>
#include <vector>

// Synthetic echo scenarios for measuring echo-return-loss enhancement (ERLE): a far end of band-limited noise
// bursts, a microphone holding its delayed and filtered copy, and optionally near-end talk of its own.
namespace aecerle {

struct ScenarioOptions {
    int rate = 16000;
    int delayMs = 80;      // echo path delay
    double echoGain = 0.5; // gain of the main echo tap; a second tap 0.4 times as strong follows one sample later
    double seconds = 10.0;
    bool nearTalk = false; // near-end talk bursts, some of them over far-end bursts (double talk)
    uint32_t seed = 1;
};

struct Scenario {
    int rate = 0;
    int frameSamples = 0;       // 10 ms
    std::vector<float> render;  // far end
    std::vector<float> echo;    // echo part of the microphone
    std::vector<float> nearEnd; // talk part of the microphone (zeros without talk)
    std::vector<float> capture; // microphone: echo + near end
};

struct ErleResult {
    double wholeDb = 0;    // over the whole run
    double lastHalfDb = 0; // over the second half, once the canceller has converged
    // Output over input power where only the near end talks, in dB (0 is untouched); NaN without talk.
    double nearEndChangeDb = 0;
};

Scenario makeScenario(const ScenarioOptions& options);

// Feeds the scenario through processFrame frame by frame (render, capture in place) and returns the output.
// Trailing samples that do not fill a frame are dropped.
using FrameProcessor = std::function<void(const float* render, float* capture)>;
std::vector<float> runFrames(const Scenario& scenario, int frameSamples, const FrameProcessor& processFrame);

// ERLE is the echo power in the microphone over the power left in the output, summed over the 10 ms frames
// that carry echo but no near-end talk.
ErleResult measureErle(const Scenario& scenario, const std::vector<float>& output);

} // namespace aecerle
