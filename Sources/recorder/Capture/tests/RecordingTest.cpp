// Real recordings of an Xvfb display with the simulated microphone, in both forms, checked with ffmpeg and
// ffprobe: they decode cleanly, a pause leaves no gap in either stream, a crop records the right part of the
// screen, and the cursor shows only when asked.
#include "recorder/Capture/HLSRecorder.h"

#include <AVFoundation/AVCaptureTesting.h>
#include <AVFoundation/AVFoundation.h>
#include <TestSupport/CommandOutput.h>
#include <TestSupport/Files.h>
#include <x11fixture/X11TestSupport.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kWidth = 640, kHeight = 480, kFps = 30;

struct Options {
    bool doNativeHls = true;
    CGRect crop = CGRectNull;
    std::int64_t width = kWidth, height = kHeight;
    bool showCursor = false;
    std::int64_t bitRate = 1000000;
};

class RecordingFixture : public ::testing::Test {
protected:
    void SetUp() override {
        avf::testing::reset();
        server = std::make_unique<x11test::XvfbServer>(std::vector<std::string>{"640x480x24"});
        dir = testsupport::tempDir("recorder-capture-recording");
        microphone = avf::AVCaptureDevice::defaultDeviceWithMediaType(avf::AVMediaTypeAudio);
        ASSERT_TRUE(microphone);
    }
    void TearDown() override {
        fs::remove_all(dir);
        avf::testing::reset();
    }

    // Records: `script` runs between the un-paused start and the stop, on this thread (the owner's).
    void record(const Options& o, const std::function<void(HLSRecorder&)>& script) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        auto recorder = HLSRecorder::create(dir.string(), o.bitRate, kFps, o.crop, o.height, o.width, o.showCursor,
                                            false, CGMainDisplayID(), microphone, nullptr, 5.0, false, o.doNativeHls);
        std::mutex mutex;
        std::condition_variable cv;
        bool finished = false, failed = false;
        recorder->onFinish = [&] {
            std::lock_guard lock(mutex);
            finished = true;
            cv.notify_all();
        };
        recorder->onError = [&](const HLSRecorderError&) {
            std::lock_guard lock(mutex);
            failed = true;
        };
        recorder->captureAVStream->start(true);
        recorder->resume();
        script(*recorder);
        recorder->stop();
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return finished; })) << "the recording did not finish";
        EXPECT_FALSE(failed);
    }

    // The files a player opens: the playlist, or the MP4 segments and the audio segments in order.
    std::vector<fs::path> videoFiles(bool hls) const {
        if (hls)
            return {dir / "playlist.m3u8"};
        return segments(".mp4");
    }
    std::vector<fs::path> audioFiles(bool hls) const {
        if (hls)
            return {dir / "playlist.m3u8"};
        return segments(".audio.ts");
    }
    std::vector<fs::path> segments(const std::string& suffix) const {
        std::vector<fs::path> files;
        for (int i = 0; fs::exists(dir / (std::to_string(i) + suffix)); ++i)
            files.push_back(dir / (std::to_string(i) + suffix));
        return files;
    }

    static std::string decodeErrors(const fs::path& file) {
        return testsupport::commandOutput("ffmpeg -nostdin -v error -i '" + file.string() + "' -f null - 2>&1");
    }
    // Presentation times of the packets of the first stream of a kind ("v" or "a"), in seconds, sorted.
    static std::vector<double> packetTimes(const std::vector<fs::path>& files, const char* kind) {
        std::vector<double> times;
        for (const auto& f : files) {
            std::istringstream in(testsupport::commandOutput("ffprobe -v error -select_streams " + std::string(kind) +
                                                             ":0 -show_entries packet=pts_time -of csv=p=0 '" +
                                                             f.string() + "'"));
            for (std::string line; std::getline(in, line);)
                if (!line.empty() && line != "N/A")
                    times.push_back(std::strtod(line.c_str(), nullptr));
        }
        std::sort(times.begin(), times.end());
        return times;
    }
    static double largestStep(const std::vector<double>& times) {
        double step = 0;
        for (std::size_t i = 1; i < times.size(); ++i)
            step = std::max(step, times[i] - times[i - 1]);
        return step;
    }
    // One decoded picture (RGB, 3 bytes a pixel) of the first video file, `frame` pictures in.
    std::vector<std::uint8_t> picture(bool hls, int frame, int w, int h) const {
        std::string out = testsupport::commandOutput(
            "ffmpeg -nostdin -v error -i '" + videoFiles(hls).front().string() + "' -vf 'select=eq(n\\," +
            std::to_string(frame) + ")' -frames:v 1 -f rawvideo -pix_fmt rgb24 - 2>/dev/null");
        EXPECT_EQ(out.size(), std::size_t(w * h * 3));
        return {out.begin(), out.end()};
    }

    std::unique_ptr<x11test::XvfbServer> server;
    fs::path dir;
    avf::AVCaptureDeviceRef microphone;
};

