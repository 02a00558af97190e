/*
 * Follows a recording session's hold on the system's sound from set-up to clean-up. Set-up finds
 * the loopback device, remembers the current output and, when a microphone is named, joins both
 * inputs in an aggregate device. A separate call then makes the loopback device the default
 * output. Clean-up gives the output back and destroys the aggregate, and start-up repair does the
 * same for a session that ended without it. The tests judge the outcome by the state of the
 * simulated world: the default output, the flag on the loopback device and the aggregates that
 * remain.
 */
#include "AudioWorldFixture.h"

#include "ZovovereZuv/AudioPropertyReading.h"
#include "ZovovereZuv/CoreAudioUtilities.h"
#include "ZovovereZuv/InternalAudio.h"

#include <gmock/gmock.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class InternalAudioTest : public AudioWorldTest {
protected:
    static AudioObjectID currentDefaultOutput() { return defaultOutputDevice(); }

    // Reads the flag from the loopback device itself, so it shows what the driver was told and not
    // what a session believes. The device ID must belong to the current world, which is why tests
    // that reset the world look it up again.
    bool canBeDefault() const {
        return CFBooleanGetValue(audioProperty::readRef<CFBooleanRef>(loopback, {kOvrelDevicePropertyCanBeDefaultDevice,
                                                                                 kAudioObjectPropertyScopeGlobal,
                                                                                 kAudioObjectPropertyElementMain}));
    }

    // Reads an array property of the device and converts its entries to strings, keeping their
    // order, which the sub-device check depends on.
    static std::vector<std::string> stringList(AudioObjectID device, AudioObjectPropertySelector selector) {
        std::vector<std::string> out;
        const auto list = audioProperty::readRef<CFArrayRef>(
            device, {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain});
        for (CFIndex i = 0; i < CFArrayGetCount(list); ++i) {
            out.push_back(CFCast<CFString>(CFArrayGetValueAtIndex(list, i))->string());
        }
        return out;
    }

    // Runs set-up with an optional microphone UID; without one the session records the loopback
    // device alone. A failure is recorded here and gives a null pointer, so the caller still has
    // to assert the result before using it.
    static std::shared_ptr<InternalAudio> setUpWith(std::optional<std::string> micUID) {
        std::optional<CFStringRef> uid;
        if (micUID) {
            uid = CFStringCreate(*micUID);
        }
        auto result = InternalAudio::setupAggregateInputAndSwitchDefaultOutputToPassThru(uid);
        EXPECT_TRUE(result) << result.status();
        return result ? result.value() : nullptr;
    }

    // An aggregate device with the given UID, as an earlier run or another application left it.
    static AudioObjectID leftoverAggregate(const std::string& uid) {
        // One sub-device is enough here, since the repair tests look at the UID and not at the
        // contents.
        auto sub = CFDictionaryCreateMutable(nullptr, 0, nullptr, nullptr);
        CFDictionarySetValue(sub, CFStringCreate("uid"), CFStringCreate("OvrelBGMDevice"));
        auto subs = CFArrayCreateMutable(nullptr, 0, nullptr);
        CFArrayAppendValue(subs, sub);
        auto description = CFDictionaryCreateMutable(nullptr, 0, nullptr, nullptr);
        CFDictionarySetValue(description, CFStringCreate("uid"), CFStringCreate(uid));
        CFDictionarySetValue(description, CFStringCreate("subdevices"), subs);
        AudioObjectID id = 0;
        EXPECT_EQ(AudioHardwareCreateAggregateDevice(description, &id), noErr);
        return id;
    }
};

// Without a microphone there is no aggregate: its ID stays 0 and the loopback device is itself the
// input. The output changes hands in the second call alone, and the flag on the loopback device is
// set for just as long as the session holds the output.
TEST_F(InternalAudioTest, SessionWithoutMicrophoneCapturesLoopbackAndGivesOutputBack) {
    auto audio = setUpWith(std::nullopt);
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->getInputDeviceUID(), "OvrelBGMDevice");
    EXPECT_EQ(audio->getAggregateInputDevice(), 0u);
    EXPECT_EQ(audio->getPassThruDevice(), loopback);
    EXPECT_EQ(audio->getOutputAudioDevice(), speaker);
    EXPECT_EQ(currentDefaultOutput(), speaker) << "set-up alone must not switch the output";

    EXPECT_EQ(audio->setDefaultOutputDeviceToPassThru(), noErr);
    EXPECT_EQ(currentDefaultOutput(), loopback);
    EXPECT_TRUE(canBeDefault());

    audio->cleanup();
    EXPECT_EQ(currentDefaultOutput(), speaker);
    EXPECT_FALSE(canBeDefault());
}

