/*
 * Runs capture sessions on simulated cameras, microphones and a synthetic screen, and checks
 * formats, pacing, dropped samples and runtime errors. Most tests add an input and an output,
 * start the session and wait on the collector; those that examine the recorded samples in detail
 * then stop the session, drain the queue and lock the collector first. Hooks in avf::testing are
 * set before the step they affect, and the fixture's resets separate one test from the next. The
 * bounded-queue test bypasses the session and hands samples straight to an output.
 */
#include "CaptureSessionFixture.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <unistd.h>

namespace {

using namespace avf;
using namespace std::chrono_literals;
using capturetest::CaptureSession;

TEST_F(CaptureSession, WithoutADisplayTheSyntheticScreenDelivers) {
    // Done before the screen input is made, so that no X display is named when the screen is
    // looked up.
    unsetenv("DISPLAY");
    auto input = AVCaptureScreenInput::screenInputWithDisplayID(CGMainDisplayID());
    ASSERT_TRUE(input);
    input->setMinFrameDuration(CMTimeMake(1, 30));
    auto output = videoOutput();
    session->addInput(input);
    session->addOutput(output);
    session->startRunning();
    EXPECT_TRUE(collector->waitFor([&] { return collector->video.size() >= 5; }));
}

TEST_F(CaptureSession, AudioFormatNoticeCanBeHeldBackForSomeBuffers) {
    avf::testing::delayPortFormatNotification(3);
    session->addInput(
        AVCaptureDeviceInput::deviceInputWithDevice(AVCaptureDevice::defaultDeviceWithMediaType(AVMediaTypeAudio)));
    session->addOutput(audioOutput());
    session->startRunning();
    std::string notice = std::string(AVCaptureInputPortFormatDescriptionDidChangeNotification) + "soun";
    // Five buffers go past the three held back, so the notice must be in the log by then.
    ASSERT_TRUE(collector->waitFor([&] { return collector->audio.size() >= 5; }));
    std::lock_guard lock(collector->mutex);
    auto at = std::find(collector->log.begin(), collector->log.end(), notice);
    ASSERT_NE(at, collector->log.end());
    // Counts only the buffers logged ahead of the notice; other entries, such as the session's
    // start, do not matter.
    EXPECT_EQ(std::count(collector->log.begin(), at, std::string("audio")), 3);
}

TEST_F(CaptureSession, CameraDeliversNv12AtTheActiveFormat) {
    auto cam = AVCaptureDevice::defaultDeviceWithMediaType(AVMediaTypeVideo);
    // The active format may be changed only while the configuration lock is held.
    ASSERT_TRUE(cam->lockForConfiguration());
    cam->setActiveFormat(cam->formats()[0]);
    cam->unlockForConfiguration();
    session->addInput(AVCaptureDeviceInput::deviceInputWithDevice(cam));
    auto output = videoOutput();
    // Late frames are queued instead of discarded, which the check for zero drops at the end
    // relies on.
    output->setAlwaysDiscardsLateVideoFrames(false);
    session->addOutput(output);
    session->startRunning();
    // 31 frames span 30 intervals, which is 1 s at 30 frames a second; the bounds below lie around
    // that.
    ASSERT_TRUE(collector->waitFor([&] { return collector->video.size() >= 31; }));
    session->stopRunning();
    queue->sync([] {});
    std::lock_guard lock(collector->mutex);
    auto pb = CMSampleBufferGetImageBuffer(collector->video[0]);
    EXPECT_EQ(CVPixelBufferGetPixelFormatType(pb), kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange);
    EXPECT_EQ(CVPixelBufferGetWidth(pb), 640u);
    EXPECT_EQ(CVPixelBufferGetHeight(pb), 480u);
    // About one frame every 1/30 s (generous: the machine may be busy).
    double span = CMTimeGetSeconds(CMTimeSubtract(CMSampleBufferGetPresentationTimeStamp(collector->video[30]),
                                                  CMSampleBufferGetPresentationTimeStamp(collector->video[0])));
    EXPECT_GT(span, 0.7);
    EXPECT_LT(span, 2.0);
    EXPECT_EQ(collector->dropped, 0);
}

TEST_F(CaptureSession, LateFramesAreDiscardedOnlyWhenAsked) {
    collector->delay = 120ms; // slower than the camera's 30 frames a second
    auto cam = AVCaptureDevice::defaultDeviceWithMediaType(AVMediaTypeVideo);
    session->addInput(AVCaptureDeviceInput::deviceInputWithDevice(cam));
    auto output = videoOutput();
    session->addOutput(output);
    session->startRunning();
    ASSERT_TRUE(collector->waitFor([&] { return collector->video.size() >= 5; }));
    session->stopRunning();
    queue->sync([] {});
    std::lock_guard lock(collector->mutex);
    // Five calls of 120 ms take 600 ms, in which the camera makes about 18 frames. Some 13 of them
    // come too late, so a limit of 5 leaves room for a busy machine. The output keeps its default
    // setting, which discards late frames.
    EXPECT_GT(collector->dropped, 5);
}

// A delegate queue that stops (its delegate stuck in a call) holds a bounded number of an output's samples:
// the others are dropped at once, their memory let go, and reported as dropped without their data once the
// queue runs again, so that every sample is either delivered or reported.
TEST_F(CaptureSession, AStoppedDelegateQueueHoldsABoundedNumberOfSamples) {
    struct Case {
        bool video;
        std::size_t bound;
    };
    for (const Case c : {Case{true, 16}, Case{false, 256}}) {
        SCOPED_TRACE(c.video ? "video" : "audio");
        // A new collector starts each case's counts at zero; it must exist before the output is
        // made, because the output is given the current one.
        collector = std::make_shared<capturetest::Collector>();
        AVCaptureOutputRef output;
        if (c.video) {
            auto video = videoOutput();
            video->setAlwaysDiscardsLateVideoFrames(false); // as the recorder has it: every frame queued
            output = video;
        } else {
            output = audioOutput();
        }
        std::promise<void> go;
        // This block occupies the serial queue until the promise is set, so nothing delivered
        // meanwhile can run. Should an assertion leave the test early, destroying the promise also
        // ends the wait.
        queue->async([gate = go.get_future().share()] { gate.wait(); });
        const std::size_t sent = c.bound + 300;
        // Weak references show which samples are still alive without keeping them so; the strong
        // ones end with each pass of the loop.
        std::vector<std::weak_ptr<CMSampleBuffer>> samples;
        for (std::size_t i = 0; i < sent; ++i) {
            CVPixelBufferRef pixels;
            ASSERT_EQ(CVPixelBufferCreate(16, 16, kCVPixelFormatType_32BGRA, &pixels), kCVReturnSuccess);
            CMVideoFormatDescriptionRef format;
            ASSERT_EQ(CMVideoFormatDescriptionCreateForImageBuffer(pixels, &format), noErr);
            // The stamp's value is the sample's index, which identifies it after delivery.
            const CMSampleTimingInfo timing{CMTimeMake(1, 30), CMTimeMake(CMTimeValue(i), 30), kCMTimeInvalid};
            CMSampleBufferRef sample;
            ASSERT_EQ(CMSampleBufferCreateReadyWithImageBuffer(pixels, format, &timing, &sample), noErr);
            samples.push_back(sample);
            // Audio outputs get picture samples too: only the queueing is tested, and the
            // collector sorts by the output's media type, not by the sample's content.
            output->deliver(sample, nullptr);
        }
        // Counted while the queue is still blocked, so the live samples are just those waiting for
        // delivery.
        const auto held = std::count_if(samples.begin(), samples.end(), [](auto& s) { return !s.expired(); });
        EXPECT_EQ(std::size_t(held), c.bound);
        go.set_value();
        // Returns once the released queue has worked through the deliveries ahead of this block,
        // so the counts below are final.
        queue->sync([] {});
        std::lock_guard lock(collector->mutex);
        const auto& delivered = c.video ? collector->video : collector->audio;
        ASSERT_EQ(delivered.size(), c.bound);
        // Values 0, 1, 2 and so on show that the earliest samples are kept, in order, and the
        // later ones dropped.
        for (std::size_t i = 0; i < delivered.size(); ++i)
            EXPECT_EQ(CMSampleBufferGetPresentationTimeStamp(delivered[i]).value, CMTimeValue(i));
        // 300 in both cases: 316 - 16 for video and 556 - 256 for audio.
        EXPECT_EQ(std::size_t(collector->dropped), sent - c.bound);
        for (const auto& notice : collector->droppedSamples) {
            ASSERT_FALSE(CMSampleBufferGetImageBuffer(notice));
            EXPECT_EQ(CMSampleBufferGetNumSamples(notice), 1);
        }
    }
}

TEST_F(CaptureSession, InjectedFaultsAndDisconnects) {
    auto mic = AVCaptureDevice::defaultDeviceWithMediaType(AVMediaTypeAudio);
    auto input = AVCaptureDeviceInput::deviceInputWithDevice(mic);
    avf::testing::failNextCanAddInput();
    // The injected failure applies to one call: the same input is refused once and then accepted.
    EXPECT_FALSE(session->canAddInput(input));
    EXPECT_TRUE(session->canAddInput(input));
    avf::testing::failNextCanAddOutput();
    auto output = audioOutput();
    EXPECT_FALSE(session->canAddOutput(output));
    EXPECT_TRUE(session->canAddOutput(output));

    avf::testing::postRuntimeError(session, AVErrorUnknown);
    // Checked without waiting, so it relies on the observers having run by the time
    // postRuntimeError returns.
    EXPECT_EQ(count(std::string(AVCaptureSessionRuntimeErrorNotification) + " -11800"), 1u);

    // A device that goes away while the session runs makes a runtime error.
    session->addInput(input);
    session->addOutput(output);
    session->startRunning();
    ASSERT_TRUE(collector->waitFor([&] { return !collector->audio.empty(); }));
    avf::testing::setDeviceConnected(mic->uniqueID(), false);
    std::string lost =
        std::string(AVCaptureSessionRuntimeErrorNotification) + " " + std::to_string(AVErrorDeviceWasDisconnected);
    // Counts in the log directly, because the fixture's count() would lock the mutex that waitFor
    // already holds.
    EXPECT_TRUE(
        collector->waitFor([&] { return std::count(collector->log.begin(), collector->log.end(), lost) == 1; }));
    EXPECT_FALSE(session->canAddInput(AVCaptureDeviceInput::deviceInputWithDevice(mic)));
}

TEST_F(CaptureSession, EveryNthVideoFrameCanBeDropped) {
    avf::testing::dropEveryNthVideoFrame(2);
    session->addInput(
        AVCaptureDeviceInput::deviceInputWithDevice(AVCaptureDevice::defaultDeviceWithMediaType(AVMediaTypeVideo)));
    auto output = videoOutput();
    // With late discarding off, the drops counted are those of the hook.
    output->setAlwaysDiscardsLateVideoFrames(false);
    session->addOutput(output);
    session->startRunning();
    ASSERT_TRUE(collector->waitFor([&] { return collector->video.size() >= 6; }));
    session->stopRunning();
    queue->sync([] {});
    std::lock_guard lock(collector->mutex);
    // Dropping every second frame gives one drop per delivery; the tolerance of 1 covers stopping
    // between the two.
    EXPECT_NEAR(double(collector->dropped), double(collector->video.size()), 1.0);
}

} // namespace