class PauseInBothForms : public RecordingFixture, public ::testing::WithParamInterface<bool> {};

// A 2 s pause disappears from the timeline: the video steps over it by no more than about two frames, the audio
// runs on without a jump, and everything decodes without a word.
TEST_P(PauseInBothForms, APauseLeavesNoGapAndTheFilesDecodeCleanly) {
    const bool hls = GetParam();
    x11test::Fixture window({"--size", "640x480", "--pos", "0,0", "--color", "3060a0", "--animate", "30"});
    record({.doNativeHls = hls}, [](HLSRecorder& recorder) {
        std::this_thread::sleep_for(1500ms);
        recorder.pause();
        std::this_thread::sleep_for(2s);
        recorder.resume();
        std::this_thread::sleep_for(1500ms);
    });
    auto video = videoFiles(hls), audio = audioFiles(hls);
    ASSERT_FALSE(video.empty());
    ASSERT_FALSE(audio.empty());
    for (const auto& f : video)
        EXPECT_EQ(decodeErrors(f), "") << f;
    for (const auto& f : audio)
        EXPECT_EQ(decodeErrors(f), "") << f;

    auto videoTimes = packetTimes(video, "v");
    ASSERT_GT(videoTimes.size(), std::size_t(2 * kFps)) << "about 3 s of video";
    EXPECT_LT(videoTimes.back() - videoTimes.front(), 3.0 + 0.5) << "the pause is not in the timeline";
    // Across the pause the video steps by one frame plus what was captured between the resume and the first
    // audio after it (held back so that both go on in step): at most a frame and an audio buffer more.
    EXPECT_LE(largestStep(videoTimes), 2.0 / kFps + 1024 / 44100.0 + 0.005);

    auto audioTimes = packetTimes(audio, "a");
    ASSERT_GT(audioTimes.size(), 50u);
    EXPECT_LE(largestStep(audioTimes), 1.5 * 1024 / 44100.0) << "no audio time-stamp jump";
}

// Without a microphone the pause is measured on the video itself: the first frame after the resume follows
// the last one before the pause.
TEST_F(RecordingFixture, WithoutAudioThePauseIsCutOnTheVideo) {
    x11test::Fixture window({"--size", "640x480", "--pos", "0,0", "--color", "3060a0", "--animate", "30"});
    microphone = nullptr;
    record({.doNativeHls = true}, [](HLSRecorder& recorder) {
        std::this_thread::sleep_for(1s);
        recorder.pause();
        std::this_thread::sleep_for(2s);
        recorder.resume();
        std::this_thread::sleep_for(1s);
    });
    EXPECT_EQ(decodeErrors(dir / "playlist.m3u8"), "");
    auto videoTimes = packetTimes({dir / "playlist.m3u8"}, "v");
    // About two seconds of frames: those after the resume are there too.
    ASSERT_GT(videoTimes.size(), std::size_t(kFps * 3 / 2));
    EXPECT_LT(videoTimes.back() - videoTimes.front(), 2.5) << "the pause is not in the timeline";
    EXPECT_LE(largestStep(videoTimes), 2.0 / kFps + 0.005);
    EXPECT_TRUE(packetTimes({dir / "playlist.m3u8"}, "a").empty());
}

