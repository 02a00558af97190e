#include "AudioWorldFixture.h"
#include <TestSupport/AudioBuffers.h>

#include "ZovovereZuv/AdaptiveEchoCancellationAudioUnitPlayThru.h"
#include "ZovovereZuv/CoreAudioUtilities.h"
#include "ZovovereZuv/InternalAudio.h"
#include "ZovovereZuv/OvrelDefaultOutputDevicePolicy.h"
#include "ZovovereZuv/PlayThrough.h"

#include <AudioToolbox/AudioUnitTesting.h>
#include <Foundation/NotificationCenter.h>
#include <Foundation/RunLoop.h>
#include <TestSupport/Files.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace {

using namespace audiotest;
using Type = OvrelDefaultOutputDevicePolicy::AcousticEchoCancellationType;

// Imitates a session in progress without the real set-up: the two device fields of InternalAudio
// are filled by hand, with the speaker as the device to go back to. The PlayThrough has no output
// unit until a test gives it one.
class PolicyTest : public AudioWorldTest {
protected:
    void SetUp() override {
        AudioWorldTest::SetUp();
        internalAudio = std::make_shared<InternalAudio>();
        internalAudio->passThruDevice = loopback;
        internalAudio->previousDefaultOutputDevice = speaker;
        playThrough = std::make_shared<PlayThrough>();
    }
    void TearDown() override {
        // Work still queued on the main run loop gets 10 ms to run before the base class tears the
        // world down, so it does not spill into the next test.
        dispatch::RunLoop::runMainFor(0.01);
        AudioWorldTest::TearDown();
    }
    // The policy shares internalAudio and playThrough with the fixture, so a test can change
    // either one and watch the policy react. setup() has not been called on the result; tests that
    // need device following call it themselves.
    std::shared_ptr<OvrelDefaultOutputDevicePolicy> makePolicy(Type type) {
        return OvrelDefaultOutputDevicePolicy::create(loopback, speaker, internalAudio, playThrough, type);
    }
    // As the session does it: the loopback device is the default output while the policy runs.
    void switchToLoopback() { ASSERT_EQ(internalAudio->setDefaultOutputDeviceToPassThru(), noErr); }

    std::shared_ptr<InternalAudio> internalAudio;
    std::shared_ptr<PlayThrough> playThrough;
};

// The speaker's volume is 0.5: the system sound is mixed at that gain.
constexpr float kSpeakerVolume = 0.5f;

// A failed read is recorded as a test failure and returns -1, which no valid volume can equal.
Float32 volumeOf(AudioObjectID device) {
    Float32 volume = -1;
    UInt32 size = sizeof volume;
    EXPECT_EQ(AudioObjectGetPropertyData(device, &virtualMasterVolumeProperty, 0, nullptr, &size, &volume), noErr);
    return volume;
}

TEST_F(PolicyTest, GainsStartFromTheOutputVolumeAndTheEchoCancellationState) {
    // volumes() holds the system sound gain first and the microphone gain second. With no output
    // unit and no library canceller yet, the pair is 0.5 and 1.0.
    auto policy = makePolicy(Type::webRTC_ViaAggregate);
    EXPECT_EQ(policy->volumes(), std::make_pair(kSpeakerVolume, 1.0f));

    // The play-through switching to the voice-processing unit and back.
    playThrough->outputAudioUnit = std::make_shared<AdaptiveEchoCancellationAudioUnitPlayThru>(
        mic, speaker, loopback, nullptr, nullptr, Type::appleVPIO);
    // This unit is never started, so its state is set by hand. The policy learns of it through the
    // notification, and the new gain must be visible in the very next volumes() call, without
    // running the main loop.
    playThrough->outputAudioUnit->state = AdaptiveEchoCancellationAudioUnitPlayThru::State::echoCancellation;
    ns::NotificationCenter::defaultCenter().post(
        AdaptiveEchoCancellationAudioUnitPlayThru::iaPlayThruEchoCancellationChangeNotification);
    EXPECT_EQ(policy->volumes().second, 1.5f);
    playThrough->outputAudioUnit->state = AdaptiveEchoCancellationAudioUnitPlayThru::State::noEchoCancellation;
    ns::NotificationCenter::defaultCenter().post(
        AdaptiveEchoCancellationAudioUnitPlayThru::iaPlayThruEchoCancellationChangeNotification);
    EXPECT_EQ(policy->volumes().second, 1.0f);

    // Once a library canceller exists the microphone gain is 3.0.
    EXPECT_FALSE(policy->processInternalAudioBuffer(makePlanar(rampPlanes(3, 240))));
    // 240 frames are half a library frame, so the call above returns nothing, but it already
    // creates the canceller and thereby lifts the gain from 1.0 to 3.0.
    EXPECT_EQ(policy->volumes().second, 3.0f);
}

