// The life cycle of recordings as the UI sees it: for each sequence of commands and capture-stack callbacks,
// the frames sent and the commands given to the recorders and the internal-audio session, in order.

#include "SessionTestSupport.h"

#include "recorder/DoNotDisturb.h"

#include <gmock/gmock.h>

#include <sstream>

namespace sessiontest {
namespace {

// Splits at white space; runs of blanks give no empty words. An empty text gives an empty list, on
// which step() throws through at(0).
std::vector<std::string> words(const std::string& s) {
    std::istringstream in(s);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

// Drives the session with short text steps and compares all it did as one ordered list. step()
// plays the UI, the capture stack or the clock; the fixture notes what the session does, such as
// stop#0 or recorder-finished; run() hands the notes back. The number after # is the order of
// making, counted separately for recorders and internal-audio sessions, so cleanup#0 can belong to
// a time when recorder 1 is current.
class SessionLifeCycle : public SessionFixture {
protected:
    // The base comes first because dir_, used below, is its member and has to be ready.
    void SetUp() override {
        SessionFixture::SetUp();
        // Do Not Disturb in this test's own folder, without the pause that brings the menu-bar icon back.
        setenv("OVREL_PREFERENCES_DIR", (dir_ / "prefs").c_str(), 1);
        DoNotDisturb::menubarIconPause = std::chrono::milliseconds(0);
    }
    // The base is torn down while the variable still points to this test's folder, so a change to
    // Do Not Disturb on the way stays in there. The pause is static and would otherwise stay at 0
    // for the tests that follow.
    void TearDown() override {
        SessionFixture::TearDown();
        DoNotDisturb::menubarIconPause = std::chrono::seconds(1);
        unsetenv("OVREL_PREFERENCES_DIR");
    }

    // One step of a sequence:
    //   init <folder> [internal] [dnd] [mic=<id>] [fps=<n>] [failMake]   and   init nopayload|nooptions|nodnd
    //   start | pause | resume | cancel | finish | shutdown (stopRecorder() alone)
    //   quit (the shutdown's stop) | release (the shutdown's internal-audio teardown)
    //   started|finished|wrote|captureError|screenError <recorder index>
    //   script <device|noMicrophone|failure|late> | late | never | hook <folder> | teardown | wait | nomics
    //   dnd? (notes "dnd on" or "dnd off")
    void step(const std::string& text) {
        // The fixed words are read with at(), so a step that lacks an argument throws and fails
        // the test instead of reading past the end.
        const auto w = words(text);
        const std::string& verb = w.at(0);
        if (verb == "init") {
            if (w.at(1) == "nopayload") {
                // This form and the next two are expected to be dropped without any frame to the
                // UI, not even an error.
                handleRecorderInitMessage(channel_, MessageWithPayload{"recorder-init", std::nullopt});
            } else if (w.at(1) == "nooptions") {
                handleRecorderInitMessage(channel_, MessageWithPayload{"recorder-init", Payload{}});
            } else if (w.at(1) == "nodnd") {
                auto o = options();
                o.enableDND.reset();
                handleRecorderInitMessage(channel_, initMessage(o));
            } else {
                auto o = options(w.at(1));
                // Word 1 is the folder; the switches after it may come in any order. An unknown
                // one ends the step before the message is sent.
                for (std::size_t i = 2; i < w.size(); ++i) {
                    if (w[i] == "internal")
                        o.recordInternalAudio = true;
                    else if (w[i] == "dnd")
                        o.enableDND = true;
                    else if (w[i].starts_with("mic="))
                        o.audioDeviceId = w[i].substr(4);
                    else if (w[i].starts_with("fps="))
                        o.fps = std::stoll(w[i].substr(4));
                    else if (w[i] == "failMake")
                        failNextMake_ = true;
                    else
                        FAIL() << "unknown option " << w[i];
                }
                handleRecorderInitMessage(channel_, initMessage(o));
            }
        } else if (verb == "start") {
            handleRecorderStartMessage(channel_);
        } else if (verb == "pause") {
            handlePauseMessage(channel_);
        } else if (verb == "resume") {
            handleResumeMessage(channel_);
        } else if (verb == "cancel") {
            handleCancelMessage(channel_);
        } else if (verb == "finish") {
            // What the dispatcher does with "finish".
            if (isStopping)
                return;
            // Reached only when no stop is under way: a second finish gets no answer of its own,
            // as recorder-finished comes with the callback. Without a recorder the answer is the
            // error that the sequences show as E5.
            if (recorder)
                stopRecorder();
            else
                channel_->sendError(NativeLayerError::recorderNotInitialized("on stop"));
        } else if (verb == "shutdown") {
            // Skips both checks of "finish": there may be no recorder and still a waiting init
            // that the stop has to drop.
            stopRecorder();
        } else if (verb == "quit") {
            stopRecorderForShutdown();
        } else if (verb == "release") {
            teardownInternalAudioNow();
        } else if (verb == "dnd?") {
            // Goes into the same list as the frames, so a sequence also fixes the point at which
            // the state is looked at.
            note(DoNotDisturb::isOn() ? "dnd on" : "dnd off");
        } else if (verb == "started") {
            // The index is the place in the order of making, not the current recorder, so a step
            // can fire a callback of one that was replaced.
            fireStart(std::stoul(w.at(1)));
        } else if (verb == "finished") {
            fireFinish(std::stoul(w.at(1)));
        } else if (verb == "wrote") {
            fireWrite(std::stoul(w.at(1)), "/seg/0.ts");
        } else if (verb == "captureError") {
            fireCaptureError(std::stoul(w.at(1)));
        } else if (verb == "screenError") {
            fireScreenInputError(std::stoul(w.at(1)));
        } else if (verb == "script") {
            const std::string& s = w.at(1);
            // Any word other than the three named ones selects late. The step has to come before
            // the init whose set-up it shapes.
            script_ = s == "device"         ? InternalAudioScript::device
                      : s == "noMicrophone" ? InternalAudioScript::noMicrophone
                      : s == "failure"      ? InternalAudioScript::failure
                                            : InternalAudioScript::late;
        } else if (verb == "late") {
            // The device appears on the thread that posts its notification.
            auto completion = std::exchange(lateCompletion_, nullptr);
            // The exchange empties the slot, so each completion is used once; a step with no
            // set-up waiting fails here.
            ASSERT_TRUE(completion);
            // The session has to bring the result back to the main queue by itself; settle() at
            // the end of the step lets it arrive.
            onOtherThread([&] {
                completion(OvrelInternalAudio::CaptureDeviceResult::success(
                    avf::AVCaptureDevice::defaultDeviceWithMediaType(avf::AVMediaTypeAudio)));
            });
        } else if (verb == "never") {
            // The waiter's bound passes before the device appears.
            auto completion = std::exchange(lateCompletion_, nullptr);
            ASSERT_TRUE(completion);
            completion(OvrelInternalAudio::CaptureDeviceResult::failure(std::make_shared<NativeLayerError>(
                NativeLayerError::recorderNotInitialized("internal audio capture device did not appear"))));
        } else if (verb == "hook") {
            // The dispatcher parks a "recorder-init" in the session while one exists.
            auto session = ovrelInternalAudio.load();
            ASSERT_TRUE(session);
            // The options are copied into the hook, because it runs after this step and its locals
            // are gone.
            session->setPostRecordingHook(
                [this, o = options(w.at(1))] { handleRecorderInitMessage(channel_, initMessage(o)); });
        } else if (verb == "teardown") {
            // The extra 0.25 s gives the timer room to fire before the run loop returns: 2.25 s
            // with the default delay of 2 s.
            dispatch::RunLoop::runMainFor(sessionSeams().teardownDelaySeconds + 0.25);
        } else if (verb == "wait") {
            // Long enough for the same-folder wait to give up: 10.25 s with the default of 10 s.
            dispatch::RunLoop::runMainFor(sessionSeams().sameFolderWaitSeconds + 0.25);
        } else if (verb == "nomics") {
            // The one device left has output channels only, so no input remains that an init could
            // match.
            halsim::AudioWorld::shared().resetFromJSON(
                R"({"devices": [{"uid": "speaker", "name": "Speaker", "transport": "bltn", "output": [2]}]})");
            avf::testing::reset();
        } else {
            FAIL() << "unknown step " << text;
        }
        // Drains the queued work, so the next step starts from the results of this one and the
        // events keep the order of the steps.
        settle();
    }

    std::vector<std::string> run(const std::vector<std::string>& steps) {
        for (const auto& s : steps)
            step(s);
        // Taking the events also empties the list, so a later run() in the same test sees only its
        // own.
        return takeEvents();
    }
};

using V = std::vector<std::string>;

// Steps and expected events are not paired one to one: a step may give none or several.
struct Sequence {
    const char* name;
    V steps;
    V expected;
};

// Valid only for the first recorder after SetUp(), whose index is 0. The UI hears
// recorder-initialized only after the capture session was started paused.
const V initialised0 = {"make#0", "startPaused#0", "recorder-initialized"};

V concat(std::initializer_list<V> parts) {
    V out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Some traces. Without a recorder, pause gives both E5 and recorder-paused and cancel just
// recorder-finished, so five commands give six events. An init stops the current recorder even if
// finish already did, hence stop#0 twice. While an init waits for a folder there is no recorder:
// start answers E5, and make#1 follows when finished 0 arrives. A start after started raises the
// starting flag again; no second started comes to clear it, so the starts after that are ignored.
TEST_F(SessionLifeCycle, CommandSequencesWithoutInternalAudio) {
    const Sequence sequences[] = {
        {"init", {"init a"}, initialised0},
        {"init without payload, options or enableDND", {"init nopayload", "init nooptions", "init nodnd"}, {}},
        {"no microphone matches", {"init a", "nomics", "init b mic=Nobody"}, concat({initialised0, {"stop#0", "E2"}})},
        {"the construction fails", {"init a failMake"}, {"make#0", "E5"}},
        {"a frame rate of 0 is refused before any capture", {"init a fps=0", "init a fps=-5"}, {"E5", "E5"}},
        {"start, then the encoder starts",
         {"init a", "start", "started 0"},
         concat({initialised0, {"resume#0", "recorder-started"}})},
        {"a second start before started is ignored",
         {"init a", "start", "start", "started 0"},
         concat({initialised0, {"resume#0", "recorder-started"}})},
        {"after started one more start resumes, later ones are ignored",
         {"init a", "start", "started 0", "start", "start"},
         concat({initialised0, {"resume#0", "recorder-started", "resume#0"}})},
        {"without recorder",
         {"start", "resume", "pause", "cancel", "finish"},
         {"E5", "E5", "E5", "recorder-paused", "recorder-finished", "E5"}},
        {"pause and resume",
         {"init a", "pause", "resume"},
         concat({initialised0, {"pause#0", "recorder-paused", "resume#0", "recorder-resumed"}})},
        {"finish twice",
         {"init a", "finish", "finish", "finished 0"},
         concat({initialised0, {"stop#0", "recorder-finished"}})},
        {"cancel twice, then finish",
         {"init a", "cancel", "cancel", "finish", "finished 0"},
         concat({initialised0, {"stop#0", "recorder-finished"}})},
        {"after the end there is no recorder",
         {"init a", "finish", "finished 0", "pause", "finish"},
         concat({initialised0, {"stop#0", "recorder-finished", "E5", "recorder-paused", "E5"}})},
        {"a segment",
         {"init a", "wrote 0"},
         concat({initialised0, {R"(hls-part-written {"filePath":"\/seg\/0.ts"})"}})},
        {"the encoder fails",
         {"init a", "start", "started 0", "captureError 0", "finished 0"},
         concat({initialised0, {"resume#0", "recorder-started", "E7", "recorder-finished"}})},
        {"a runtime error of the screen input; the recording goes on",
         {"init a", "screenError 0", "pause"},
         concat({initialised0, {"E6", "pause#0", "recorder-paused"}})},
        {"replaced: the old recorder goes silent",
         {"init a", "start", "init b", "started 0", "wrote 0", "captureError 0", "finished 0", "start"},
         concat({initialised0, {"resume#0", "stop#0", "make#1", "startPaused#1", "recorder-initialized", "resume#1"}})},
        {"replaced after finish: the new one starts with both flags clear",
         {"init a", "finish", "init b", "start"},
         concat({initialised0, {"stop#0", "stop#0", "make#1", "startPaused#1", "recorder-initialized", "resume#1"}})},
        {"replaced into the same folder: waits until the old files are finished",
         {"init a", "init a", "start", "finished 0", "start"},
         concat({initialised0, {"stop#0", "E5", "make#1", "startPaused#1", "recorder-initialized", "resume#1"}})},
        {"replaced into the same folder: gives up when the old one does not finish",
         {"init a", "init a", "wait", "finished 0"},
         concat({initialised0, {"stop#0", "E5"}})},
        {"a newer init takes over from one that waits",
         {"init a", "init a", "init b", "finished 0", "wait"},
         concat({initialised0, {"stop#0", "make#1", "startPaused#1", "recorder-initialized"}})},
        {"a stop (shutdown) drops an init that waits",
         {"init a", "init a", "shutdown", "finished 0", "wait"},
         concat({initialised0, {"stop#0"}})},
        // Shrunk by the generated sequences (LifeCycleProperties):
        {"a start while stopping is forgotten once the recording has finished",
         {"init a", "finish", "start", "finished 0", "start"},
         concat({initialised0, {"stop#0", "resume#0", "recorder-finished", "E5"}})},
        {"finish and cancel are answered while an init waits for a stopped recorder's folder",
         {"init a", "finish", "init a", "finish", "cancel"},
         concat({initialised0, {"stop#0", "stop#0", "E5", "recorder-finished"}})},
        {"the same after the wait has given up",
         {"init a", "finish", "init a", "wait", "finish", "cancel"},
         concat({initialised0, {"stop#0", "stop#0", "E5", "E5", "recorder-finished"}})},
        {"the encoder's error ends the recording: Do Not Disturb goes off",
         {"init a dnd", "dnd?", "captureError 0", "finished 0", "dnd?"},
         concat({initialised0, {"dnd on", "E7", "recorder-finished", "dnd off"}})},
        {"a failed init leaves Do Not Disturb as it was", {"init a dnd failMake", "dnd?"}, {"make#0", "E5", "dnd off"}},
    };
    for (const auto& s : sequences) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(run(s.steps), s.expected);
        // Each sequence from the idle state.
        TearDown();
        SetUp();
    }
}

// The set-up comes before the recorder, so a failure in either is expected as cleanup#0 and then
// E5. After a quit nobody is answered: the late result of a set-up leads to cleanup#0 alone,
// without make or E5. Where a teardown step follows a cleanup already done, the list shows that it
// is not repeated.
TEST_F(SessionLifeCycle, CommandSequencesWithInternalAudio) {
    const V setUp0 = {"internalAudioSetUp", "make#0", "startPaused#0", "recorder-initialized"};
    // The deferred teardown belongs to one recording: when "init b internal" comes before the
    // teardown step of a recording without internal audio, no cleanup follows. An init parked by
    // the hook runs behind cleanup#0 and so makes recorder 1 with the old session gone.
    const Sequence sequences[] = {
        {"init", {"init a internal"}, setUp0},
        {"the set-up fails: torn down, then its own error",
         {"script failure", "init a internal"},
         {"internalAudioSetUp", "cleanup#0", "E5"}},
        {"the construction fails: torn down, then the error",
         {"init a internal failMake"},
         {"internalAudioSetUp", "make#0", "cleanup#0", "E5"}},
        {"the capture device appears late, on another thread", {"script late", "init a internal", "late"}, setUp0},
        {"the loopback device alone", {"script noMicrophone", "init a internal"}, setUp0},
        {"finish, then the deferred teardown",
         {"init a internal", "finish", "finished 0", "teardown"},
         concat({setUp0, {"stop#0", "recorder-finished", "cleanup#0"}})},
        {"the encoder fails: error, finished, then the teardown",
         {"init a internal", "captureError 0", "finished 0", "teardown"},
         concat({setUp0, {"E7", "recorder-finished", "cleanup#0"}})},
        {"an init parked meanwhile runs right after the teardown",
         {"init a internal", "finish", "finished 0", "hook b", "teardown"},
         concat({setUp0,
                 {"stop#0", "recorder-finished", "cleanup#0", "make#1", "startPaused#1", "recorder-initialized"}})},
        {"a new session survives the teardown of a recording without one",
         {"init a", "finish", "finished 0", "init b internal", "teardown"},
         concat({initialised0,
                 {"stop#0", "recorder-finished", "internalAudioSetUp", "make#1", "startPaused#1",
                  "recorder-initialized"}})},
        // Shrunk by the generated sequences (LifeCycleProperties):
        {"the shutdown's teardown drops an init parked in the session",
         {"init a internal", "hook a", "quit", "finished 0", "release", "teardown"},
         concat({setUp0, {"stop#0", "recorder-finished", "cleanup#0"}})},
        {"a set-up that gives up after the quit is torn down without an answer",
         {"init a", "script late", "init a internal", "quit", "never"},
         concat({initialised0, {"stop#0", "internalAudioSetUp", "stop#0", "cleanup#0"}})},
        {"a set-up whose device appears after the quit is torn down without a recorder",
         {"init a", "script late", "init a internal", "quit", "late"},
         concat({initialised0, {"stop#0", "internalAudioSetUp", "stop#0", "cleanup#0"}})},
        {"a stop tears down the session of an init that waits for a folder",
         {"init a", "init b", "init a internal", "finish", "finished 1", "teardown"},
         concat({initialised0,
                 {"stop#0", "make#1", "startPaused#1", "recorder-initialized", "stop#1", "internalAudioSetUp", "stop#1",
                  "cleanup#0", "recorder-finished"}})},
        {"a set-up that gives up leaves Do Not Disturb as it was",
         {"script late", "init a internal dnd", "never", "dnd?"},
         {"internalAudioSetUp", "cleanup#0", "E5", "dnd off"}},
    };
    for (const auto& s : sequences) {
        SCOPED_TRACE(s.name);
        // The whole list is compared, so a frame too many fails just like a missing one.
        EXPECT_EQ(run(s.steps), s.expected);
        TearDown();
        SetUp();
    }
}

// Follows the flags, the recorder and the internal-audio session through one recording, where the
// sequences above see only events.
TEST_F(SessionLifeCycle, StateAlongTheWay) {
    step("init a internal");
    // Kept to check later that the global still holds this very session; the local pointer does
    // not keep the global set.
    const auto session = ovrelInternalAudio.load();
    ASSERT_TRUE(session);
    ASSERT_TRUE(recorder);
    EXPECT_FALSE(isStarting);
    EXPECT_FALSE(isStopping);
    step("start");
    // Raised by the command and lowered by the encoder's start callback, so it spans the time in
    // which a second start is ignored.
    EXPECT_TRUE(isStarting);
    step("started 0");
    EXPECT_FALSE(isStarting);
    // Raises the starting flag again with no callback to lower it, so the check after the finish
    // proves that the stop clears it.
    step("start");
    step("finish");
    EXPECT_FALSE(isStarting);
    EXPECT_TRUE(isStopping);
    // True although the recorder is still the current one: a stopped recorder counts until its
    // finish callback.
    EXPECT_TRUE(recordingsStillFinishing());
    step("finished 0");
    EXPECT_FALSE(recorder);
    EXPECT_FALSE(isStopping);
    EXPECT_FALSE(recordingsStillFinishing());
    // The session stays for the teardown, then goes.
    EXPECT_EQ(ovrelInternalAudio.load(), session);
    step("teardown");
    EXPECT_FALSE(ovrelInternalAudio.load());
}

// Fixes the order after a failed set-up: the global session is cleared, then cleaned up, and only
// then the error goes out. A UI that answers the error with a new init finds no dead session in
// place.
TEST_F(SessionLifeCycle, AFailedSetUpClearsItsSessionBeforeTheError) {
    script_ = InternalAudioScript::failure;
    std::shared_ptr<OvrelInternalAudio> atError;
    auto& seams = sessionSeams();
    // Takes the place of the fixture's seam to look at the global from inside the cleanup; its
    // note carries no number.
    seams.cleanupInternalAudio = [this, &atError](OvrelInternalAudio&) {
        atError = ovrelInternalAudio.load();
        note("cleanup");
    };
    // Sent directly and not through step(), which would drain the queue before the first check.
    handleRecorderInitMessage(channel_, initMessage([this] {
                                  auto o = options();
                                  o.recordInternalAudio = true;
                                  return o;
                              }()));
    // Never inside the set-up's own call.
    EXPECT_EQ(events(), V{"internalAudioSetUp"});
    settle();
    EXPECT_EQ(events(), (V{"internalAudioSetUp", "cleanup", "E5"}));
    // Would also be empty if the cleanup had not run; the event list above rules that out.
    EXPECT_FALSE(atError);
    EXPECT_FALSE(ovrelInternalAudio.load());
}

// Once replaced, a recorder still has files to finish. The session is its only owner during that
// time and lets go of it with the finish callback.
TEST_F(SessionLifeCycle, AReplacedRecorderStaysAliveUntilItsFilesAreFinished) {
    step("init a");
    step("init b");
    // Weak, so that the test itself does not keep the recorder alive.
    std::weak_ptr<HLSRecorder> old = made_.at(0);
    made_.at(0).reset(); // only the session holds it now
    ASSERT_FALSE(old.expired()) << "released before its encoder finished";
    EXPECT_TRUE(recordingsStillFinishing());
    // made_ no longer holds the recorder, so its callback is called directly. The strong pointer
    // in the lambda ends with this statement and does not hold up the expiry checked next.
    onOtherThread([r = old.lock()] { r->onFinish(); });
    EXPECT_TRUE(old.expired());
    EXPECT_FALSE(recordingsStillFinishing());
    // There is no recorder-finished in the list: the end of a replaced recorder is not reported to
    // the UI.
    EXPECT_EQ(takeEvents(), concat({initialised0, {"stop#0", "make#1", "startPaused#1", "recorder-initialized"}}));
}

// The delayed teardown may release the sink only if the global still holds the one that belonged
// to the recording; a sink stored during the delay has to survive it.
TEST_F(SessionLifeCycle, TheTeardownTouchesOnlyItsOwnDiagnostics) {
    struct Case {
        const char* name;
        bool replacedMeanwhile;
    } cases[] = {{"still the recording's own sink: released", false}, {"a newer sink since: kept", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto own = std::make_shared<InternalAudioDebugging>();
        // Stored before the init, so that it counts as the recording's own; with diagnostics off
        // the init leaves it in place.
        internalAudioDebug.store(own);
        step("init a");
        step("finish");
        step("finished 0");
        // Made after the end of the recording and before its teardown, the gap in which a new init
        // could bring its own sink.
        const auto newer = std::make_shared<InternalAudioDebugging>();
        if (c.replacedMeanwhile)
            internalAudioDebug.store(newer);
        EXPECT_TRUE(internalAudioDebug.load()) << "not before the delay";
        step("teardown");
        EXPECT_EQ(internalAudioDebug.load(), c.replacedMeanwhile ? newer : nullptr);
        TearDown();
        SetUp();
    }
}

// With diagnostics on (read once per process), each init replaces the sink with a new one that logs the
// capture notifications. Run in a child process started with the variable set.
TEST_F(SessionLifeCycle, WithDiagnosticsEachInitHasANewSink) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setenv("INTERNAL_AUDIO_DEBUG", "1", 1);
    // The child reports through its exit code alone. The older sinks are still held while the
    // newer ones are compared with them, so a new object cannot sit at an old address and pass for
    // the same one.
    EXPECT_EXIT(
        {
            const auto before = std::make_shared<InternalAudioDebugging>();
            internalAudioDebug.store(before);
            init(options("a"));
            const auto first = internalAudioDebug.load();
            init(options("b"));
            const auto second = internalAudioDebug.load();
            const bool ok =
                InternalAudioDebugging::enabled() && first && first != before && second && second != first && recorder;
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // Keeps the setting away from the tests that run later in this process and from their
    // children.
    unsetenv("INTERNAL_AUDIO_DEBUG");
}

// The result depends on who switched it on: an init that finds it on already does not claim it, so
// the stop leaves the user's setting alone.
TEST_F(SessionLifeCycle, DoNotDisturbIsSwitchedBackOnlyWhenThisProcessSwitchedIt) {
    const auto prefs = testsupport::tempDir("session-dnd");
    setenv("OVREL_PREFERENCES_DIR", prefs.c_str(), 1);
    struct Case {
        const char* name;
        bool userHadItOn;
        bool enableDND;
        bool onDuring, onAfter;
    } cases[] = {
        {"switched on for the recording, off after it", false, true, true, false},
        {"the user's own stays on", true, true, true, true},
        {"not asked: untouched", false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Comes before the init, so the session finds it on already.
        if (c.userHadItOn)
            DoNotDisturb::enable();
        auto o = options();
        o.enableDND = c.enableDND;
        init(o);
        EXPECT_EQ(DoNotDisturb::isOn(), c.onDuring);
        // No finish callback follows: the stop itself already switches Do Not Disturb back.
        step("finish");
        EXPECT_EQ(DoNotDisturb::isOn(), c.onAfter);
        // The claim is gone in each of the three cases, so the next recording does not inherit
        // one.
        EXPECT_FALSE(DoNotDisturb::ovrelEnabledDND());
        // Only the case with the user's own setting still has it on here; the next case has to
        // start with it off.
        if (DoNotDisturb::isOn())
            DoNotDisturb::disable();
        TearDown();
        SetUp();
    }
    unsetenv("OVREL_PREFERENCES_DIR");
    std::filesystem::remove_all(prefs);
}

} // namespace
} // namespace sessiontest
