// The MP4 form of recording end to end: segment files checked by ffprobe, ffmpeg and tscheck, and the encoder
// contract's callbacks in the edge cases.

#include "Mp4TestSupport.h"

#include "AVFoundation/AVAssetWriterTesting.h"
#include "ZovovereZuv/MediaEncoderError.h"
#include "ZovovereZuv/MediaEncoderVideoMp4AudioTs.h"

#include <TestSupport/FileSizeLimit.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using namespace mp4test;

// What the owner of an encoder sees.
struct Events {
    std::mutex mutex;
    std::condition_variable cv;
    int starts = 0;
    int finishes = 0;
    ns::ErrorPtr finishError;
    std::thread::id finishThread;
    std::vector<std::string> fragments; // file names
    std::size_t fragmentsAtFinish = 0;  // reported before the finish; the owner drops any reported after it
    bool durationsInvalid = true;

    // The callbacks keep the record alive: a late report of an encoder may outlive the test case.
    static void attach(const std::shared_ptr<Events>& self, MediaEncoderProtocol& encoder) {
        encoder.onStart = [self] {
            std::lock_guard lock(self->mutex);
            ++self->starts;
        };
        encoder.onFinish = [self](ns::ErrorPtr error) {
            std::lock_guard lock(self->mutex);
            ++self->finishes;
            self->fragmentsAtFinish = self->fragments.size();
            self->finishError = error;
            self->finishThread = std::this_thread::get_id();
            self->cv.notify_all();
        };
        encoder.onFragmentWritten = [self](const ns::URL& url, CMTime duration) {
            std::lock_guard lock(self->mutex);
            self->fragments.push_back(url.lastPathComponent());
            self->durationsInvalid = self->durationsInvalid && CMTIME_IS_INVALID(duration);
            self->cv.notify_all();
        };
    }
    bool waitFor(const std::function<bool()>& condition) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(120), condition);
    }
    bool waitForFinish() {
        return waitFor([this] { return finishes > 0; });
    }
    std::vector<std::string> sortedFragments() {
        std::lock_guard lock(mutex);
        auto f = fragments;
        std::sort(f.begin(), f.end());
        return f;
    }
};

class Mp4EncoderTest : public ::testing::Test {
protected:
    void SetUp() override {
        avf::AVAssetWriterTestReset();
        dir = freshDir("mp4encoder");
        log = std::make_unique<StdoutCapture>(dir.parent_path() / (dir.filename().string() + ".log"));
    }
    void TearDown() override {
        avf::AVAssetWriterTestReset();
        log->restore();
        if (HasFailure()) {
            std::fputs(log->text().c_str(), stderr);
        }
        fs::remove_all(dir);
        fs::remove(dir.parent_path() / (dir.filename().string() + ".log"));
    }

    // A table's next case starts from an empty folder, fresh events and time zero.
    void startCase() {
        fs::remove_all(dir);
        fs::create_directories(dir);
        events = std::make_shared<Events>();
        nextVideo = nextAudio = 0;
    }

    std::shared_ptr<MediaEncoderVideoMp4AudioTs> makeEncoder(std::int64_t width = 320) {
        auto encoder = std::make_shared<MediaEncoderVideoMp4AudioTs>(
            width, 240, 400000, 30, true, ns::URL::fileURLWithPath((dir / "playlist.m3u8").string()), 5.0);
        Events::attach(events, *encoder);
        return encoder;
    }

    // Video frames [videoFrame, until) at 30 fps with the 48 kHz audio of the same stretch, interleaved by time.
    void feed(MediaEncoderProtocol& encoder, std::int64_t until) {
        while (nextVideo < until) {
            if (double(nextAudio) / 48000 <= double(nextVideo) / 30) {
                encoder.appendBuffer(audioBuffer(nextAudio));
                nextAudio += 1024;
            } else {
                EXPECT_TRUE(encoder.appendBuffer(videoFrame(nextVideo))) << "frame " << nextVideo;
                ++nextVideo;
            }
        }
    }

