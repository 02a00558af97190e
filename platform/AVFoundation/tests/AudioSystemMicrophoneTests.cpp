// Microphones are the audio system's input devices: they come and go with it.
#include "CaptureSessionFixture.h"

#include <CoreAudio/AudioWorld.h>

#include <TestSupport/Files.h>
#include <TestSupport/Wav.h>

#include <fstream>

namespace {

using namespace avf;
using namespace std::chrono_literals;
using capturetest::CaptureSession;

class AudioSystemMicrophones : public CaptureSession {
protected:
    void SetUp() override {
        halsim::AudioWorld::shared().resetToBuiltInDefault();
        CaptureSession::SetUp();
    }
    void TearDown() override {
        CaptureSession::TearDown();
        halsim::AudioWorld::shared().resetToBuiltInDefault();
    }
};

TEST_F(AudioSystemMicrophones, DevicesAddedAndRemovedThereAppearAndGoHere) {
    ASSERT_EQ(AVCaptureDevice::devicesWithMediaType(AVMediaTypeAudio).size(), 1u);
    std::vector<std::string> seen;
    std::mutex m;
    std::condition_variable cv;
    auto note = [&](const ns::Notification& n) {
        std::lock_guard lock(m);
        seen.push_back(n.name + " " + static_cast<const AVCaptureDevice*>(n.object)->uniqueID());
        cv.notify_all();
    };
    auto t1 = ns::NotificationCenter::defaultCenter().addObserver(AVCaptureDeviceWasConnectedNotification, nullptr,
                                                                  nullptr, note);
    auto t2 = ns::NotificationCenter::defaultCenter().addObserver(AVCaptureDeviceWasDisconnectedNotification, nullptr,
                                                                  nullptr, note);
    halsim::DeviceSpec spec;
    spec.uid = "usb-interface";
    spec.name = "USB Interface";
    spec.modelUID = "Iface:Maker";
    spec.transport = kAudioDeviceTransportTypeUSB;
    spec.inputStreams = {2};
    spec.sampleRate = 48000;
    ASSERT_NE(halsim::AudioWorld::shared().addDevice(spec), 0u);
    // Announced without anyone asking for the list.
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return !seen.empty(); }));
    }
    auto device = AVCaptureDevice::deviceWithUniqueID("usb-interface");
    ASSERT_TRUE(device);
    EXPECT_EQ(device->transportType(), kAVCaptureDeviceTransportTypeUSB);
    EXPECT_EQ(device->modelID(), "Iface:Maker");
    auto asbd = CMAudioFormatDescriptionGetStreamBasicDescription(device->activeFormat()->formatDescription());
    ASSERT_TRUE(asbd);
    EXPECT_EQ(asbd->mChannelsPerFrame, 2u);
    EXPECT_EQ(asbd->mSampleRate, 48000);

    ASSERT_TRUE(halsim::AudioWorld::shared().removeDevice("usb-interface"));
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return seen.size() >= 2; }));
    }
    EXPECT_FALSE(device->isConnected());
    EXPECT_FALSE(AVCaptureDevice::deviceWithUniqueID("usb-interface"));
    ns::NotificationCenter::defaultCenter().removeObserver(t1);
    ns::NotificationCenter::defaultCenter().removeObserver(t2);
    std::lock_guard lock(m);
    EXPECT_EQ(seen,
              (std::vector<std::string>{std::string(AVCaptureDeviceWasConnectedNotification) + " usb-interface",
                                        std::string(AVCaptureDeviceWasDisconnectedNotification) + " usb-interface"}));
}

