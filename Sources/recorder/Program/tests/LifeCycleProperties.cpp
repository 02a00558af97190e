// Generated sequences against the life cycle of recordings: UI commands through the real dispatcher, the real
// session, recorder creation and internal-audio session over the simulated audio world, the recorders' own
// completions, the session's timers, a capture device that shows up late or never, and a quit at any step
// through the real shutdown. The invariants are checked after every step and once everything has come to rest.
//
// A failure prints the shortest sequence RapidCheck finds, then the steps as run (with what the rest fired) and
// the frames the UI got. LIFECYCLE_LOG=1 keeps the session's log. A longer run with a seed:
//   RC_PARAMS="seed=1 max_success=50000" build/tests/recorder_lifecycle_properties
#include "recorder/Program/CommandDispatcher.h"
#include "recorder/Program/ProgramShutdown.h"
#include "recorder/Program/RecordingHandlers.h"
#include "recorder/Program/ShutdownCoordinator.h"

#include "recorder/Capture/HLSRecorder.h"
#include "recorder/DoNotDisturb.h"
#include "recorder/InternalAudioSession/AVCaptureDeviceConnectionWaiter.h"
#include "recorder/InternalAudioSession/OvrelInternalAudio.h"
#include "recorder/NativeLayerError.h"
#include "recorder/Session/RecordingSession.h"
#include "recorder/Session/SessionTesting.h"

#include <AVFoundation/AVCaptureTesting.h>
#include <CoreAudio/AudioWorld.h>
#include <Foundation/DispatchQueue.h>
#include <Foundation/RunLoop.h>
#include <TestSupport/Files.h>
#include <TestSupport/RecordingChannel.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <rapidcheck/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

namespace lifecycle {

// Unless the caller asks for another run, a bounded one: a few thousand sequences, fewer under the sanitizers,
// which make each step several times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr const char* kBoundedRun = "max_success=1000 max_size=60";
#else
constexpr const char* kBoundedRun = "max_success=4000 max_size=60";
#endif
const bool boundedRun = [] { return ::setenv("RC_PARAMS", kBoundedRun, 0) == 0; }();

enum class Verb {
    // UI commands
    init,
    start,
    pause,
    resume,
    finish,
    cancel,
    checkInstall,
    // the recorders' completions
    started,
    wrote,
    finished,
    // the late capture device: it appears, or the waiter's bound passes
    appears,
    never,
    // the session's timers: the teardown 2.0 s after a recording, the same-folder give-up
    teardown,
    giveUp,
    // the shutdown signal, and the shutdown's bound on the finishing recording
    quit,
    bound,
};

struct Action {
    Verb verb = Verb::start;
    // init
    bool folderB = false, internal = false, dnd = false, late = false;
    // init into a folder of its own (the check that the next command is served)
    bool folderC = false;
    // completions: which recorder, in the order they were made; finished with the encoder's error
    int recorder = 0;
    bool error = false;
};

void showValue(const Action& a, std::ostream& os) {
    switch (a.verb) {
    case Verb::init:
        os << "init "
           << (a.folderC   ? "c"
               : a.folderB ? "b"
                           : "a")
           << (a.internal ? " internal" : "") << (a.late ? " late" : "") << (a.dnd ? " dnd" : "");
        return;
    case Verb::start:
        os << "start";
        return;
    case Verb::pause:
        os << "pause";
        return;
    case Verb::resume:
        os << "resume";
        return;
    case Verb::finish:
        os << "finish";
        return;
    case Verb::cancel:
        os << "cancel";
        return;
    case Verb::checkInstall:
        os << "checkInstall";
        return;
    case Verb::started:
        os << "started " << a.recorder;
        return;
    case Verb::wrote:
        os << "wrote " << a.recorder;
        return;
    case Verb::finished:
        os << "finished " << a.recorder << (a.error ? " error" : "");
        return;
    case Verb::appears:
        os << "appears";
        return;
    case Verb::never:
        os << "never";
        return;
    case Verb::teardown:
        os << "teardown";
        return;
    case Verb::giveUp:
        os << "giveUp";
        return;
    case Verb::quit:
        os << "quit";
        return;
    case Verb::bound:
        os << "bound";
        return;
    }
}

rc::Gen<Action> actions() {
    using namespace rc;
    const auto verb = [](Verb v) { return gen::just(Action{v}); };
    const auto onRecorder = [](Verb v) {
        return gen::map(gen::pair(gen::inRange(0, 4), gen::arbitrary<bool>()), [v](const std::pair<int, bool>& p) {
            Action a{v};
            a.recorder = p.first;
            a.error = v == Verb::finished && p.second;
            return a;
        });
    };
    const auto init = gen::map(
        gen::tuple(gen::arbitrary<bool>(), gen::arbitrary<bool>(), gen::arbitrary<bool>(), gen::arbitrary<bool>()),
        [](const std::tuple<bool, bool, bool, bool>& t) {
            Action a{Verb::init};
            std::tie(a.folderB, a.internal, a.dnd, a.late) = t;
            a.late = a.late && a.internal;
            return a;
        });
    return gen::weightedOneOf<Action>({
        {8, init},
        {3, verb(Verb::start)},
        {1, verb(Verb::pause)},
        {1, verb(Verb::resume)},
        {4, verb(Verb::finish)},
        {2, verb(Verb::cancel)},
        {1, verb(Verb::checkInstall)},
        {3, onRecorder(Verb::started)},
        {1, onRecorder(Verb::wrote)},
        {6, onRecorder(Verb::finished)},
        {3, verb(Verb::appears)},
        {2, verb(Verb::never)},
        {5, verb(Verb::teardown)},
        {2, verb(Verb::giveUp)},
        {1, verb(Verb::quit)},
        {1, verb(Verb::bound)},
    });
}

constexpr const char* kWorld = R"({
  "devices": [
    {"uid": "BuiltInMicrophoneDevice", "name": "Built-in Microphone", "manufacturer": "Apple Inc.",
     "transport": "bltn", "input": [1], "sampleRate": 48000, "signal": {"type": "silence"}},
    {"uid": "BuiltInSpeakerDevice", "name": "Built-in Output", "manufacturer": "Apple Inc.", "transport": "bltn",
     "output": [2], "sampleRate": 48000},
    {"uid": "OvrelBGMDevice", "kind": "loopback", "version": 4}
  ],
  "defaultOutput": "BuiltInSpeakerDevice",
  "defaultInput": "BuiltInMicrophoneDevice",
  "clock": "manual"
})";