TEST_F(PolicyTest, MicrophoneGainFollowsTheModeThePlayThroughSwitchesTo) {
    switchToLoopback();
    // Zoom has to be running before the unit's setup(), otherwise the unit would start in the
    // echo-cancelling state and not in the plain one this test begins with.
    const halsim::AppID zoom = world().startApp("us.zoom.xos", halsim::SignalSpec::tone(300, 0.1));
    ASSERT_TRUE(playThrough->ioRingBuffer.setupRingBuffer());
    playThrough->outputAudioUnit = std::make_shared<AdaptiveEchoCancellationAudioUnitPlayThru>(
        mic, speaker, loopback, playThrough->ioRingBuffer.ringBuffer(), nullptr, Type::appleVPIO);
    ASSERT_EQ(playThrough->outputAudioUnit->setup(), noErr);
    // Created after the unit is up, so the first gain cannot come from a change notification: the
    // unit posted its first one during setup().
    auto policy = makePolicy(Type::appleVPIO);
    EXPECT_EQ(policy->volumes().second, 1.0f);

    using State = AdaptiveEchoCancellationAudioUnitPlayThru::State;
    const auto& unit = playThrough->outputAudioUnit;
    world().stopApp(zoom); // the voice-processing unit takes over
    // The switch happens asynchronously, so the wait polls the state for up to 20 seconds. The
    // gain is then checked at once, which means it must not lag behind the state.
    ASSERT_TRUE(dispatch::RunLoop::runMainUntil([&] { return unit->state == State::echoCancellation; }, 20.0));
    EXPECT_EQ(policy->volumes().second, 1.5f);
    world().startApp("us.zoom.xos", halsim::SignalSpec::tone(300, 0.1)); // and gives way again
    ASSERT_TRUE(dispatch::RunLoop::runMainUntil([&] { return unit->state == State::noEchoCancellation; }, 20.0));
    EXPECT_EQ(policy->volumes().second, 1.0f);
    EXPECT_EQ(policy->publishedVolumes(), policy->volumes());
    // Remaining follow-ups run while the unit still exists; cleanup() then disposes the units
    // before the world goes.
    world().flushNotifications();
    dispatch::RunLoop::runMainFor(0.05);
    playThrough->cleanup();
}

// Two channels mean there is no microphone plane to mix. The samples must come back exactly, not
// even scaled by the speaker's 0.5, and the webRTC types must not hold them back for a library
// frame.
TEST_F(PolicyTest, StereoBuffersPassUnchangedWithEveryType) {
    for (Type type : {Type::none, Type::appleVPIO, Type::webRTC_ViaAggregate, Type::webRTC_ViaPlayThru}) {
        SCOPED_TRACE(static_cast<int>(type));
        auto policy = makePolicy(type);
        const Planes in = rampPlanes(2, 480);
        auto out = policy->processInternalAudioBuffer(makePlanar(in));
        ASSERT_TRUE(out);
        EXPECT_EQ(planesOf(out), in);
    }
}

