/*
 * Feeds HLSCapture by hand, without a capture session: sample buffers are handed to it on a
 * media-writer queue that the fixture owns, and a FakeEncoder records what comes out. The checks
 * look at the presentation times offered to the encoder, the statistics kept under
 * mediaStatsMutex, and the callbacks passed on from the encoder. Buffers count only once recording
 * has started, and a pause and resume can shift the times of later ones. The last test follows the
 * encoder's lifetime after a stop.
 */
#include "recorder/Capture/HLSCapture.h"
#include "recorder/Capture/RecorderError.h"
#include "recorder/InternalAudioSession/OvrelInternalAudio.h"

#include "CaptureTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using capturetest::FakeEncoder;
using capturetest::makeAudio;
using capturetest::makeVideo;

// NaN is unequal to everything, itself included, so the code tests for it with std::isnan.
constexpr double none = NAN; // the step reaches no encoder

struct Step {
    char op; // 'a' audio, 'v' video (times in seconds), 'p' pause, 'r' resume
    double pts = 0;
    double duration = 0;
    double expected = none; // presentation time offered to the encoder
};

struct Scenario {
    const char* name;
    bool startPaused;
    bool hasAudioOutput;
    std::vector<Step> steps;
    double finalOffset; // none: the offset was never set
};

class CaptureFixture : public ::testing::Test {
protected:
    void SetUp() override {
        queue = std::make_shared<dispatch::DispatchQueue>("test.media-writer");
        encoder = std::make_shared<FakeEncoder>();
        capture = HLSCapture::create(encoder, queue);
    }
    void start(bool paused) { capture->startRecording(paused); }
    // Runs the handler to its end on the media-writer queue, so the encoder's list and the
    // statistics can be checked as soon as it returns.
    void offer(const CMSampleBufferRef& buffer) {
        queue->sync([&] { capture->handleSampleBufferOutput(buffer); });
    }
    std::int64_t counted() {
        return capture->mediaStatsMutex.executeWithLocking([&] {
            std::int64_t n = 0;
            for (const auto& [kind, count] : capture->mediaStats.samplesProcessed)
                n += count;
            for (const auto& [kind, count] : capture->mediaStats.samplesDropped)
                n += count;
            return n;
        });
    }

    dispatch::DispatchQueuePtr queue;
    std::shared_ptr<FakeEncoder> encoder;
    std::shared_ptr<HLSCapture> capture;
};

// The offset grows by the gap between the end of the last audio before a pause and the first audio
// after the resume. In the first scenario audio ends at 9 + 1 = 10 s and returns at 15 s, so 5 s
// are cut and 15 becomes 10. The next audio ends at 25 s and returns at 31 s, which adds 6: the
// offset is 11, and 31 becomes 20. The video at 15.005 arrives ahead of the audio and is withheld.
TEST_F(CaptureFixture, PausedTimeIsCutFromTheTimeline) {
    // In the third scenario audio that ended at 10 s returns at 9.5 s: the offset is stored as
    // -0.5, yet buffers keep their own times. In the last, without audio output, the frame ending
    // at 1.033 + 0.033 = 1.066 s is followed by one at 3.066 s, so 2 s are cut.
    const std::vector<Scenario> scenarios = {
        {"two pauses add up, video waits for the first audio after a resume",
         false,
         true,
         {{'a', 9.000, 1, 9.000},
          {'p'},
          {'a', 12.000, 1},
          {'r'},
          {'v', 15.005, 0.010},
          {'a', 15.000, 1, 10.000},
          {'v', 15.010, 0.010, 10.010},
          {'a', 24.000, 1, 19.000},
          {'p'},
          {'r'},
          {'a', 31.000, 1, 20.000},
          {'v', 31.500, 0.010, 20.500}},
         11.0},
        {"a pause before any audio leaves the offset alone",
         false,
         true,
         {{'v', 1.000, 0.010, 1.000},
          {'p'},
          {'r'},
          {'v', 3.000, 0.010},
          {'a', 3.100, 1, 3.100},
          {'v', 3.200, 0.010, 3.200}},
         none},
        {"a gap of 0 or less re-times nothing",
         false,
         true,
         {{'a', 9.000, 1, 9.000}, {'p'}, {'r'}, {'a', 9.500, 1, 9.500}, {'v', 9.600, 0.010, 9.600}},
         -0.5},
        {"the first resume after a paused start adds nothing",
         true,
         true,
         {{'a', 4.000, 1}, {'r'}, {'a', 5.000, 1, 5.000}, {'v', 5.010, 0.010, 5.010}},
         none},
        {"second pause and resume calls change nothing",
         false,
         true,
         {{'a', 1.000, 1, 1.000}, {'p'}, {'p'}, {'r'}, {'r'}, {'a', 4.000, 1, 2.000}},
         2.0},
        {"without audio the first frame after a resume measures the pause",
         false,
         false,
         {{'v', 1.000, 0.033, 1.000},
          {'v', 1.033, 0.033, 1.033},
          {'p'},
          {'v', 2.000, 0.033},
          {'r'},
          {'v', 3.066, 0.033, 1.066},
          {'v', 3.099, 0.033, 1.099}},
         2.0},
    };
    for (const auto& s : scenarios) {
        SCOPED_TRACE(s.name);
        // Called again by hand so that each scenario gets its own queue, encoder and capture, with
        // no offset or pause left over.
        SetUp();
        capture->setHasAudioOutput(s.hasAudioOutput);
        start(s.startPaused);
        std::vector<double> expected;
        for (const auto& step : s.steps) {
            switch (step.op) {
            case 'p':
                capture->pause();
                break;
            case 'r':
                capture->resume();
                break;
            case 'a':
                // With makeAudio's default rate of 1000 a frame is a millisecond: 9 s becomes
                // 9000, and a duration of 1 s becomes 1000 frames. Rounding keeps a product just
                // below a whole number from losing a millisecond.
                offer(makeAudio(CMTimeValue(std::llround(step.pts * 1000)),
                                CMItemCount(std::llround(step.duration * 1000))));
                break;
            case 'v':
                offer(makeVideo(std::llround(step.pts * 1000), std::llround(step.duration * 1000)));
                break;
            }
            if (!std::isnan(step.expected))
                expected.push_back(step.expected);
        }
        auto offered = encoder->offeredBuffers();
        ASSERT_EQ(offered.size(), expected.size());
        for (std::size_t i = 0; i < offered.size(); ++i)
            EXPECT_NEAR(capturetest::seconds(offered[i]), expected[i], 1e-9) << "buffer " << i;
        EXPECT_EQ(counted(), std::int64_t(expected.size())) << "withheld and ignored buffers are not counted";
        CMTime offset = queue->sync([&] {
            capture->mediaWriter().assertCurrent();
            return capture->timeOffset();
        });
        if (std::isnan(s.finalOffset)) {
            EXPECT_FALSE(CMTIME_IS_VALID(offset));
            EXPECT_EQ(offset.value, 0);
        } else {
            EXPECT_NEAR(CMTimeGetSeconds(offset), s.finalOffset, 1e-9);
        }
    }
}