// The device's cycles are 512 frames (12 ms); they reach the output joined into buffers of at least 20 ms.
TEST_F(AudioSystemMicrophones, BuffersAreContiguousAtTheDeviceRateJoinedAndCarryTheTone) {
    ASSERT_TRUE(halsim::AudioWorld::shared().setSignal("BuiltInMicrophoneDevice", halsim::SignalSpec::tone(440, 0.25)));
    auto mic = AVCaptureDevice::deviceWithUniqueID("BuiltInMicrophoneDevice");
    ASSERT_TRUE(mic);
    session->addInput(AVCaptureDeviceInput::deviceInputWithDevice(mic));
    session->addOutput(audioOutput());
    session->startRunning();
    ASSERT_TRUE(collector->waitFor([&] { return collector->audio.size() >= 40; }));
    session->stopRunning();
    queue->sync([] {});
    std::lock_guard lock(collector->mutex);
    EXPECT_EQ(collector->log[1], std::string(AVCaptureInputPortFormatDescriptionDidChangeNotification) + "soun");
    std::vector<float> all;
    for (size_t i = 0; i < collector->audio.size(); ++i) {
        const auto& s = collector->audio[i];
        CMTime pts = CMSampleBufferGetPresentationTimeStamp(s);
        EXPECT_EQ(pts.timescale, 44100);
        EXPECT_GT(pts.value, 0);
        if (i > 0) {
            const auto& prev = collector->audio[i - 1];
            EXPECT_EQ(
                CMTimeCompare(CMTimeAdd(CMSampleBufferGetPresentationTimeStamp(prev), CMSampleBufferGetDuration(prev)),
                              pts),
                0)
                << "buffer " << i;
        }
        if (i + 1 < collector->audio.size()) {
            EXPECT_GE(CMSampleBufferGetNumSamples(s), 882) << "buffer " << i;
        }
        CMItemCount sizes = 0;
        CMSampleBufferGetSampleSizeArray(s, 0, nullptr, &sizes);
        EXPECT_EQ(sizes, 1);
        auto block = CMSampleBufferGetDataBuffer(s);
        std::vector<float> data(CMBlockBufferGetDataLength(block) / 4);
        CMBlockBufferCopyDataBytes(block, 0, data.size() * 4, data.data());
        all.insert(all.end(), data.begin(), data.end());
    }
    double sum = 0;
    size_t crossings = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        sum += double(all[i]) * all[i];
        if (i && (all[i - 1] < 0) != (all[i] < 0))
            ++crossings;
    }
    EXPECT_NEAR(std::sqrt(sum / double(all.size())), 0.25 / std::sqrt(2.0), 0.01);
    EXPECT_NEAR(double(crossings) / (double(all.size()) / 44100), 880, 15);
}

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
    explicit MarkFinder(std::vector<UInt32> channels) : channels_(std::move(channels)), last_(channels_.size(), 0) {}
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

// A device whose clock runs 0.2 % off the host clock delivers 1.2 s more or less than ten minutes in ten
// minutes; its stamps say so, and the audio that leaves the capture layer stays on the host clock: every
// second mark, in the microphone and in the system sound of the recorder's aggregate (whose master is the
// loopback device), lies within 10 ms of the host second it was played at, from the first to the last.
TEST_F(AudioSystemMicrophones, AudioOfADriftingDeviceStaysOnTheHostClock) {
    const auto dir = testsupport::tempDir("drifting-device");
    const std::string wav = (dir / "marks.wav").string();
    writeSecondMarksWav(wav);
    struct Case {
        const char* name;
        double drift;
        const char* device;
        std::vector<UInt32> channels;
    };
    for (const Case& c : {Case{"microphone fast", 0.002, "Mic", {0}}, Case{"microphone slow", -0.002, "Mic", {0}},
                          Case{"aggregate, loopback fast", 0.002, "Agg", {0, 2}}}) {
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
        for (int second = 1; second <= 600; ++second) {
            halsim::AudioWorld::shared().advance(1s);
            std::unique_lock lock(finder->mutex);
            ASSERT_TRUE(finder->cv.wait_for(lock, 20s, [&] { return finder->end > start + second - 0.1; }))
                << "second " << second;
        }
        capture->stopRunning();
        queue->sync([] {});
        std::lock_guard lock(finder->mutex);
        EXPECT_EQ(finder->gaps, 0);
        EXPECT_GE(finder->offsets.size(), 598u * c.channels.size());
        const auto [lo, hi] = std::minmax_element(finder->offsets.begin(), finder->offsets.end());
        ASSERT_NE(lo, finder->offsets.end());
        EXPECT_GT(*lo, -0.010);
        EXPECT_LT(*hi, 0.010);
        EXPECT_LT(std::abs(finder->offsets.back() - finder->offsets.front()), 0.010);
    }
}

} // namespace
