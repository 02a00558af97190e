// The transport-stream segment writer and the HLS encoder on real encoders and real files: which buffers they
// take, when their callbacks come and on which thread, the playlist they leave, and what a failing disk does.

#include "AVFoundation/AVAudioSettings.h"
#include "media/HlsEncoder.h"
#include "media/M3U8Generator.h"
#include "media/OvrelClientRecorderLogger.h"
#include "media/TsAssetWriter.h"

#include <TestSupport/ChildProcess.h>
#include <TestSupport/FileSizeLimit.h>
#include <TestSupport/FloatPcm.h>
#include <TestSupport/TextLines.h>

#include <CoreMedia/CoreMedia.h>
#include <CoreVideo/CoreVideo.h>
#include <Foundation/NSError.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <sys/mount.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using Status = avf::AVAssetWriterStatus;

namespace {

constexpr int kSize = 64;

// The scratch folders made by the running test; they go when it ends, passed or failed.
std::vector<fs::path>& scratchDirs() {
    static std::vector<fs::path> dirs;
    return dirs;
}

class RemoveScratchDirs : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo&) override {
        for (const fs::path& dir : scratchDirs()) {
            std::error_code ignored;
            fs::remove_all(dir, ignored);
        }
        scratchDirs().clear();
    }
};

const bool scratchDirsRemoved = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new RemoveScratchDirs);
    return true;
}();

fs::path freshDir(const std::string& name) {
    fs::path dir = fs::temp_directory_path() / ("segwriter-" + name + "-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    scratchDirs().push_back(dir);
    return dir;
}

CMSampleBufferRef video(CMTime pts, CMTime duration = CMTimeMake(1, 30), bool ready = true) {
    CVPixelBufferRef pb;
    EXPECT_EQ(CVPixelBufferCreate(kSize, kSize, kCVPixelFormatType_32BGRA, &pb), kCVReturnSuccess);
    CVPixelBufferLockBaseAddress(pb, 0);
    // Some picture that changes with the time, so that every frame costs bits.
    std::memset(CVPixelBufferGetBaseAddress(pb), int(pts.value * 37 % 251), CVPixelBufferGetDataSize(pb));
    CVPixelBufferUnlockBaseAddress(pb, 0);
    CMVideoFormatDescriptionRef format;
    EXPECT_EQ(CMVideoFormatDescriptionCreateForImageBuffer(pb, &format), noErr);
    CMSampleTimingInfo timing{duration, pts, kCMTimeInvalid};
    CMSampleBufferRef sb;
    EXPECT_EQ(CMSampleBufferCreateForImageBuffer(pb, ready, format, &timing, &sb), noErr);
    return sb;
}

CMSampleBufferRef audio(CMTime pts, CMItemCount frames = 1024) {
    const AudioStreamBasicDescription asbd = testsupport::interleavedFloatPcm(48000, 2);
    CMAudioFormatDescriptionRef format;
    EXPECT_EQ(CMAudioFormatDescriptionCreate(&asbd, &format), noErr);
    const std::size_t bytes = std::size_t(frames) * asbd.mBytesPerFrame;
    CMBlockBufferRef block;
    EXPECT_EQ(CMBlockBufferCreateWithMemoryBlock(nullptr, bytes, {}, 0, bytes, 0, &block), noErr);
    std::vector<float> tone(std::size_t(frames) * 2);
    for (std::size_t i = 0; i < std::size_t(frames); ++i) {
        tone[2 * i] = tone[2 * i + 1] = float(0.3 * std::sin(double(i) * 0.13));
    }
    EXPECT_EQ(CMBlockBufferReplaceDataBytes(tone.data(), block, 0, bytes), noErr);
    CMSampleBufferRef sb;
    EXPECT_EQ(CMAudioSampleBufferCreateWithPacketDescriptions(block, true, format, frames, pts, nullptr, &sb), noErr);
    return sb;
}

CMSampleBufferRef compressedAudio(CMTime pts) {
    AudioStreamBasicDescription asbd;
    asbd.mSampleRate = 44100;
    asbd.mFormatID = kAudioFormatMPEG4AAC;
    asbd.mChannelsPerFrame = 2;
    asbd.mFramesPerPacket = 1024;
    CMAudioFormatDescriptionRef format;
    EXPECT_EQ(CMAudioFormatDescriptionCreate(&asbd, &format), noErr);
    CMSampleTimingInfo timing{CMTimeMake(1024, 44100), pts, kCMTimeInvalid};
    CMSampleBufferRef sb;
    EXPECT_EQ(CMSampleBufferCreate(nullptr, true, format, 1, 1, &timing, 0, nullptr, &sb), noErr);
    return sb;
}

CMSampleBufferRef withoutFormat(CMTime pts) {
    CMSampleTimingInfo timing{CMTimeMake(1, 30), pts, kCMTimeInvalid};
    CMSampleBufferRef sb;
    EXPECT_EQ(CMSampleBufferCreate(nullptr, true, nullptr, 1, 1, &timing, 0, nullptr, &sb), noErr);
    return sb;
}

// What the callbacks of one writer or encoder did, in order, and on which thread.
struct Events {
    struct Fragment {
        std::string path;
        CMTime duration;
        std::thread::id thread;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Fragment> fragments;
    std::vector<ns::ErrorPtr> finishes;
    std::thread::id finishThread;
    bool playlistExistedAtFinish = false;

    void fragment(const ns::URL& url, CMTime duration) {
        std::lock_guard lock(mutex);
        fragments.push_back({url.path(), duration, std::this_thread::get_id()});
        changed.notify_all();
    }
    void finish(ns::ErrorPtr error, const fs::path& playlist = {}) {
        std::lock_guard lock(mutex);
        finishes.push_back(std::move(error));
        finishThread = std::this_thread::get_id();
        playlistExistedAtFinish = !playlist.empty() && fs::exists(playlist);
        changed.notify_all();
    }
    bool waitForFinish() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(60), [&] { return !finishes.empty(); });
    }
    // Whatever else was queued has run once a short quiet time has passed after the finish.
    void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }
};

