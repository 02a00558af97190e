#pragma once
// A fixture for the recording session: a recording stand-in of the UI channel, recorders whose commands are
// recorded instead of run (their callbacks are fired by the test from other threads, as the capture stack
// would), and a scripted internal-audio session. Everything the session does lands in one event list.

#include "recorder/Session/RecordingSession.h"
#include "recorder/Session/SessionTesting.h"

#include "recorder/Capture/HLSRecorder.h"
#include "recorder/InternalAudioSession/OvrelInternalAudio.h"
#include "recorder/NativeLayerError.h"

#include "ZovovereZuv/InternalAudioDebugging.h"

#include <AVFoundation/AVCaptureTesting.h>
#include <CoreAudio/AudioWorld.h>
#include <Foundation/DispatchQueue.h>
#include <Foundation/RunLoop.h>
#include <TestSupport/Files.h>
#include <TestSupport/RecordingChannel.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sessiontest {


// What the scripted internal-audio set-up does with its completion.
enum class InternalAudioScript { device, noMicrophone, failure, late };

class SessionFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The synthetic display (1920x1080) and one camera, whatever the machine has. A death test's child runs
        // the suite again with the parent's environment: it uses the parent's file and leaves it to the parent.
        unsetenv("DISPLAY");
        if (const char* inherited = std::getenv("SESSION_TEST_DEVICES")) {
            config() = inherited;
            owner() = false;
        } else {
            config() =
                std::filesystem::temp_directory_path() / ("session-devices-" + std::to_string(::getpid()) + ".json");
            owner() = true;
            std::ofstream(config()) << R"({
              "cameras": [{"name": "Desk Camera", "uid": "cam-1", "modelID": "UVC Camera VendorID_1133 ProductID_2085",
                           "transport": "usb ", "formats": [{"width": 640, "height": 480, "fps": 30},
                                                            {"width": 1280, "height": 720, "fps": 30}], "active": 1}],
              "syntheticDisplay": {"width": 1920, "height": 1080}
            })";
            setenv("SESSION_TEST_DEVICES", config().c_str(), 1);
        }
        setenv("OVREL_CAPTURE_DEVICES", config().c_str(), 1);
    }
    static void TearDownTestSuite() {
        unsetenv("OVREL_CAPTURE_DEVICES");
        if (owner()) {
            unsetenv("SESSION_TEST_DEVICES");
            std::filesystem::remove(config());
        }
    }
    static std::filesystem::path& config() {
        static std::filesystem::path p;
        return p;
    }
    static bool& owner() {
        static bool own = false;
        return own;
    }

    void SetUp() override {
        halsim::AudioWorld::shared().resetToBuiltInDefault();
        avf::testing::reset();
        resetSessionForTesting();
        // Cases of one table run one after the other in the same fixture.
        events_.clear();
        made_.clear();
        everMade_.clear();
        params_.clear();
        sessions_.clear();
        script_ = InternalAudioScript::device;
        lateCompletion_ = nullptr;
        failNextMake_ = false;
        // A death test's child may end without its TearDown: its folder is one the parent removes.
        dir_ = owner() ? testsupport::tempDir("session-test") : childDir(::getppid());
        std::filesystem::create_directories(dir_);
        // Frames as the UI would read them: the type, "E<code>" for an "error" of the native layer, and the
        // file path of a segment message.
        channel_ = std::make_shared<testsupport::RecordingChannel>(true, [this](testsupport::SentFrame frame) {
            std::string event = frame.type;
            if (frame.isError)
                event = frame.errorDomain == "recorder.NativeLayerError" ? "E" + std::to_string(frame.errorCode)
                                                                         : "E?" + frame.errorDomain;
            else if (frame.payload)
                event += " " + *frame.payload;
            std::lock_guard lock(mutex_);
            events_.push_back(event);
        });
        auto& s = sessionSeams();
        s.teardownDelaySeconds = 0.05;
        s.sameFolderWaitSeconds = 0.3;
        s.makeRecorder = [this](const RecorderParameters& p) {
            note("make#" + std::to_string(made_.size()));
            params_.push_back(p);
            if (failNextMake_) {
                failNextMake_ = false;
                throw avf::AVError(avf::AVErrorUnknown);
            }
            auto r = HLSRecorder::create(p.outputPath, p.avgBitRate, p.fps, p.cropRect, p.height, p.width, p.showCursor,
                                         p.highlightClicks, p.displayID, p.audioDevice, p.videoDevice, p.duration,
                                         p.recordInMono, p.doNativeHls);
            made_.push_back(r);
            everMade_.push_back(r);
            return r;
        };
        s.startPaused = [this](HLSRecorder& r) { note("startPaused#" + indexOf(r)); };
        s.pause = [this](HLSRecorder& r) { note("pause#" + indexOf(r)); };
        s.resume = [this](HLSRecorder& r) { note("resume#" + indexOf(r)); };
        s.stop = [this](HLSRecorder& r) { note("stop#" + indexOf(r)); };
        s.createInternalAudioCaptureDevice = [this](OvrelInternalAudio& session, const RecordingOptions&,
                                                    OvrelInternalAudio::Completion completion) {
            note("internalAudioSetUp");
            sessions_.push_back(session.shared_from_this());
            switch (script_) {
            case InternalAudioScript::device:
                completion(OvrelInternalAudio::CaptureDeviceResult::success(
                    avf::AVCaptureDevice::defaultDeviceWithMediaType(avf::AVMediaTypeAudio)));
                break;
            case InternalAudioScript::noMicrophone:
                completion(OvrelInternalAudio::CaptureDeviceResult::success(nullptr));
                break;
            case InternalAudioScript::failure:
                completion(OvrelInternalAudio::CaptureDeviceResult::failure(std::make_shared<NativeLayerError>(
                    NativeLayerError::recorderNotInitialized("internal audio missing input device"))));
                break;
            case InternalAudioScript::late:
                lateCompletion_ = std::move(completion);
                break;
            }
        };
        s.cleanupInternalAudio = [this](OvrelInternalAudio& session) {
            note("cleanup#" + sessionIndex(session));
            if (auto hook = session.takePostRecordingHook())
                hook();
        };
        s.exitProcess = [this](int status) { note("exit " + std::to_string(status)); };
    }

    void TearDown() override {
        settle();
        made_.clear();
        resetSessionForTesting();
        everMade_.clear();
        std::filesystem::remove_all(dir_);
        if (owner())
            std::filesystem::remove_all(childDir(::getpid()));
        avf::testing::reset();
    }

    static std::filesystem::path childDir(pid_t parent) {
        return std::filesystem::temp_directory_path() / ("session-test-child-" + std::to_string(parent));
    }

    void note(const std::string& event) {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
    }
    std::vector<std::string> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<std::string> takeEvents() {
        std::lock_guard lock(mutex_);
        return std::exchange(events_, {});
    }

    std::string indexOf(const HLSRecorder& r) {
        for (std::size_t i = 0; i < everMade_.size(); ++i)
            if (auto m = everMade_[i].lock(); m.get() == &r)
                return std::to_string(i);
        return "?";
    }
    std::string sessionIndex(const OvrelInternalAudio& s) {
        for (std::size_t i = 0; i < sessions_.size(); ++i)
            if (sessions_[i].get() == &s)
                return std::to_string(i);
        return "?";
    }

    // Runs the main queue until everything posted so far has run.
    static void settle() {
        bool done = false;
        dispatch::DispatchQueue::main()->async([&] { done = true; });
        dispatch::RunLoop::runMainUntil([&] { return done; }, 10.0);
    }
    // Runs the main queue until the event shows up (the deferred work has its own delays).
    bool runUntilEvent(const std::string& event, double timeout = 10.0) {
        return dispatch::RunLoop::runMainUntil(
            [&] {
                auto e = events();
                return std::find(e.begin(), e.end(), event) != e.end();
            },
            timeout);
    }

    // The capture stack calls back on its own threads.
    static void onOtherThread(const std::function<void()>& f) {
        std::thread(f).join();
        settle();
    }
    void fireStart(std::size_t i) {
        onOtherThread([r = made_.at(i)] { r->onStart(); });
    }
    void fireFinish(std::size_t i) {
        onOtherThread([r = made_.at(i)] { r->onFinish(); });
    }
    void fireWrite(std::size_t i, const std::string& path) {
        onOtherThread([r = made_.at(i), path] { r->onWrite(ns::URL::fileURLWithPath(path)); });
    }
    void fireCaptureError(std::size_t i) {
        onOtherThread([r = made_.at(i)] {
            r->onError(HLSRecorderError::captureError(
                std::make_shared<RecorderError>(RecorderError::Case::recordToNewEncoder)));
        });
    }
    void fireScreenInputError(std::size_t i) {
        onOtherThread([r = made_.at(i)] {
            r->onError(HLSRecorderError::screenInputError(std::make_shared<avf::AVError>(avf::AVErrorUnknown)));
        });
    }

    // The UI hands over a folder that exists.
    RecordingOptions options(const std::string& folder = "a") const {
        std::filesystem::create_directories(dir_ / folder);
        RecordingOptions o;
        o.enableDND = false;
        o.outputPath = (dir_ / folder).string();
        return o;
    }
    static MessageWithPayload initMessage(const RecordingOptions& o) {
        MessageWithPayload m;
        m.type = "recorder-init";
        m.payload = Payload{};
        m.payload->recordingOptions = o;
        return m;
    }
    void init(const RecordingOptions& o) {
        handleRecorderInitMessage(channel_, initMessage(o));
        settle();
    }

    std::filesystem::path dir_;
    std::mutex mutex_;
    std::vector<std::string> events_;
    std::shared_ptr<testsupport::RecordingChannel> channel_;
    // Recorders made, in order; the test's own references, dropped where a test checks a release.
    std::vector<std::shared_ptr<HLSRecorder>> made_;
    std::vector<std::weak_ptr<HLSRecorder>> everMade_;
    std::vector<RecorderParameters> params_;
    std::vector<std::shared_ptr<OvrelInternalAudio>> sessions_;
    InternalAudioScript script_ = InternalAudioScript::device;
    OvrelInternalAudio::Completion lateCompletion_;
    bool failNextMake_ = false;
};

} // namespace sessiontest