// Covers the order of replacements when the remembered output was unplugged during the session. A
// built-in Apple output comes first; without one, another real output is taken. The studio device
// has no outputs, and neither the loopback device nor the aggregate may be chosen, which leaves
// the headset in the second case.
TEST_F(InternalAudioTest, CleanupGivesSoundToAnotherOutputWhenTheRememberedOneHasGone) {
    const struct {
        const char* name;
        const char* remembered;
        std::vector<std::string> unplugged;
        const char* expected;
    } cases[] = {
        {"the built-in output takes over", "BuiltInHeadphones", {"BuiltInHeadphones"}, "BuiltInSpeakerDevice"},
        {"without built-in outputs another real output does",
         "BuiltInSpeakerDevice",
         {"BuiltInSpeakerDevice", "BuiltInHeadphones"},
         "USBHeadset"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        world().resetFromJSON(kWorld);
        // The reset replaced the world that SetUp had loaded, and canBeDefault() reads through
        // this member.
        loopback = world().deviceID("OvrelBGMDevice");
        // An aggregate device of ours exists too; it is never a place for system sound.
        auto audio = setUpWith("BuiltInMicrophoneDevice");
        ASSERT_TRUE(audio);
        // Set-up remembered the speaker, the default at that time. The value is overwritten so
        // that each row decides which device will be missing later.
        audio->previousDefaultOutputDevice = world().deviceID(c.remembered);
        ASSERT_EQ(audio->setDefaultOutputDeviceToPassThru(), noErr);
        for (const auto& uid : c.unplugged) {
            ASSERT_TRUE(world().removeDevice(uid));
        }
        // Unplugging other devices must not have moved the default output already, or clean-up
        // would have nothing left to do.
        ASSERT_EQ(currentDefaultOutput(), loopback);
        audio->cleanup();
        EXPECT_EQ(currentDefaultOutput(), world().deviceID(c.expected));
        EXPECT_FALSE(canBeDefault());
    }
}

// Checks the aggregate from outside, through its properties and streams, and then that clean-up
// removes it and resets the ID to 0.
TEST_F(InternalAudioTest, AggregateJoinsLoopbackThenMicrophoneAndCleanupDestroysIt) {
    auto audio = setUpWith("BuiltInMicrophoneDevice");
    ASSERT_TRUE(audio);
    const AudioObjectID aggregate = audio->getAggregateInputDevice();
    ASSERT_NE(aggregate, 0u);
    EXPECT_EQ(audio->getInputDeviceUID(), audio->aggregateDeviceUID);
    // The UID is a fixed prefix, then both sub-device UIDs, then a number with a decimal part. The
    // prefix lets start-up repair recognise the device, and the number keeps sessions with the
    // same microphone apart.
    EXPECT_THAT(audio->aggregateDeviceUID,
                ::testing::MatchesRegex(
                    R"(com\.ovrel\.recorder\.aggregate,OvrelBGMDevice,BuiltInMicrophoneDevice-[0-9]+\.[0-9]+)"));
    EXPECT_EQ(world().deviceID(audio->aggregateDeviceUID), aggregate);
    EXPECT_EQ(stringList(aggregate, kAudioAggregateDevicePropertyFullSubDeviceList),
              (std::vector<std::string>{"OvrelBGMDevice", "BuiltInMicrophoneDevice"}));
    // The loopback device has to be the master as well as the first entry; the two are separate
    // settings of the description.
    EXPECT_EQ(CFCast<CFString>(audioProperty::readRef<CFTypeRef>(
                                   aggregate, {kAudioAggregateDevicePropertyMasterSubDevice,
                                               kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain}))
                  ->string(),
              "OvrelBGMDevice");
    // System left and right come first, then the microphone's channel.
    const auto streams = CoreAudioUtilities::inputStreamConfig(aggregate);
    ASSERT_TRUE(streams);
    std::vector<UInt32> channels;
    for (const AudioBuffer& buffer : streams->buffers()) {
        channels.push_back(buffer.mNumberChannels);
    }
    // Code that picks channels by position relies on this order: a stereo buffer from the loopback
    // device, then a mono one from the microphone.
    EXPECT_EQ(channels, (std::vector<UInt32>{2, 1}));

    ASSERT_EQ(audio->setDefaultOutputDeviceToPassThru(), noErr);
    audio->cleanup();
    EXPECT_EQ(audio->getAggregateInputDevice(), 0u);
    // Looking the UID up in the world shows that the device itself is gone, not just the session's
    // reference to it.
    EXPECT_EQ(world().deviceID(audio->aggregateDeviceUID), 0u);
    EXPECT_EQ(currentDefaultOutput(), speaker);
}

// Cleaning up the first session must leave the second one's aggregate in place, which works
// because each session destroys the device it made itself.
TEST_F(InternalAudioTest, TwoSessionsWithTheSameMicrophoneOwnSeparateAggregates) {
    auto first = setUpWith("USBHeadset");
    auto second = setUpWith("USBHeadset");
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->aggregateDeviceUID, second->aggregateDeviceUID);
    EXPECT_NE(first->getAggregateInputDevice(), second->getAggregateInputDevice());
    first->cleanup();
    EXPECT_EQ(world().deviceID(first->aggregateDeviceUID), 0u);
    EXPECT_NE(world().deviceID(second->aggregateDeviceUID), 0u);
    second->cleanup();
    EXPECT_EQ(world().deviceID(second->aggregateDeviceUID), 0u);
}

