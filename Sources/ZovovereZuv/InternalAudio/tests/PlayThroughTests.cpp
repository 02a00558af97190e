#include "AudioWorldFixture.h"
#include <TestSupport/SystemLogCapture.h>

#include "ZovovereZuv/AcousticEchoCancellationType.h"
#include "ZovovereZuv/AdaptiveEchoCancellationAudioUnitPlayThru.h"
#include "ZovovereZuv/AudioDeviceVolumePassThru.h"
#include "ZovovereZuv/CoreAudioUtilities.h"
#include "ZovovereZuv/HALAudioUnitPlayThru.h"
#include "ZovovereZuv/HALRecordingAudioUnit.h"
#include "ZovovereZuv/PlayThrough.h"

#include <AudioToolbox/AudioUnitTesting.h>
#include <Foundation/NotificationCenter.h>
#include <Foundation/RunLoop.h>
#include <Mach/VirtualMemoryTesting.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using State = AdaptiveEchoCancellationAudioUnitPlayThru::State;
using OutputType = HALAudioUnitPlayThru::OutputType;

// Diagnostics are read from the environment once, before any test runs.
const bool kDebugOn = [] { return ::setenv("INTERNAL_AUDIO_DEBUG", "1", 1) == 0; }();

using testsupport::SystemLogCapture;