    std::string probe(const std::string& file, const std::string& entries) {
        return run("ffprobe -v error -select_streams v -count_frames -show_entries " + entries + " -of csv=p=0 '" +
                   (dir / file).string() + "' 2>&1");
    }
    std::string decodeErrors(const std::string& file) {
        return run("ffmpeg -nostdin -v error -i '" + (dir / file).string() + "' -f null - 2>&1");
    }
    std::vector<std::string> files() {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) {
            names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir;
    std::unique_ptr<StdoutCapture> log;
    std::shared_ptr<Events> events = std::make_shared<Events>();
    std::int64_t nextVideo = 0;
    std::int64_t nextAudio = 0;
};

TEST_F(Mp4EncoderTest, WritesSegmentsOnOneSharedTimeline) {
    auto encoder = makeEncoder();
    feed(*encoder, 30 * 12); // 12 s: two full segments and a short third
    encoder->stopWriting();
    ASSERT_TRUE(events->waitForFinish());
    EXPECT_EQ(events->finishError, nullptr);
    ASSERT_TRUE(events->waitFor([&] { return events->fragments.size() == 3; }));
    EXPECT_EQ(events->sortedFragments(), (std::vector<std::string>{"0.mp4", "1.mp4", "2.mp4"}));
    EXPECT_TRUE(events->durationsInvalid);
    EXPECT_EQ(events->starts, 1);
    EXPECT_EQ(files(), (std::vector<std::string>{"0.audio.ts", "0.mp4", "1.audio.ts", "1.mp4", "2.audio.ts", "2.mp4"}))
        << "no playlist";

    // 151 frames of 1/30 s make a segment: 150 are exactly 5 s, which does not split.
    EXPECT_EQ(log->count("determineToSplitToNextFile(_:)", "Splitting file from buffer 5.033333333333333"), 2);
    const char* counts[] = {"151", "151", "58"};
    for (int k = 0; k < 3; ++k) {
        const std::string mp4 = std::to_string(k) + ".mp4";
        SCOPED_TRACE(mp4);
        EXPECT_EQ(probe(mp4, "stream=codec_name,profile,width,height,nb_read_frames"),
                  std::string("h264,Constrained Baseline,320,240,") + counts[k]);
        EXPECT_TRUE(moovBeforeMdat(dir / mp4));
        EXPECT_EQ(decodeErrors(mp4), "");
        const double start = std::stod(
            run("ffprobe -v error -show_entries format=start_time -of csv=p=0 '" + (dir / mp4).string() + "'"));
        EXPECT_NEAR(start, k * 151.0 / 30, 0.002);
    }

    const std::string a0 = (dir / "0.audio.ts").string(), a1 = (dir / "1.audio.ts").string(),
                      a2 = (dir / "2.audio.ts").string();
    EXPECT_EQ(run(std::string(TSCHECK) + " -q --pts-increasing '" + a0 + "' '" + a1 + "' '" + a2 +
                  "' >/dev/null 2>&1; echo $?"),
              "0");
    std::vector<long> pts;
    for (const auto& file : {a0, a1, a2}) {
        for (const auto& line :
             lines(run("ffprobe -v error -select_streams a -show_entries packet=pts -of csv=p=0 '" + file + "'"))) {
            if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) {
                pts.push_back(std::stol(line));
            }
        }
    }
    ASSERT_GT(pts.size(), 400u);
    for (std::size_t i = 1; i < pts.size(); ++i) {
        ASSERT_LE(pts[i] - pts[i - 1], 2090) << "gap before audio packet " << i;
    }
}