// Each row breaks one precondition and expects a failed result, an unchanged default output and no
// leftover aggregate. A loopback device that is already the default is refused with -50, as there
// would be no real output to remember and return to.
TEST_F(InternalAudioTest, FailedSetUpsReportTheirStatusAndChangeNothing) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::optional<std::string> mic;
        std::optional<OSStatus> status; // none: whatever the hardware refuses the creation with
        const char* outputAfter;
    };
    const std::vector<Case> cases = {
        {"loopback already default", [] { world().setDefaultOutput("OvrelBGMDevice"); }, "BuiltInMicrophoneDevice", -50,
         "OvrelBGMDevice"},
        {"no loopback device", [] { world().removeDevice("OvrelBGMDevice"); }, std::nullopt,
         kAudioHardwareBadDeviceStatus, "BuiltInSpeakerDevice"},
        {"default output unreadable",
         [] {
             world().failNext(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice,
                              halsim::Operation::get, kAudioHardwareIllegalOperationError);
         },
         "BuiltInMicrophoneDevice", kAudioHardwareIllegalOperationError, "BuiltInSpeakerDevice"},
        {"microphone unknown", [] {}, "NoSuchMic", std::nullopt, "BuiltInSpeakerDevice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Called by hand for each row, because the rows remove devices, change the default and
        // inject faults, and these must not add up.
        SetUp();
        const auto devicesBefore = audioDevices().size();
        c.arrange();
        std::optional<CFStringRef> uid;
        if (c.mic) {
            uid = CFStringCreate(*c.mic);
        }
        const auto result = InternalAudio::setupAggregateInputAndSwitchDefaultOutputToPassThru(uid);
        EXPECT_FALSE(result);
        EXPECT_NE(result.status(), noErr);
        if (c.status) {
            EXPECT_EQ(result.status(), *c.status);
        }
        // The checks below read the default output themselves, so a fault still waiting on that
        // property would hit them.
        world().clearFaults();
        EXPECT_EQ(currentDefaultOutput(), world().deviceID(c.outputAfter));
        // At most and not equal, because the row that removes the loopback device ends with one
        // device fewer.
        EXPECT_LE(audioDevices().size(), devicesBefore) << "no aggregate may be left";
        TearDown();
    }
}