// The lines the media logger would have printed.
class CapturedLog {
public:
    CapturedLog() {
        OvrelClientRecorderLogger::logOverride = [this](OvrelClientRecorderLogger::LogLevel, const std::string& m) {
            std::lock_guard lock(mutex_);
            lines_.push_back(m);
        };
    }
    ~CapturedLog() { OvrelClientRecorderLogger::logOverride = nullptr; }
    int count(const std::string& prefix) {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const auto& l : lines_) {
            n += l.rfind(prefix, 0) == 0;
        }
        return n;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

avf::SettingsDictionary videoSettings() {
    return {{std::string(avf::AVVideoWidthKey), kSize},
            {std::string(avf::AVVideoHeightKey), kSize},
            {std::string(avf::AVVideoCompressionPropertiesKey),
             avf::SettingsDictionary{{std::string(avf::AVVideoAverageBitRateKey), 300000},
                                     {std::string(avf::AVVideoMaxKeyFrameIntervalKey), 210}}}};
}

avf::SettingsDictionary audioSettings() {
    return {{std::string(avf::AVSampleRateKey), 44100}, {std::string(avf::AVNumberOfChannelsKey), 2}};
}

std::shared_ptr<TsAssetWriter> makeWriter(const fs::path& first, Events& events) {
    auto writer =
        std::make_shared<TsAssetWriter>(ns::URL::fileURLWithPath(first.string()), videoSettings(), audioSettings());
    writer->onFragmentFinished = [&events](const ns::URL& url, CMTime d) { events.fragment(url, d); };
    writer->onFinish = [&events](ns::ErrorPtr e) { events.finish(std::move(e)); };
    return writer;
}

ChildResult tscheck(const std::vector<std::string>& files) {
    return runChild(TSCHECK_PATH, files);
}

std::string readFile(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

using testsupport::FileSizeLimit;

// The playlist's entries: file name and duration.
std::vector<std::pair<std::string, double>> playlistEntries(const fs::path& playlist) {
    std::vector<std::pair<std::string, double>> entries;
    std::optional<double> duration;
    for (const std::string& line : testsupport::splitLines(readFile(playlist))) {
        if (line.rfind("#EXTINF:", 0) == 0) {
            duration = std::stod(line.substr(8));
        } else if (duration && !line.empty() && line[0] != '#') {
            entries.emplace_back(line, *duration);
            duration.reset();
        }
    }
    return entries;
}

// The seconds from the earliest start to the latest end of the packets of every stream in the transport-stream
// files, as ffprobe reads them.
double mediaLength(const std::vector<fs::path>& files) {
    double start = 1e9;
    double end = -1e9;
    for (const fs::path& file : files) {
        // A player knows the segments' format from the playlist; ffprobe's guess is unsure of a file of a few
        // packets.
        const ChildResult probe =
            runChild("/usr/bin/ffprobe", {"-v", "error", "-f", "mpegts", "-show_entries",
                                          "packet=pts_time,duration_time", "-of", "csv=p=0", file.string()});
        EXPECT_EQ(probe.status, 0) << probe.err;
        for (const std::string& line : testsupport::splitLines(probe.out)) {
            const auto comma = line.find(',');
            if (comma == std::string::npos || comma == 0) {
                continue;
            }
            const double pts = std::stod(line.substr(0, comma));
            start = std::min(start, pts);
            end = std::max(end, pts + std::stod(line.substr(comma + 1)));
        }
    }
    return end - start;
}

} // namespace

TEST(TsAssetWriter, RefusesWhatItCannotPlace) {
    const fs::path dir = freshDir("refuse");
    Events events;
    auto writer = makeWriter(dir / "0.ts", events);
    const CMTime start = CMTimeMake(10000, 1000);
    EXPECT_FALSE(writer->append(video(start))) << "before the session start";
    writer->startSession(start);
    struct Case {
        const char* name;
        CMSampleBufferRef buffer;
        bool taken;
    };
    const Case cases[] = {
        {"video 1 ms before the start", video(CMTimeMake(9999, 1000)), false},
        {"compressed audio", compressedAudio(start), false},
        {"no format description", withoutFormat(start), false},
        {"video at the start", video(start), true},
        {"PCM audio", audio(start), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(writer->append(c.buffer), c.taken) << c.name;
    }
    writer->finishWriting();
    ASSERT_TRUE(events.waitForFinish());
    EXPECT_FALSE(writer->append(video(CMTimeMake(10100, 1000)))) << "after the end";
}

// Nothing written yet: the status goes from unknown to completed, the never-created first file is reported with
// duration zero, then the end without error; a second finishWriting adds nothing.
TEST(TsAssetWriter, FinishBeforeAnyWrite) {
    const fs::path dir = freshDir("empty");
    Events events;
    auto writer = makeWriter(dir / "0.ts", events);
    EXPECT_EQ(writer->status(), Status::unknown);
    writer->finishWriting();
    EXPECT_EQ(writer->status(), Status::completed);
    writer->finishWriting();
    ASSERT_TRUE(events.waitForFinish());
    events.settle();
    std::lock_guard lock(events.mutex);
    ASSERT_EQ(events.fragments.size(), 1u);
    EXPECT_EQ(events.fragments[0].path, (dir / "0.ts").string());
    EXPECT_EQ(CMTimeCompare(events.fragments[0].duration, kCMTimeZero), 0);
    ASSERT_EQ(events.finishes.size(), 1u);
    EXPECT_EQ(events.finishes[0], nullptr);
    EXPECT_FALSE(fs::exists(dir / "0.ts"));
}

// The disk fills up while the work taken before finishWriting is still being written: the end reports the
// error (not success), the broken fragment is not reported, and the file ends at a whole access unit that
// tscheck and ffmpeg read cleanly.
TEST(TsAssetWriter, WriteFailureWhileDrainingReachesTheEnd) {
    const fs::path dir = freshDir("drain");
    Events events;
    CapturedLog log;
    auto writer = makeWriter(dir / "0.ts", events);
    const CMTime start = CMTimeMake(48000, 48000);
    writer->startSession(start);
    {
        // About 140 KB of audio is queued at once; the limit stops it three quarters of the way, long after
        // finishWriting has been called.
        FileSizeLimit limit(rlim_t(100) * 1000);
        for (int i = 0; i < 200; ++i) {
            ASSERT_TRUE(writer->append(audio(CMTimeMake(48000 + i * 1024, 48000))));
        }
        writer->finishWriting();
        ASSERT_TRUE(events.waitForFinish());
        events.settle();
    }
    {
        std::lock_guard lock(events.mutex);
        ASSERT_EQ(events.finishes.size(), 1u);
        EXPECT_NE(events.finishes[0], nullptr);
        EXPECT_TRUE(events.fragments.empty());
    }
    EXPECT_EQ(writer->status(), Status::failed);
    EXPECT_EQ(log.count("An error happened in TsAssetWriter. Error: "), 1);
    const auto size = fs::file_size(dir / "0.ts");
    EXPECT_GT(size, 50u * 1000);
    EXPECT_EQ(size % 188, 0u);
    const ChildResult check = tscheck({"-q", (dir / "0.ts").string()});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    const ChildResult decode =
        runChild("/usr/bin/ffmpeg", {"-nostdin", "-v", "error", "-i", (dir / "0.ts").string(), "-f", "null", "-"});
    EXPECT_EQ(decode.status, 0);
    EXPECT_EQ(decode.err, "");
}

// The next fragment cannot be created (its folder is gone): the finished fragment is still reported, the
// failure ends the writer once with its error, every later buffer is refused and finishWriting adds nothing.
TEST(TsAssetWriter, WriteFailureInTheMiddleEndsTheWriterOnce) {
    const fs::path dir = freshDir("middle");
    Events events;
    CapturedLog log;
    auto writer = makeWriter(dir / "0.ts", events);
    writer->startSession(CMTimeMake(30, 30));
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(writer->append(video(CMTimeMake(30 + i, 30))));
    }
    writer->setUrl(ns::URL::fileURLWithPath((dir / "missing" / "1.ts").string()));
    bool refused = false;
    for (int i = 10; i < 300 && !refused; ++i) {
        refused = !writer->append(video(CMTimeMake(30 + i, 30)));
        if (i > 20) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    EXPECT_TRUE(refused) << "buffers are still taken after the writer failed";
    ASSERT_TRUE(events.waitForFinish());
    writer->finishWriting();
    events.settle();
    std::lock_guard lock(events.mutex);
    ASSERT_EQ(events.fragments.size(), 1u);
    EXPECT_EQ(events.fragments[0].path, (dir / "0.ts").string());
    // Ten frames, and the key frame that opened the next fragment.
    EXPECT_EQ(CMTimeCompare(events.fragments[0].duration, CMTimeMake(11, 30)), 0);
    ASSERT_EQ(events.finishes.size(), 1u);
    EXPECT_NE(events.finishes[0], nullptr);
    EXPECT_EQ(log.count("An error happened in TsAssetWriter. Error: "), 1);
    const ChildResult check = tscheck({"-q", "--file-starts-keyframe", (dir / "0.ts").string()});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
}

// Without video, audio opens the next fragment. Such fragments count by their audio: each from where the one
// before ended, so that their durations add up to the length of the audio in the files.
TEST(TsAssetWriter, AudioAloneSwitchesFragments) {
    const fs::path dir = freshDir("audio");
    Events events;
    auto writer = makeWriter(dir / "0.ts", events);
    writer->startSession(CMTimeMake(48000, 48000));
    CMTimeValue at = 48000;
    for (int fragment = 1; fragment <= 2; ++fragment) {
        for (int i = 0; i < 40; ++i, at += 1024) {
            ASSERT_TRUE(writer->append(audio(CMTimeMake(at, 48000))));
        }
        writer->setUrl(ns::URL::fileURLWithPath((dir / (std::to_string(fragment) + ".ts")).string()));
    }
    for (int i = 0; i < 5; ++i, at += 1024) {
        ASSERT_TRUE(writer->append(audio(CMTimeMake(at, 48000))));
    }
    writer->finishWriting();
    ASSERT_TRUE(events.waitForFinish());
    events.settle();
    std::lock_guard lock(events.mutex);
    ASSERT_EQ(events.fragments.size(), 3u);
    double listed = 0;
    std::vector<fs::path> paths;
    std::vector<std::string> files;
    for (std::size_t i = 0; i < 3; ++i) {
        const fs::path file = dir / (std::to_string(i) + ".ts");
        EXPECT_EQ(events.fragments[i].path, file.string());
        EXPECT_GT(CMTimeGetSeconds(events.fragments[i].duration), 0) << i;
        listed += CMTimeGetSeconds(events.fragments[i].duration);
        paths.push_back(file);
        files.push_back(file.string());
    }
    EXPECT_NEAR(listed, mediaLength(paths), 0.001);
    EXPECT_EQ(events.finishes, std::vector<ns::ErrorPtr>{nullptr});
    std::vector<std::string> args = {"-q", "--file-starts-psi", "--pts-increasing"};
    args.insert(args.end(), files.begin(), files.end());
    const ChildResult check = tscheck(args);
    EXPECT_EQ(check.status, 0) << check.out << check.err;
}

namespace {

// One HLS encoder in a fresh folder, with its callbacks recorded.
struct Hls {
    explicit Hls(const std::string& name, double segmentSeconds = 5.0) : dir(freshDir(name)) {
        encoder = HlsEncoder::create(kSize, kSize, 300000, 30, false,
                                     ns::URL::fileURLWithPath((dir / "playlist.m3u8").string()), segmentSeconds);
        encoder->onStart = [this] {
            ++starts;
            fileAtStart = fs::exists(dir / "0.ts");
            startedAt = current;
            startedOnCaller = std::this_thread::get_id() == caller;
        };
        encoder->onFragmentWritten = [this](const ns::URL& url, CMTime d) {
            EXPECT_EQ(starts, 1) << "a fragment before the start";
            const fs::path playlist = dir / "playlist.m3u8";
            playlistAtFragment.push_back(fs::exists(playlist) ? readFile(playlist) : "");
            events.fragment(url, d);
        };
        encoder->onFinish = [this](ns::ErrorPtr e) { events.finish(std::move(e), dir / "playlist.m3u8"); };
    }
    bool append(const CMSampleBufferRef& b) {
        bool ok = encoder->appendBuffer(b);
        ++current;
        return ok;
    }

    fs::path dir;
    std::shared_ptr<HlsEncoder> encoder;
    Events events;
    std::thread::id caller = std::this_thread::get_id();
    int starts = 0;
    int current = 0;
    int startedAt = -1;
    bool startedOnCaller = false;
    bool fileAtStart = false; // 0.ts existed when onStart came
    // The playlist on disk as each fragment was reported ("" when there was none), on the writer's queue.
    std::vector<std::string> playlistAtFragment;
};

} // namespace

TEST(HlsEncoder, WhichBuffersAreTaken) {
    auto v = [](int n) { return video(CMTimeMake(n, 30)); };
    struct Case {
        const char* name;
        std::vector<CMSampleBufferRef> buffers;
        std::vector<bool> taken;
        int startedAt; // index of the buffer whose append called onStart, -1 for none
    };
    const std::vector<Case> cases = {
        {"the first five are refused, video or not",
         {v(1), audio(CMTimeMake(1700, 48000)), v(2), v(3), v(4), v(5), v(6)},
         {false, false, false, false, false, true, true},
         5},
        {"audio waits for the first non-audio buffer",
         {v(1), v(2), v(3), v(4), v(5), audio(CMTimeMake(10000, 48000)), v(6), audio(CMTimeMake(10000, 48000))},
         {false, false, false, false, false, false, true, true},
         6},
        {"a time value of 0 is refused at any point, whatever the timescale",
         {v(1), v(2), v(3), v(4), v(5), video(CMTimeMake(0, 30)), v(6), video(CMTimeMake(0, 600)),
          video(kCMTimeInvalid), v(7)},
         {false, false, false, false, false, false, true, false, false, true},
         6},
        {"data not ready",
         {v(1), v(2), v(3), v(4), v(5), video(CMTimeMake(6, 30), CMTimeMake(1, 30), false), v(7)},
         {false, false, false, false, false, false, true},
         6},
        // The writer refuses it, but it started the recording, so audio is taken right after.
        {"a buffer without format description starts the recording",
         {v(1), v(2), v(3), v(4), v(5), withoutFormat(CMTimeMake(6, 30)), audio(CMTimeMake(10000, 48000))},
         {false, false, false, false, false, false, true},
         5},
    };
    for (const auto& c : cases) {
        Hls hls("gate");
        std::vector<bool> taken;
        for (const auto& b : c.buffers) {
            taken.push_back(hls.append(b));
        }
        EXPECT_EQ(taken, c.taken) << c.name;
        EXPECT_EQ(hls.starts, c.startedAt < 0 ? 0 : 1) << c.name;
        EXPECT_EQ(hls.startedAt, c.startedAt) << c.name;
        EXPECT_TRUE(hls.startedOnCaller) << c.name;
        hls.encoder->stopWriting();
        EXPECT_TRUE(hls.events.waitForFinish()) << c.name;
    }
}

// Before anything was taken the end comes at once, inside stopWriting, and leaves no file at all.
TEST(HlsEncoder, StopBeforeStart) {
    Hls hls("early");
    for (int i = 1; i <= 3; ++i) {
        EXPECT_FALSE(hls.append(video(CMTimeMake(i, 30))));
    }
    hls.encoder->stopWriting();
    {
        std::lock_guard lock(hls.events.mutex);
        ASSERT_EQ(hls.events.finishes.size(), 1u) << "onFinish did not come inside stopWriting";
        EXPECT_EQ(hls.events.finishes[0], nullptr);
        EXPECT_EQ(hls.events.finishThread, hls.caller);
    }
    hls.encoder->stopWriting();
    for (int i = 4; i <= 8; ++i) {
        EXPECT_FALSE(hls.append(video(CMTimeMake(i, 30))));
    }
    hls.events.settle();
    std::lock_guard lock(hls.events.mutex);
    EXPECT_EQ(hls.events.finishes.size(), 1u);
    EXPECT_EQ(hls.starts, 0);
    EXPECT_TRUE(fs::is_empty(hls.dir));
}

// A recording of 100 taken frames with 1 s segments: a split is asked for when more than 1 s was taken (the
// 31st frame), the next frame is the forced key frame that opens the next file and still counts in the one it
// closes. The callbacks come as the encoder contract says, and the playlist lists exactly what was reported.
TEST(HlsEncoder, SegmentsCallbacksAndPlaylist) {
    Hls hls("record", 1.0);
    for (int n = 1; n <= 105; ++n) {
        hls.append(video(CMTimeMake(n, 30)));
        if (n > 5) {
            hls.append(audio(CMTimeMake(CMTimeValue(n) * 1600, 48000), 1600));
        }
    }
    hls.encoder->stopWriting();
    ASSERT_TRUE(hls.events.waitForFinish());
    EXPECT_FALSE(hls.append(video(CMTimeMake(106, 30)))) << "a buffer taken after the end";
    hls.encoder->stopWriting();
    hls.events.settle();

    EXPECT_EQ(hls.starts, 1);
    EXPECT_EQ(hls.startedAt, 5);
    EXPECT_FALSE(hls.fileAtStart) << "onStart came after the first buffer was written";
    std::lock_guard lock(hls.events.mutex);
    ASSERT_EQ(hls.events.finishes.size(), 1u);
    EXPECT_EQ(hls.events.finishes[0], nullptr);
    EXPECT_NE(hls.events.finishThread, hls.caller);
    EXPECT_TRUE(hls.events.playlistExistedAtFinish) << "onFinish came before the playlist was written";
    const std::vector<std::pair<std::string, CMTime>> expected = {{"0.ts", CMTimeMake(32, 30)},
                                                                  {"1.ts", CMTimeMake(31, 30)},
                                                                  {"2.ts", CMTimeMake(31, 30)},
                                                                  {"3.ts", CMTimeMake(6, 30)}};
    ASSERT_EQ(hls.events.fragments.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(hls.events.fragments[i].path, (hls.dir / expected[i].first).string());
        EXPECT_EQ(CMTimeCompare(hls.events.fragments[i].duration, expected[i].second), 0) << i;
        EXPECT_NE(hls.events.fragments[i].thread, hls.caller) << "not on the writer's callback queue";
    }
    EXPECT_EQ(readFile(hls.dir / "playlist.m3u8"),
              "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n"
              "#EXTINF:1.0666666666666667,\n0.ts\n#EXTINF:1.0333333333333334,\n1.ts\n#EXTINF:1.0333333333333334,\n"
              "2.ts\n#EXTINF:0.2,\n3.ts\n#EXT-X-ENDLIST");
    // While it records, each finished segment is listed in an open (EVENT) playlist without the end tag before
    // it is reported.
    const std::string head = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n"
                             "#EXT-X-PLAYLIST-TYPE:EVENT\n#EXTINF:1.0666666666666667,\n0.ts\n";
    const std::string two = head + "#EXTINF:1.0333333333333334,\n1.ts\n";
    const std::string three = two + "#EXTINF:1.0333333333333334,\n2.ts\n";
    EXPECT_EQ(hls.playlistAtFragment, (std::vector<std::string>{head, two, three, three + "#EXTINF:0.2,\n3.ts\n"}));
    EXPECT_FALSE(fs::exists(hls.dir / "playlist.m3u8.tmp"));
    std::vector<std::string> files;
    for (const char* f : {"0.ts", "1.ts", "2.ts", "3.ts"}) {
        files.push_back((hls.dir / f).string());
    }
    std::vector<std::string> args = {"-q", "--pts-increasing"};
    args.insert(args.end(), files.begin(), files.end());
    ChildResult check = tscheck(args);
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    args = {"-q", "--file-starts-keyframe"};
    args.insert(args.end(), files.begin() + 1, files.end());
    check = tscheck(args);
    EXPECT_EQ(check.status, 0) << check.out << check.err;
}

// A segment that cannot be written ends the recording with that failure, naming the file and the cause, and
// not with the playlist's complaint; the segments finished before stay listed in the final playlist.
TEST(HlsEncoder, WriteFailureIsTheReportedCause) {
    struct Case {
        const char* name;
        std::string badFile; // the segment that cannot be written
        std::string cause;   // in the error's description
        std::vector<std::string> listed;
        rlim_t sizeLimit = 0; // for the first segment
    };
    const std::vector<Case> cases = {
        {"a folder where the second segment's file would go", "1.ts", "Is a directory", {"0.ts"}},
        {"the first segment runs into the file-size limit", "0.ts", "File too large", {}, 8192},
        {"the first write of the first segment fails", "0.ts", "File too large", {}, 100},
    };
    for (const auto& c : cases) {
        Hls hls("fail", 1.0);
        CapturedLog log;
        std::optional<FileSizeLimit> limit;
        if (c.sizeLimit > 0) {
            limit.emplace(c.sizeLimit);
        } else {
            fs::create_directory(hls.dir / c.badFile);
        }
        for (int n = 1; n <= 105; ++n) {
            hls.append(video(CMTimeMake(n, 30)));
        }
        hls.encoder->stopWriting();
        ASSERT_TRUE(hls.events.waitForFinish()) << c.name;
        hls.events.settle();
        limit.reset();
        std::lock_guard lock(hls.events.mutex);
        ASSERT_EQ(hls.events.finishes.size(), 1u) << c.name;
        const ns::ErrorPtr error = hls.events.finishes[0];
        ASSERT_NE(error, nullptr) << c.name;
        EXPECT_NE(error->domain(), M3U8GeneratorError().domain()) << c.name << ": " << error->description();
        EXPECT_EQ(error->userInfo()[ns::NSFilePathErrorKey], (hls.dir / c.badFile).string()) << c.name;
        EXPECT_NE(error->description().find(c.cause), std::string::npos) << c.name << ": " << error->description();
        EXPECT_EQ(log.count("An error happened in TsAssetWriter. Error: "), 1) << c.name;
        std::vector<std::string> reported;
        for (const auto& f : hls.events.fragments) {
            reported.push_back(fs::path(f.path).filename().string());
        }
        EXPECT_EQ(reported, c.listed) << c.name;
        for (const auto& e : fs::directory_iterator(hls.dir)) {
            EXPECT_FALSE(e.is_regular_file() && e.file_size() == 0) << c.name << ": empty " << e.path();
        }
        if (c.listed.empty()) {
            EXPECT_FALSE(fs::exists(hls.dir / "playlist.m3u8")) << c.name;
        } else {
            const std::string playlist = readFile(hls.dir / "playlist.m3u8");
            EXPECT_NE(playlist.find("#EXT-X-PLAYLIST-TYPE:VOD\n#EXTINF:1.0666666666666667,\n0.ts\n#EXT-X-ENDLIST"),
                      std::string::npos)
                << c.name << ": " << playlist;
        }
    }
}

namespace {

// A file system mounted over a folder while it lives (a tmpfs, or the folder bound onto itself read-only);
// mounted() is false where this process may not mount (not root).
class Mount {
public:
    static Mount tmpfs(const fs::path& dir, std::size_t bytes) {
        Mount m(dir);
        const std::string options = "size=" + std::to_string(bytes);
        m.mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
        return m;
    }
    static Mount readOnly(const fs::path& dir) {
        Mount m(dir);
        m.mounted_ = ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0;
        if (m.mounted_ && ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
            ADD_FAILURE() << "the bind mount of " << dir << " stays writable";
        }
        return m;
    }
    Mount(Mount&& other) noexcept : dir_(std::move(other.dir_)), mounted_(std::exchange(other.mounted_, false)) {}
    Mount& operator=(Mount&&) = delete;
    ~Mount() {
        if (mounted_) {
            ::umount2(dir_.c_str(), MNT_DETACH);
        }
    }
    bool mounted() const { return mounted_; }
    // A tmpfs that can hold only `bytes` from now on (never less than it holds already).
    bool shrink(std::size_t bytes) const {
        const std::string options = "size=" + std::to_string(bytes);
        return ::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT, options.c_str()) == 0;
    }

private:
    explicit Mount(fs::path dir) : dir_(std::move(dir)) {}
    fs::path dir_;
    bool mounted_ = false;
};

std::uintmax_t bytesIn(const fs::path& dir) {
    std::uintmax_t total = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        total += e.is_regular_file() ? e.file_size() : 0;
    }
    return total;
}

} // namespace

