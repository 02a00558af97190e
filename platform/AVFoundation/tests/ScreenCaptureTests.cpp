/*
 * Captures from a private X server, in some tests with windows of known colours on it, and checks
 * pixels, sizes, timestamps and errors. The server is made first, then the windows, then the
 * input, because the capture needs the display to be there. Server and windows are locals that go
 * away when the test body returns, before TearDown runs, so the tests stop their sessions
 * themselves. Two tests run several sessions in a row on the one collector and clear what the
 * previous round left in it.
 */
#include "CaptureSessionFixture.h"

#include <x11fixture/X11TestSupport.h>

namespace {

using namespace avf;
using capturetest::CaptureSession;

TEST_F(CaptureSession, ScreenFramesAreScaledBgraOnTheHostClock) {
    x11test::XvfbServer server({"1280x720x24"});
    // The window fills the left half of the screen. The output below is asked for half the
    // screen's size in both directions, so in the frame green should cover x 0 to 319.
    x11test::Fixture window({"--size", "640x720", "--color", "00ff00"});
    // There is no display 9 on this server, so no input is made for it.
    EXPECT_FALSE(AVCaptureScreenInput::screenInputWithDisplayID(9));
    auto input = AVCaptureScreenInput::screenInputWithDisplayID(CGMainDisplayID());
    ASSERT_TRUE(input);
    input->setMinFrameDuration(CMTimeMake(1, 30));
    auto output = videoOutput();
    output->setVideoSettings({{std::string(kCVPixelBufferWidthKey), 640}, {std::string(kCVPixelBufferHeightKey), 360}});
    // The session checks see additions before they are committed: the second canAddOutput is
    // refused while the configuration is still open.
    session->beginConfiguration();
    ASSERT_TRUE(session->canAddInput(input));
    session->addInput(input);
    ASSERT_TRUE(session->canAddOutput(output));
    session->addOutput(output);
    EXPECT_FALSE(session->canAddOutput(output)) << "already added";
    session->commitConfiguration();
    session->startRunning();
    EXPECT_TRUE(session->isRunning());
    ASSERT_TRUE(collector->waitFor([&] { return collector->video.size() >= 10; }));
    session->stopRunning();
    // Waits for callbacks already queued, so that the lists do not change during the checks.
    queue->sync([] {});

    std::lock_guard lock(collector->mutex);
    // Started, then the port's format, then frames.
    ASSERT_GE(collector->log.size(), 3u);
    EXPECT_EQ(collector->log[0], AVCaptureSessionDidStartRunningNotification);
    EXPECT_EQ(collector->log[1], std::string(AVCaptureInputPortFormatDescriptionDidChangeNotification) + "vide");
    EXPECT_EQ(collector->log[2], "video");
    // No sample may follow the stop notice, not even one that was still queued when the session
    // stopped.
    EXPECT_EQ(collector->log.back(), AVCaptureSessionDidStopRunningNotification);
    // Times must rise strictly; starting from zero also demands that the first one is positive.
    CMTime last = kCMTimeZero;
    for (const auto& s : collector->video) {
        CMTime pts = CMSampleBufferGetPresentationTimeStamp(s);
        // This timescale means that the times count nanoseconds.
        EXPECT_EQ(pts.timescale, 1000000000);
        EXPECT_GT(CMTimeCompare(pts, last), 0);
        last = pts;
        auto pb = CMSampleBufferGetImageBuffer(s);
        ASSERT_TRUE(pb);
        EXPECT_EQ(CVPixelBufferGetPixelFormatType(pb), kCVPixelFormatType_32BGRA);
        EXPECT_EQ(CVPixelBufferGetWidth(pb), 640u);
        EXPECT_EQ(CVPixelBufferGetHeight(pb), 360u);
    }
    auto pb = CMSampleBufferGetImageBuffer(collector->video.back());
    CVPixelBufferLockBaseAddress(pb, kCVPixelBufferLock_ReadOnly);
    // Rows may be padded, so the offset uses the buffer's own bytes per row and not 640 * 4. Row
    // 180 is the middle of 360.
    auto* row =
        static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddress(pb)) + 180 * CVPixelBufferGetBytesPerRow(pb);
    // BGRA has green at byte 1 of each 4-byte pixel: x 100 gives byte 401, inside the window, and
    // x 500 gives byte 2001, on the bare background.
    EXPECT_EQ(row[100 * 4 + 1], 0xff) << "left half is the green window";
    EXPECT_EQ(row[500 * 4 + 1], 0x00);
    CVPixelBufferUnlockBaseAddress(pb, kCVPixelBufferLock_ReadOnly);
}

} // namespace

