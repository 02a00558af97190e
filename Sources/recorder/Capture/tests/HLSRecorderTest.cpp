/*
 * Takes HLSRecorder from creation to finished files, with a virtual X server as the screen and
 * capture devices whose state the tests change. The fixture's make() builds a recorder that writes
 * into a temporary directory. Two tests check the inputs it chose or the error it threw, one posts
 * runtime errors at its session, and the last makes a recording and waits for the playlist on
 * disk. Device states are reset before each case of the device and failure tables, so no case
 * inherits the one before.
 */
#include "recorder/Capture/HLSRecorder.h"

#include <AVFoundation/AVCaptureTesting.h>
#include <AVFoundation/AVFoundation.h>
#include <Foundation/NotificationCenter.h>
#include <TestSupport/Files.h>
#include <x11fixture/X11TestSupport.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <limits>
#include <thread>

namespace {

using namespace std::chrono_literals;

class RecorderFixture : public ::testing::Test {
protected:
    void SetUp() override {
        avf::testing::reset();
        server = std::make_unique<x11test::XvfbServer>(std::vector<std::string>{"320x240x24"});
        dir = testsupport::tempDir("recorder-capture-test");
        microphone = avf::AVCaptureDevice::defaultDeviceWithMediaType(avf::AVMediaTypeAudio);
        camera = avf::AVCaptureDevice::defaultDeviceWithMediaType(avf::AVMediaTypeVideo);
        ASSERT_TRUE(microphone);
        ASSERT_TRUE(camera);
    }
    void TearDown() override {
        recorder.reset();
        std::filesystem::remove_all(dir);
        avf::testing::reset();
    }
    // The defaults describe a recorder that can be created: main display, 30 frames per second and
    // no crop. The failure table changes one condition at a time. A null device means that input
    // is not asked for.
    std::shared_ptr<HLSRecorder> make(avf::AVCaptureDeviceRef mic, avf::AVCaptureDeviceRef cam,
                                      CGDirectDisplayID display = CGMainDisplayID(), std::int64_t fps = 30,
                                      CGRect crop = CGRectNull) {
        return HLSRecorder::create(dir.string(), 0, fps, crop, 240, 320, false, false, display, std::move(mic),
                                   std::move(cam), 5.0, false, true);
    }