// Frames as the UI reads them; an "error" carries the case and text of the native layer's error.
using Frame = testsupport::SentFrame;

// An "error" that answers a "recorder-init" rather than another command or a recording.
bool answersInit(const Frame& f) {
    if (f.type == "recorder-initialized")
        return true;
    if (f.type != "error")
        return false;
    using C = NativeLayerError::Case;
    if (f.errorCase == C::captureError || f.errorCase == C::screenInputError)
        return false;
    return !(f.errorCase == C::recorderNotInitialized && f.errorText.starts_with("on "));
}

// What the finishing recording may still send once the process has said goodbye.
bool finishingRecordingMessage(const Frame& f) {
    return f.type == "hls-part-written" || f.type == "recorder-finished" || f.type == "recorder-started" ||
           (f.type == "error" && (f.errorCase == NativeLayerError::Case::captureError ||
                                  f.errorCase == NativeLayerError::Case::screenInputError));
}

// Where a failure is also written as it happens (the test's own standard error while the log is quiet): one
// that does not come back when RapidCheck runs the sequence again shows only here.
int& failureStream() {
    static int fd = 2;
    return fd;
}

// Fails the sequence with the reason; RapidCheck then shrinks it and prints the shortest one it finds.
void require(bool holds, const std::string& why) {
    if (holds)
        return;
    const std::string text = "lifecycle: " + why + "\n";
    (void)!::write(failureStream(), text.data(), text.size());
    RC_FAIL(why);
}

struct Recording {
    std::shared_ptr<HLSRecorder> recorder;
    bool resumed = false, started = false, stopped = false, finished = false;
};

struct Timer {
    enum class Kind { teardown, giveUp } kind;
    std::function<void()> work;
};