// Counts one notification name for as long as it lives.
class NotificationCounter {
public:
    explicit NotificationCounter(const char* name)
        : token_(ns::NotificationCenter::defaultCenter().addObserver(name, nullptr, nullptr,
                                                                     [this](const ns::Notification&) { ++count; })) {}
    ~NotificationCounter() { ns::NotificationCenter::defaultCenter().removeObserver(token_); }
    // Declared before token_, so it is initialised before the observer is registered and a
    // notification arriving at once finds a valid counter. It is atomic because the observer may
    // run on another thread.
    std::atomic<int> count{0};

private:
    ns::NotificationCenter::ObserverToken token_;
};

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// three times in "aaaa".
int countOf(const std::string& haystack, const std::string& needle) {
    int n = 0;
    for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

// The device the unit was told to use on an element, or 0.
UInt32 deviceOnElement(AudioUnit unit, AudioUnitElement element) {
    // The last successful write wins, and refused writes are skipped. A result of 0 therefore
    // means that no device was accepted on this element.
    UInt32 device = 0;
    for (const auto& w : audiounitsim::propertyWrites(unit)) {
        if (w.property == kAudioOutputUnitProperty_CurrentDevice && w.element == element && w.status == noErr) {
            device = w.value;
        }
    }
    return device;
}

// Root mean square of the samples from index from onwards, or 0 when none are left. A sine of
// amplitude 0.25 gives 0.25 / sqrt(2), about 0.177.
double rms(const std::vector<float>& v, std::size_t from) {
    double sum = 0;
    for (std::size_t i = from; i < v.size(); ++i) {
        sum += double(v[i]) * v[i];
    }
    return v.size() > from ? std::sqrt(sum / double(v.size() - from)) : 0;
}

// Returns 0, which is no valid rate, when the read fails.
Float64 nominalRate(AudioObjectID device) {
    const AudioObjectPropertyAddress a{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal,
                                       kAudioObjectPropertyElementMain};
    Float64 rate = 0;
    UInt32 size = sizeof rate;
    EXPECT_EQ(AudioObjectGetPropertyData(device, &a, 0, nullptr, &size, &rate), noErr);
    return rate;
}

// Returns -1, outside the range of volumes, when the read fails.
Float32 volumeOf(AudioObjectID device) {
    Float32 volume = -1;
    UInt32 size = sizeof volume;
    EXPECT_EQ(AudioObjectGetPropertyData(device, &virtualMasterVolumeProperty, 0, nullptr, &size, &volume), noErr);
    return volume;
}

// Each test gets a ring, a log capture and a fault-free simulation. Faults are process-wide, so
// they are cleared on both ends: one armed but not used up would otherwise hit the next test.
class PlayThroughTest : public AudioWorldTest {
protected:
    void SetUp() override {
        // Several tests look for diagnostic lines, which depend on the debug variable having been
        // set.
        ASSERT_TRUE(kDebugOn);
        AudioWorldTest::SetUp();
        audiounitsim::clearFaults();
        machsim::clearFaults();
        // The baseline for leak checks, taken before the test starts a unit of its own.
        live = audiounitsim::liveInstances();
        ASSERT_TRUE(ring.setupRingBuffer());
    }
    void TearDown() override {
        audiounitsim::clearFaults();
        machsim::clearFaults();
        AudioWorldTest::TearDown();
        dispatch::RunLoop::runMainFor(0.01); // nothing of this test is left queued for the next
        // Counted after the run loop has been drained, because a queued block may still hold the
        // last reference to a unit.
        EXPECT_EQ(audiounitsim::liveInstances(), live);
    }

    // Builds the adaptive unit directly on the fixture's ring, without a PlayThrough or a
    // recording unit. A microphone of 0 means there is none.
    std::shared_ptr<AdaptiveEchoCancellationAudioUnitPlayThru> adaptive(UInt32 microphone,
                                                                        AcousticEchoCancellationType type) {
        return std::make_shared<AdaptiveEchoCancellationAudioUnitPlayThru>(microphone, speaker, loopback,
                                                                           ring.ringBuffer(), nullptr, type);
    }

    // Units hold a plain pointer to this ring, so it must outlive them. As a fixture member it is
    // destroyed after the locals of the test body.
    AudioRingBuffer ring;
    SystemLogCapture log;
    int live = 0;
};

// --- the two unit objects

TEST_F(PlayThroughTest, OutputUnitKindGainAndDevicesFollowTheOutputType) {
    // Element 0 is the output side of a unit and element 1 its input side. The plain unit gets no
    // device on element 1, so 0 is expected there; the voice-processing unit needs the microphone.
    const struct {
        const char* name;
        OutputType type;
        OSType subtype;
        Float32 gain;
        UInt32 element1Device;
    } cases[] = {{"normal", OutputType::normal(), kAudioUnitSubType_HALOutput, 1.0f, 0},
                 // the voice-processing unit answers "not writable" to switching its input off and still runs
                 {"echoCancelling", OutputType::echoCancelling(mic), kAudioUnitSubType_VoiceProcessingIO, 2.0f, mic}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HALAudioUnitPlayThru unit;
        ASSERT_EQ(unit.start(speaker, c.type, ring.ringBuffer(), nullptr), noErr);
        EXPECT_EQ(audiounitsim::subtype(unit.audioUnit), c.subtype);
        EXPECT_TRUE(audiounitsim::isRunning(unit.audioUnit));
        EXPECT_EQ(unit.renderOutputCallbackState.volume, c.gain);
        // The callback state refers to the caller's ring and does not copy it, so recording and
        // output units given the same ring share their data.
        EXPECT_EQ(unit.renderOutputCallbackState.inputRingBuffer, ring.ringBuffer());
        EXPECT_EQ(deviceOnElement(unit.audioUnit, 0), speaker);
        EXPECT_EQ(deviceOnElement(unit.audioUnit, 1), c.element1Device);
        unit.disposeAudioUnit();
        EXPECT_EQ(unit.audioUnit, nullptr);
    }
}

TEST_F(PlayThroughTest, FailedStartsReturnTheStatusAndLeaveTheUnitForDispose) {
    {
        audiounitsim::setComponentMissing(kAudioUnitSubType_VoiceProcessingIO, true);
        HALAudioUnitPlayThru unit;
        EXPECT_EQ(unit.start(speaker, OutputType::echoCancelling(mic), ring.ringBuffer(), nullptr), -66744);
        // Without the component no instance was ever created, so there is nothing to dispose.
        EXPECT_EQ(unit.audioUnit, nullptr);
        audiounitsim::setComponentMissing(kAudioUnitSubType_VoiceProcessingIO, false);
    }
    {
        audiounitsim::failNext(audiounitsim::UnitOperation::initialize, kAudioUnitErr_FailedInitialization);
        HALAudioUnitPlayThru unit;
        EXPECT_EQ(unit.start(speaker, OutputType::normal(), ring.ringBuffer(), nullptr),
                  kAudioUnitErr_FailedInitialization);
        // Here the instance existed before the failing step. It is kept after the error, and
        // disposing it is left to the owner.
        ASSERT_NE(unit.audioUnit, nullptr);
        EXPECT_FALSE(audiounitsim::isRunning(unit.audioUnit));
        // Released with its unit: the warning, and the unit is disposed (the fixture counts instances).
        testing::internal::CaptureStdout();
    }
    // Capturing began just before the closing brace, so this text can only come from the
    // destructor.
    EXPECT_NE(testing::internal::GetCapturedStdout().find("WARNING: output AUHAL must be disposed before deinit"),
              std::string::npos);
}

TEST_F(PlayThroughTest, DisposingTwiceOnlyReportsTheMissingUnit) {
    HALAudioUnitPlayThru output;
    HALRecordingAudioUnit input;
    ASSERT_EQ(output.start(speaker, OutputType::normal(), ring.ringBuffer(), nullptr), noErr);
    ASSERT_EQ(input.start(loopback, ring.ringBuffer()), noErr);
    // Started after both units run, so the counts below cover the two rounds of disposal and
    // nothing from the start.
    testing::internal::CaptureStdout();
    output.disposeAudioUnit();
    input.disposeAudioUnit();
    const int afterFirst = audiounitsim::liveInstances();
    output.disposeAudioUnit();
    input.disposeAudioUnit();
    const std::string out = testing::internal::GetCapturedStdout();
    // One line each proves two things: the first disposal found its unit and was silent, and the
    // second only reported and released nothing.
    EXPECT_EQ(countOf(out, "No output AUHAL to dispose"), 1);
    EXPECT_EQ(countOf(out, "No input AUHAL to dispose"), 1);
    EXPECT_EQ(audiounitsim::liveInstances(), afterFirst);
    EXPECT_EQ(afterFirst, live);
    EXPECT_TRUE(log.contains("AudioOutputUnitStop: 0"));
    EXPECT_TRUE(log.contains("AudioComponentInstanceDispose: 0"));
}

TEST_F(PlayThroughTest, CaptureUnitFillsTheRingOnlyOnceItStarted) {
    // The player's sound has to go into the loopback device, so that device is made the default
    // output first.
    world().setDefaultOutput("OvrelBGMDevice");
    world().startApp("com.example.player", halsim::SignalSpec::tone(500, 0.25));
    {
        // Bound to the stream format property, so start() gets part of the way and fails after the
        // instance has been created.
        audiounitsim::failNext(audiounitsim::UnitOperation::setProperty, kAudioUnitErr_FormatNotSupported,
                               kAudioUnitProperty_StreamFormat);
        HALRecordingAudioUnit input;
        EXPECT_EQ(input.start(loopback, ring.ringBuffer()), kAudioUnitErr_FormatNotSupported);
        // The loopback device runs regardless of the failed unit. Data in the ring would mean that
        // a callback had been left active.
        world().runCycles(loopback, 4);
        uint32_t queued = 0;
        TPCircularBufferTail(ring.ringBuffer(), &queued);
        EXPECT_EQ(queued, 0u); // no callback ran
        input.disposeAudioUnit();
    }
    HALRecordingAudioUnit input;
    ASSERT_EQ(input.start(loopback, ring.ringBuffer()), noErr);
    EXPECT_EQ(deviceOnElement(input.audioUnit, 1), loopback);
    world().runCycles(loopback, 4);
    // Stops the producer before the ring is inspected, so the byte count cannot move during the
    // check.
    input.disposeAudioUnit();
    uint32_t queued = 0;
    TPCircularBufferTail(ring.ringBuffer(), &queued);
    // The samples alone make 4 * 512 * 2 * 4 = 16384 bytes; the headers push the total above that,
    // hence the strict comparison.
    EXPECT_GT(queued, 4u * 512 * 2 * 4); // four slices of stereo float, plus their list headers
}

// --- the adaptive output unit

TEST_F(PlayThroughTest, VoiceProcessingGivesWayToZoomAndReturnsWhenItStops) {
    world().setDefaultOutput("OvrelBGMDevice");
    // Running before setup(), so that the unit finds Zoom in the loopback device's client list and
    // picks the plain mode from the start.
    const halsim::AppID zoom = world().startApp("us.zoom.xos", halsim::SignalSpec::tone(300, 0.1));
    NotificationCounter changes(
        AdaptiveEchoCancellationAudioUnitPlayThru::iaPlayThruEchoCancellationChangeNotification);
    auto unit = adaptive(mic, AcousticEchoCancellationType::appleVPIO);
    ASSERT_EQ(unit->setup(), noErr);
    EXPECT_EQ(unit->state, State::noEchoCancellation);
    EXPECT_EQ(audiounitsim::subtype(unit->halPlayThruAU->audioUnit), kAudioUnitSubType_HALOutput);
    EXPECT_EQ(unit->halPlayThruAU->renderOutputCallbackState.volume, 1.0f);
    // Leaving the initial state counts as a change, so setup() posts once.
    EXPECT_EQ(changes.count, 1);

    world().stopApp(zoom);
    // Stopping Zoom changes the client list, the listener reports it, and the main run loop then
    // swaps the units. That is why the test waits and does not check at once.
    ASSERT_TRUE(dispatch::RunLoop::runMainUntil([&] { return unit->state == State::echoCancellation; }, 20.0));
    EXPECT_EQ(audiounitsim::subtype(unit->halPlayThruAU->audioUnit), kAudioUnitSubType_VoiceProcessingIO);
    EXPECT_EQ(unit->halPlayThruAU->renderOutputCallbackState.volume, 2.0f);
    EXPECT_EQ(deviceOnElement(unit->halPlayThruAU->audioUnit, 1), mic);
    world().flushNotifications();
    dispatch::RunLoop::runMainFor(0.05);
    // Checked after everything queued has run, so a second switch or a double post would show up
    // here.
    EXPECT_EQ(changes.count, 2);
    EXPECT_TRUE(log.contains("Loopback device client io change"));

    unit->disposeAudioUnit();
    // Disposing the adaptive unit also drops the wrapper object, while disposing the wrapper
    // itself only clears its audioUnit.
    EXPECT_EQ(unit->halPlayThruAU, nullptr);
    unit.reset(); // removes the listener: a later client change reaches nothing
    world().startApp("us.zoom.xos", halsim::SignalSpec::tone(300, 0.1));
    world().flushNotifications();
    dispatch::RunLoop::runMainFor(0.05);
}

TEST_F(PlayThroughTest, WithoutPlatformEchoCancellationThePlainUnitRunsAndTheClientListIsIgnored) {
    // The voice-processing unit takes both the appleVPIO type and a microphone. Each case lacks at
    // least one of them, so the plain unit must run whatever the clients do.
    const struct {
        const char* name;
        UInt32 microphone;
        AcousticEchoCancellationType type;
    } cases[] = {{"webRTC with microphone", mic, AcousticEchoCancellationType::webRTC_ViaAggregate},
                 {"none", mic, AcousticEchoCancellationType::none},
                 {"VPIO without microphone", 0, AcousticEchoCancellationType::appleVPIO}};
    world().setDefaultOutput("OvrelBGMDevice");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto unit = adaptive(c.microphone, c.type);
        ASSERT_EQ(unit->setup(), noErr);
        EXPECT_EQ(unit->state, State::noEchoCancellation);
        EXPECT_EQ(audiounitsim::subtype(unit->halPlayThruAU->audioUnit), kAudioUnitSubType_HALOutput);
        const halsim::AppID zoom = world().startApp("us.zoom.xos", halsim::SignalSpec::tone(300, 0.1));
        world().flushNotifications();
        dispatch::RunLoop::runMainFor(0.05);
        // The same line appears in the log when a listener is installed, as the test above shows.
        // The capture covers the earlier cases of this loop as well.
        EXPECT_FALSE(log.contains("Loopback device client io change")); // no listener
        world().stopApp(zoom);
        unit->disposeAudioUnit();
    }
    EXPECT_TRUE(log.contains("No input device, so no echo cancellation"));
}