// The folder changes under a recording of 1 s segments once 0.ts has been reported. Whatever happens, a segment
// is reported only while its file is there and listed in the playlist, the recording ends with an error that
// names what failed, and the playlist left behind lists exactly the reported segments: the final one with its
// end tag wherever it can still be written.
TEST(HlsEncoder, FolderTroubleAfterTheFirstSegment) {
    struct Case {
        const char* name;
        // Before the recording (false: cannot be set up here, the case is skipped).
        std::function<bool(const fs::path& dir, std::optional<Mount>&)> before;
        // Once 0.ts has been reported, with 1.ts open.
        std::function<void(const fs::path& dir, std::optional<Mount>&)> after;
        std::string failed; // the file the error names, "" for any
        bool finalPlaylist; // the playlist left behind is the final one
    };
    const auto none = [](const fs::path&, std::optional<Mount>&) { return true; };
    const std::vector<Case> cases = {
        {"the open segment's file is removed", none,
         [](const fs::path& dir, std::optional<Mount>&) { fs::remove(dir / "1.ts"); }, "1.ts", true},
        {"the folder is removed", none, [](const fs::path& dir, std::optional<Mount>&) { fs::remove_all(dir); }, "",
         false},
        // What a playlist update needs first: its temporary file.
        {"the playlist's temporary file cannot be made", none,
         [](const fs::path& dir, std::optional<Mount>&) { fs::create_directory(dir / "playlist.m3u8.tmp"); },
         "playlist.m3u8", false},
        {"the folder is made read-only (root only)", none,
         [](const fs::path& dir, std::optional<Mount>& mount) {
             mount.emplace(Mount::readOnly(dir));
             if (!mount->mounted()) {
                 ADD_FAILURE() << "the folder could be mounted before but not now";
             }
         },
         "playlist.m3u8", false},
        {"the disk fills up (root only)",
         [](const fs::path& dir, std::optional<Mount>& mount) {
             mount.emplace(Mount::tmpfs(dir, 4 << 20));
             return mount->mounted();
         },
         [](const fs::path& dir, std::optional<Mount>& mount) {
             // Room for a little more than half a segment.
             EXPECT_TRUE(mount->shrink((bytesIn(dir) / 2 + 4096 * 6) / 4096 * 4096 + 4096 * 4));
         },
         "", true},
    };
    const bool mayMount = Mount::tmpfs(freshDir("probe"), 4096).mounted();
    // One case; its fatal failures end only that case.
    const auto record = [](const Case& c) {
        Hls hls("trouble", 1.0);
        std::optional<Mount> mount;
        ASSERT_TRUE(c.before(hls.dir, mount));
        CapturedLog log;
        int n = 1;
        for (; n <= 40; ++n) {
            hls.append(video(CMTimeMake(n, 30)));
        }
        {
            // 0.ts is reported once the key frame that opens 1.ts has reached the writer.
            std::unique_lock lock(hls.events.mutex);
            ASSERT_TRUE(hls.events.changed.wait_for(lock, std::chrono::seconds(60),
                                                    [&] { return !hls.events.fragments.empty(); }));
        }
        c.after(hls.dir, mount);
        for (; n <= 130; ++n) {
            hls.append(video(CMTimeMake(n, 30)));
        }
        hls.encoder->stopWriting();
        ASSERT_TRUE(hls.events.waitForFinish());
        hls.events.settle();

        std::vector<std::string> reported;
        ns::ErrorPtr error;
        {
            std::lock_guard lock(hls.events.mutex);
            ASSERT_EQ(hls.events.finishes.size(), 1u);
            error = hls.events.finishes[0];
            for (const auto& f : hls.events.fragments) {
                // 0.ts was there when it was reported.
                EXPECT_TRUE(reported.empty() || fs::exists(f.path)) << "reported but not there: " << f.path;
                reported.push_back(fs::path(f.path).filename().string());
            }
        }
        ASSERT_NE(error, nullptr) << "the recording ended as if nothing had happened";
        if (!c.failed.empty()) {
            const std::string named = error->userInfo()[ns::NSFilePathErrorKey] + " " + error->description();
            EXPECT_NE(named.find(c.failed), std::string::npos) << error->description();
        }
        ASSERT_FALSE(reported.empty());
        EXPECT_EQ(reported.front(), "0.ts");
        if (fs::exists(hls.dir)) {
            const std::string playlist = readFile(hls.dir / "playlist.m3u8");
            std::vector<std::string> listed;
            for (const auto& [name, duration] : playlistEntries(hls.dir / "playlist.m3u8")) {
                listed.push_back(name);
            }
            EXPECT_EQ(listed, reported) << playlist;
            const bool final = playlist.find("#EXT-X-PLAYLIST-TYPE:VOD\n") != std::string::npos &&
                               playlist.ends_with("\n#EXT-X-ENDLIST");
            EXPECT_EQ(final, c.finalPlaylist) << playlist;
        }
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!mayMount && std::string(c.name).find("root only") != std::string::npos) {
            std::cout << "skipped (cannot mount here): " << c.name << "\n";
            continue;
        }
        record(c);
    }
}

