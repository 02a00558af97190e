// Microphones on a clock of their own: the audio that leaves the capture layer stays on the host clock.
#include "CaptureSessionFixture.h"

#include <CoreAudio/AudioWorld.h>

#include <TestSupport/Files.h>
#include <TestSupport/Wav.h>

#include <algorithm>

namespace {

using namespace avf;
using namespace std::chrono_literals;
using capturetest::CaptureSession;

class DriftingMicrophones : public CaptureSession {
protected:
    void TearDown() override {
        CaptureSession::TearDown();
        halsim::AudioWorld::shared().resetToBuiltInDefault();
    }
};

// A 1 s loop at 44.1 kHz that steps up to 0.5 at its start and back to 0 after 50 ms (16-bit mono PCM): on
// the host clock its rising edges mark every whole second.
void writeSecondMarksWav(const std::string& path) {
    std::vector<std::uint16_t> samples(44100, 0);
    std::fill(samples.begin(), samples.begin() + 2205, std::uint16_t(16384));
    testsupport::writeMonoPcm16Wav(path, 44100, samples);
}

// Finds the second marks in what a device delivers, on the fly: where each lies by the buffers' stamps,
// against the whole host second it was played at (the picture's clock).
class MarkFinder : public AVCaptureAudioDataOutputSampleBufferDelegate {
public:
    // A mark under way when the capture starts is no edge: each channel starts as if high.
    explicit MarkFinder(std::vector<UInt32> channels) : channels_(std::move(channels)), last_(channels_.size(), 1) {}
    void captureOutputDidOutput(const AVCaptureOutputRef&, const CMSampleBufferRef& sample,
                                const AVCaptureConnectionRef&) override {
        const CMTime pts = CMSampleBufferGetPresentationTimeStamp(sample);
        const auto* asbd =
            CMAudioFormatDescriptionGetStreamBasicDescription(CMSampleBufferGetFormatDescription(sample));
        const auto frames = std::size_t(CMSampleBufferGetNumSamples(sample));
        const UInt32 width = asbd->mChannelsPerFrame;
        std::vector<float> data(frames * width);
        CMBlockBufferCopyDataBytes(CMSampleBufferGetDataBuffer(sample), 0, data.size() * 4, data.data());
        std::lock_guard lock(mutex);
        if (next && pts.value != next)
            ++gaps;
        next = pts.value + CMTimeValue(frames);
        for (std::size_t k = 0; k < channels_.size(); ++k)
            for (std::size_t f = 0; f < frames; ++f) {
                const float v = data[f * width + channels_[k]];
                const double at = double(pts.value + CMTimeValue(f)) / pts.timescale;
                if (v > 0.25f && last_[k] <= 0.25f)
                    offsets.push_back(at - std::round(at));
                last_[k] = v;
            }
        end = double(next) / pts.timescale;
        cv.notify_all();
    }
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<double> offsets; // seconds, audio late positive
    double end = 0;              // host seconds the buffers reach
    CMTimeValue next = 0;
    int gaps = 0;

private:
    std::vector<UInt32> channels_;
    std::vector<float> last_;
};

// A device whose clock runs 0.2 % off the host clock delivers 1.2 s more than ten minutes in ten minutes (and a
// slow one 0.24 s less in two); its stamps say so, and the audio that leaves the capture layer stays on the host
// clock: every second mark, in the system sound and the microphone of the recorder's aggregate (whose master is
// the loopback device) and in a microphone alone, lies within 10 ms of the host second it was played at, from
// the first to the last.
TEST_F(DriftingMicrophones, AudioOfADriftingDeviceStaysOnTheHostClock) {
    const auto dir = testsupport::tempDir("drifting-device");
    const std::string wav = (dir / "marks.wav").string();
    writeSecondMarksWav(wav);
    struct Case {
        const char* name;
        double drift;
        const char* device;
        std::vector<UInt32> channels;
        int seconds;
    };
    for (const Case& c : {Case{"aggregate, loopback fast", 0.002, "Agg", {0, 2}, 600},
                          Case{"microphone slow", -0.002, "Mic", {0}, 120}}) {
        SCOPED_TRACE(c.name);
        const std::string signal = R"({"type": "wav", "path": ")" + wav + R"(", "clock": "host"})";
        const std::string drift = std::to_string(c.drift);
        halsim::AudioWorld::shared().resetFromJSON(R"({"clock": "manual", "defaultOutput": "Loop", "devices": [
            {"uid": "Mic", "input": [1], "output": [], "clockDrift": )" +
                                                   drift + R"(, "signal": )" + signal + R"(},
            {"uid": "Loop", "kind": "loopback", "clockDrift": )" +
                                                   drift + R"(},
            {"uid": "Out", "input": [], "output": [2]}],
          "aggregates": [{"name": "Agg", "uid": "Agg", "subdevices": ["Loop", "Mic"], "master": "Loop"}],
          "apps": [{"bundleID": "player", "signal": )" +
                                                   signal + R"(}]})");
        auto device = AVCaptureDevice::deviceWithUniqueID(c.device);
        ASSERT_TRUE(device);
        auto capture = std::make_shared<AVCaptureSession>();
        auto finder = std::make_shared<MarkFinder>(c.channels);
        auto output = std::make_shared<AVCaptureAudioDataOutput>();
        output->setSampleBufferDelegate(finder, queue);
        capture->addInput(AVCaptureDeviceInput::deviceInputWithDevice(device));
        capture->addOutput(output);
        capture->startRunning();
        const double start = double(halsim::AudioWorld::shared().now()) / 1e9;
        for (int second = 1; second <= c.seconds; ++second) {
            halsim::AudioWorld::shared().advance(1s);
            std::unique_lock lock(finder->mutex);
            ASSERT_TRUE(finder->cv.wait_for(lock, 60s, [&] { return finder->end > start + second - 0.1; }))
                << "second " << second;
        }
        capture->stopRunning();
        queue->sync([] {});
        std::lock_guard lock(finder->mutex);
        EXPECT_EQ(finder->gaps, 0);
        EXPECT_GE(finder->offsets.size(), std::size_t(c.seconds - 2) * c.channels.size());
        const auto [lo, hi] = std::minmax_element(finder->offsets.begin(), finder->offsets.end());
        ASSERT_NE(lo, finder->offsets.end());
        EXPECT_GT(*lo, -0.010) << "mark " << (lo - finder->offsets.begin()) << " of " << finder->offsets.size();
        EXPECT_LT(*hi, 0.010) << "mark " << (hi - finder->offsets.begin()) << " of " << finder->offsets.size();
        EXPECT_LT(std::abs(finder->offsets.back() - finder->offsets.front()), 0.010);
    }
}

} // namespace