// Planes 0 and 1 are the system sound, plane 2 is the microphone, which goes to both sides. With
// samples 0.2, 0.4 and 0.1 the left output is 0.5 * 0.2 + 0.1 = 0.2 and the right one 0.5 * 0.4 +
// 0.1 = 0.3.
TEST_F(PolicyTest, WithoutLibraryCancellerTheMicrophoneIsMixedAtUnitGain) {
    const Planes in = rampPlanes(3, 480);
    // Interleaved capture is made planar first; both forms must give the same mix.
    std::vector<float> interleaved;
    // The frame index is the outer loop, so the three channels of one frame lie side by side: 480
    // * 3 = 1440 floats, or 5760 bytes.
    for (std::size_t j = 0; j < 480; ++j) {
        for (const auto& plane : in) {
            interleaved.push_back(plane[j]);
        }
    }
    // The same two buffers go through both types, so a policy that mixed in place and altered its
    // input would give wrong sums in the second round.
    const struct {
        const char* name;
        CMSampleBufferRef buffer;
    } inputs[] = {
        {"planar", makePlanar(in)},
        {"interleaved",
         makeBuffer(interleavedFloat(3), interleaved.data(), interleaved.size() * 4, 480, CMTimeMake(0, 48000))},
    };
    for (Type type : {Type::none, Type::appleVPIO}) {
        for (const auto& input : inputs) {
            SCOPED_TRACE(std::string(input.name) + " type " + std::to_string(static_cast<int>(type)));
            auto policy = makePolicy(type);
            auto out = policy->processInternalAudioBuffer(input.buffer);
            ASSERT_TRUE(out);
            const Planes stereo = planesOf(out);
            ASSERT_EQ(stereo.size(), 2u);
            for (std::size_t j = 0; j < 480; j += 97) {
                EXPECT_FLOAT_EQ(stereo[0][j], kSpeakerVolume * in[0][j] + in[2][j]);
                EXPECT_FLOAT_EQ(stereo[1][j], kSpeakerVolume * in[1][j] + in[2][j]);
            }
        }
    }
}

TEST_F(PolicyTest, LibraryCancellerOutputAppearsOnceAFrameIsComplete) {
    auto policy = makePolicy(Type::webRTC_ViaAggregate);
    // 48 kHz: the library frame is 480 frames.
    EXPECT_FALSE(policy->processInternalAudioBuffer(makePlanar(rampPlanes(3, 240), CMTimeMake(0, 48000))));
    // The second half completes the library frame: 240 + 240 = 480. The output covers the whole
    // frame, so the samples of the first call are delayed, not lost.
    auto out = policy->processInternalAudioBuffer(makePlanar(rampPlanes(3, 240), CMTimeMake(240, 48000)));
    ASSERT_TRUE(out);
    EXPECT_EQ(asbdOf(out).mChannelsPerFrame, 2u);
    EXPECT_EQ(CMSampleBufferGetNumSamples(out), 480);
}

TEST_F(PolicyTest, WithoutACancellerForTheRateMicrophoneBuffersAreDropped) {
    auto policy = makePolicy(Type::webRTC_ViaAggregate);
    // The library takes no 22.05 kHz; creation is tried again with every buffer.
    for (int i = 0; i < 3; ++i) {
        // Each buffer is 441 / 22050 s = 20 ms long and the time stamps follow on without a gap. A
        // buffer with microphone sound yields no output here; it is not passed on uncancelled.
        EXPECT_FALSE(
            policy->processInternalAudioBuffer(makePlanar(rampPlanes(3, 441), CMTimeMake(441 * i, 22050), 22050)));
    }
    // No canceller was created, so the gain has not gone to 3.0 as it does at 48 kHz.
    EXPECT_EQ(policy->volumes().second, 1.0f);
    // The system sound alone still passes.
    EXPECT_TRUE(policy->processInternalAudioBuffer(makePlanar(rampPlanes(2, 441), CMTimeMake(0, 22050), 22050)));
}

TEST_F(PolicyTest, UserPickedOutputBecomesTheTargetWhileLoopbackStaysDefault) {
    switchToLoopback();
    auto policy = makePolicy(Type::none);
    ASSERT_EQ(policy->setup(), noErr);

    // The pick makes another device the default for a moment. The policy takes it as its new
    // target, puts the loopback device back as the default and points the volume pass-through at
    // the headphones.
    ASSERT_TRUE(world().setDefaultOutput("BuiltInHeadphones"));
    world().flushNotifications();
    ASSERT_TRUE(dispatch::RunLoop::runMainUntil(
        [&] { return internalAudio->previousDefaultOutputDevice == headphones; }, 20.0));
    EXPECT_EQ(getDefaultOutputDevice().value(), loopback);
    EXPECT_EQ(policy->currentVolumePassThru()->dstAudioDevice, headphones);

    // The loopback device becoming the default again changes nothing.
    world().flushNotifications();
    // The policy's own switch back is a default-output change as well. Taken for a user's pick, it
    // would make the loopback device its own target.
    dispatch::RunLoop::runMainFor(0.05);
    EXPECT_EQ(internalAudio->previousDefaultOutputDevice, headphones);

    // Ending the session restores the device the user picked last.
    internalAudio->cleanup();
    // The policy was not stopped, so it is released before the change made by cleanup() is
    // delivered. That way it cannot react by putting the loopback device back.
    policy.reset();
    world().flushNotifications();
    dispatch::RunLoop::runMainFor(0.05);
    EXPECT_EQ(getDefaultOutputDevice().value(), headphones);
}