namespace {

// A camera whose rate gives no whole frame duration fails to start (a runtime error), instead of dividing by 0.
TEST_F(CaptureSession, ACameraWithAnUnusableFrameRateIsARuntimeError) {
    // The process id keeps test processes running side by side from sharing a file.
    const auto path =
        std::filesystem::temp_directory_path() / ("capture-devices-" + std::to_string(getpid()) + ".json");
    {
        // The temporary stream is destroyed at the end of this statement, so the file is flushed
        // and closed before it is read.
        std::ofstream(path) << R"({"cameras": [{"name": "Slow", "uid": "slow", "formats": [{"width": 32, "height": 32,
                                "fps": 0.4}], "active": 0}]})";
    }
    setenv("OVREL_CAPTURE_DEVICES", path.c_str(), 1);
    // The fixture's own reset ran before the variable was set; this one follows it, so that the
    // lookup below finds the camera from the file.
    avf::testing::reset();
    auto camera = AVCaptureDevice::deviceWithUniqueID("slow");
    EXPECT_TRUE(camera);
    // A plain check rather than an assertion, so that the variable and the file are still cleaned
    // up when the camera is not found.
    if (camera) {
        auto input = AVCaptureDeviceInput::deviceInputWithDevice(camera);
        ASSERT_TRUE(input);
        session->addInput(input);
        session->addOutput(videoOutput());
        session->startRunning();
        std::string error =
            std::string(AVCaptureSessionRuntimeErrorNotification) + " " + std::to_string(AVErrorUnknown);
        EXPECT_TRUE(
            collector->waitFor([&] { return std::count(collector->log.begin(), collector->log.end(), error) == 1; }));
        session->stopRunning();
    }
    // Unset before TearDown resets the capture layer, so that later tests do not get this camera
    // list.
    unsetenv("OVREL_CAPTURE_DEVICES");
    std::filesystem::remove(path);
}

} // namespace