namespace {

TEST_F(CaptureSession, ScreenFramesCanBeAskedForAsNv12) {
    x11test::XvfbServer server({"320x240x24"});
    x11test::Fixture window({"--size", "320x240", "--color", "00ff00"});
    auto input = AVCaptureScreenInput::screenInputWithDisplayID(CGMainDisplayID());
    ASSERT_TRUE(input);
    // A pointer drawn over the centre would change the pixel sampled below.
    input->setCapturesCursor(false);
    auto output = videoOutput();
    output->setVideoSettings({{std::string(kCVPixelBufferPixelFormatTypeKey),
                               std::int64_t(kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange)}});
    session->addInput(input);
    session->addOutput(output);
    session->startRunning();
    ASSERT_TRUE(collector->waitFor([&] { return collector->video.size() >= 2; }));
    session->stopRunning();
    queue->sync([] {});
    std::lock_guard lock(collector->mutex);
    auto pb = CMSampleBufferGetImageBuffer(collector->video.back());
    ASSERT_EQ(CVPixelBufferGetPixelFormatType(pb), kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange);
    EXPECT_EQ(CVPixelBufferGetWidth(pb), 320u);
    CVPixelBufferLockBaseAddress(pb, kCVPixelBufferLock_ReadOnly);
    // Plane 0 has one luma byte for each pixel; plane 1 has one interleaved Cb, Cr pair for each
    // 2x2 block.
    auto* y = static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(pb, 0));
    auto* uv = static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(pb, 1));
    // Pure green in BT.601 video range, as ffmpeg converts it: Y 144, Cb 54, Cr 35.
    EXPECT_NEAR(y[120 * CVPixelBufferGetBytesPerRowOfPlane(pb, 0) + 160], 144, 2);
    // The pixel at x 160, y 120 has its chroma in row 60, pair 80, so byte 160 is Cb and byte 161
    // is Cr.
    EXPECT_NEAR(uv[60 * CVPixelBufferGetBytesPerRowOfPlane(pb, 1) + 160], 54, 2);
    EXPECT_NEAR(uv[60 * CVPixelBufferGetBytesPerRowOfPlane(pb, 1) + 161], 35, 2);
    CVPixelBufferUnlockBaseAddress(pb, kCVPixelBufferLock_ReadOnly);
}

} // namespace

namespace {

TEST_F(CaptureSession, ALostDisplayIsARuntimeErrorNotACrash) {
    // Held by pointer so that the display can be taken away in the middle of the test.
    auto server = std::make_unique<x11test::XvfbServer>(std::vector<std::string>{"320x240x24"});
    auto input = AVCaptureScreenInput::screenInputWithDisplayID(CGMainDisplayID());
    ASSERT_TRUE(input);
    input->setMinFrameDuration(CMTimeMake(1, 30));
    session->addInput(input);
    session->addOutput(videoOutput());
    session->startRunning();
    // Two frames show that capture was working, so the error below comes from losing the server
    // and not from a failed start.
    ASSERT_TRUE(collector->waitFor([&] { return collector->video.size() >= 2; }));
    server.reset();
    std::string error = std::string(AVCaptureSessionRuntimeErrorNotification) + " " + std::to_string(AVErrorUnknown);
    EXPECT_TRUE(
        collector->waitFor([&] { return std::count(collector->log.begin(), collector->log.end(), error) == 1; }));
    // Stopping a session whose source has failed must still return and leave it not running.
    session->stopRunning();
    EXPECT_FALSE(session->isRunning());
}

} // namespace

namespace {

// The window's colour at the centre of the last frame (BGRA).
std::uint32_t centreColour(const CMSampleBufferRef& sample) {
    auto pb = CMSampleBufferGetImageBuffer(sample);
    CVPixelBufferLockBaseAddress(pb, kCVPixelBufferLock_ReadOnly);
    // For a 200x100 frame this is row 50 and byte 400 within it, the pixel at x 100.
    const auto* p = static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddress(pb)) +
                    CVPixelBufferGetHeight(pb) / 2 * CVPixelBufferGetBytesPerRow(pb) +
                    CVPixelBufferGetWidth(pb) / 2 * 4;
    // Reorders the bytes to 0xRRGGBB, the form of the window colours, and leaves alpha out: B 0, G
    // 0, R 255 gives 0xff0000.
    std::uint32_t rgb = std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
    CVPixelBufferUnlockBaseAddress(pb, kCVPixelBufferLock_ReadOnly);
    return rgb;
}

