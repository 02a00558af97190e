#include "CaptureSessionFixture.h"

#include <x11fixture/X11TestSupport.h>

namespace {

using namespace avf;
using capturetest::CaptureSession;

TEST_F(CaptureSession, ScreenFramesAreScaledBgraOnTheHostClock) {
    x11test::XvfbServer server({"1280x720x24"});
    x11test::Fixture window({"--size", "640x720", "--color", "00ff00"});
    EXPECT_FALSE(AVCaptureScreenInput::screenInputWithDisplayID(9));
    auto input = AVCaptureScreenInput::screenInputWithDisplayID(CGMainDisplayID());
    ASSERT_TRUE(input);
    input->setMinFrameDuration(CMTimeMake(1, 30));
    auto output = videoOutput();
    output->setVideoSettings({{std::string(kCVPixelBufferWidthKey), 640}, {std::string(kCVPixelBufferHeightKey), 360}});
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
    queue->sync([] {});

    std::lock_guard lock(collector->mutex);
    // Started, then the port's format, then frames.
    ASSERT_GE(collector->log.size(), 3u);
    EXPECT_EQ(collector->log[0], AVCaptureSessionDidStartRunningNotification);
    EXPECT_EQ(collector->log[1], std::string(AVCaptureInputPortFormatDescriptionDidChangeNotification) + "vide");
    EXPECT_EQ(collector->log[2], "video");
    EXPECT_EQ(collector->log.back(), AVCaptureSessionDidStopRunningNotification);
    CMTime last = kCMTimeZero;
    for (const auto& s : collector->video) {
        CMTime pts = CMSampleBufferGetPresentationTimeStamp(s);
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
    auto* row =
        static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddress(pb)) + 180 * CVPixelBufferGetBytesPerRow(pb);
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
    auto* y = static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(pb, 0));
    auto* uv = static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(pb, 1));
    // Pure green in BT.601 video range, as ffmpeg converts it: Y 144, Cb 54, Cr 35.
    EXPECT_NEAR(y[120 * CVPixelBufferGetBytesPerRowOfPlane(pb, 0) + 160], 144, 2);
    EXPECT_NEAR(uv[60 * CVPixelBufferGetBytesPerRowOfPlane(pb, 1) + 160], 54, 2);
    EXPECT_NEAR(uv[60 * CVPixelBufferGetBytesPerRowOfPlane(pb, 1) + 161], 35, 2);
    CVPixelBufferUnlockBaseAddress(pb, kCVPixelBufferLock_ReadOnly);
}

} // namespace

namespace {

TEST_F(CaptureSession, ALostDisplayIsARuntimeErrorNotACrash) {
    auto server = std::make_unique<x11test::XvfbServer>(std::vector<std::string>{"320x240x24"});
    auto input = AVCaptureScreenInput::screenInputWithDisplayID(CGMainDisplayID());
    ASSERT_TRUE(input);
    input->setMinFrameDuration(CMTimeMake(1, 30));
    session->addInput(input);
    session->addOutput(videoOutput());
    session->startRunning();
    ASSERT_TRUE(collector->waitFor([&] { return collector->video.size() >= 2; }));
    server.reset();
    std::string error = std::string(AVCaptureSessionRuntimeErrorNotification) + " " + std::to_string(AVErrorUnknown);
    EXPECT_TRUE(
        collector->waitFor([&] { return std::count(collector->log.begin(), collector->log.end(), error) == 1; }));
    session->stopRunning();
    EXPECT_FALSE(session->isRunning());
}

} // namespace
