// One internal-audio recording on the simulated world named by OVREL_SIM_AUDIO_WORLD, as its own process (the
// echo-cancellation type is fixed per process):
//
//   internal_audio_run_child run <seconds>   set up the session, capture the aggregate device, pass every buffer
//                                            through the session's pipeline, tear down; print one JSON line with
//                                            the tone levels of the pipeline's input and stereo output
//   internal_audio_run_child hold            the same set-up; prints "RECORDING" once buffers flow, then runs on
//                                            until killed
//   internal_audio_run_child preflight       the start-up repair only
#include "recorder/InternalAudioSession/OvrelInternalAudio.h"

#include "ZovovereZuv/InternalAudio.h"

#include <AVFoundation/AVFoundation.h>
#include <CoreAudio/AudioWorld.h>
#include <CoreMedia/CMSampleBuffer.h>
#include <Foundation/RunLoop.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <numbers>
#include <string>
#include <vector>

namespace {

// Samples by their sample time, so that the pipeline's output lines up with its input whatever it holds back.
struct Timeline {
    std::map<std::int64_t, float> samples;
    void put(std::int64_t at, const float* data, std::size_t frames, std::size_t stride) {
        for (std::size_t i = 0; i < frames; ++i)
            samples[at + std::int64_t(i)] = data[i * stride];
    }
    const float* at(std::int64_t t) const {
        auto it = samples.find(t);
        return it == samples.end() ? nullptr : &it->second;
    }
};

class Pipeline : public avf::AVCaptureAudioDataOutputSampleBufferDelegate {
public:
    void captureOutputDidOutput(const avf::AVCaptureOutputRef&, const CMSampleBufferRef& sample,
                                const avf::AVCaptureConnectionRef&) override {
        // As the capture pipeline does: the session and its policy are loaded per buffer and kept for its length.
        const auto session = ovrelInternalAudio.load();
        const auto policy = session ? session->defaultOutputPolicy.load() : nullptr;
        if (!policy)
            return;
        record(sample, input, 3);
        if (const auto out = policy->processInternalAudioBuffer(sample)) {
            record(out, output, 2);
            std::lock_guard lock(mutex);
            ++outputBuffers;
        }
    }

    // Channel c of a buffer, interleaved or planar, into timelines[c].
    void record(const CMSampleBufferRef& buffer, std::vector<Timeline>& timelines, UInt32 channels) {
        const auto* asbd =
            CMAudioFormatDescriptionGetStreamBasicDescription(CMSampleBufferGetFormatDescription(buffer));
        if (!asbd || asbd->mChannelsPerFrame != channels)
            return;
        const auto frames = std::size_t(CMSampleBufferGetNumSamples(buffer));
        std::vector<float> data(frames * channels);
        if (CMBlockBufferCopyDataBytes(CMSampleBufferGetDataBuffer(buffer), 0, data.size() * 4, data.data()) != 0)
            return;
        const CMTime pts = CMSampleBufferGetPresentationTimeStamp(buffer);
        const auto at = std::int64_t(std::llround(double(pts.value) * asbd->mSampleRate / pts.timescale));
        const bool planar = asbd->mFormatFlags & kAudioFormatFlagIsNonInterleaved;
        std::lock_guard lock(mutex);
        rate = asbd->mSampleRate;
        timelines.resize(channels);
        for (UInt32 c = 0; c < channels; ++c)
            timelines[c].put(at, planar ? data.data() + c * frames : data.data() + c, frames, planar ? 1 : channels);
    }