TEST_F(PlayThroughTest, AnUnreadableClientListMeansEchoCancellation) {
    // One read of the client list is armed to fail. The error does not reach the caller of
    // setup(); the unit goes on as it does when Zoom is not running.
    world().failNext(loopback, kOvrelDevicePropertyClientsDoingIO, halsim::Operation::get,
                     kAudioHardwareUnspecifiedError);
    auto unit = adaptive(mic, AcousticEchoCancellationType::appleVPIO);
    EXPECT_EQ(unit->setup(), noErr);
    EXPECT_EQ(unit->state, State::echoCancellation);
    unit->disposeAudioUnit();
}

TEST_F(PlayThroughTest, RequestingTheCurrentStateStartsAndPostsNothing) {
    auto unit = adaptive(0, AcousticEchoCancellationType::webRTC_ViaAggregate);
    ASSERT_EQ(unit->setup(), noErr);
    // Created after setup(), so the notification for the first start is not counted.
    NotificationCounter changes(
        AdaptiveEchoCancellationAudioUnitPlayThru::iaPlayThruEchoCancellationChangeNotification);
    HALAudioUnitPlayThru* before = unit->halPlayThruAU.get();
    const int instances = audiounitsim::liveInstances();
    // Both ways to ask for a mode are tried: a direct request, and working it out again from the
    // client list. An unneeded restart would interrupt the sound and change the unit pointer.
    unit->setState(State::noEchoCancellation);
    unit->updateAudioUnitBasedOnClientIO();
    EXPECT_EQ(unit->halPlayThruAU.get(), before);
    EXPECT_EQ(audiounitsim::liveInstances(), instances);
    EXPECT_EQ(changes.count, 0);
    EXPECT_TRUE(log.contains("AEC setState noEchoCancellation early out"));
    unit->disposeAudioUnit();
}