// Leaves a session half finished and lets start-up repair deal with it: the output moves back to
// the speaker, the flag is cleared, and aggregates with the recorder's UID prefix are destroyed,
// both the one just made and an older one.
TEST_F(InternalAudioTest, StartUpRepairUndoesAnAbandonedSession) {
    auto abandoned = setUpWith("BuiltInMicrophoneDevice");
    ASSERT_TRUE(abandoned);
    ASSERT_EQ(abandoned->setDefaultOutputDeviceToPassThru(), noErr);
    const AudioObjectID oldLeftover = leftoverAggregate("com.ovrel.recorder.aggregate,OvrelBGMDevice,Old-1.5");
    // Also contains the loopback device, but its UID lacks the prefix. The repair must go by the
    // UID, or it would destroy devices of other applications.
    const AudioObjectID foreign = leftoverAggregate("com.example.other-aggregate");
    // The object forgets its aggregate, so the device can only be found again through its UID.
    abandoned->ovrelAggregateDevice = 0; // as after a crash: nobody will clean it up

    testing::internal::CaptureStdout();
    InternalAudio::preflightCleanup();
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_THAT(out, HasSubstr("Warning: Ovrel pass thru was default output device, switching away..."));
    EXPECT_THAT(out, HasSubstr("Set output device to " + std::to_string(speaker) + ", status: 0"));
    EXPECT_EQ(currentDefaultOutput(), speaker);
    EXPECT_EQ(world().deviceID(abandoned->aggregateDeviceUID), 0u);
    EXPECT_EQ(world().deviceID("com.ovrel.recorder.aggregate,OvrelBGMDevice,Old-1.5"), 0u);
    EXPECT_NE(world().deviceID("com.example.other-aggregate"), 0u) << "another application's aggregate stays";
    EXPECT_FALSE(canBeDefault());
    (void)oldLeftover;
    (void)foreign;
}