// No startRecording call comes first, so buffers are neither offered nor counted, and pause()
// followed by resume() leaves discontinuedTimeOnResume false.
TEST_F(CaptureFixture, NothingIsHandledWhileNotRecording) {
    offer(makeAudio(1000, 100));
    offer(makeVideo(1000, 10));
    capture->pause();
    capture->resume();
    EXPECT_TRUE(encoder->offeredBuffers().empty());
    EXPECT_EQ(counted(), 0);
    EXPECT_FALSE(queue->sync([&] {
        capture->mediaWriter().assertCurrent();
        return capture->discontinuedTimeOnResume();
    })) << "pause while not recording";
}

TEST_F(CaptureFixture, RefusedBuffersCountAsDropped) {
    start(false);
    encoder->accept = false;
    offer(makeVideo(1000, 10));
    offer(makeAudio(1000, 100));
    capture->mediaStatsMutex.executeWithLocking([&] {
        EXPECT_EQ(capture->mediaStats.samplesDropped["video"], 1);
        EXPECT_EQ(capture->mediaStats.samplesDropped["audio"], 1);
        EXPECT_EQ(capture->mediaStats.samplesProcessed["video"], 0);
    });
}

TEST_F(CaptureFixture, TheEncodersCallbacksBecomeTheCapturesOwn) {
    std::vector<std::string> events;
    capture->onStart = [&] { events.push_back("start"); };
    capture->onStop = [&] { events.push_back("stop"); };
    capture->onError = [&](ns::ErrorPtr e) {
        auto* r = dynamic_cast<const RecorderError*>(e.get());
        events.push_back(r ? "error " + r->description() + " " + std::to_string(r->code()) : "error ?");
    };
    capture->onWrite = [&](const ns::URL& url) {
        // The statistics were logged and reset before the segment is reported.
        capture->mediaStatsMutex.executeWithLocking(
            [&] { EXPECT_EQ(capture->mediaStats.samplesProcessed["video"], 0); });
        events.push_back("write " + url.lastPathComponent());
    };
    start(false);
    offer(makeVideo(1000, 10));
    offer(makeVideo(1010, 10)); // the encoder reports its start again: forwarded once
    encoder->onFragmentWritten(ns::URL::fileURLWithPath("/tmp/0.ts"), kCMTimeInvalid);
    encoder->onFinish(nullptr);
    // A finish with an error yields two events, the error first and then the stop; the finish
    // without one above yields the stop alone.
    encoder->onFinish(std::make_shared<RecorderError>(RecorderError::Case::couldNotAddMic));
    EXPECT_EQ(events, (std::vector<std::string>{"start", "write 0.ts", "stop", "error recordToNewEncoder 6", "stop"}));

    // Once the capture is gone the encoder's late reports reach no one.
    events.clear();
    capture.reset();
    encoder->onFragmentWritten(ns::URL::fileURLWithPath("/tmp/1.ts"), kCMTimeInvalid);
    encoder->onFinish(nullptr);
    EXPECT_TRUE(events.empty());
}