TEST_F(PlayThroughTest, ChangingTheOutputDeviceRestartsTheSameModeThere) {
    auto unit = adaptive(mic, AcousticEchoCancellationType::appleVPIO);
    ASSERT_EQ(unit->setup(), noErr);
    ASSERT_EQ(unit->state, State::echoCancellation);
    // The lag threshold follows the chunks of the loopback device and of the output device played on.
    EXPECT_EQ(unit->halPlayThruAU->renderOutputCallbackState.lagThresholdFrames, 3u * (512 + 512));
    const AudioObjectPropertyAddress chunk{kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeOutput,
                                           kAudioObjectPropertyElementMain};
    const UInt32 headphoneChunk = 1024;
    ASSERT_EQ(AudioObjectSetPropertyData(headphones, &chunk, 0, nullptr, sizeof headphoneChunk, &headphoneChunk),
              noErr);
    NotificationCounter changes(
        AdaptiveEchoCancellationAudioUnitPlayThru::iaPlayThruEchoCancellationChangeNotification);
    EXPECT_EQ(unit->changeOutputDevice(headphones), noErr);
    EXPECT_EQ(unit->state, State::echoCancellation);
    EXPECT_EQ(unit->halPlayThruAU->renderOutputCallbackState.lagThresholdFrames, 3u * (512 + 1024));
    AudioUnit au = unit->halPlayThruAU->audioUnit;
    EXPECT_EQ(audiounitsim::subtype(au), kAudioUnitSubType_VoiceProcessingIO);
    EXPECT_EQ(deviceOnElement(au, 0), headphones);
    EXPECT_EQ(deviceOnElement(au, 1), mic);
    EXPECT_EQ(audiounitsim::liveInstances(), live + 1); // the old unit went
    EXPECT_EQ(changes.count, 1);

    EXPECT_EQ(unit->changeOutputDevice(headphones), noErr); // same device: nothing
    EXPECT_EQ(unit->halPlayThruAU->audioUnit, au);
    EXPECT_EQ(changes.count, 1);
    unit->disposeAudioUnit();
}

