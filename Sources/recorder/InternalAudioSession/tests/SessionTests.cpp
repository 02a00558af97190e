// The internal-audio session's set-up and teardown on the simulated audio system: which device is recorded, the
// errors and where each leaves the system, the order of the log lines and the completion, and the teardown from
// every step.
#include "SessionFixture.h"

#include "recorder/InternalAudioSession/SpecialAppStatus.h"

#include "recorder/EncodableMessageWithPayload.h"
#include "recorder/NativeLayerError.h"

#include "ZovovereZuv/InternalAudio.h"

namespace {

using nlohmann::json;

// Parses the baseline afresh on each call, so one case's edits never reach another, and returns
// text because the fixture's load takes text.
std::string worldWith(const std::function<void(json&)>& change) {
    auto world = json::parse(SessionTest::kWorld);
    change(world);
    return world.dump();
}

// Removes the first device with this uid. The return must follow the erase at once, since erasing
// invalidates the iterator the loop would go on with. An unknown uid leaves the world unchanged
// without a word.
void eraseDevice(json& world, const std::string& uid) {
    auto& devices = world["devices"];
    for (auto it = devices.begin(); it != devices.end(); ++it) {
        if ((*it)["uid"] == uid) {
            devices.erase(it);
            return;
        }
    }
}

// Holds both for a session whose set-up failed before it built anything and for one that was torn
// down. The checks are non-fatal, so one run reports every member still present.
void expectAllMembersAbsent(const OvrelInternalAudio& session) {
    EXPECT_FALSE(session.aggregateRecorder());
    EXPECT_FALSE(session.audioPlayThru());
    EXPECT_FALSE(session.defaultOutputPolicy.load());
    EXPECT_FALSE(session.zoomWatcher());
    EXPECT_FALSE(session.hasPostRecordingHook());
}

// The teardown gives the world back and runs the stored hook once, also when the hook fails.
void tearDownAndExpectWorldBack(OvrelInternalAudio& session, const std::string& defaultOutputBefore) {
    // The hook captures this local by reference, so the session must have dropped the hook before
    // this function returns; the check for absent members covers that.
    int hookRuns = 0;
    // The count goes up before the throw, so a failing run still counts as a run. The exception
    // has to stop inside the teardown: if it escaped, the test would end here as failed.
    session.setPostRecordingHook([&] {
        ++hookRuns;
        throw std::runtime_error("a deferred recorder-init failed");
    });
    session.cleanupInternalAudio();
    EXPECT_EQ(hookRuns, 1);
    expectAllMembersAbsent(session);
    // Compared with what the caller saw before the set-up rather than with the speakers, because
    // one case starts with the loopback device as the default.
    EXPECT_EQ(SessionTest::defaultOutput(), defaultOutputBefore);
    EXPECT_EQ(SessionTest::aggregateCount(), 0u);
    // A second teardown finds nothing to do and runs no hook.
    session.cleanupInternalAudio();
    EXPECT_EQ(hookRuns, 1);
}

TEST_F(SessionTest, FailuresBeforeTheOutputSwitchChangeNothing) {
    struct Case {
        const char* name;
        std::string world;
        std::optional<std::string> audioDeviceId;
        std::string error; // a trailing "*" matches any status
    };
    // A missing audioDeviceId is an error, while an empty one is a valid request to record without
    // a microphone, as a later test shows.
    const Case cases[] = {
        {"no audioDeviceId", kWorld, std::nullopt, "internal audio missing input device"},
        // The loopback device would record system sound as the microphone.
        {"only our own device is an input", worldWith([](json& w) { eraseDevice(w, "BuiltInMicrophoneDevice"); }),
         "Ovrel Background Music Device", "internal audio missing input device"},
        {"driver not installed", worldWith([](json& w) { eraseDevice(w, "OvrelBGMDevice"); }), "Built-in Microphone",
         "internal audio init: *"},
        {"loopback device already the default output",
         worldWith([](json& w) { w["defaultOutput"] = "OvrelBGMDevice"; }), "Built-in Microphone",
         "internal audio init: -50"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        load(c.world);
        // Read after the load, because the world of the case decides the starting default output.
        const std::string before = defaultOutput();
        auto session = std::make_shared<OvrelInternalAudio>();
        // With false the helper does not run the main queue for a late completion, so the single
        // call checked next must have come during the set-up itself. That check also guards the
        // access to the optional result.
        const auto outcome = createCaptureDevice(session, c.audioDeviceId, false);
        ASSERT_EQ(outcome.calls, 1);
        ASSERT_FALSE(outcome.result->isSuccess());
        const std::string text = outcome.errorText();
        // For "internal audio init: *" the prefix is everything before the star. A text of
        // "internal audio init: -50" would leave "-50" as the status, and the log must then hold
        // "InternalAudio.setup failed: -50, erroring". This ties the reported error to the logged
        // one without fixing the number.
        if (c.error.ends_with("*")) {
            const std::string prefix = c.error.substr(0, c.error.size() - 1);
            ASSERT_TRUE(text.starts_with(prefix)) << text;
            const std::string status = text.substr(prefix.size());
            EXPECT_NE(status, "0");
            EXPECT_GE(outcome.lineIndex("InternalAudio.setup failed: " + status + ", erroring"), 0);
        } else {
            EXPECT_EQ(text, c.error);
        }
        EXPECT_EQ(outcome.result->error()->code(), 5);
        const int start = outcome.lineIndex("START createInternalAudioRecorder");
        const int completion = outcome.lineIndex(kCompletionLine);
        const int finish = outcome.lineIndex("FINISH createInternalAudioRecorder");
        // A missing line has index -1. Only the start needs its own test for that: the strict
        // order then forces the other two to be present as well.
        EXPECT_TRUE(start >= 0 && start < completion && completion < finish)
            << start << " " << completion << " " << finish;
        EXPECT_EQ(defaultOutput(), before);
        EXPECT_EQ(aggregateCount(), 0u);
        expectAllMembersAbsent(*session);
        // A session that never got as far as switching anything must still run its stored hook on
        // teardown.
        tearDownAndExpectWorldBack(*session, before);
    }
}

// The full successful path: the aggregate is built and found, the output moves to the loopback
// device, then the play-through, the policy and the watcher exist together.
TEST_F(SessionTest, WithAMicrophoneTheAggregateIsRecordedWhileSystemSoundPlaysThrough) {
    auto session = std::make_shared<OvrelInternalAudio>();
    const auto outcome = createCaptureDevice(session, "Built-in Microphone", false);
    ASSERT_EQ(outcome.calls, 1);
    ASSERT_TRUE(outcome.result->isSuccess()) << outcome.errorText();
    ASSERT_TRUE(outcome.result->device());
    const auto& uid = outcome.result->device()->uniqueID();
    EXPECT_TRUE(uid.starts_with(InternalAudio::aggregateDeviceUIDBase)) << uid;
    EXPECT_EQ(aggregateCount(), 1u);
    // Three channels: system left and right, then the microphone.
    const auto* asbd = CMAudioFormatDescriptionGetStreamBasicDescription(
        outcome.result->device()->activeFormat()->formatDescription());
    ASSERT_TRUE(asbd);
    EXPECT_EQ(asbd->mChannelsPerFrame, 3u);

    EXPECT_EQ(defaultOutput(), "OvrelBGMDevice");
    ASSERT_TRUE(session->aggregateRecorder());
    // The recorder must keep the speakers that were the default before the switch; by now the
    // system's default is the loopback device, so asking the system would give the wrong target.
    EXPECT_EQ(session->aggregateRecorder()->getOutputAudioDevice(), world().deviceID("BuiltInSpeakerDevice"));
    EXPECT_TRUE(session->audioPlayThru());
    EXPECT_TRUE(session->defaultOutputPolicy.load());
    EXPECT_TRUE(session->zoomWatcher());
    // Found at once: the completion runs before the set-up's last line.
    EXPECT_LT(outcome.lineIndex(kCompletionLine), outcome.lineIndex("FINISH createInternalAudioRecorder"));

    tearDownAndExpectWorldBack(*session, "BuiltInSpeakerDevice");
}

// A buffer still in the capture pipeline keeps the policy alive past the teardown; it must not act any more. The
// loopback device here does not refuse to become the default, so only the policy's own stop keeps it from that.
TEST_F(SessionTest, APolicyKeptAliveByTheCapturePipelineDoesNotActAfterTeardown) {
    load(worldWith([](json& w) {
        for (auto& d : w["devices"]) {
            if (d["uid"] == "OvrelBGMDevice") {
                d["enforceCanBeDefault"] = false;
            }
            // The baseline gives the headphones no volume. 0.8 differs from the speakers' 0.5 and
            // from the 0.2 set later, so a volume copied from another device would show.
            if (d["uid"] == "BuiltInHeadphones") {
                d["volume"] = 0.8;
            }
        }
    }));
    // Gives -1 for a device without a volume and -2 for an unknown device; neither can pass for a
    // real volume.
    const auto volumeOf = [](const std::string& uid) {
        // The state needs a name of its own: looping directly over an element of the returned
        // temporary would leave the loop with a dangling reference.
        const json state = worldState();
        for (const auto& d : state["devices"]) {
            if (d["uid"] == uid) {
                return d.value("volume", -1.0);
            }
        }
        return -2.0;
    };
    auto session = std::make_shared<OvrelInternalAudio>();
    const auto outcome = createCaptureDevice(session, "Built-in Microphone", false);
    ASSERT_TRUE(outcome.result && outcome.result->isSuccess()) << outcome.errorText();
    // This extra reference plays the part of the buffer: the teardown can empty the session's
    // member, but the policy object lives on.
    const auto heldByAReader = session->defaultOutputPolicy.load();
    ASSERT_TRUE(heldByAReader);
    session->cleanupInternalAudio();
    // Delivers pending notifications, then runs the main queue for work they may have handed to
    // it. Several rounds give changes made by that work a chance to be delivered too.
    const auto settle = [] {
        for (int i = 0; i < 3; ++i) {
            world().flushNotifications();
            dispatch::RunLoop::runMainFor(0.05);
        }
    };
    settle();
    EXPECT_EQ(defaultOutput(), "BuiltInSpeakerDevice");

    // The user picks the headphones, then something changes the loopback device's volume: the headphones stay the
    // default output and keep their own volume.
    ASSERT_TRUE(world().setDefaultOutput("BuiltInHeadphones"));
    // Settled between the two changes, so that a reaction to the new default output is not mixed
    // with one to the volume.
    settle();
    ASSERT_TRUE(world().setVolume("OvrelBGMDevice", 0.2f));
    settle();
    EXPECT_EQ(defaultOutput(), "BuiltInHeadphones");
    EXPECT_NEAR(volumeOf("BuiltInHeadphones"), 0.8, 1e-6);
    EXPECT_EQ(aggregateCount(), 0u);
    // The pipeline still works on what it holds.
    EXPECT_TRUE(heldByAReader);
}

// An empty audioDeviceId means no microphone, so there is nothing to combine: no aggregate is
// built, yet the output is still switched and the policy still set.
TEST_F(SessionTest, WithoutAMicrophoneTheLoopbackDeviceItselfIsRecorded) {
    auto session = std::make_shared<OvrelInternalAudio>();
    const auto outcome = createCaptureDevice(session, "", false);
    ASSERT_EQ(outcome.calls, 1);
    ASSERT_TRUE(outcome.result->isSuccess()) << outcome.errorText();
    EXPECT_EQ(outcome.result->device()->uniqueID(), "OvrelBGMDevice");
    EXPECT_EQ(aggregateCount(), 0u);
    EXPECT_EQ(defaultOutput(), "OvrelBGMDevice");
    EXPECT_TRUE(session->defaultOutputPolicy.load());
    tearDownAndExpectWorldBack(*session, "BuiltInSpeakerDevice");
}

TEST_F(SessionTest, FailuresAfterTheAggregateIsBuiltKeepWhatWasDoneUntilTeardown) {
    struct Case {
        const char* name;
        // A function rather than a value, because the fault has to be armed after the world is
        // loaded and just before the set-up that should meet it.
        std::function<void()> fault;
        const char* error;
        const char* defaultOutputUntilTeardown;
        bool playThru, policy, watcher;
    };
    // Each case fails one step later than the one before. The last two share an error text and a
    // default output, so only the policy and the watcher tell them apart. A play-through that
    // failed to start is still held, for the teardown to deal with.
    const Case cases[] = {
        {"the loopback device cannot become the default output",
         [] {
             world().failNext(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice,
                              halsim::Operation::set, kAudioHardwareUnspecifiedError);
         },
         "internal audio start", "BuiltInSpeakerDevice", false, false, false},
        {"the play-through cannot start",
         [] {
             audiounitsim::failNext(audiounitsim::UnitOperation::setProperty, kAudioUnitErr_FormatNotSupported,
                                    kAudioOutputUnitProperty_SetInputCallback);
         },
         "internal audio play through", "OvrelBGMDevice", true, false, false},
        // The watcher is created whatever the policy's set-up gave.
        {"the policy cannot listen to the default output",
         [] {
             world().failNext(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice,
                              halsim::Operation::addListener, kAudioHardwareUnspecifiedError);
         },
         "internal audio play through", "OvrelBGMDevice", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        load(kWorld);
        auto session = std::make_shared<OvrelInternalAudio>();
        c.fault();
        const auto outcome = createCaptureDevice(session, "Built-in Microphone", false);
        ASSERT_EQ(outcome.calls, 1);
        ASSERT_FALSE(outcome.result->isSuccess());
        EXPECT_EQ(outcome.errorText(), c.error);
        EXPECT_EQ(defaultOutput(), c.defaultOutputUntilTeardown);
        EXPECT_TRUE(session->aggregateRecorder());
        EXPECT_EQ(bool(session->audioPlayThru()), c.playThru);
        EXPECT_EQ(bool(session->defaultOutputPolicy.load()), c.policy);
        EXPECT_EQ(bool(session->zoomWatcher()), c.watcher);
        tearDownAndExpectWorldBack(*session, "BuiltInSpeakerDevice");
        // The fixture clears faults only after the whole test, so each round clears its own before
        // the next.
        world().clearFaults();
        audiounitsim::clearFaults();
    }
}

TEST_F(SessionTest, ASessionTornDownWhileWaitingForItsDeviceNeverTakesTheOutputAgain) {
    avf::testing::setNewMicrophoneNoticeDelay(std::chrono::milliseconds(100));
    OvrelInternalAudio::setCaptureDeviceWaitBound(std::chrono::milliseconds(300));
    auto session = std::make_shared<OvrelInternalAudio>();
    // Shared with the completion, which may run after this function has left early on a failed
    // assertion.
    auto calls = std::make_shared<int>(0);
    auto text = std::make_shared<std::string>();
    RecordingOptions options;
    options.audioDeviceId = "Built-in Microphone";
    session->createInternalAudioCaptureDevice(options, [calls, text](OvrelInternalAudio::CaptureDeviceResult result) {
        ++*calls;
        EXPECT_FALSE(result.isSuccess());
        if (const auto* error = dynamic_cast<const NativeLayerError*>(result.error().get())) {
            *text = error->text();
        }
    });
    // The notice comes only after 100 ms, so the set-up has returned with its completion still
    // outstanding; the teardown below falls into that gap.
    ASSERT_EQ(*calls, 0);
    session->cleanupInternalAudio();
    EXPECT_EQ(defaultOutput(), "BuiltInSpeakerDevice");
    // Whether the device was noticed before it went or not, the wait ends with a failure and nothing is switched.
    EXPECT_TRUE(dispatch::RunLoop::runMainUntil([&] { return *calls > 0 && waiters.empty(); }, 20.0));
    // A little more time on the main queue, so that a second, unwanted completion would be
    // counted.
    dispatch::RunLoop::runMainFor(0.05);
    EXPECT_EQ(*calls, 1);
    EXPECT_TRUE(*text == "internal audio start" || *text == "internal audio capture device did not appear") << *text;
    EXPECT_EQ(defaultOutput(), "BuiltInSpeakerDevice");
    EXPECT_EQ(aggregateCount(), 0u);
    expectAllMembersAbsent(*session);
}

TEST(SpecialAppStatus, PayloadsAsTheUIReadsThem) {
    struct Case {
        ZoomConfiguration configuration;
        json payload;
        const char* described;
    };
    // 12.5 has an exact binary form, so the duration can be compared for equality and prints
    // without rounding.
    const Case cases[] = {
        {ZoomConfiguration::correct(), {{"app", "Zoom"}, {"configuration", {{"type", "correct"}}}}, "correct"},
        {ZoomConfiguration::unknown(12.5),
         {{"app", "Zoom"}, {"configuration", {{"type", "unknown"}, {"duration", 12.5}}}},
         "unknown(12.5)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.described);
        const auto frame =
            EncodableMessageWithPayload(specialAppStatusMessageType, specialAppStatusPayload(c.configuration)).encode();
        ASSERT_TRUE(frame);
        const auto message = json::parse(*frame);
        EXPECT_EQ(message["type"], "internal-audio-special-app-status");
        // The payload travels as a string that itself holds JSON, hence the second parse.
        // Comparing parsed values keeps key order and spacing out of the check.
        EXPECT_EQ(json::parse(message["payload"].get<std::string>()), c.payload);
        EXPECT_EQ(describeZoomConfiguration(c.configuration), c.described);
    }
}

} // namespace