// One run of a sequence, from a fresh process state.
class Run {
public:
    explicit Run(bool userHadDoNotDisturb) : userDND_(userHadDoNotDisturb) {
        // Nothing of the sequence before may reach this one: its audio-system notifications are delivered first.
        halsim::AudioWorld::shared().flushNotifications();
        halsim::AudioWorld::shared().resetFromJSON(kWorld);
        halsim::AudioWorld::shared().flushNotifications();
        avf::testing::reset();
        waiters.clear();
        resetSessionForTesting();
        DoNotDisturb::menubarIconPause = std::chrono::milliseconds(0);
        if (DoNotDisturb::isOn())
            DoNotDisturb::disable();
        if (userDND_)
            DoNotDisturb::enable();
        dir_ = std::filesystem::temp_directory_path() / ("lifecycle-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_ / "a");
        std::filesystem::create_directories(dir_ / "b");
        std::filesystem::create_directories(dir_ / "c");

        auto& s = sessionSeams();
        s.makeRecorder = [this](const RecorderParameters& p) {
            auto r = HLSRecorder::create(p.outputPath, p.avgBitRate, p.fps, p.cropRect, p.height, p.width, p.showCursor,
                                         p.highlightClicks, p.displayID, p.audioDevice, p.videoDevice, p.duration,
                                         p.recordInMono, p.doNativeHls);
            recordings_.push_back({r});
            return r;
        };
        s.startPaused = [](HLSRecorder&) {};
        s.pause = [](HLSRecorder&) {};
        s.resume = [this](HLSRecorder& r) { of(r).resumed = true; };
        s.stop = [this](HLSRecorder& r) { of(r).stopped = true; };
        s.exitProcess = [](int) {};
        // The two delays differ (2 s and 10 s), which tells the timers apart.
        s.afterDelay = [this](double seconds, std::function<void()> work) {
            timers_.push_back(
                {seconds == sessionSeams().teardownDelaySeconds ? Timer::Kind::teardown : Timer::Kind::giveUp,
                 std::move(work)});
        };
        AVCaptureDeviceConnectionWaiter::setBoundTimerForTesting(
            [this](std::chrono::milliseconds, std::function<void()> giveUp) { giveUps_.push_back(std::move(giveUp)); });

        windowManager_ = std::make_shared<WindowManager>();
        dispatcher_ = std::make_shared<CommandDispatcher>(channel_, windowManager_, sessionRecordingHandlers());
        auto steps = recorderShutdownSteps(dispatcher_, windowManager_, channel_);
        steps.drainWrites = [](std::chrono::milliseconds, std::function<void(bool)> done) {
            dispatch::DispatchQueue::main()->async([done] { done(true); });
        };
        steps.exit = [this](int) {
            exited_ = true;
            trace("exit");
        };
        steps.now = [this] { return clock_; };
        steps.recordingsStillFinishing = [this, still = steps.recordingsStillFinishing] {
            ++polls_;
            return still();
        };
        ShutdownCoordinator::Bounds bounds;
        bounds.poll = std::chrono::milliseconds(1);
        shutdown_ = std::make_shared<ShutdownCoordinator>(std::move(steps), bounds);
        recordingBound_ = bounds.recording;
    }

    ~Run() {
        settle();
        // A failed sequence may leave the shutdown waiting: its timer must not outlive it.
        if (shutdown_->hasBegun() && !exited_) {
            clock_ += recordingBound_ + std::chrono::milliseconds(1);
            dispatch::RunLoop::runMainUntil([this] { return exited_; }, 10.0);
        }
        AVCaptureDeviceConnectionWaiter::setBoundTimerForTesting({});
        waiters.clear();
        resetSessionForTesting();
        halsim::AudioWorld::shared().flushNotifications();
        runPosted();
        if (DoNotDisturb::isOn())
            DoNotDisturb::disable();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    void apply(const Action& a) {
        if (exited_)
            return;
        const std::size_t framesBefore = channel_->frames.size();
        bool mayEnd = false; // this step may bring one "recorder-finished"
        switch (a.verb) {
        case Verb::init: {
            // A device that is being waited for appears only by its own step, not because a later request,
            // which may be parked, asks for devices to be noticed at once.
            if (a.late)
                avf::testing::setNewMicrophoneNoticeDelay(std::nullopt);
            else if (waiters.empty())
                avf::testing::setNewMicrophoneNoticeDelay(std::chrono::milliseconds(0));
            nlohmann::json options = {{"outputPath", (dir_ / (a.folderC   ? "c"
                                                              : a.folderB ? "b"
                                                                          : "a"))
                                                         .string()},
                                      {"enableDND", a.dnd},
                                      {"recordInternalAudio", a.internal},
                                      {"audioDeviceId", a.internal ? "Built-in Microphone" : ""},
                                      {"displayId", 1}};
            if (dispatcher_->isDispatching())
                ++initsDispatched_;
            send({{"type", "recorder-init"}, {"payload", {{"recordingOptions", options}}}});
            break;
        }
        case Verb::start:
            send({{"type", "recorder-start"}});
            break;
        case Verb::pause:
            send({{"type", "pause"}});
            break;
        case Verb::resume:
            send({{"type", "resume"}});
            break;
        case Verb::finish:
            send({{"type", "finish"}});
            break;
        case Verb::cancel:
            mayEnd = true;
            send({{"type", "cancel"}});
            break;
        case Verb::checkInstall:
            send({{"type", "check-install-internal-audio"}});
            break;
        case Verb::started:
            if (auto* r = recording(a.recorder); r && r->resumed && !r->started && !r->finished) {
                r->started = true;
                r->recorder->onStart();
            }
            break;
        case Verb::wrote:
            if (auto* r = recording(a.recorder); r && r->started && !r->finished)
                r->recorder->onWrite(ns::URL::fileURLWithPath((dir_ / "a" / "0.ts").string()));
            break;
        case Verb::finished:
            if (auto* r = recording(a.recorder); r && !r->finished && (r->stopped || a.error)) {
                r->finished = true;
                mayEnd = true;
                if (a.error) {
                    r->recorder->onError(HLSRecorderError::captureError(
                        std::make_shared<RecorderError>(RecorderError::Case::recordToNewEncoder)));
                }
                r->recorder->onFinish();
            }
            break;
        case Verb::appears:
            if (!waiters.empty()) {
                ++seen_.lateDevices;
                // The registry notices the new device and posts its notification from this thread.
                avf::testing::setNewMicrophoneNoticeDelay(std::chrono::milliseconds(0));
                (void)avf::AVCaptureDevice::devicesWithMediaType(avf::AVMediaTypeAudio);
            }
            break;
        case Verb::never:
            if (!giveUps_.empty()) {
                ++seen_.waiterGiveUps;
                auto giveUp = std::move(giveUps_.front());
                giveUps_.pop_front();
                giveUp();
            }
            break;
        case Verb::teardown:
        case Verb::giveUp:
            fireTimer(a.verb == Verb::teardown ? Timer::Kind::teardown : Timer::Kind::giveUp);
            break;
        case Verb::quit:
            if (!shutdown_->hasBegun()) {
                ++seen_.quits;
                quitAt_ = channel_->frames.size();
                shutdown_->quit(SIGTERM);
            }
            break;
        case Verb::bound:
            if (shutdown_->hasBegun())
                clock_ += recordingBound_ + std::chrono::milliseconds(1);
            break;
        }
        settle();
        std::ostringstream line;
        showValue(a, line);
        trace(line.str());
        std::size_t ends = 0;
        for (std::size_t i = framesBefore; i < channel_->frames.size(); ++i)
            ends += channel_->frames[i].type == "recorder-finished";
        require(ends <= (mayEnd ? 1u : 0u),
                "a recorder-finished that answers no cancel and ends no recording\n" + history());
    }

    // After every step.
    void checkAlways() {
        std::size_t answers = 0;
        for (const auto& f : channel_->frames)
            answers += answersInit(f);
        require(answers <= initsDispatched_, "more answers to recorder-init than requests\n" + history());
        if (shutdown_->hasBegun()) {
            const auto& frames = channel_->frames;
            require(quitAt_ < frames.size() && frames[quitAt_].type == "will-close-expectedly",
                    "no will-close-expectedly at the quit\n" + history());
            for (std::size_t i = quitAt_ + 1; i < frames.size(); ++i)
                require(finishingRecordingMessage(frames[i]),
                        "\"" + frames[i].type + "\" after will-close-expectedly\n" + history());
        }
        // The shutdown's stop sets isStopping whether or not there is a recorder.
        if (!shutdown_->hasBegun()) {
            require(!isStopping || recorder, "isStopping without a recorder\n" + history());
            require(!isStarting || recorder, "isStarting without a recorder\n" + history());
        }
    }

    // Fires what is pending until nothing is: the stopped recorders finish, timers run, waiters give up, the
    // shutdown's bound passes.
    void comeToRest() {
        for (int round = 0; round < 50 && !exited_; ++round) {
            bool fired = false;
            for (std::size_t i = 0; i < recordings_.size(); ++i) {
                if (recordings_[i].stopped && !recordings_[i].finished) {
                    Action finished{Verb::finished};
                    finished.recorder = int(i);
                    apply(finished);
                    fired = true;
                }
            }
            if (!timers_.empty()) {
                apply(Action{timers_.front().kind == Timer::Kind::teardown ? Verb::teardown : Verb::giveUp});
                fired = true;
            } else if (!giveUps_.empty()) {
                apply(Action{Verb::never});
                fired = true;
            } else if (shutdown_->hasBegun() && !exited_ && !fired) {
                apply(Action{Verb::bound});
                fired = true;
            }
            checkAlways();
            if (!fired)
                return;
        }
        require(exited_ || (timers_.empty() && giveUps_.empty()), "never comes to rest\n" + history());
    }

    // At rest: with nothing recording, the world and Do Not Disturb are the user's again; nothing waits; the
    // next command is served.
    void checkAtRest() {
        comeToRest();
        // A parked request may start a new recording once the last one has finished.
        for (int i = 0; i < 5 && !exited_ && recorder && !isStopping; ++i) {
            apply(Action{Verb::finish});
            comeToRest();
        }
        if (exited_ || !recorder)
            checkWorldIsTheUsers();
        if (exited_)
            return;
        require(!recorder,
                std::string("still recording after finish") + (isStopping ? " (stopping)" : "") + "\n" + history());
        require(!ovrelInternalAudio.load(), "an internal-audio session with nothing recording\n" + history());
        require(!isStarting && !isStopping, "isStarting or isStopping set with nothing recording\n" + history());
        const std::size_t before = channel_->frames.size();
        Action next{Verb::init};
        next.folderC = true;
        apply(next);
        std::size_t answers = 0;
        for (std::size_t i = before; i < channel_->frames.size(); ++i)
            answers += answersInit(channel_->frames[i]);
        require(answers == 1 && recorder, "the next recorder-init is not served\n" + history());
    }

    // What the sequence got to, for the distribution RapidCheck prints.
    struct Seen {
        int lateDevices = 0, waiterGiveUps = 0, teardowns = 0, folderGiveUps = 0, quits = 0;
    };
    const Seen& seen() const { return seen_; }

    void checkWorldIsTheUsers() {
        const auto world = nlohmann::json::parse(halsim::AudioWorld::shared().toJSON());
        require(world["defaultOutput"] == "BuiltInSpeakerDevice",
                "the default output is " + world["defaultOutput"].dump() + "\n" + history());
        require(world["aggregates"].empty(), "an aggregate device is left\n" + history());
        require(DoNotDisturb::isOn() == userDND_,
                std::string("Do Not Disturb is ") + (DoNotDisturb::isOn() ? "on" : "off") + "\n" + history());
    }

private:
    void send(const nlohmann::json& message) {
        const auto decoded = decodeMessageWithPayload(message.dump());
        RC_ASSERT(decoded.has_value());
        dispatcher_->dispatch(*decoded);
    }
    Recording& of(HLSRecorder& r) {
        for (auto& rec : recordings_)
            if (rec.recorder.get() == &r)
                return rec;
        throw std::logic_error("a recorder the test did not make");
    }
    Recording* recording(int i) { return i < int(recordings_.size()) ? &recordings_[std::size_t(i)] : nullptr; }
    void fireTimer(Timer::Kind kind) {
        for (auto it = timers_.begin(); it != timers_.end(); ++it) {
            if (it->kind == kind) {
                ++(kind == Timer::Kind::teardown ? seen_.teardowns : seen_.folderGiveUps);
                auto work = std::move(it->work);
                timers_.erase(it);
                work();
                return;
            }
        }
    }
    // Runs the main queue until what was posted has run; after the quit, also the shutdown's poll.
    void settle() {
        runPosted();
        if (shutdown_ && shutdown_->hasBegun() && !exited_) {
            const int before = polls_;
            dispatch::RunLoop::runMainUntil([this, before] { return exited_ || polls_ > before; }, 1.0);
            runPosted();
        }
    }
    static void runPosted() {
        for (int i = 0; i < 3; ++i) {
            bool done = false;
            dispatch::DispatchQueue::main()->async([&] { done = true; });
            dispatch::RunLoop::runMainUntil([&] { return done; }, 10.0);
        }
    }
    void trace(const std::string& line) { trace_.push_back(line); }
    std::string history() const {
        std::string out = "steps:";
        for (const auto& t : trace_)
            out += "\n  " + t;
        out += "\nframes:";
        for (const auto& f : channel_->frames)
            out += " " + (f.type == "error" ? "error(" + f.errorText + ")" : f.type);
        return out;
    }

    bool userDND_;
    std::filesystem::path dir_;
    std::shared_ptr<testsupport::RecordingChannel> channel_ = std::make_shared<testsupport::RecordingChannel>();
    std::shared_ptr<WindowManager> windowManager_;
    std::shared_ptr<CommandDispatcher> dispatcher_;
    std::shared_ptr<ShutdownCoordinator> shutdown_;
    std::chrono::milliseconds recordingBound_{};
    std::chrono::steady_clock::time_point clock_ = std::chrono::steady_clock::now();
    std::vector<Recording> recordings_;
    std::deque<Timer> timers_;
    std::deque<std::function<void()>> giveUps_;
    std::vector<std::string> trace_;
    std::size_t initsDispatched_ = 0, quitAt_ = 0;
    bool exited_ = false;
    int polls_ = 0; // the shutdown's looks at the finishing recording
    Seen seen_;
};

class LifeCycleEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // The synthetic display, whatever the machine has; Do Not Disturb in a folder of our own; the log quiet.
        ::unsetenv("DISPLAY");
        prefs_ = testsupport::tempDir("lifecycle-prefs");
        ::setenv("OVREL_PREFERENCES_DIR", prefs_.c_str(), 1);
        devices_ = prefs_ / "devices.json";
        std::ofstream(devices_) << R"({"cameras": [], "syntheticDisplay": {"width": 640, "height": 480}})";
        ::setenv("OVREL_CAPTURE_DEVICES", devices_.c_str(), 1);
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(prefs_, ignored);
    }

private:
    std::filesystem::path prefs_, devices_;
};
const auto* environment = ::testing::AddGlobalTestEnvironment(new LifeCycleEnvironment);