// Tries the repair without built-in outputs. The headset takes over if it is there. With no real
// output left, the loopback device remains the default, yet its flag is cleared and the aggregate
// is destroyed all the same.
TEST_F(InternalAudioTest, StartUpRepairGivesSoundToAnotherRealOutputWithoutABuiltInOne) {
    const struct {
        const char* name;
        std::vector<std::string> unplugged;
        const char* expected;
    } cases[] = {
        {"without built-in outputs the other real output takes the sound",
         {"BuiltInSpeakerDevice", "BuiltInHeadphones"},
         "USBHeadset"},
        {"with no real output left the loopback device stays",
         {"BuiltInSpeakerDevice", "BuiltInHeadphones", "USBHeadset"},
         "OvrelBGMDevice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        world().resetFromJSON(kWorld);
        loopback = world().deviceID("OvrelBGMDevice");
        auto abandoned = setUpWith("BuiltInMicrophoneDevice");
        ASSERT_TRUE(abandoned);
        ASSERT_EQ(abandoned->setDefaultOutputDeviceToPassThru(), noErr);
        for (const auto& uid : c.unplugged) {
            ASSERT_TRUE(world().removeDevice(uid));
        }
        abandoned->ovrelAggregateDevice = 0; // as after a crash
        // Confirms the starting point: the loopback device is still the default after the
        // unplugging, so a change seen later comes from the repair.
        ASSERT_EQ(currentDefaultOutput(), loopback);

        testing::internal::CaptureStdout();
        InternalAudio::preflightCleanup();
        const std::string out = testing::internal::GetCapturedStdout();

        const AudioObjectID expected = world().deviceID(c.expected);
        EXPECT_EQ(currentDefaultOutput(), expected);
        if (expected != loopback) {
            EXPECT_THAT(out, HasSubstr("Set output device to " + std::to_string(expected) + ", status: 0"));
        } else {
            // With nowhere to switch to, no switch may be reported either.
            EXPECT_THAT(out, Not(HasSubstr("Set output device to")));
        }
        EXPECT_EQ(world().deviceID(abandoned->aggregateDeviceUID), 0u) << "the aggregate goes either way";
        EXPECT_FALSE(canBeDefault());
    }
}

// A UID that cannot be read makes the repair leave aggregates alone, the matching one included,
// and the status is not passed on, as the call returns nothing. The next start can try again.
TEST_F(InternalAudioTest, StartUpRepairDestroysNothingWhenAUIDCannotBeRead) {
    leftoverAggregate("com.ovrel.recorder.aggregate,OvrelBGMDevice,Old-1.5");
    // The headset is the first device in the list, so the refusal comes before the leftover
    // aggregate, which was added last.
    world().failNext(headset, kAudioDevicePropertyDeviceUID, halsim::Operation::get, kAudioHardwareUnspecifiedError);
    testing::internal::CaptureStdout();
    InternalAudio::preflightCleanup();
    const std::string out = testing::internal::GetCapturedStdout();
    // The speaker was the default throughout, so the repair has no reason to touch the output.
    EXPECT_THAT(out, Not(HasSubstr("switching away")));
    EXPECT_NE(world().deviceID("com.ovrel.recorder.aggregate,OvrelBGMDevice,Old-1.5"), 0u);
    EXPECT_EQ(currentDefaultOutput(), speaker);
}

// Version 4 is the lowest that counts: 4 and 7 pass, 3 and 0 do not. An unreadable version and a
// missing device count as not installed and raise no error.
TEST_F(InternalAudioTest, DriverCountsAsInstalledFromVersionFour) {
    struct Case {
        std::optional<SInt32> version;
        bool removeDevice;
        bool installed;
    };
    for (const Case& c : std::vector<Case>{{4, false, true},
                                           {7, false, true},
                                           {3, false, false},
                                           {0, false, false},
                                           {std::nullopt, false, false},
                                           {4, true, false}}) {
        // An unreadable version is shown as -1 in the trace, which none of the rows uses as a real
        // value.
        SCOPED_TRACE(c.version.value_or(-1));
        SCOPED_TRACE(c.removeDevice);
        SetUp();
        // The version is set while the device still exists, since the world finds it by UID; the
        // removal comes after.
        world().setDriverVersion("OvrelBGMDevice", c.version);
        if (c.removeDevice) {
            world().removeDevice("OvrelBGMDevice");
        }
        EXPECT_EQ(InternalAudio::ovrelPassThruDeviceInstalled(), c.installed);
    }
}

// Letting go of a session does not clean up for it. The destructor prints an error, while the
// aggregate and the switched output stay as they are, which is the state start-up repair is meant
// for.
TEST_F(InternalAudioTest, ReleaseWithoutCleanupOnlyComplains) {
    std::string aggregateUID;
    testing::internal::CaptureStdout();
    {
        auto audio = setUpWith("BuiltInMicrophoneDevice");
        ASSERT_TRUE(audio);
        ASSERT_EQ(audio->setDefaultOutputDeviceToPassThru(), noErr);
        // Copied out because the session is gone by the time the world is asked for this device.
        aggregateUID = audio->aggregateDeviceUID;
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("ERROR: internal audio went out of scope without calling cleanup()"));
    EXPECT_NE(world().deviceID(aggregateUID), 0u);
    EXPECT_EQ(currentDefaultOutput(), loopback);
}

// Compares the step lines letter for letter, so a change to their wording in the set-up code has
// to be made here too. Other output may stand between them.
TEST_F(InternalAudioTest, SetUpWritesItsStepLines) {
    testing::internal::CaptureStdout();
    auto audio = setUpWith("BuiltInMicrophoneDevice");
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(audio);
    const std::vector<std::string> expected = {"action: getPassThroughDevice, status: attempt",
                                               "action: getPassThroughDevice, status: success",
                                               "action: getDefaultOutputDevice, status: attempt",
                                               "action: getDefaultOutputDevice, status: sucess",
                                               "START getAggregateDevice",
                                               "action: createOvrelAggregateDevice, status: attempt",
                                               "action: createOvrelAggregateDevice, status: success",
                                               "FINISH getAggregateDevice"};
    std::size_t at = 0;
    for (const auto& line : expected) {
        // Each search starts behind the previous match, which enforces the order: an "attempt"
        // line that came after its "success" line would not be found.
        const auto found = out.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << " in order in:\n" << out;
        at = found + line.size();
    }
    audio->cleanup();
}

} // namespace