TEST_F(PlayThroughTest, AfterAFailedStartTheNextOutputChangeStartsTheWantedMode) {
    audiounitsim::failNext(audiounitsim::UnitOperation::start, kAudioHardwareNotRunningError);
    auto unit = adaptive(0, AcousticEchoCancellationType::webRTC_ViaAggregate);
    testing::internal::CaptureStdout();
    // A failed start is only printed as a warning. Returning noErr keeps set-up going, so a later
    // device or mode change can try again.
    EXPECT_EQ(unit->setup(), noErr); // the caller goes on
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("WARNING: AEC AU start failed: " + std::to_string(kAudioHardwareNotRunningError)),
              std::string::npos);
    // Two fields share the information: state tells what is running, here nothing, and wantedState
    // remembers the mode to try next.
    EXPECT_EQ(unit->state, State::initial);
    EXPECT_EQ(unit->wantedState, State::noEchoCancellation);

    // Each output change tries the wanted mode again, also after a restart that failed.
    const struct {
        UInt32 device;
        bool fails;
    } changes[] = {{headphones, false}, {speaker, true}, {headphones, false}};
    // The steps go from a failed start to success, then to a failure, then to success again, so
    // the retry is tested from both kinds of state.
    for (const auto& change : changes) {
        SCOPED_TRACE(std::to_string(change.device) + (change.fails ? " failing" : ""));
        if (change.fails) {
            audiounitsim::failNext(audiounitsim::UnitOperation::start, kAudioHardwareNotRunningError);
        }
        testing::internal::CaptureStdout();
        EXPECT_EQ(unit->changeOutputDevice(change.device), noErr);
        out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(unit->outputDevice, change.device);
        EXPECT_EQ(unit->state, change.fails ? State::initial : State::noEchoCancellation);
        ASSERT_NE(unit->halPlayThruAU, nullptr);
        // After a failure the wrapper object is still there but its unit does not run, so a
        // non-null pointer is no sign of sound.
        EXPECT_EQ(audiounitsim::isRunning(unit->halPlayThruAU->audioUnit), !change.fails);
        // The device is set before the unit is started, so even a unit that failed to start
        // carries the new one.
        EXPECT_EQ(deviceOnElement(unit->halPlayThruAU->audioUnit, 0), change.device);
    }
    unit->disposeAudioUnit();
}