    std::mutex mutex;
    std::vector<Timeline> input, output;
    double rate = 0;
    int outputBuffers = 0;
};

// The amplitude of the tone at `hz`: the median over blocks of whole cycles that every timeline covers, so that a
// few blocks the simulated clocks missed on a loaded machine do not move the level.
struct Levels {
    double amplitude = 0;
    int blocks = 0;
};
Levels toneLevel(const std::function<const float*(std::int64_t)>& sample, std::int64_t first, std::int64_t last,
                 double rate, double hz) {
    const auto block = std::int64_t(std::llround(rate / 100)); // 10 ms: whole cycles of 1 kHz and 300 Hz
    Levels levels;
    std::vector<double> amplitudes;
    for (std::int64_t start = first; start + block <= last; start += block) {
        double re = 0, im = 0;
        bool complete = true;
        for (std::int64_t i = 0; i < block && complete; ++i) {
            const float* x = sample(start + i);
            if (!x) {
                complete = false;
                break;
            }
            const double phase = 2 * std::numbers::pi * hz * double(i) / rate;
            re += *x * std::cos(phase);
            im -= *x * std::sin(phase);
        }
        if (!complete)
            continue;
        amplitudes.push_back(2 * std::hypot(re, im) / double(block));
    }
    levels.blocks = int(amplitudes.size());
    if (!amplitudes.empty()) {
        const auto middle = amplitudes.begin() + std::ptrdiff_t(amplitudes.size() / 2);
        std::nth_element(amplitudes.begin(), middle, amplitudes.end());
        levels.amplitude = *middle;
    }
    return levels;
}

int fail(const std::string& what) {
    std::printf("%s\n", nlohmann::json{{"error", what}}.dump().c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "preflight") {
        InternalAudio::preflightCleanup();
        return 0;
    }
    if (mode != "run" && mode != "hold")
        return fail("usage: internal_audio_run_child run <seconds> | hold | preflight");
    const double seconds = argc > 2 ? std::atof(argv[2]) : 4.0;

    auto session = std::make_shared<OvrelInternalAudio>();
    ovrelInternalAudio.store(session);
    std::shared_ptr<avf::AVCaptureDevice> device;
    std::string error;
    bool done = false;
    RecordingOptions options;
    options.audioDeviceId = "Built-in Microphone";
    session->createInternalAudioCaptureDevice(options, [&](OvrelInternalAudio::CaptureDeviceResult result) {
        done = true;
        if (result.isSuccess())
            device = result.device();
        else
            error = result.error() ? result.error()->description() : "failure";
    });
    dispatch::RunLoop::runMainUntil([&] { return done; }, 20.0);
    if (!device) {
        session->cleanupInternalAudio();
        return fail("set-up: " + error);
    }

    auto pipeline = std::make_shared<Pipeline>();
    auto capture = std::make_shared<avf::AVCaptureSession>();
    auto input = avf::AVCaptureDeviceInput::deviceInputWithDevice(device);
    auto output = std::make_shared<avf::AVCaptureAudioDataOutput>();
    if (!input)
        return fail("no capture input");
    output->setSampleBufferDelegate(pipeline,
                                    std::make_shared<dispatch::DispatchQueue>("ovrel.hls-capture.media-writer-queue"));
    capture->addInput(input);
    capture->addOutput(output);
    capture->startRunning();

    if (mode == "hold") {
        dispatch::RunLoop::runMainUntil(
            [&] {
                std::lock_guard lock(pipeline->mutex);
                return pipeline->outputBuffers > 10;
            },
            20.0);
        std::printf("RECORDING\n");
        std::fflush(stdout);
        dispatch::RunLoop::runMain(); // until killed
        return 0;
    }

    dispatch::RunLoop::runMainFor(seconds);
    capture->stopRunning();
    const auto policy = session->defaultOutputPolicy.load();
    const auto [systemGain, microphoneGain] = policy ? policy->volumes() : std::pair<Float32, Float32>(0, 0);
    session->cleanupInternalAudio();
    ovrelInternalAudio.store(nullptr);
    dispatch::RunLoop::runMainFor(0.1);

    std::lock_guard lock(pipeline->mutex);
    if (pipeline->output.size() != 2 || pipeline->input.size() != 3 || pipeline->output[0].samples.empty())
        return fail("no stereo output");
    const double rate = pipeline->rate;
    // The first second lets the canceller converge.
    const std::int64_t first = pipeline->output[0].samples.begin()->first + std::int64_t(rate);
    const std::int64_t last = pipeline->output[0].samples.rbegin()->first;
    const auto& in = pipeline->input;
    const auto& out = pipeline->output;
    // What the microphone adds to the left output: the output less the system sound at its gain.
    std::vector<float> scratch(1);
    const auto microphoneHalf = [&](std::int64_t t) -> const float* {
        const float* o = out[0].at(t);
        const float* s = in[0].at(t);
        if (!o || !s)
            return nullptr;
        scratch[0] = *o - systemGain * *s;
        return scratch.data();
    };
    const auto channel = [](const Timeline& line) { return [&line](std::int64_t t) { return line.at(t); }; };
    std::int64_t missing = 0;
    for (std::int64_t t = pipeline->output[0].samples.begin()->first; t <= last; ++t)
        missing += out[0].at(t) ? 0 : 1;

    const auto outLeft1k = toneLevel(channel(out[0]), first, last, rate, 1000);
    nlohmann::json report = {
        {"rate", rate},
        {"systemGain", systemGain},
        {"microphoneGain", microphoneGain},
        {"outputFrames", out[0].samples.size()},
        {"missingOutputFrames", missing},
        {"blocks", outLeft1k.blocks},
        {"inSystem1k", toneLevel(channel(in[0]), first, last, rate, 1000).amplitude},
        {"inMicrophone1k", toneLevel(channel(in[2]), first, last, rate, 1000).amplitude},
        {"inMicrophone300", toneLevel(channel(in[2]), first, last, rate, 300).amplitude},
        {"outLeft1k", outLeft1k.amplitude},
        {"outRight1k", toneLevel(channel(out[1]), first, last, rate, 1000).amplitude},
        {"outLeft300", toneLevel(channel(out[0]), first, last, rate, 300).amplitude},
        {"outRight300", toneLevel(channel(out[1]), first, last, rate, 300).amplitude},
        {"microphoneHalf1k", toneLevel(microphoneHalf, first, last, rate, 1000).amplitude},
        {"microphoneHalf300", toneLevel(microphoneHalf, first, last, rate, 300).amplitude},
    };
    std::printf("%s\n", report.dump().c_str());
    return 0;
}