// One recorder process per output folder: a second process is refused while a recording holds the folder, gets
// it once that recording has ended, and gets it from a holder that was killed. Within one process the folder is
// shared (the recording session orders recordings into one folder), and the lock leaves no file behind.
TEST(HlsEncoder, OneRecorderProcessPerFolder) {
    const fs::path dir = freshDir("held");
    const auto otherProcess = [&](const std::string& mode) { return runChild(FOLDER_CHILD, {dir.string(), mode}); };
    const ns::URL playlist = ns::URL::fileURLWithPath((dir / "playlist.m3u8").string());
    {
        Events events;
        auto first = HlsEncoder::create(kSize, kSize, 300000, 30, true, playlist, 5.0);
        first->onFinish = [&](ns::ErrorPtr e) { events.finish(std::move(e)); };
        EXPECT_EQ(otherProcess("try").status, 3) << "a second process took the folder of a recording";
        std::shared_ptr<HlsEncoder> sameProcess;
        EXPECT_NO_THROW(sameProcess = HlsEncoder::create(kSize, kSize, 300000, 30, true, playlist, 5.0));
        EXPECT_EQ(otherProcess("try").status, 3);
        first->stopWriting();
        ASSERT_TRUE(events.waitForFinish());
        EXPECT_EQ(otherProcess("try").status, 3) << "let go while another recording of this process holds it";
        if (sameProcess) {
            sameProcess->stopWriting();
        }
        // Both have ended, though they still exist.
        EXPECT_EQ(otherProcess("try").status, 0) << "still held after the recordings ended";
    }
    EXPECT_EQ(otherProcess("kill").status, 128 + SIGKILL);
    EXPECT_NO_THROW(HlsEncoder::create(kSize, kSize, 300000, 30, true, playlist, 5.0)->stopWriting())
        << "a killed holder left the folder unusable";
    EXPECT_TRUE(fs::is_empty(dir));
}