    std::unique_ptr<x11test::XvfbServer> server;
    std::filesystem::path dir;
    avf::AVCaptureDeviceRef microphone, camera;
    std::shared_ptr<HLSRecorder> recorder;
};

TEST_F(RecorderFixture, InputsFollowTheDevicesGiven) {
    struct Case {
        const char* name;
        bool withMic, withCamera;
        bool micDisconnected, micSuspended, cameraDisconnected, cameraSuspended;
        bool expectAudio, expectCamOnly;
    } cases[] = {
        {"screen alone", false, false, false, false, false, false, false, false},
        {"screen with microphone", true, false, false, false, false, false, true, false},
        {"disconnected microphone: no audio, no error", true, false, true, false, false, false, false, false},
        {"suspended microphone: no audio, no error", true, false, false, true, false, false, false, false},
        {"camera", true, true, false, false, false, false, true, true},
        {"disconnected camera: the screen instead", false, true, false, false, true, false, false, false},
        {"suspended camera: the screen instead", false, true, false, false, false, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The reset undoes the states set by the case before, and the devices are looked up anew
        // after it.
        avf::testing::reset();
        microphone = avf::AVCaptureDevice::defaultDeviceWithMediaType(avf::AVMediaTypeAudio);
        camera = avf::AVCaptureDevice::defaultDeviceWithMediaType(avf::AVMediaTypeVideo);
        if (c.micDisconnected) {
            // Checked because a call that missed the device would leave it connected, and the case
            // would test nothing.
            ASSERT_TRUE(avf::testing::setDeviceConnected(microphone->uniqueID(), false));
        }
        if (c.micSuspended)
            avf::testing::setDeviceSuspended(microphone->uniqueID(), true);
        if (c.cameraDisconnected) {
            ASSERT_TRUE(avf::testing::setDeviceConnected(camera->uniqueID(), false));
        }
        if (c.cameraSuspended)
            avf::testing::setDeviceSuspended(camera->uniqueID(), true);
        recorder = make(c.withMic ? microphone : nullptr, c.withCamera ? camera : nullptr);
        ASSERT_TRUE(recorder);
        EXPECT_EQ(recorder->captureAVStream->audioInput != nullptr, c.expectAudio);
        EXPECT_EQ(recorder->captureAVStream->camOnly, c.expectCamOnly);
        // The cast gives null for a camera input, so this shows which source was picked: a camera
        // that cannot be used has to leave a screen input in its place, not an empty one.
        auto screen = std::dynamic_pointer_cast<avf::AVCaptureScreenInput>(recorder->captureAVStream->videoInput);
        EXPECT_EQ(screen != nullptr, !c.expectCamOnly);
        if (screen) {
            EXPECT_EQ(screen->displayID(), CGMainDisplayID());
            EXPECT_TRUE(CGRectIsNull(screen->cropRect())) << "the null rectangle is set unchanged";
            EXPECT_EQ(CMTimeCompare(screen->minFrameDuration(), CMTimeMake(1, 30)), 0);
        }
        EXPECT_EQ(recorder->capture, recorder->captureAVStream->capture);
        recorder.reset();
    }
}

TEST_F(RecorderFixture, CreationFailsWithoutAScreenInputOrADeviceInput) {
    struct Case {
        const char* name;
        CGDirectDisplayID display;
        // 64 bits wide so that the table can hold 2147483647 + 1 = 2147483648, a rate that a
        // 32-bit timescale cannot take.
        std::int64_t fps;
        CGRect crop;
        bool micDenied;
    } cases[] = {
        {"unknown display", 99, 30, CGRectNull, false},
        {"frame rate 0", CGMainDisplayID(), 0, CGRectNull, false},
        {"negative frame rate", CGMainDisplayID(), -5, CGRectNull, false},
        {"frame rate beyond a 32-bit timescale", CGMainDisplayID(), std::int64_t(std::numeric_limits<int>::max()) + 1,
         CGRectNull, false},
        {"crop off the display", CGMainDisplayID(), 30, CGRectMake(1000, 1000, 50, 50), false},
        {"microphone not authorized", CGMainDisplayID(), 30, CGRectNull, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        avf::testing::reset();
        if (c.micDenied)
            avf::testing::setAuthorizationStatus(avf::AVMediaTypeAudio, avf::AVAuthorizationStatus::denied);
        try {
            // The microphone is passed in the denied case alone, so the other errors cannot come
            // from it. When create() throws, the assignment does not happen and recorder stays
            // null.
            recorder = make(c.micDenied ? microphone : nullptr, nullptr, c.display, c.fps, c.crop);
            ADD_FAILURE() << "created";
        } catch (const ns::Error& e) {
            // The framework's own error comes through with its domain and code, while the display,
            // rate and crop cases raise a RecorderError.
            if (c.micDenied) {
                EXPECT_EQ(e.domain(), avf::AVFoundationErrorDomain);
                EXPECT_EQ(e.code(), avf::AVErrorApplicationIsNotAuthorizedToUseDevice);
            } else {
                EXPECT_EQ(e.domain(), "recorder.RecorderError");
            }
        }
    }
}

// Only the capture framework's unknown error (-11800) of this recorder's own session is reported.
TEST_F(RecorderFixture, OnlyTheUnknownRuntimeErrorOfItsOwnSessionIsReported) {
    recorder = make(nullptr, nullptr);
    // Stays alive through the table, so its session can post an error that the first recorder must
    // ignore.
    auto other = make(nullptr, nullptr);
    std::vector<long> reported;
    recorder->onError = [&](const HLSRecorderError& e) {
        EXPECT_EQ(e.kind(), HLSRecorderError::Case::screenInputError);
        EXPECT_EQ(e.code(), 1);
        EXPECT_EQ(e.domain(), "recorder.HLSRecorderError");
        // A missing underlying error is recorded as 0 and so fails the comparison with
        // AVErrorUnknown, instead of dereferencing null here.
        reported.push_back(e.underlyingError() ? e.underlyingError()->code() : 0);
    };
    const void* session = recorder->captureAVStream->session.get();
    struct Case {
        const char* name;
        std::function<void()> post;
        std::size_t reports;
    } cases[] = {
        {"-11800", [&] { avf::testing::postRuntimeError(recorder->captureAVStream->session, -11800); }, 1},
        {"another code", [&] { avf::testing::postRuntimeError(recorder->captureAVStream->session, -11819); }, 0},
        {"another session", [&] { avf::testing::postRuntimeError(other->captureAVStream->session, -11800); }, 0},
        {"no user information",
         [&] { ns::NotificationCenter::defaultCenter().post(avf::AVCaptureSessionRuntimeErrorNotification, session); },
         0},
        {"an error of another domain with the same code",
         [&] {
             // The text comes from an error with the same number, -11800, in the POSIX domain, so
             // a match on the code alone would report it.
             ns::NotificationCenter::defaultCenter().post(
                 avf::AVCaptureSessionRuntimeErrorNotification, session,
                 {{avf::AVCaptureSessionErrorKey, ns::NSError(ns::NSPOSIXErrorDomain, -11800).description()}});
         },
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reported.clear();
        c.post();
        ASSERT_EQ(reported.size(), c.reports);
        if (c.reports) {
            EXPECT_EQ(reported.front(), avf::AVErrorUnknown);
        }
    }
}

// A recorder released right after stop() still finishes its files, and its callbacks reach no one.
TEST_F(RecorderFixture, AReleasedRecorderFinishesItsFilesSilently) {
    recorder = make(microphone, nullptr);
    // Atomic because the callbacks may set them on other threads while this one polls.
    std::atomic<bool> started{false}, finished{false};
    recorder->onStart = [&] { started = true; };
    recorder->onFinish = [&] { finished = true; };
    recorder->captureAVStream->start(true);
    recorder->resume();
    // Allows up to 200 * 50 ms = 10 s for the start. Stopping before it could leave no segment to
    // look for.
    for (int i = 0; i < 200 && !started; ++i)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(started);
    recorder->stop();
    // isStopping() is already true when stop() returns, and the recorder is let go without waiting
    // for the end.
    EXPECT_TRUE(recorder->isStopping());
    recorder.reset();
    const auto playlist = dir / "playlist.m3u8";
    // With the recorder gone no callback announces the end, so the test polls for the playlist,
    // for up to 400 * 50 ms = 20 s.
    for (int i = 0; i < 400 && !std::filesystem::exists(playlist); ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(std::filesystem::exists(playlist));
    EXPECT_TRUE(std::filesystem::exists(dir / "0.ts"));
    // A callback that came slightly after the playlist would be missed if finished were read at
    // once.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(finished);
}

} // namespace