// Stopping before the first video frame: onFinish before stopWriting returns, and nothing on disk.
TEST_F(Mp4EncoderTest, StopBeforeVideoFinishesAtOnceWithoutFiles) {
    auto encoder = makeEncoder();
    EXPECT_FALSE(encoder->appendBuffer(audioBuffer(0))) << "audio before the first video frame";
    encoder->stopWriting();
    EXPECT_EQ(events->finishes, 1);
    EXPECT_EQ(events->finishError, nullptr);
    EXPECT_EQ(events->finishThread, std::this_thread::get_id());
    EXPECT_EQ(events->starts, 0);
    EXPECT_FALSE(encoder->appendBuffer(videoFrame(0)));
    encoder->stopWriting();
    EXPECT_EQ(events->finishes, 1);
    EXPECT_EQ(files(), std::vector<std::string>{});
}

// The split's new writer has not started when the stop comes: it is cancelled, and the end comes once the
// previous segment, still being finished, has been reported (its owner takes no report after the end).
TEST_F(Mp4EncoderTest, StopRightAfterASplitCancelsTheNewWriter) {
    auto encoder = makeEncoder();
    feed(*encoder, 151);
    encoder->stopWriting();
    ASSERT_TRUE(events->waitForFinish());
    EXPECT_EQ(events->finishError, nullptr);
    EXPECT_EQ(events->fragmentsAtFinish, 1u);
    ASSERT_EQ(events->fragments.size(), 1u);
    EXPECT_EQ(events->fragments[0], "0.mp4");
    EXPECT_EQ(probe("0.mp4", "stream=nb_read_frames"), "151");
    EXPECT_FALSE(encoder->appendBuffer(audioBuffer(nextAudio)));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fs::exists(dir / "1.mp4"));
    EXPECT_FALSE(fs::exists(dir / "1.audio.ts"));
}

TEST_F(Mp4EncoderTest, NonIncreasingFramesAreDroppedAndDoNotCountTowardsTheSplit) {
    auto encoder = makeEncoder();
    feed(*encoder, 30);
    EXPECT_FALSE(encoder->appendBuffer(videoFrame(29)));
    EXPECT_FALSE(encoder->appendBuffer(videoFrame(20)));
    EXPECT_EQ(log->count("appendVideoBuffer(_:sampleEndTime:)",
                         "discarding frame with non-increasing PTS: 10.966666666666667 <= 10.966666666666667, "
                         "\U0001D6FFt=0.0"),
              1);
    EXPECT_EQ(log->count("appendVideoBuffer(_:sampleEndTime:)",
                         "discarding frame with non-increasing PTS: 10.666666666666666 <= 10.966666666666667, "
                         "\U0001D6FFt=-0.3"),
              1);
    // Frame 151 (index 150) still is the one that splits.
    feed(*encoder, 150);
    EXPECT_EQ(log->count("determineToSplitToNextFile(_:)", "Splitting file from buffer 5.033333333333333"), 0);
    feed(*encoder, 151);
    EXPECT_EQ(log->count("determineToSplitToNextFile(_:)", "Splitting file from buffer 5.033333333333333"), 1);
    encoder->stopWriting();
    ASSERT_TRUE(events->waitFor([&] { return events->fragments.size() == 1; }));
    EXPECT_EQ(probe("0.mp4", "stream=nb_read_frames"), "151");
}