TEST_F(PolicyTest, OnAnOutputSwitchTheOldPassThroughStopsBeforeTheNewOneIsArmed) {
    // This device has its own volume, 0.9, unlike the speaker's 0.5, so the values read later show
    // which device a volume was copied from.
    halsim::DeviceSpec spec;
    spec.uid = "LoudHeadphones";
    spec.name = "Loud Headphones";
    spec.manufacturer = "Headsets Ltd";
    spec.outputStreams = {2};
    spec.volume = 0.9f;
    const AudioObjectID loud = world().addDevice(spec);
    ASSERT_NE(loud, 0u);
    switchToLoopback();
    auto policy = makePolicy(Type::none);
    ASSERT_EQ(policy->setup(), noErr);

    // Recording starts after setup(), so arming the first pass-through is not in the list, and
    // ends before the test reads volumes itself.
    world().recordPropertyCalls(true);
    ASSERT_TRUE(world().setDefaultOutput("LoudHeadphones"));
    world().flushNotifications();
    ASSERT_TRUE(
        dispatch::RunLoop::runMainUntil([&] { return internalAudio->previousDefaultOutputDevice == loud; }, 20.0));
    world().flushNotifications();
    dispatch::RunLoop::runMainFor(0.05);
    world().recordPropertyCalls(false);

    // On the loopback device's volume: the old listener goes, then the new device's volume is copied, then
    // the new listener comes.
    using Kind = halsim::PropertyCall::Kind;
    std::vector<Kind> onLoopbackVolume;
    for (const auto& call : world().propertyCalls()) {
        if (call.object == loopback && call.selector == kAudioHardwareServiceDeviceProperty_VirtualMasterVolume) {
            EXPECT_EQ(call.status, noErr);
            onLoopbackVolume.push_back(call.kind);
        }
    }
    // The order matters. With the old listener still in place, setting the loopback device to 0.9
    // would be mirrored onto the speaker; with the new one already there, the copy would come back
    // as a volume change.
    EXPECT_EQ(onLoopbackVolume, (std::vector<Kind>{Kind::removeListener, Kind::set, Kind::addListener}));
    EXPECT_FLOAT_EQ(volumeOf(loopback), 0.9f);
    EXPECT_FLOAT_EQ(volumeOf(speaker), kSpeakerVolume); // the device left keeps its own volume

    // Only the new device follows the loopback volume from now on.
    ASSERT_TRUE(world().setVolume("OvrelBGMDevice", 0.7f));
    world().flushNotifications();
    EXPECT_FLOAT_EQ(volumeOf(loud), 0.7f);
    EXPECT_FLOAT_EQ(volumeOf(speaker), kSpeakerVolume);
}

TEST_F(PolicyTest, AStoppedPolicyLeavesTheGivenBackOutputAlone) {
    switchToLoopback();
    auto policy = makePolicy(Type::none);
    ASSERT_EQ(policy->setup(), noErr);
    const std::size_t systemListeners = world().listenerCount(kAudioObjectSystemObject);
    const std::size_t loopbackListeners = world().listenerCount(loopback);
    // A buffer still in the pipeline keeps the policy alive through the session's teardown.
    const auto inPipeline = policy;

    policy->stop();
    policy->stop();                                                                  // a second stop changes nothing
    EXPECT_EQ(world().listenerCount(kAudioObjectSystemObject), systemListeners - 2); // default output, devices
    EXPECT_EQ(world().listenerCount(loopback), loopbackListeners - 1);
    internalAudio->cleanup();
    policy.reset();
    world().flushNotifications();
    dispatch::RunLoop::runMainFor(0.05);
    EXPECT_EQ(getDefaultOutputDevice().value(), speaker);
    EXPECT_EQ(internalAudio->previousDefaultOutputDevice, speaker);

    // Nor does it follow the loopback volume any more; its pipeline still works.
    ASSERT_TRUE(world().setVolume("OvrelBGMDevice", 0.2f));
    world().flushNotifications();
    EXPECT_FLOAT_EQ(volumeOf(speaker), kSpeakerVolume);
    EXPECT_TRUE(inPipeline->processInternalAudioBuffer(makePlanar(rampPlanes(2, 480))));
}