// The crop rectangle is given with the display's bottom-left origin: a red window in the top-left corner
// and a blue one in the bottom-left corner of a 640x480 screen are told apart by y alone.
TEST_F(CaptureSession, TheCropRectangleHasItsOriginAtTheDisplaysBottomLeft) {
    x11test::XvfbServer server({"640x480x24"});
    x11test::Fixture top({"--size", "200x100", "--pos", "0,0", "--color", "ff0000"});
    x11test::Fixture bottom({"--size", "200x100", "--pos", "0,380", "--color", "0000ff"});
    // The bottom-left y is 480 - top - height: the red window with top 0 gives 380, the blue one
    // with top 380 gives 0. Were y measured from the top, each crop would show the other colour.
    struct Case {
        CGRect crop;
        std::uint32_t colour;
    } cases[] = {
        {CGRectMake(0, 380, 200, 100), 0xff0000}, // top left in bottom-left terms
        {CGRectMake(0, 0, 200, 100), 0x0000ff},   // bottom left
    };
    for (const auto& c : cases) {
        auto input = AVCaptureScreenInput::screenInputWithDisplayID(CGMainDisplayID());
        ASSERT_TRUE(input);
        input->setCapturesCursor(false);
        input->setCropRect(c.crop);
        // Each case has a new session, which hides the fixture's own; that one is never started
        // here.
        auto session = std::make_shared<AVCaptureSession>();
        auto output = videoOutput();
        session->addInput(input);
        session->addOutput(output);
        {
            // Without this the frames of the case before would satisfy the wait at once, and their
            // colour would be checked. The lock is released before the session starts, since
            // callbacks need it.
            std::lock_guard lock(collector->mutex);
            collector->video.clear();
        }
        session->startRunning();
        ASSERT_TRUE(collector->waitFor([&] { return collector->video.size() >= 3; }));
        session->stopRunning();
        queue->sync([] {});
        std::lock_guard lock(collector->mutex);
        auto pb = CMSampleBufferGetImageBuffer(collector->video.back());
        EXPECT_EQ(CVPixelBufferGetWidth(pb), 200u);
        EXPECT_EQ(CVPixelBufferGetHeight(pb), 100u);
        EXPECT_EQ(centreColour(collector->video.back()), c.colour) << "crop y " << c.crop.origin.y;
    }
}

// A frame duration that is no positive time is an error of the session, never a rate of the source's own.
TEST_F(CaptureSession, AnInvalidFrameRateFailsTheScreenSource) {
    x11test::XvfbServer server({"320x240x24"});
    // A zero timescale, a zero length and a negative length.
    for (CMTime duration : {CMTimeMake(1, 0), CMTimeMake(0, 30), CMTimeMake(-1, 30)}) {
        auto input = AVCaptureScreenInput::screenInputWithDisplayID(CGMainDisplayID());
        ASSERT_TRUE(input);
        input->setMinFrameDuration(duration);
        auto session = std::make_shared<AVCaptureSession>();
        session->addInput(input);
        session->addOutput(videoOutput());
        session->startRunning();
        std::string error =
            std::string(AVCaptureSessionRuntimeErrorNotification) + " " + std::to_string(AVErrorUnknown);
        EXPECT_TRUE(collector->waitFor([&] {
            return std::count(collector->log.begin(), collector->log.end(), error) >= 1;
        })) << CMTimeCopyDescription(duration);
        session->stopRunning();
        queue->sync([] {});
        std::lock_guard lock(collector->mutex);
        // The queue has been drained, so a frame delivered in spite of the bad duration would show
        // here.
        EXPECT_TRUE(collector->video.empty());
        // Otherwise the error logged for one duration would satisfy the wait for the next.
        collector->log.clear();
    }
}

} // namespace

namespace {

// Frames are stamped on a grid of the frame duration, so that a late or early capture keeps the spacing
// constant and no two frames share a time.
TEST_F(CaptureSession, ScreenFramesAreStampedOnAFrameGrid) {
    x11test::XvfbServer server({"320x240x24"});
    auto input = AVCaptureScreenInput::screenInputWithDisplayID(CGMainDisplayID());
    ASSERT_TRUE(input);
    input->setMinFrameDuration(CMTimeMake(1, 30));
    session->addInput(input);
    session->addOutput(videoOutput());
    session->startRunning();
    ASSERT_TRUE(collector->waitFor([&] { return collector->video.size() >= 12; }));
    session->stopRunning();
    queue->sync([] {});
    std::lock_guard lock(collector->mutex);
    const std::int64_t first = CMSampleBufferGetPresentationTimeStamp(collector->video.front()).value;
    // The first frame has index 0, and -1 lets it pass the strict comparison.
    std::int64_t previousIndex = -1;
    for (const auto& s : collector->video) {
        const std::int64_t elapsed = CMSampleBufferGetPresentationTimeStamp(s).value - first;
        // Rounds to the nearest frame number, as 500000000 is half the divisor. For 66666667 ns,
        // 2000000010 + 500000000 divided by 1000000000 gives 2.
        const std::int64_t index = (elapsed * 30 + 500000000) / 1000000000;
        // Whole nanoseconds cannot hit every thirtieth of a second, so 1 ns is allowed: frame 2
        // belongs at 66666666.67.
        EXPECT_NEAR(double(elapsed), double(index) * 1e9 / 30, 1.0) << "on the grid";
        // Gaps pass, so a missed capture may skip a number, but a repeated number fails.
        EXPECT_GT(index, previousIndex) << "distinct";
        previousIndex = index;
    }
}

} // namespace