TEST_F(PlayThroughTest, AfterAFailedModeSwitchNoModeRunsAndTheNextRequestStartsOne) {
    world().setDefaultOutput("OvrelBGMDevice");
    const halsim::AppID zoom = world().startApp("us.zoom.xos", halsim::SignalSpec::tone(300, 0.1));
    auto unit = adaptive(mic, AcousticEchoCancellationType::appleVPIO);
    ASSERT_EQ(unit->setup(), noErr);
    ASSERT_EQ(unit->state, State::noEchoCancellation);
    NotificationCounter changes(
        AdaptiveEchoCancellationAudioUnitPlayThru::iaPlayThruEchoCancellationChangeNotification);

    // Zoom stops: the voice-processing unit fails to start, and the plain one is already gone.
    audiounitsim::failNext(audiounitsim::UnitOperation::start, kAudioHardwareNotRunningError);
    testing::internal::CaptureStdout();
    world().stopApp(zoom);
    // Waits for the log line and not for the state: the start fails, so waiting for
    // echoCancellation would run into the timeout.
    ASSERT_TRUE(
        dispatch::RunLoop::runMainUntil([&] { return log.contains("AEC setState END echoCancellation"); }, 20.0));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(unit->state, State::initial);
    // The wish survives the failure, while state falls back to initial.
    EXPECT_EQ(unit->wantedState, State::echoCancellation);
    EXPECT_EQ(changes.count, 1); // observers learn that no mode runs

    // Zoom comes back: the plain unit starts, although it was the mode that ran before the failure.
    world().startApp("us.zoom.xos", halsim::SignalSpec::tone(300, 0.1));
    // A request is compared with state, which is initial now. Had the failed switch left state at
    // noEchoCancellation, this request would return early and no sound would be played.
    ASSERT_TRUE(dispatch::RunLoop::runMainUntil([&] { return unit->state == State::noEchoCancellation; }, 20.0));
    ASSERT_NE(unit->halPlayThruAU, nullptr);
    EXPECT_TRUE(audiounitsim::isRunning(unit->halPlayThruAU->audioUnit));
    EXPECT_EQ(audiounitsim::subtype(unit->halPlayThruAU->audioUnit), kAudioUnitSubType_HALOutput);
    // One post for the failed switch and one for the plain unit starting.
    EXPECT_EQ(changes.count, 2);
    world().flushNotifications();
    dispatch::RunLoop::runMainFor(0.05);
    unit->disposeAudioUnit();
}

// --- the session and the volume pass-through

TEST_F(PlayThroughTest, SystemSoundPlaysOnTheRealOutputDevice) {
    world().setDefaultOutput("OvrelBGMDevice");
    world().startApp("com.example.player", halsim::SignalSpec::tone(500, 0.25));
    // Drops what the speaker has played so far, so the level is measured on this run alone.
    world().clearPlayed("BuiltInSpeakerDevice");
    auto playThrough = std::make_shared<PlayThrough>();
    const std::size_t mappedBefore = machsim::mappedBytes();
    ASSERT_EQ(playThrough->setup(loopback, speaker, 0, false), noErr);
    // One ring, no echo-reference ring.
    ASSERT_NE(playThrough->ioRingBuffer.ringBuffer(), nullptr);
    EXPECT_EQ(playThrough->ioRingBuffer.ringBuffer()->length, 884736u);
    EXPECT_EQ(playThrough->aecRingBuffer.ringBuffer(), nullptr);
    // The ring maps its memory twice in a row, so that data crossing the end can be read in one
    // piece. One ring of 884736 bytes thus takes 1769472, and a second ring would show up here.
    EXPECT_EQ(machsim::mappedBytes() - mappedBefore, 2u * 884736);
    EXPECT_EQ(playThrough->loopbackDevice, loopback);

    world().advance(1s);
    const auto played = world().playedFrames("BuiltInSpeakerDevice");
    // One second should bring more than 30000 stereo frames; the margin leaves room for the
    // start-up.
    ASSERT_GT(played.size(), 2u * 30000);
    // The first half is skipped because it may contain the silence before the ring fills. A tone
    // of amplitude 0.25 must arrive at about 0.177, neither boosted nor damped.
    EXPECT_NEAR(rms(played, played.size() / 2), 0.25 / std::sqrt(2.0), 0.02);

    testing::internal::CaptureStdout();
    playThrough->cleanup();
    EXPECT_EQ(audiounitsim::liveInstances(), live);
    // The destructor calls for clean-up as well, so doing it twice has to be harmless.
    playThrough.reset(); // cleans up again: only the two lines about missing units
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(countOf(out, "No input AUHAL to dispose"), 1);
    EXPECT_EQ(countOf(out, "WARNING"), 0);
    EXPECT_TRUE(log.contains("No play through audio unit to dispose"));
    // Compared only after the object is gone, because cleanup() leaves the rings mapped.
    EXPECT_EQ(machsim::mappedBytes(), mappedBefore);
}

TEST_F(PlayThroughTest, AnEchoReferenceRingReceivesWhatIsPlayed) {
    world().setDefaultOutput("OvrelBGMDevice");
    world().startApp("com.example.player", halsim::SignalSpec::tone(500, 0.25));
    auto playThrough = std::make_shared<PlayThrough>();
    ASSERT_EQ(playThrough->setup(loopback, speaker, 0, true), noErr);
    ASSERT_NE(playThrough->aecRingBuffer.ringBuffer(), nullptr);
    // The output unit writes what it plays straight into the PlayThrough's own ring.
    EXPECT_EQ(playThrough->outputAudioUnit->outputAECRingBuffer, playThrough->aecRingBuffer.ringBuffer());
    world().advance(100ms);
    playThrough->cleanup();
    uint32_t queued = 0;
    // cleanup() has disposed the units but not the ring, so its content can still be read, with
    // nobody writing to it.
    TPCircularBufferTail(playThrough->aecRingBuffer.ringBuffer(), &queued);
    EXPECT_GT(queued, 0u);
}