INSTANTIATE_TEST_SUITE_P(Forms, PauseInBothForms, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Hls" : "Mp4"; });

// The crop rectangle has its origin at the display's bottom left: the red block in the top-right corner is
// what a crop of the top-right corner records.
// A bit rate outside what the encoder takes is brought within it: below 0 the encoder chooses the quality,
// above x264's ceiling the ceiling is used. Both forms record and decode.
TEST_F(RecordingFixture, BitRatesOutOfRangeStillRecordInBothForms) {
    for (const bool hls : {true, false}) {
        for (const std::int64_t rate : {std::int64_t(-1), std::int64_t(1) << 53}) {
            SCOPED_TRACE((hls ? "hls, " : "mp4, ") + std::to_string(rate));
            Options o;
            o.doNativeHls = hls;
            o.bitRate = rate;
            record(o, [](HLSRecorder&) { std::this_thread::sleep_for(1500ms); });
            const auto files = videoFiles(hls);
            ASSERT_FALSE(files.empty());
            for (const auto& f : files) {
                ASSERT_TRUE(fs::exists(f)) << f;
                EXPECT_EQ(decodeErrors(f), "") << f;
            }
            EXPECT_GT(packetTimes(files, "v").size(), 10u);
        }
    }
}

TEST_F(RecordingFixture, ACropRecordsThatPartOfTheScreen) {
    x11test::Fixture background({"--size", "640x480", "--pos", "0,0", "--color", "808080"});
    x11test::Fixture block({"--size", "160x120", "--pos", "480,0", "--color", "ff0000"});
    const Options o{
        .doNativeHls = false, .crop = CGRectMake(480, kHeight - 120, 160, 120), .width = 160, .height = 120};
    record(o, [](HLSRecorder&) { std::this_thread::sleep_for(1500ms); });
    ASSERT_FALSE(videoFiles(false).empty());
    EXPECT_EQ(decodeErrors(videoFiles(false).front()), "");
    auto rgb = picture(false, 10, 160, 120);
    ASSERT_EQ(rgb.size(), 160u * 120 * 3);
    for (auto [x, y] : {std::pair{80, 60}, std::pair{10, 10}, std::pair{150, 110}}) {
        const std::uint8_t* p = &rgb[std::size_t((y * 160 + x) * 3)];
        EXPECT_GT(p[0], 200) << x << "," << y;
        EXPECT_LT(p[1], 60) << x << "," << y;
        EXPECT_LT(p[2], 60) << x << "," << y;
    }
}

// Everything captured up to "finish" reaches the files, also what is still on its way from the devices (held
// here in the delivery queue, as a device's latency holds it): the audio runs for as long as the recording did
// and on to where the video ends, in both forms. (The AAC encoder is not drained at the end: what it still holds,
// up to two of its packets, is not in the file.)
TEST_F(RecordingFixture, AtTheStopWhatWasCapturedReachesTheFilesInBothForms) {
    x11test::Fixture window({"--size", "640x480", "--pos", "0,0", "--color", "3060a0", "--animate", "30"});
    constexpr double kAudioBuffer = 1024 / 44100.0;
    for (const bool hls : {true, false}) {
        SCOPED_TRACE(hls ? "hls" : "mp4");
        double recorded = 0;
        record({.doNativeHls = hls}, [&](HLSRecorder& recorder) {
            const auto start = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(1500ms);
            recorder.captureAVStream->sharedAudioVideoCaptureQueue()->async(
                [] { std::this_thread::sleep_for(600ms); });
            std::this_thread::sleep_for(500ms);
            recorded = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        });
        const auto videoTimes = packetTimes(videoFiles(hls), "v"), audioTimes = packetTimes(audioFiles(hls), "a");
        ASSERT_GT(videoTimes.size(), std::size_t(kFps));
        ASSERT_GT(audioTimes.size(), 20u);
        const double videoEnd = videoTimes.back() + 1.0 / kFps, audioEnd = audioTimes.back() + kAudioBuffer;
        std::printf("[ends] %s: %.3f s recorded; audio %.3f-%.3f s, video %.3f-%.3f s; audio ends %+.3f s after "
                    "the video\n",
                    hls ? "hls" : "mp4", recorded, audioTimes.front(), audioEnd, videoTimes.front(), videoEnd,
                    audioEnd - videoEnd);
        // The start costs up to a few frames; the end nothing.
        EXPECT_GE(audioEnd - audioTimes.front(), recorded - 0.2) << "sound captured before the stop is missing";
        EXPECT_GE(audioEnd, videoEnd - 3 * kAudioBuffer - 1.0 / kFps) << "the audio ends before the video";
    }
}

// The cursor is drawn into the recording only when asked for.
TEST_F(RecordingFixture, TheCursorShowsOnlyWhenAsked) {
    x11test::Fixture window({"--size", "640x480", "--pos", "0,0", "--color", "00ff00"});
    window.command("move 320 240");
    for (bool showCursor : {true, false}) {
        SCOPED_TRACE(showCursor ? "with cursor" : "without cursor");
        record({.doNativeHls = true, .showCursor = showCursor}, [](HLSRecorder&) { std::this_thread::sleep_for(1s); });
        auto rgb = picture(true, 10, kWidth, kHeight);
        ASSERT_EQ(rgb.size(), std::size_t(kWidth * kHeight * 3));
        int notGreen = 0;
        for (int y = 224; y < 256; ++y)
            for (int x = 304; x < 336; ++x) {
                const std::uint8_t* p = &rgb[std::size_t((y * kWidth + x) * 3)];
                notGreen += !(p[1] > 180 && p[0] < 80 && p[2] < 80);
            }
        if (showCursor) {
            EXPECT_GT(notGreen, 10) << "the cursor around the pointer";
        } else {
            EXPECT_EQ(notGreen, 0);
        }
    }
}

} // namespace