// The session's parts set up and torn down together, in the session's order, leave the world as they found
// it, apart from the output device the user picked meanwhile.
TEST_F(PolicyTest, TheSessionsPartsTornDownTogetherLeaveTheWorldAsTheyFoundIt) {
    // Counts are kept per object and compared by index, so a listener left behind is reported with
    // the object that holds it.
    const AudioObjectID watched[] = {kAudioObjectSystemObject, loopback, speaker, headphones, mic};
    std::vector<std::size_t> listenersBefore;
    for (AudioObjectID object : watched) {
        listenersBefore.push_back(world().listenerCount(object));
    }
    const int unitsBefore = audiounitsim::liveInstances();
    world().startApp("com.example.player", halsim::SignalSpec::tone(1000, 0.25));

    // The set-up order follows the dependencies: InternalAudio supplies the output device, the
    // PlayThrough plays on it, and the policy is created from both.
    auto setUp = InternalAudio::setupAggregateInputAndSwitchDefaultOutputToPassThru(
        CFStringCreate(std::string("BuiltInMicrophoneDevice")));
    ASSERT_TRUE(setUp);
    // Replaces the fixture's hand-filled object with one that was really set up, including the
    // aggregate input that must be gone at the end.
    internalAudio = setUp.value();
    ASSERT_EQ(internalAudio->setDefaultOutputDeviceToPassThru(), noErr);
    ASSERT_EQ(playThrough->setup(loopback, internalAudio->getOutputAudioDevice(), mic, false), noErr);
    auto policy = OvrelDefaultOutputDevicePolicy::create(loopback, internalAudio->getOutputAudioDevice(), internalAudio,
                                                         playThrough, Type::webRTC_ViaAggregate);
    ASSERT_EQ(policy->setup(), noErr);
    world().advance(std::chrono::milliseconds(300));
    EXPECT_FALSE(world().playedFrames("BuiltInSpeakerDevice").empty());

    ASSERT_TRUE(world().setDefaultOutput("BuiltInHeadphones")); // the user picks the headphones meanwhile
    world().flushNotifications();
    // The pick has to travel through the policy into the running play-through, so the wait looks
    // at the unit's device and not at InternalAudio.
    ASSERT_TRUE(dispatch::RunLoop::runMainUntil(
        [&] { return playThrough->outputAudioUnit->outputDevice == headphones; }, 20.0));

    // The policy is stopped first, so that it does not take the device restored by cleanup() for a
    // new pick.
    policy->stop();
    internalAudio->cleanup();
    playThrough->cleanup();
    policy.reset();
    playThrough.reset();
    world().flushNotifications();
    dispatch::RunLoop::runMainFor(0.05);
    internalAudio.reset();

    EXPECT_EQ(getDefaultOutputDevice().value(), headphones);
    for (const auto& device : world().inputDevices()) {
        EXPECT_FALSE(device.isAggregate) << device.uid;
    }
    for (std::size_t i = 0; i < std::size(watched); ++i) {
        EXPECT_EQ(world().listenerCount(watched[i]), listenersBefore[i]) << watched[i];
    }
    EXPECT_EQ(audiounitsim::liveInstances(), unitsBefore);
}

TEST_F(PolicyTest, ChangesAfterReleaseFindNoPolicy) {
    switchToLoopback();
    auto policy = makePolicy(Type::none);
    ASSERT_EQ(policy->setup(), noErr);
    // Queued on the listener side, then the policy goes before anything is delivered.
    ASSERT_TRUE(world().setDefaultOutput("BuiltInHeadphones"));
    // The change is queued but not delivered when the policy goes, so its callback must cope with
    // a policy that no longer exists.
    policy.reset();
    world().flushNotifications();
    dispatch::RunLoop::runMainFor(0.05);
    // With no policy to react, the target is still the speaker and the headphones stay the
    // default.
    EXPECT_EQ(internalAudio->previousDefaultOutputDevice, speaker);
    EXPECT_EQ(getDefaultOutputDevice().value(), headphones);
}