TEST_F(PlayThroughTest, TheLoopbackRateIsPinnedWhileItPlaysThrough) {
    auto playThrough = std::make_shared<PlayThrough>();
    // Moves the rate away from 44100 first, so that the check after setup() proves a real reset.
    ASSERT_TRUE(world().setNominalSampleRate("OvrelBGMDevice", 48000.0));
    ASSERT_EQ(playThrough->setup(loopback, speaker, 0, false), noErr);
    EXPECT_EQ(nominalRate(loopback), 44100.0); // set-up resets it

    ASSERT_TRUE(world().setNominalSampleRate("OvrelBGMDevice", 48000.0));
    // The listener hands the reset to the main run loop, so the old rate comes back a little
    // later, not within the change itself.
    ASSERT_TRUE(dispatch::RunLoop::runMainUntil([&] { return nominalRate(loopback) == 44100.0; }, 20.0));
    EXPECT_TRUE(log.contains("Loopback device sample rate changed!"));
    world().flushNotifications(); // the reset itself is a change too: let its follow-up run first
    dispatch::RunLoop::runMainFor(0.05);

    playThrough->cleanup();
    ASSERT_TRUE(world().setNominalSampleRate("OvrelBGMDevice", 48000.0));
    world().flushNotifications();
    // Gives a listener left behind by mistake the chance to reset the rate, so that the next check
    // means something.
    dispatch::RunLoop::runMainFor(0.05);
    EXPECT_EQ(nominalRate(loopback), 48000.0); // listener gone
}

TEST_F(PlayThroughTest, SystemSoundKeepsFlowingAfterTheLoopbackRateIsPinned) {
    world().setDefaultOutput("OvrelBGMDevice");
    ASSERT_TRUE(world().setNominalSampleRate("OvrelBGMDevice", 48000.0)); // left so by another application
    world().startApp("com.example.player", halsim::SignalSpec::tone(500, 0.25));
    auto playThrough = std::make_shared<PlayThrough>();
    ASSERT_EQ(playThrough->setup(loopback, speaker, 0, false), noErr);
    world().flushNotifications();
    dispatch::RunLoop::runMainFor(0.05);
    // Start-up gets 300 ms and is then cleared, so the second measured below is steady playback.
    world().advance(300ms);
    world().clearPlayed("BuiltInSpeakerDevice");
    world().advance(1s);
    const auto played = world().playedFrames("BuiltInSpeakerDevice");
    ASSERT_GE(played.size(), 2u * 44000);
    std::size_t silent = 0;
    for (std::size_t i = 0; i < played.size(); i += 2) {
        // Samples are interleaved, so a step covers one frame, which counts as silent only when
        // both channels are exactly zero.
        silent += played[i] == 0.0f && played[i + 1] == 0.0f;
    }
    // Fewer than one frame in a hundred may be silent: of 44100 frames, at most 440. Recurring
    // gaps in the ring would exceed this even if the level still looked right.
    EXPECT_LT(silent, played.size() / 2 / 100) << "of " << played.size() / 2 << " frames";
    EXPECT_NEAR(rms(played, 0), 0.25 / std::sqrt(2.0), 0.02);
    playThrough->cleanup();
}

TEST_F(PlayThroughTest, FailedSetUpsAreReleasedCleanly) {
    {
        // A hundred failures in a row, so that a repeated attempt within the ring's set-up cannot
        // succeed either.
        machsim::failNext(machsim::VmOperation::allocate, KERN_NO_SPACE, 100);
        auto playThrough = std::make_shared<PlayThrough>();
        EXPECT_EQ(playThrough->setup(loopback, speaker, 0, false), -108);
        // The rings come before the units, so when their memory is missing no unit is created.
        EXPECT_EQ(playThrough->outputAudioUnit, nullptr);
        machsim::clearFaults();
    }
    {
        // The capture unit cannot start: the status, with the output unit already running; clean-up takes both.
        audiounitsim::failNext(audiounitsim::UnitOperation::setProperty, kAudioUnitErr_FormatNotSupported,
                               kAudioOutputUnitProperty_SetInputCallback);
        auto playThrough = std::make_shared<PlayThrough>();
        EXPECT_EQ(playThrough->setup(loopback, speaker, 0, false), kAudioUnitErr_FormatNotSupported);
        // The output side starts before the capture side, so a failing capture unit leaves a
        // running output unit behind. After such an error the caller still has to call cleanup().
        ASSERT_NE(playThrough->outputAudioUnit, nullptr);
        EXPECT_EQ(playThrough->outputAudioUnit->state, State::noEchoCancellation);
        playThrough->cleanup();
    }
}