// The session logs every step; thousands of sequences would flood the test's output.
class QuietOutput {
public:
    QuietOutput() {
        if (std::getenv("LIFECYCLE_LOG"))
            return;
        std::fflush(stdout);
        std::fflush(stderr);
        out_ = ::dup(1);
        err_ = ::dup(2);
        failureStream() = err_;
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::close(null);
    }
    ~QuietOutput() {
        if (out_ < 0)
            return;
        std::fflush(stdout);
        std::fflush(stderr);
        failureStream() = 2;
        ::dup2(out_, 1);
        ::dup2(err_, 2);
        ::close(out_);
        ::close(err_);
    }
    QuietOutput(const QuietOutput&) = delete;
    QuietOutput& operator=(const QuietOutput&) = delete;

private:
    int out_ = -1, err_ = -1;
};

RC_GTEST_PROP(LifeCycleProperties, InvariantsHoldAfterEveryStepAndAtRest, ()) {
    const QuietOutput quiet;
    const bool userHadDoNotDisturb =
        *rc::gen::weightedOneOf<bool>({{4, rc::gen::just(false)}, {1, rc::gen::just(true)}});
    const auto sequence = *rc::gen::container<std::vector<Action>>(actions());
    Run run(userHadDoNotDisturb);
    for (const auto& a : sequence) {
        run.apply(a);
        run.checkAlways();
    }
    const auto seen = run.seen(); // before the rest, which fires what is left
    run.checkAtRest();
    RC_CLASSIFY(seen.quits > 0, "a quit");
    RC_CLASSIFY(seen.lateDevices > 0, "a late device appeared");
    RC_CLASSIFY(seen.waiterGiveUps > 0, "a late device never appeared");
    RC_CLASSIFY(seen.teardowns > 0, "a teardown ran");
    RC_CLASSIFY(seen.folderGiveUps > 0, "a same-folder wait gave up");
}

} // namespace lifecycle