TEST_F(PolicyTest, SystemSoundGainFollowsTheLoopbackVolume) {
    switchToLoopback();
    auto policy = makePolicy(Type::none);
    ASSERT_EQ(policy->setup(), noErr);
    ASSERT_TRUE(world().setVolume("OvrelBGMDevice", 0.25f));
    world().flushNotifications();
    // The value takes several steps: the loopback volume changes, the pass-through copies it to
    // the speaker and posts a notification, and the policy then reads the speaker's volume.
    ASSERT_TRUE(dispatch::RunLoop::runMainUntil([&] { return policy->volumes().first == 0.25f; }, 20.0));
    // The pipeline mixes at the new gain without asking the gains' queue.
    const Planes in = rampPlanes(3, 480);
    const Planes stereo = planesOf(policy->processInternalAudioBuffer(makePlanar(in)));
    ASSERT_EQ(stereo.size(), 2u);
    EXPECT_FLOAT_EQ(stereo[0][100], 0.25f * in[0][100] + in[2][100]);

    // A failed read keeps the old gain.
    world().failNext(speaker, kAudioHardwareServiceDeviceProperty_VirtualMasterVolume, halsim::Operation::get,
                     kAudioHardwareBadDeviceError);
    // The notification makes the policy read the speaker's volume again and meet the armed error.
    // Falling back to some default gain here would be heard as a jump in loudness.
    ns::NotificationCenter::defaultCenter().post(AudioDeviceVolumePassThru::iaOutputVolumeChangeNotification);
    EXPECT_EQ(policy->volumes().first, 0.25f);
}

TEST_F(PolicyTest, DumpsEveryStageWhenAsked) {
    namespace fs = std::filesystem;
    const fs::path home = testsupport::tempDir("ovrel-policy-dumps");
    fs::create_directories(home / "Desktop");
    const char* oldHome = std::getenv("HOME");
    // Copied into a string, because the setenv call below may invalidate the pointer from getenv.
    const std::string savedHome = oldHome ? oldHome : "";
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("INTERNAL_AUDIO_DUMP_BUFFERS", "1", 1);
    // Both variables are put back right after this line, so the policy has to read them while it
    // is being created.
    auto policy = makePolicy(Type::webRTC_ViaAggregate);
    ::unsetenv("INTERNAL_AUDIO_DUMP_BUFFERS");
    ::setenv("HOME", savedHome.c_str(), 1);

    // The first buffer completes no library frame: only its input is dumped.
    EXPECT_FALSE(policy->processInternalAudioBuffer(makePlanar(rampPlanes(3, 240), CMTimeMake(0, 48000))));
    EXPECT_TRUE(policy->processInternalAudioBuffer(makePlanar(rampPlanes(3, 240), CMTimeMake(240, 48000))));
    // Releasing the policy before the files are measured lets buffered output reach the disk.
    policy.reset();

    std::map<std::string, std::uintmax_t> sizes;
    for (const auto& folder : fs::directory_iterator(home / "Desktop")) {
        for (const auto& file : fs::directory_iterator(folder)) {
            sizes[file.path().filename()] = fs::file_size(file);
        }
    }
    // Each file holds 480 floats, 1920 bytes. The aggregate files collect the input of both calls,
    // 2 * 240 frames; the later stages were written once, with the completed frame.
    const std::map<std::string, std::uintmax_t> expected{
        {"aggregate_channel0_48000.raw", 480 * 4}, {"aggregate_channel1_48000.raw", 480 * 4},
        {"aggregate_channel2_48000.raw", 480 * 4}, {"post_aec_channel0_48000.raw", 480 * 4},
        {"post_aec_channel1_48000.raw", 480 * 4},  {"post_aec_channel2_48000.raw", 480 * 4},
        {"final_channel0_48000.raw", 480 * 4},     {"final_channel1_48000.raw", 480 * 4}};
    EXPECT_EQ(sizes, expected);
    fs::remove_all(home);
}

} // namespace
