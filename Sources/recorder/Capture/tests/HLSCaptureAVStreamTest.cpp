/*
 * Drives HLSCaptureAVStream against a virtual X server and a FakeEncoder, which keeps the buffers
 * it is offered and can block an append to act as a slow encoder. Buffers enter on the stream's
 * capture queue and reach the encoder through its media-writer queue, so a test has to drain that
 * second queue, or wait on the encoder, before it checks what arrived. The cases cover the audio
 * gate, the bounds on waiting video, release and stop while work is pending, set-up failures and
 * log lines.
 */
#include "recorder/Capture/HLSCaptureAVStream.h"
#include "recorder/Capture/AVCaptureScreenInputExtension.h"

#include "CaptureTestSupport.h"

#include "media/CMSampleBufferExtension.h"

#include <AVFoundation/AVCaptureTesting.h>
#include <AVFoundation/AVFoundation.h>
#include <Foundation/NotificationCenter.h>
#include <x11fixture/X11TestSupport.h>

#include <gtest/gtest.h>

#include <future>
#include <string>

namespace {

using namespace std::chrono_literals;
using capturetest::FakeEncoder;
using capturetest::makeAudio;
using capturetest::makeVideo;

// Counts matches, not lines: the search resumes behind each hit, so two hits on one line count
// twice. The part must not be empty, since the position would then stop advancing.
std::size_t linesContaining(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

class StreamFixture : public ::testing::Test {
protected:
    void SetUp() override {
        avf::testing::reset();
        server = std::make_unique<x11test::XvfbServer>(std::vector<std::string>{"320x240x24"});
        encoder = std::make_shared<FakeEncoder>();
        microphone = avf::AVCaptureDevice::defaultDeviceWithMediaType(avf::AVMediaTypeAudio);
        ASSERT_TRUE(microphone);
    }
    void TearDown() override {
        // An append waits without a time limit while the encoder is held, so a test that left at a
        // failed ASSERT could leave a block stuck in it. Releasing first lets the writer queue
        // move again.
        encoder->release();
        stream.reset();
        avf::testing::reset();
    }
    avf::AVCaptureInputRef micInput() { return avf::AVCaptureDeviceInput::deviceInputWithDevice(microphone); }
    avf::AVCaptureInputRef screenInput() { return makeScreenInput(CGMainDisplayID(), 30, CGRectNull, false, false); }
    std::shared_ptr<HLSCaptureAVStream> make(bool withMic) {
        return HLSCaptureAVStream::create(withMic ? micInput() : nullptr, screenInput(), false, 320, 240, encoder);
    }
    // Recording and un-paused without running the session: buffers come from the test alone.
    void recordWithoutSession() { stream->capture->startRecording(false); }
    // Returns when the stream's output callback has returned, not when the encoder has the buffer:
    // the append runs on the media-writer queue. Tests follow with drain() or waitFor() before
    // they look at the encoder.
    void deliver(const avf::AVCaptureOutputRef& output, const CMSampleBufferRef& buffer) {
        stream->sharedAudioVideoCaptureQueue()->sync([&] { stream->captureOutputDidOutput(output, buffer, nullptr); });
    }
    // The empty block returns only after those queued before it, so what was delivered so far has
    // been dealt with. It would hang while the encoder is held, so release() has to come first.
    void drain() {
        stream->mediaWriterQueue()->sync([] {});
    }
    bool gateOpen() {
        return stream->mediaWriterQueue()->sync(
            [&] { return stream->audioPortFormatDescriptionNotificationHasArrived(); });
    }
    // The port gets its new format before the notification goes out, so an observer that looks at
    // the port finds the format just announced. The port's address is the notification's object
    // and tells one port from another.
    static void announce(const avf::AVCaptureInputPortRef& port, const CMSampleBufferRef& sample) {
        port->updateFormatDescription(CMSampleBufferGetFormatDescription(sample));
        ns::NotificationCenter::defaultCenter().post(avf::AVCaptureInputPortFormatDescriptionDidChangeNotification,
                                                     port.get());
    }

public:
    std::unique_ptr<x11test::XvfbServer> server;
    std::shared_ptr<FakeEncoder> encoder;
    avf::AVCaptureDeviceRef microphone;
    std::shared_ptr<HLSCaptureAVStream> stream;
};

// Audio waits for the format of this session's own audio port: another session's port (a replaced recording
// still running, say) opens nothing.
TEST_F(StreamFixture, TheAudioGateOpensOnlyForItsOwnAudioPort) {
    stream = make(true);
    ASSERT_TRUE(stream->audioOutput);
    recordWithoutSession();
    auto sample = makeAudio(48000, 1024, 48000);

    testing::internal::CaptureStdout();
    // A second input on the same microphone: its port is a different object, so a check by device
    // or media type would wrongly open the gate.
    auto foreign = micInput();
    announce(foreign->ports().front(), sample);
    EXPECT_FALSE(gateOpen()) << "another input's port";
    deliver(stream->audioOutput, sample);
    drain();
    EXPECT_TRUE(encoder->offeredBuffers().empty());

    announce(stream->audioInput->ports().front(), sample);
    EXPECT_TRUE(gateOpen());
    deliver(stream->audioOutput, makeAudio(49024, 1024, 48000));
    drain();
    EXPECT_EQ(encoder->offeredBuffers().size(), 1u);

    // A changed format, 44100 instead of 48000 frames per second, leaves the gate open and only
    // adds a warning. The log thus holds two inputFormatChanged lines, both from the stream's own
    // port.
    announce(stream->audioInput->ports().front(), makeAudio(0, 512, 44100));
    EXPECT_TRUE(gateOpen()) << "the gate never closes";
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(linesContaining(log, "AVCaptureSession hasn't chosen a format yet, discarding "), 1u);
    EXPECT_EQ(linesContaining(log, "inputFormatChanged: "), 2u) << log;
    EXPECT_EQ(linesContaining(log, "WARNING: Format already set, new format "), 1u);
    stream->mediaWriterQueue()->sync([&] {
        EXPECT_EQ(stream->capture->mediaStats.samplesProcessed["audio"], 1);
        EXPECT_EQ(stream->capture->mediaStats.samplesDropped["audio"], 0) << "discarded audio is not counted";
    });
}

// A slow encoder cannot make the media-writer queue grow without bound: about one second of video waits,
// the rest of the video is dropped and counted; audio is never dropped.
TEST_F(StreamFixture, ASlowEncoderDropsVideoButNeverAudio) {
    // Frames last 100 ms, so ten of them make up the second of video that may wait.
    const std::int64_t fps = 10; // of the frames delivered
    stream = make(true);
    recordWithoutSession();
    // Opens the audio gate directly, as no port announces a format here; otherwise the audio would
    // be discarded and missing from the count below.
    stream->mediaWriterQueue()->sync([&] { stream->audioPortFormatDescriptionDidChange("test"); });
    encoder->hold();
    // This frame enters the encoder and blocks there. Waiting for inAppend makes sure it has left
    // the queue, so only the frames after it count as waiting.
    deliver(stream->videoOutput, makeVideo(1000, 100));
    ASSERT_TRUE(encoder->waitFor([&] { return encoder->inAppend == 1; }));

    testing::internal::CaptureStdout();
    const int videoFrames = 40, audioBuffers = 8;
    for (int i = 0; i < videoFrames; ++i) {
        // Frames run from 1100 to 5000 ms; ten of them wait and the other 30 are dropped. Audio
        // comes at i = 0, 5, up to 35, which makes eight buffers.
        deliver(stream->videoOutput, makeVideo(1100 + 100 * i, 100));
        if (i % 5 == 0)
            deliver(stream->audioOutput, makeAudio(1000 + 100 * (i / 5), 100));
        EXPECT_LE(stream->queuedVideoFrames(), fps);
    }
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(stream->queuedVideoFrames(), fps);
    encoder->release();
    ASSERT_TRUE(encoder->waitFor([&] { return encoder->offered.size() == std::size_t(1 + fps + audioBuffers); }));
    drain();
    int audio = 0;
    for (const auto& b : encoder->offeredBuffers())
        audio += isAudio(b);
    EXPECT_EQ(audio, audioBuffers);
    stream->capture->mediaStatsMutex.executeWithLocking([&] {
        EXPECT_EQ(stream->capture->mediaStats.samplesDropped["video"], videoFrames - fps);
        EXPECT_EQ(stream->capture->mediaStats.samplesDropped["audio"], 0);
    });
    // The captured log ends before release(), so these lines were written while frames were being
    // dropped: at least one, but fewer than the 30 drops.
    const std::size_t logged = linesContaining(log, "media writer queue is behind, dropped ");
    EXPECT_GE(logged, 1u);
    EXPECT_LT(logged, std::size_t(videoFrames - fps)) << "not one line per frame";
}

// However fast the frames come, no more than a second of capture time and maxQueuedVideoBytes of pixels wait
// for a slow encoder; a single frame larger than that may still wait.
TEST_F(StreamFixture, WaitingVideoIsBoundedByTimeAndBytesWhateverTheRate) {
    // The tighter bound decides each case. Small frames 1 ms apart fill a second with 1000 frames
    // of only 1024 bytes each. Large ones take 1280 * 720 * 4 = 3,686,400 bytes, so the bytes run
    // out before the 100 frames that a spacing of 10 ms would allow.
    constexpr auto maxBytes = HLSCaptureAVStream::maxQueuedVideoBytes;
    struct Case {
        const char* name;
        int width, height;
        CMTimeValue spacingMs; // between frames
        int frames;
        std::int64_t waiting;
    } cases[] = {
        {"a thousand small frames a second: one second of them", 16, 16, 1, 2500, 1000},
        {"a hundred large frames a second: what fits the bytes", 1280, 720, 10, 40,
         std::int64_t(maxBytes / (1280 * 720 * 4))},
        {"a frame larger than the bound: it alone", 4096, 2304, 10, 5, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        encoder = std::make_shared<FakeEncoder>();
        stream = make(false);
        recordWithoutSession();
        // The frames of a case share one pixel buffer, which keeps 2500 of them cheap; the byte
        // count still charges each waiting frame its full size.
        auto pixels = testsupport::bgraPixelBuffer(c.width, c.height, [](int, int, std::uint8_t*) {});
        encoder->hold();
        deliver(stream->videoOutput, makeVideo(0, c.spacingMs, 1000, pixels));
        ASSERT_TRUE(encoder->waitFor([&] { return encoder->inAppend == 1; }));
        for (int i = 1; i <= c.frames; ++i) {
            deliver(stream->videoOutput, makeVideo(i * c.spacingMs, c.spacingMs, 1000, pixels));
            // The larger of the two values is the limit, because an oversized frame is let in when
            // no other waits, as in the last case.
            ASSERT_LE(stream->queuedVideoBytes(), std::max(maxBytes, CVPixelBufferGetDataSize(pixels)));
        }
        EXPECT_EQ(stream->queuedVideoFrames(), c.waiting);
        encoder->release();
        drain();
        EXPECT_EQ(encoder->offeredBuffers().size(), std::size_t(1 + c.waiting));
        EXPECT_EQ(stream->queuedVideoFrames(), 0);
        EXPECT_EQ(stream->queuedVideoBytes(), 0u);
        stream->capture->mediaStatsMutex.executeWithLocking(
            [&] { EXPECT_EQ(stream->capture->mediaStats.samplesDropped["video"], c.frames - c.waiting); });
        // Assigning the next stream would create it before this one is destroyed; the reset keeps
        // the two from overlapping.
        stream.reset();
    }
}

// Releasing the stream while blocks wait on its media-writer queue (and one of them holds it) neither
// deadlocks nor lets a later block or encoder report reach anything.
TEST_F(StreamFixture, ReleaseWhileBlocksAreQueued) {
    for (bool running : {false, true}) {
        SCOPED_TRACE(running ? "session running" : "buffers from the test");
        encoder = std::make_shared<FakeEncoder>();
        encoder->startOnAppend = false;
        stream = make(true);
        int callbacks = 0;
        stream->capture->onStop = [&] { ++callbacks; };
        stream->capture->onWrite = [&](const ns::URL&) { ++callbacks; };
        if (running)
            stream->start(false);
        else
            recordWithoutSession();
        encoder->hold();
        for (int i = 0; i < 5; ++i)
            deliver(stream->videoOutput, makeVideo(1000 + 33 * i, 33));
        ASSERT_TRUE(encoder->waitFor([&] { return encoder->inAppend == 1; }));
        auto queue = stream->mediaWriterQueue();
        auto sessionQueue = stream->sessionQueue;
        stream.reset(); // the block in the encoder now holds the last reference
        encoder->release();
        // The session stops on its own queue after the release; wait for that too, before the X server goes.
        auto drained = std::async(std::launch::async, [&] {
            // The order counts: the blocked append has to end and drop the last reference before
            // the session's stop is put on its queue, so waiting on that queue first could return
            // too early.
            queue->sync([] {});
            sessionQueue->sync([] {});
        });
        ASSERT_EQ(drained.wait_for(20s), std::future_status::ready) << "the release deadlocked";
        const std::size_t offered = encoder->offeredBuffers().size();
        EXPECT_EQ(offered, 1u) << "queued blocks ran after the release";
        // The fixture still owns the encoder, which can therefore report a segment and its end
        // after the release; neither report may reach the counting callbacks.
        encoder->onFragmentWritten(ns::URL::fileURLWithPath("/tmp/0.ts"), kCMTimeInvalid);
        encoder->onFinish(nullptr);
        EXPECT_EQ(callbacks, 0);
    }
}

// stop() returns at once and keeps the stream until the encoder was told to stop, even when the owner lets
// go right after it.
TEST_F(StreamFixture, StopFinishesTheEncoderOfAReleasedStream) {
    stream = make(true);
    stream->start(true);
    stream->stop();
    stream.reset();
    EXPECT_TRUE(encoder->waitFor([&] { return encoder->stops == 1; }));
}

TEST_F(StreamFixture, SetUpFailuresAreLoggedAndTheStreamStillStarts) {
    struct Case {
        const char* name;
        std::function<void(StreamFixture&)> inject;
        bool withMic;
        const char* error;
    } cases[] = {
        {"video input refused", [](StreamFixture&) { avf::testing::failNextCanAddInput(); }, true,
         "couldNotAddVideoInput"},
        {"audio output refused", [](StreamFixture&) { avf::testing::failNextCanAddOutput(); }, true,
         "couldNotAddOutput"},
        {"microphone gone", [](StreamFixture& f) { avf::testing::setDeviceConnected(f.microphone->uniqueID(), false); },
         true, "couldNotAddMic"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        avf::testing::reset();
        microphone = avf::AVCaptureDevice::defaultDeviceWithMediaType(avf::AVMediaTypeAudio);
        // The input is made before the fault is injected, so in the last case the microphone
        // disappears between making the input and adding it to the session.
        auto mic = micInput();
        ASSERT_TRUE(mic);
        c.inject(*this);
        testing::internal::CaptureStdout();
        stream = HLSCaptureAVStream::create(mic, screenInput(), false, 320, 240, encoder);
        stream->start(true);
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(linesContaining(log, std::string("Failed to setup recording session with error: ") + c.error), 1u)
            << log;
        EXPECT_TRUE(stream->session->isRunning());
        stream.reset();
    }
}

// Without audio each pause() call warns, but the second one does not report the pause again. With
// audio the warning is absent, and a dropped buffer is logged by its kind.
TEST_F(StreamFixture, LogLinesOfPauseAndDrops) {
    stream = make(false);
    stream->start(false);
    testing::internal::CaptureStdout();
    stream->pause();
    stream->pause();
    stream->captureOutputDidDrop(stream->videoOutput, makeVideo(1000, 33), nullptr);
    const std::string withoutAudio = testing::internal::GetCapturedStdout();
    EXPECT_EQ(linesContaining(withoutAudio, "WARNING: pausing is broken on recordings without audio"), 2u);
    EXPECT_EQ(linesContaining(withoutAudio, "paused recorder"), 1u);
    EXPECT_EQ(linesContaining(withoutAudio, "dropped video frame"), 1u);
    stream.reset();

    stream = make(true);
    stream->start(false);
    testing::internal::CaptureStdout();
    stream->pause();
    stream->captureOutputDidDrop(stream->audioOutput, makeAudio(0, 1024, 48000), nullptr);
    const std::string withAudio = testing::internal::GetCapturedStdout();
    EXPECT_EQ(linesContaining(withAudio, "WARNING: pausing is broken"), 0u);
    EXPECT_EQ(linesContaining(withAudio, "dropped audio frame"), 1u);
}

} // namespace