// A frame whose data is not ready starts the recording and counts as taken, but writes nothing.
TEST_F(Mp4EncoderTest, AFrameNotReadyStartsTheRecordingWithoutWriting) {
    auto encoder = makeEncoder();
    EXPECT_TRUE(encoder->appendBuffer(videoFrame(0, 30, 320, 240, false)));
    EXPECT_EQ(events->starts, 1);
    EXPECT_TRUE(encoder->appendBuffer(audioBuffer(0))) << "audio is taken once recording has started";
    feed(*encoder, 0);
    encoder->stopWriting();
    ASSERT_TRUE(events->waitForFinish());
    EXPECT_EQ(events->finishError, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(events->sortedFragments(), std::vector<std::string>{})
        << "the audio buffer started the writer, but the segment holds no frame";
    EXPECT_EQ(files(), std::vector<std::string>{});
}

// Each way a segment can fail: its file is not reported, and an end caused by it carries an error.
TEST_F(Mp4EncoderTest, FailuresEndTheRecordingWithAnError) {
    struct Case {
        const char* name;
        avf::AVAssetWriterTestCall fault;
        std::int64_t framesBeforeFault;
        bool finishOnOtherThread;
        std::string logFunction;
        std::string logLine;
    };
    const std::string url0 = ns::URL::fileURLWithPath((dir / "0.mp4").string()).absoluteString();
    const Case cases[] = {
        // The writer cannot start: the recording ends from that append, not a segment per frame of log lines.
        {"start", avf::AVAssetWriterTestCall::startWriting, 0, false, "", ""},
        // The encoder fails mid-segment: the stop reports the writer's error.
        {"append", avf::AVAssetWriterTestCall::append, 40, false, "appendVideoBuffer(_:sampleEndTime:)",
         "video append failed! 11.366666666666667"},
        // The last file cannot be completed after the stop.
        {"finish", avf::AVAssetWriterTestCall::finishWriting, 60, true, "finishWritersAndNotify(completionHandler:)",
         "Couldn't finish writing to: " + url0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startCase();
        auto encoder = makeEncoder();
        feed(*encoder, c.framesBeforeFault);
        avf::AVAssetWriterTestFailNextCalls(c.fault);
        if (c.fault == avf::AVAssetWriterTestCall::startWriting) {
            EXPECT_FALSE(encoder->appendBuffer(videoFrame(0)));
            EXPECT_EQ(events->finishes, 1) << "ended by the failed start";
            EXPECT_FALSE(encoder->appendBuffer(videoFrame(1)));
            encoder->stopWriting();
        } else if (c.fault == avf::AVAssetWriterTestCall::append) {
            EXPECT_FALSE(encoder->appendBuffer(videoFrame(nextVideo++)));
            EXPECT_FALSE(encoder->appendBuffer(videoFrame(nextVideo++)));
            encoder->stopWriting();
        } else {
            encoder->stopWriting();
        }
        ASSERT_TRUE(events->waitForFinish());
        EXPECT_EQ(events->finishes, 1);
        ASSERT_NE(events->finishError, nullptr) << "a failed file is not a clean end";
        EXPECT_EQ(events->finishError->domain(), avf::AVFoundationErrorDomain);
        EXPECT_EQ(events->finishThread != std::this_thread::get_id(), c.finishOnOtherThread);
        if (!c.logLine.empty()) {
            EXPECT_EQ(log->count(c.logFunction, c.logLine), 1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(events->sortedFragments(), std::vector<std::string>{});
        avf::AVAssetWriterTestReset();
    }
}

// A file-size limit reached in the second segment: that segment's MP4 file is completed with the video that
// fit and reported, then the recording ends with the error; the first segment stays as it was.
TEST_F(Mp4EncoderTest, AFileSizeLimitEndsTheRecordingAfterTheOpenSegmentIsReported) {
    auto encoder = makeEncoder();
    feed(*encoder, 160);
    ASSERT_TRUE(events->waitFor([&] { return !events->fragments.empty(); }));
    const auto firstSize = fs::file_size(dir / "0.mp4");
    testsupport::FileSizeLimit limit;
    ASSERT_TRUE(limit.set(firstSize / 2));
    bool refused = false;
    for (int i = 0; i < 300 && !refused; ++i) {
        if (double(nextAudio) / 48000 <= double(nextVideo) / 30) {
            encoder->appendBuffer(audioBuffer(nextAudio));
            nextAudio += 1024;
        } else {
            refused = !encoder->appendBuffer(videoFrame(nextVideo++));
            // Real time, so that the encoder's output meets the limit while frames still come.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    const bool finished = events->waitForFinish();
    limit.lift();
    ASSERT_TRUE(finished);
    encoder->stopWriting();
    EXPECT_TRUE(refused) << "frames were still taken after the limit";
    std::lock_guard lock(events->mutex);
    EXPECT_EQ(events->finishes, 1);
    ASSERT_NE(events->finishError, nullptr);
    EXPECT_EQ(events->finishError->code(), EFBIG) << events->finishError->description();
    EXPECT_EQ(events->fragments, (std::vector<std::string>{"0.mp4", "1.mp4"}));
    EXPECT_EQ(events->fragmentsAtFinish, 2u) << "the open segment was reported after the end";
    EXPECT_EQ(fs::file_size(dir / "0.mp4"), firstSize);
    EXPECT_EQ(decodeErrors("1.mp4"), "");
    EXPECT_GT(std::stoi(probe("1.mp4", "stream=nb_read_frames")), 0);
}

// A split whose file cannot be finished (a full disk, say) ends the recording at once with that file's error:
// nothing more is taken, the file is not reported, and the later stop adds no second end.
TEST_F(Mp4EncoderTest, ASegmentThatFailsToFinishEndsTheRecordingWithItsError) {
    auto encoder = makeEncoder();
    feed(*encoder, 150);
    avf::AVAssetWriterTestFailNextCalls(avf::AVAssetWriterTestCall::finishWriting);
    bool refused = false;
    for (std::int64_t n = 150; n < 600 && !refused; ++n) {
        refused = !encoder->appendBuffer(videoFrame(n));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(refused) << "frames are still taken after a segment failed";
    ASSERT_TRUE(events->waitForFinish());
    EXPECT_NE(events->finishError, nullptr);
    encoder->stopWriting();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(events->finishes, 1);
    EXPECT_EQ(events->sortedFragments(), std::vector<std::string>{});
    EXPECT_EQ(log->count("finishWritersAndNotify(completionHandler:)",
                         "Couldn't finish writing to: " +
                             ns::URL::fileURLWithPath((dir / "0.mp4").string()).absoluteString()),
              1);
}

// A stop right after a split waits for the previous segment; when that one cannot be finished, the recording
// ends with its error, not as a clean stop.
TEST_F(Mp4EncoderTest, AStopWaitingForASegmentThatFailsToFinishEndsWithItsError) {
    auto encoder = makeEncoder();
    feed(*encoder, 150);
    avf::AVAssetWriterTestFailNextCalls(avf::AVAssetWriterTestCall::finishWriting);
    feed(*encoder, 151);
    encoder->stopWriting();
    ASSERT_TRUE(events->waitForFinish());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_NE(events->finishError, nullptr);
    EXPECT_EQ(events->finishes, 1);
    EXPECT_EQ(events->sortedFragments(), std::vector<std::string>{});
}

// Settings no writer accepts make opening segment 0 fail inside the initialiser; the error waits for the stop.
TEST_F(Mp4EncoderTest, AnOpeningErrorBeforeOnFinishIsSetComesWithTheStop) {
    auto encoder = std::make_shared<MediaEncoderVideoMp4AudioTs>(
        0, 240, 400000, 30, false, ns::URL::fileURLWithPath((dir / "playlist.m3u8").string()), 5.0);
    Events::attach(events, *encoder);
    EXPECT_FALSE(encoder->appendBuffer(videoFrame(0)));
    EXPECT_EQ(events->finishes, 0);
    encoder->stopWriting();
    ASSERT_EQ(events->finishes, 1);
    auto* error = dynamic_cast<const MediaEncoderError*>(events->finishError.get());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->errorCase(), MediaEncoderError::Case::couldNotApplyVideoOutputSettings);
    encoder->stopWriting();
    EXPECT_EQ(events->finishes, 1);
    EXPECT_EQ(files(), std::vector<std::string>{});
}

// Settings no segmented encoder can work with are refused by create the way HlsEncoder::create refuses them:
// thrown before anything touches the disk, with a domain that names this encoder.
TEST_F(Mp4EncoderTest, CreateRefusesSettingsThatWouldSplitOnEveryFrame) {
    using Case = MediaEncoderVideoMp4AudioTs::ConfigurationError::Case;
    struct Bad {
        std::int64_t width, height, fps;
        double segment;
        Case expected;
    };
    const ns::URL playlist = ns::URL::fileURLWithPath((dir / "playlist.m3u8").string());
    for (const Bad c :
         {Bad{0, 240, 30, 5.0, Case::invalidSize}, Bad{320, -1, 30, 5.0, Case::invalidSize},
          Bad{320, 240, 0, 5.0, Case::invalidFrameRate}, Bad{320, 240, 30, 0.4, Case::invalidSegmentDuration}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " " + std::to_string(c.fps) + " fps " +
                     std::to_string(c.segment) + " s");
        try {
            MediaEncoderVideoMp4AudioTs::create(c.width, c.height, 400000, c.fps, false, playlist, c.segment);
            ADD_FAILURE() << "not refused";
        } catch (const MediaEncoderVideoMp4AudioTs::ConfigurationError& error) {
            EXPECT_EQ(error.errorCase(), c.expected);
            EXPECT_EQ(error.domain(), "OvrelClientRecorder.MediaEncoderVideoMp4AudioTs.ConfigurationError");
        }
    }
    EXPECT_EQ(files(), std::vector<std::string>{});
    auto encoder = MediaEncoderVideoMp4AudioTs::create(320, 240, 400000, 30, false, playlist, 5.0);
    ASSERT_NE(encoder, nullptr);
    encoder->stopWriting();
}

// The stop comes right after a split (frame 151 asks for it): whatever reached the new segment, every file on
// disk belongs to a reported segment and decodes cleanly, and no file is left empty. Audio alone starts the new
// segment's writer; a segment that got no video frame leaves neither of its files and is not reported.
TEST_F(Mp4EncoderTest, StopRightAfterASplitLeavesNoUnreportedFile) {
    struct Case {
        const char* name;
        std::int64_t framesAfter; // video frames after the split
        int audioAfter;           // audio buffers after the split (and after those frames)
        std::vector<std::string> files;
        std::vector<std::string> reported;
    };
    const std::vector<Case> cases = {
        {"one frame", 1, 0, {"0.audio.ts", "0.mp4", "1.audio.ts", "1.mp4"}, {"0.mp4", "1.mp4"}},
        {"one frame and 0.1 s of audio", 1, 5, {"0.audio.ts", "0.mp4", "1.audio.ts", "1.mp4"}, {"0.mp4", "1.mp4"}},
        {"0.1 s of audio alone", 0, 5, {"0.audio.ts", "0.mp4"}, {"0.mp4"}},
        {"nothing", 0, 0, {"0.audio.ts", "0.mp4"}, {"0.mp4"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startCase();
        auto encoder = makeEncoder();
        feed(*encoder, 151 + c.framesAfter);
        for (int i = 0; i < c.audioAfter; ++i) {
            EXPECT_TRUE(encoder->appendBuffer(audioBuffer(nextAudio)));
            nextAudio += 1024;
        }
        encoder->stopWriting();
        ASSERT_TRUE(events->waitForFinish());
        EXPECT_EQ(events->finishError, nullptr);
        ASSERT_TRUE(events->waitFor([&] { return events->fragments.size() >= c.reported.size(); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(events->sortedFragments(), c.reported);
        EXPECT_EQ(events->fragmentsAtFinish, c.reported.size()) << "a segment was reported after the finish";
        EXPECT_EQ(files(), c.files);
        for (const std::string& file : files()) {
            EXPECT_GT(fs::file_size(dir / file), 0u) << file;
            EXPECT_EQ(decodeErrors(file), "") << file;
        }
        if (c.framesAfter > 0) {
            EXPECT_EQ(probe("1.mp4", "stream=nb_read_frames"), std::to_string(c.framesAfter));
        }
    }
}

} // namespace