// Each segment's statistics line names its counters in the same order, whichever media came first.
TEST_F(CaptureFixture, StatisticsLinesKeepOneOrder) {
    start(false);
    testing::internal::CaptureStdout();
    offer(makeVideo(1000, 10));
    offer(makeAudio(1000, 100));
    // The first segment has video and then audio processed; the second has audio processed first
    // and video refused. Equal keys therefore mean that the line names the same counters even when
    // different ones were raised.
    encoder->onFragmentWritten(ns::URL::fileURLWithPath("/tmp/0.ts"), kCMTimeInvalid);
    offer(makeAudio(1100, 100));
    encoder->accept = false;
    offer(makeVideo(1010, 10));
    encoder->onFragmentWritten(ns::URL::fileURLWithPath("/tmp/1.ts"), kCMTimeInvalid);
    std::istringstream log(testing::internal::GetCapturedStdout());
    std::vector<std::vector<std::string>> keys;
    for (std::string line; std::getline(log, line);) {
        auto at = line.find("HLSCapture [");
        if (at == std::string::npos)
            continue;
        keys.emplace_back();
        const std::regex key("([A-Za-z]+):");
        // Cutting at the marker keeps words with a colon in front of it from being taken for
        // counters. The string is a named variable because the iterators point into it for the
        // whole loop.
        std::string rest = line.substr(at);
        for (std::sregex_iterator it(rest.begin(), rest.end(), key), end; it != end; ++it)
            keys.back().push_back((*it)[1]);
    }
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_FALSE(keys[0].empty());
    EXPECT_EQ(keys[0], keys[1]);
}

// With an internal-audio session, audio goes through its pipeline: the encoder gets the stereo mix of the
// aggregate's channels (system left and right, then the microphone), counted as offered.
TEST_F(CaptureFixture, InternalAudioIsMixedBeforeTheEncoder) {
    auto session = std::make_shared<OvrelInternalAudio>();
    session->defaultOutputPolicy = OvrelDefaultOutputDevicePolicy::create(
        0, 0, std::make_shared<InternalAudio>(), std::make_shared<PlayThrough>(), AcousticEchoCancellationType::none);
    ovrelInternalAudio = session;
    start(false);
    // Three interleaved channels of 256 frames: 768 samples, 3072 bytes. The mix narrows them to
    // two channels but keeps the 256 frames.
    std::vector<float> frames(3 * 256, 0.1f);
    offer(audiotest::makeBuffer(audiotest::interleavedFloat(3, 48000), frames.data(), frames.size() * 4, 256,
                                CMTimeMake(48000, 48000)));
    offer(makeVideo(1000, 10));
    // Cleared before the first check, as a failed ASSERT would leave the test and the global
    // session would carry over to the next one.
    ovrelInternalAudio.store(nullptr);
    auto offered = encoder->offeredBuffers();
    ASSERT_EQ(offered.size(), 2u);
    EXPECT_EQ(audiotest::asbdOf(offered[0]).mChannelsPerFrame, 2u);
    EXPECT_EQ(CMSampleBufferGetNumSamples(offered[0]), 256);
    capture->mediaStatsMutex.executeWithLocking([&] { EXPECT_EQ(capture->mediaStats.samplesProcessed["audio"], 1); });
}

// A stopped encoder outlives its capture until it has finished (so that its files are completed), and no longer.
TEST_F(CaptureFixture, AStoppedEncoderIsKeptUntilItFinishes) {
    std::weak_ptr<FakeEncoder> weakEncoder = encoder;
    // Used after the capture and the fixture have let go of the encoder; the ASSERT on weakEncoder
    // has to pass before it is used again.
    FakeEncoder* raw = encoder.get();
    capture->stopWriting();
    capture->stopWriting(); // a second stop keeps nothing more
    EXPECT_EQ(raw->stops, 2);
    capture.reset();
    encoder.reset();
    ASSERT_FALSE(weakEncoder.expired()) << "released before it finished";
    raw->onFinish(nullptr);
    // The last reference may be dropped on another thread, so this allows up to 500 * 10 ms = 5 s.
    for (int i = 0; i < 500 && !weakEncoder.expired(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(weakEncoder.expired()) << "kept after it finished";
}

} // namespace