TEST(HlsEncoder, RefusesSettingsThatWouldSplitOnEveryFrame) {
    const fs::path dir = freshDir("settings");
    const ns::URL playlist = ns::URL::fileURLWithPath((dir / "playlist.m3u8").string());
    struct Case {
        std::int64_t width, height, fps;
        double segment;
    };
    for (const Case c : {Case{0, 0, 30, 5.0}, Case{640, 0, 30, 5.0}, Case{640, 360, 0, 5.0}, Case{640, 360, -30, 5.0},
                         Case{640, 360, 30, 0.4}}) {
        EXPECT_THROW(HlsEncoder::create(c.width, c.height, 1000000, c.fps, false, playlist, c.segment),
                     HlsEncoder::ConfigurationError)
            << c.width << "x" << c.height << " " << c.fps << " fps, " << c.segment << " s";
    }
    EXPECT_TRUE(fs::is_empty(dir));
}

// The owner lets go of the encoder from inside onFinish: encoder, writer and their queues are then released on
// the writer's own callback queue, which must neither wait for itself nor touch freed state.
TEST(HlsEncoder, OwnerMayReleaseTheEncoderInOnFinish) {
    const fs::path dir = freshDir("release");
    auto encoder = HlsEncoder::create(kSize, kSize, 300000, 30, true,
                                      ns::URL::fileURLWithPath((dir / "playlist.m3u8").string()), 5.0);
    std::mutex mutex;
    std::condition_variable released;
    bool done = false;
    std::shared_ptr<HlsEncoder> holder = encoder;
    encoder->onFinish = [&](const ns::ErrorPtr& error) {
        EXPECT_EQ(error, nullptr);
        std::lock_guard lock(mutex);
        holder.reset();
        done = true;
        released.notify_all();
    };
    for (int n = 1; n <= 40; ++n) {
        encoder->appendBuffer(video(CMTimeMake(n, 30)));
    }
    std::weak_ptr<HlsEncoder> watch = encoder;
    encoder->stopWriting();
    encoder.reset();
    std::unique_lock lock(mutex);
    ASSERT_TRUE(released.wait_for(lock, std::chrono::seconds(60), [&] { return done; }));
    lock.unlock();
    for (int i = 0; i < 100 && !watch.expired(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(fs::exists(dir / "playlist.m3u8"));
}

// The finish comes right after a split (1 s segments: the 31st taken frame asks for it, the next one is the key
// frame that opens 1.ts). Whatever the last segment holds, every segment file on disk was reported and is listed,
// decodes cleanly, and the listed durations add up to the media's length.
TEST(HlsEncoder, FinishRightAfterASplit) {
    struct Case {
        const char* name;
        int lastFrame;       // the last frame appended, n/30 s; 36 asks for the split
        int audioAfter;      // frame stretches of audio appended after the last frame; -1 for no audio at all
        bool afterTheSwitch; // that audio comes once the key frame has opened 1.ts (0.ts was reported)
        std::vector<std::string> segments;
        // How much longer than the media the listed durations may be: the key frame alone in the last segment is
        // already counted by the segment it closed, and is listed with at least its own frame again.
        double extra;
    };
    const std::vector<Case> cases = {
        {"one frame after the split, 0.2 s of audio in the last segment", 37, 6, true, {"0.ts", "1.ts"}, 0},
        {"one frame after the split, with its audio", 37, 0, false, {"0.ts", "1.ts"}, 1.0 / 30},
        {"one frame after the split, no audio", 37, -1, false, {"0.ts", "1.ts"}, 1.0 / 30},
        {"two frames after the split", 38, 0, false, {"0.ts", "1.ts"}, 0},
        {"finish exactly at the split", 36, 0, false, {"0.ts"}, 0},
        {"finish exactly at the split, no audio", 36, -1, false, {"0.ts"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Hls hls("split-end", 1.0);
        auto audioOf = [&](int n) { hls.append(audio(CMTimeMake(CMTimeValue(n) * 1600, 48000), 1600)); };
        for (int n = 1; n <= c.lastFrame; ++n) {
            hls.append(video(CMTimeMake(n, 30)));
            if (n > 5 && c.audioAfter >= 0) {
                audioOf(n);
            }
        }
        if (c.afterTheSwitch) {
            std::unique_lock lock(hls.events.mutex);
            ASSERT_TRUE(hls.events.changed.wait_for(lock, std::chrono::seconds(60),
                                                    [&] { return !hls.events.fragments.empty(); }));
        }
        for (int n = c.lastFrame + 1; n <= c.lastFrame + c.audioAfter; ++n) {
            audioOf(n);
        }
        hls.encoder->stopWriting();
        ASSERT_TRUE(hls.events.waitForFinish());
        hls.events.settle();

        std::vector<std::string> onDisk;
        for (const auto& e : fs::directory_iterator(hls.dir)) {
            onDisk.push_back(e.path().filename().string());
        }
        std::sort(onDisk.begin(), onDisk.end());
        std::vector<std::string> expectedOnDisk = c.segments;
        expectedOnDisk.push_back("playlist.m3u8");
        EXPECT_EQ(onDisk, expectedOnDisk);
        std::vector<std::string> reported;
        {
            std::lock_guard lock(hls.events.mutex);
            ASSERT_EQ(hls.events.finishes, std::vector<ns::ErrorPtr>{nullptr});
            for (const auto& f : hls.events.fragments) {
                reported.push_back(fs::path(f.path).filename().string());
            }
        }
        EXPECT_EQ(reported, c.segments);
        const auto entries = playlistEntries(hls.dir / "playlist.m3u8");
        std::vector<std::string> listed;
        double listedLength = 0;
        for (const auto& [name, duration] : entries) {
            listed.push_back(name);
            listedLength += duration;
            EXPECT_GT(duration, 0) << name;
        }
        EXPECT_EQ(listed, c.segments);

        std::vector<fs::path> files;
        for (const std::string& segment : c.segments) {
            const fs::path file = hls.dir / segment;
            const ChildResult decode = runChild(
                "/usr/bin/ffmpeg", {"-nostdin", "-v", "error", "-f", "mpegts", "-i", file.string(), "-f", "null", "-"});
            EXPECT_EQ(decode.status, 0) << segment;
            EXPECT_EQ(decode.err, "") << segment;
            files.push_back(file);
        }
        // A millisecond for the 90 kHz ticks and the six decimals ffprobe prints.
        EXPECT_NEAR(listedLength, mediaLength(files) + c.extra, 0.001);
    }
}

// No video reaches the writer, but audio does (a buffer without format description started the recording): the
// audio is listed by its own length instead of the recording ending without playlist.
TEST(HlsEncoder, AudioWithoutVideoIsListed) {
    Hls hls("audio-only");
    for (int n = 1; n <= 5; ++n) {
        hls.append(video(CMTimeMake(n, 30)));
    }
    hls.append(withoutFormat(CMTimeMake(6, 30)));
    for (int n = 6; n < 36; ++n) {
        EXPECT_TRUE(hls.append(audio(CMTimeMake(CMTimeValue(n) * 1600, 48000), 1600)));
    }
    hls.encoder->stopWriting();
    ASSERT_TRUE(hls.events.waitForFinish());
    hls.events.settle();
    {
        std::lock_guard lock(hls.events.mutex);
        EXPECT_EQ(hls.events.finishes, std::vector<ns::ErrorPtr>{nullptr});
        ASSERT_EQ(hls.events.fragments.size(), 1u);
    }
    const auto entries = playlistEntries(hls.dir / "playlist.m3u8");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].first, "0.ts");
    EXPECT_NEAR(entries[0].second, mediaLength({hls.dir / "0.ts"}), 0.001);
}