TEST_F(PlayThroughTest, LoopbackVolumeIsMirroredOntoTheOutputDevice) {
    NotificationCounter changes(AudioDeviceVolumePassThru::iaOutputVolumeChangeNotification);
    {
        AudioDeviceVolumePassThru passThru(loopback, speaker);
        // The set-up gets a pointer to the member, so passThru must stay in place for as long as
        // the listener may fire.
        ASSERT_EQ(AudioDeviceVolumePassThru::setupVolumePassThru(loopback, &passThru.dstAudioDevice), noErr);
        // The first copy goes from the speaker to the loopback device, so the user's volume does
        // not jump. From then on changes travel the other way.
        EXPECT_FLOAT_EQ(volumeOf(loopback), 0.5f); // the output device's volume, copied at once
        EXPECT_EQ(changes.count, 0);

        ASSERT_TRUE(world().setVolume("OvrelBGMDevice", 0.8f));
        world().flushNotifications();
        // Delivering the notification is enough; the mirroring does not wait for the main run
        // loop.
        EXPECT_FLOAT_EQ(volumeOf(speaker), 0.8f);
        EXPECT_EQ(changes.count, 1);
        ASSERT_TRUE(passThru.getOutputDeviceVolume());
        EXPECT_FLOAT_EQ(passThru.getOutputDeviceVolume().value(), 0.8f);
    }
    // Leaving the block destroyed passThru, and its destructor took the listener away.
    ASSERT_TRUE(world().setVolume("OvrelBGMDevice", 0.3f)); // released: no longer followed
    world().flushNotifications();
    EXPECT_FLOAT_EQ(volumeOf(speaker), 0.8f);
    EXPECT_EQ(changes.count, 1);
    EXPECT_TRUE(log.contains("AudioObjectRemovePropertyListener: 0"));
}

TEST_F(PlayThroughTest, AnOutputDeviceWithoutVolumeIsLeftAlone) {
    NotificationCounter changes(AudioDeviceVolumePassThru::iaOutputVolumeChangeNotification);
    // The headphones have no volume control. That is not an error: set-up succeeds but installs no
    // listener.
    AudioDeviceVolumePassThru passThru(loopback, headphones);
    EXPECT_EQ(AudioDeviceVolumePassThru::setupVolumePassThru(loopback, &passThru.dstAudioDevice), noErr);
    EXPECT_FLOAT_EQ(volumeOf(loopback), 1.0f);
    ASSERT_TRUE(world().setVolume("OvrelBGMDevice", 0.4f));
    world().flushNotifications();
    EXPECT_EQ(changes.count, 0); // no listener
    ASSERT_TRUE(passThru.getOutputDeviceVolume());
    // A missing volume reads as 1.0, a neutral gain, so the result does not follow the 0.4 set on
    // the loopback device.
    EXPECT_FLOAT_EQ(passThru.getOutputDeviceVolume().value(), 1.0f);

    world().failNext(speaker, kAudioHardwareServiceDeviceProperty_VirtualMasterVolume, halsim::Operation::get,
                     kAudioHardwareBadDeviceError);
    // The speaker does have a volume, so a failed read is a real error and is returned, unlike the
    // missing control above.
    AudioDeviceVolumePassThru other(loopback, speaker);
    EXPECT_EQ(AudioDeviceVolumePassThru::setupVolumePassThru(loopback, &other.dstAudioDevice),
              kAudioHardwareBadDeviceError);
}

// Names are compared exactly, including case: "VPIO" selects the platform's canceller, while
// "vpio" falls back to webRTC_ViaAggregate, as an unset variable does.
TEST(AcousticEchoCancellationTypeTest, EnvironmentValuesMapExactly) {
    const struct {
        const char* value; // null: unset
        AcousticEchoCancellationType type;
    } cases[] = {{"none", AcousticEchoCancellationType::none},
                 {"VPIO", AcousticEchoCancellationType::appleVPIO},
                 {"webRTC_Aggregate", AcousticEchoCancellationType::webRTC_ViaAggregate},
                 {"webRTC_PlayThru", AcousticEchoCancellationType::webRTC_ViaPlayThru},
                 {"vpio", AcousticEchoCancellationType::webRTC_ViaAggregate},
                 {"", AcousticEchoCancellationType::webRTC_ViaAggregate},
                 {nullptr, AcousticEchoCancellationType::webRTC_ViaAggregate}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        // A null entry becomes an empty optional, since a string_view must not be built from a
        // null pointer.
        const auto value = c.value ? std::optional<std::string_view>(c.value) : std::nullopt;
        EXPECT_EQ(acousticEchoCancellationType(value), c.type);
    }
}

} // namespace
