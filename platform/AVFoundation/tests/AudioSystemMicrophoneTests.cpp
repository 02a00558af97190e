// Microphones are the audio system's input devices: they come and go with it.
#include "CaptureSessionFixture.h"

#include <CoreAudio/AudioWorld.h>

namespace {

using namespace avf;
using namespace std::chrono_literals;
using capturetest::CaptureSession;

// Drives the capture API over the simulated audio world and checks that devices added or removed
// there are announced, that recorded buffers join without gaps, and that a microphone lost while
// running gives one runtime error. The fixture resets the process-wide world before the base
// fixture builds its session, and again only after that session is stopped and its observers are
// gone. Samples and notifications arrive in the base fixture's collector, whose mutex the tests
// hold while they read it.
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
    // Stores text rather than the device pointer, and locks because the test thread waits on the
    // same vector.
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
        // The predicate is tested before sleeping, so a notification that arrived during addDevice
        // is not missed.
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
    // The test's own reference outlives the removal: the object still answers and reports itself
    // disconnected, while a lookup no longer finds it.
    EXPECT_FALSE(device->isConnected());
    EXPECT_FALSE(AVCaptureDevice::deviceWithUniqueID("usb-interface"));
    // The observers refer to locals of this test, so they are removed before those go out of
    // scope.
    ns::NotificationCenter::defaultCenter().removeObserver(t1);
    ns::NotificationCenter::defaultCenter().removeObserver(t2);
    std::lock_guard lock(m);
    // Comparing the whole vector also catches a repeated or misordered notification, which the
    // size checks above let through.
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
    // At 882 frames or more for all but the last, 40 buffers hold at least 39 * 882 = 34398
    // frames, about 0.78 s of tone.
    ASSERT_TRUE(collector->waitFor([&] { return collector->audio.size() >= 40; }));
    session->stopRunning();
    // An empty block run synchronously returns after the deliveries queued before it, so the
    // collector is complete when it is read.
    queue->sync([] {});
    std::lock_guard lock(collector->mutex);
    // The format notice must be the second entry, so no more than one entry precedes it; "soun" is
    // the media type the fixture appends.
    EXPECT_EQ(collector->log[1], std::string(AVCaptureInputPortFormatDescriptionDidChangeNotification) + "soun");
    std::vector<float> all;
    for (size_t i = 0; i < collector->audio.size(); ++i) {
        const auto& s = collector->audio[i];
        CMTime pts = CMSampleBufferGetPresentationTimeStamp(s);
        // With the sample rate as timescale a stamp counts frames, so the contiguity check below
        // is exact to one frame.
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
        // 882 frames are 20 ms at 44.1 kHz: one 512-frame cycle is too short, two give 1024. The
        // last buffer is exempt, as stopping may cut it short.
        if (i + 1 < collector->audio.size()) {
            EXPECT_GE(CMSampleBufferGetNumSamples(s), 882) << "buffer " << i;
        }
        CMItemCount sizes = 0;
        // A null array asks only for the number of entries; a single entry means that all samples
        // share one size.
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
        // Zero counts as positive, so a sample of exactly 0 between two signs makes one crossing,
        // not two.
        if (i && (all[i - 1] < 0) != (all[i] < 0))
            ++crossings;
    }
    // A sine's RMS is its amplitude over the square root of 2: 0.25 gives about 0.177.
    EXPECT_NEAR(std::sqrt(sum / double(all.size())), 0.25 / std::sqrt(2.0), 0.01);
    // A sine crosses zero twice a cycle, so 440 Hz gives 880 crossings a second.
    EXPECT_NEAR(double(crossings) / (double(all.size()) / 44100), 880, 15);
}

} // namespace

namespace {

// A running microphone whose device goes: unplugged, it is the device's disconnection; gone with the whole
// audio system, it is the capture's unknown error. Either is reported once.
struct Removal {
    // Becomes the end of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    void (*remove)();
    long code;
};
// GoogleTest finds this by argument-dependent lookup and prints the name instead of the struct's
// raw bytes.
void PrintTo(const Removal& r, std::ostream* os) { *os << r.name; }
const Removal kRemovals[] = {
    {"Unplugged", [] { EXPECT_TRUE(halsim::AudioWorld::shared().removeDevice("BuiltInMicrophoneDevice")); },
     AVErrorDeviceWasDisconnected},
    {"AudioSystemLost", [] { halsim::AudioWorld::shared().loseAudioSystem(); }, AVErrorUnknown},
};

// Inheriting the fixture matters here: its resets give each case back the microphone that the one
// before took away.
class RemovedMicrophone : public AudioSystemMicrophones, public ::testing::WithParamInterface<Removal> {};

TEST_P(RemovedMicrophone, IsReportedOnceWithItsCause) {
    auto mic = AVCaptureDevice::deviceWithUniqueID("BuiltInMicrophoneDevice");
    ASSERT_TRUE(mic);
    session->addInput(AVCaptureDeviceInput::deviceInputWithDevice(mic));
    session->addOutput(audioOutput());
    session->startRunning();
    ASSERT_TRUE(collector->waitFor([&] { return !collector->audio.empty(); }));
    GetParam().remove();
    const std::string error = std::string(AVCaptureSessionRuntimeErrorNotification) + " ";
    // Reads the log without locking, so the caller must hold the collector's mutex: waitFor does
    // so around its predicate, and the final check takes it itself.
    auto errors = [&] {
        std::vector<std::string> out;
        std::copy_if(collector->log.begin(), collector->log.end(), std::back_inserter(out),
                     [&](const std::string& e) { return e.rfind(error, 0) == 0; });
        return out;
    };
    ASSERT_TRUE(collector->waitFor([&] { return !errors().empty(); }));
    // The wait ended at the first report; flushing before the comparison lets a second one show
    // up. The mutex is not yet held, because logging a notification needs it.
    halsim::AudioWorld::shared().flushNotifications();
    std::lock_guard lock(collector->mutex);
    EXPECT_EQ(errors(), std::vector<std::string>{error + std::to_string(GetParam().code)});
}

INSTANTIATE_TEST_SUITE_P(AudioSystemMicrophones, RemovedMicrophone, ::testing::ValuesIn(kRemovals),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
