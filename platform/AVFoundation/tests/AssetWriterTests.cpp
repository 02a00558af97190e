// The MP4 asset writer, checked through its files with ffprobe and ffmpeg.

#include <AVFoundation/AVAssetWriter.h>
#include <AVFoundation/AVAssetWriterTesting.h>
#include <Foundation/NSError.h>
#include <Foundation/PlatformException.h>

#include <TestSupport/BgraFrames.h>
#include <TestSupport/CommandOutput.h>
#include <TestSupport/FileSizeLimit.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using avf::AVAssetWriter;
using avf::AVAssetWriterInput;
using Status = avf::AVAssetWriterStatus;

// The checks below compare whole strings, so the output has to come without its final newline.
std::string run(const std::string& command) {
    return testsupport::commandOutputTrimmed(command);
}

// Types of the top-level boxes, in file order.
std::vector<std::string> topLevelBoxes(const fs::path& file) {
    std::ifstream f(file, std::ios::binary);
    std::vector<std::string> boxes;
    std::uint64_t offset = 0;
    const std::uint64_t end = fs::file_size(file);
    // A box header takes 8 bytes, four of size and four of type; a shorter rest at the end of the
    // file is ignored.
    while (offset + 8 <= end) {
        unsigned char h[16];
        f.seekg(std::streamoff(offset));
        f.read(reinterpret_cast<char*>(h), 8);
        // The size is big-endian and counts the header itself: the bytes 00 00 00 20 give 32, so
        // the next box starts 32 bytes further on.
        std::uint64_t size = (std::uint64_t(h[0]) << 24) | (h[1] << 16) | (h[2] << 8) | h[3];
        boxes.emplace_back(reinterpret_cast<char*>(h + 4), 4);
        // A size of 1 says that the real size follows the type as a 64-bit number, which large
        // mdat boxes use.
        if (size == 1) {
            f.read(reinterpret_cast<char*>(h + 8), 8);
            size = 0;
            for (int i = 8; i < 16; ++i) {
                size = (size << 8) | h[i];
            }
        }
        // A size below 8 cannot cover its own header, and 0 would keep the loop at the same offset
        // for ever. The type of that box is already in the list.
        if (size < 8) {
            break;
        }
        offset += size;
    }
    return boxes;
}

// Gives -1 for a missing entry, which would sort before every real index. Tests that compare
// positions therefore assert first that both are at least 0.
int indexOf(const std::vector<std::string>& v, const std::string& s) {
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] == s) {
            return int(i);
        }
    }
    return -1;
}

// The valid settings from which the tests start. The key frame interval of 210 is longer than the
// longest clip written here, which has 90 frames.
avf::SettingsDictionary videoSettings(int width = 320, int height = 240) {
    return {
        {std::string(avf::AVVideoCodecKey), avf::AVVideoCodecH264},
        {std::string(avf::AVVideoWidthKey), width},
        {std::string(avf::AVVideoHeightKey), height},
        {std::string(avf::AVVideoCompressionPropertiesKey),
         avf::SettingsDictionary{
             {std::string(avf::AVVideoAverageBitRateKey), 800000},
             {std::string(avf::AVVideoExpectedSourceFrameRateKey), 30},
             {std::string(avf::AVVideoMaxKeyFrameIntervalKey), 210},
             {std::string(avf::AVVideoProfileLevelKey), avf::AVVideoProfileLevelH264BaselineAutoLevel},
         }},
    };
}

// Frame n of a moving pattern, stamped n/30 s after `start` seconds, lasting 1/30 s.
CMSampleBufferRef frame(int n, double startSeconds = 0, int w = 320, int h = 240, bool ready = true) {
    // The bytes are blue, green, red and alpha. Each colour depends on n, so successive frames
    // differ and the encoder has real work. The casts keep the low 8 bits: x = 300 in frame 0
    // gives blue 44.
    CVPixelBufferRef pb = testsupport::bgraPixelBuffer(w, h, [n](int x, int y, std::uint8_t* p) {
        p[0] = std::uint8_t(x + n * 4);
        p[1] = std::uint8_t(y * 2 + n);
        p[2] = std::uint8_t((x ^ y) + n);
        p[3] = 255;
    });
    CMVideoFormatDescriptionRef format;
    EXPECT_EQ(CMVideoFormatDescriptionCreateForImageBuffer(pb, &format), noErr);
    // A timescale of 600 holds 1/30 s exactly, as 20 units. frame(2, 10.0) is thus stamped 10 +
    // 2/30 s, about 10.067 s.
    const CMTime start = CMTimeMakeWithSeconds(startSeconds, 600);
    // The fields are duration, presentation time and decode time. An invalid decode time means
    // that none is given apart from the presentation time.
    CMSampleTimingInfo timing{CMTimeMake(1, 30), CMTimeAdd(start, CMTimeMake(n, 30)), kCMTimeInvalid};
    CMSampleBufferRef sample;
    // With ready false the sample is still created, but marked as having data that is not ready
    // yet.
    EXPECT_EQ(CMSampleBufferCreateForImageBuffer(pb, ready, format, &timing, &sample), noErr);
    return sample;
}

// Waits for one completion handler and records the thread it ran on.
struct Completion {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::thread::id thread;

    // The returned function keeps a plain pointer to this object, so the Completion has to outlive
    // the call. The tests wait on it before it goes out of scope.
    std::function<void()> handler() {
        return [this] {
            std::lock_guard lock(mutex);
            done = true;
            thread = std::this_thread::get_id();
            // Notifying with the mutex held keeps the waiter from returning, and destroying the
            // condition variable, before notify_all has finished.
            cv.notify_all();
        };
    }
    bool wait() {
        std::unique_lock lock(mutex);
        // The predicate covers a handler that ran before wait() was called. A handler that never
        // comes gives false after 60 seconds instead of hanging the run.
        return cv.wait_for(lock, std::chrono::seconds(60), [this] { return done; });
    }
};

class AssetWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The fault switches are global to the process, so they are cleared before and after each
        // test to keep one test's setting out of the next.
        avf::AVAssetWriterTestReset();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id and the test name keep parallel runs apart. Process ids are reused, so a
        // directory left from an earlier run is removed first.
        dir = fs::temp_directory_path() / ("avassetwriter-" + std::to_string(getpid()) + "-" + info->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override {
        avf::AVAssetWriterTestReset();
        fs::remove_all(dir);
    }

    // Copies share the same writer and input, which the concurrency test relies on.
    struct Writer {
        std::shared_ptr<AVAssetWriter> writer;
        std::shared_ptr<AVAssetWriterInput> input;
    };

    // Only sets the pair up. The writer is not started, so a test can choose where to fail, cancel
    // or check the state before the start.
    Writer makeWriter(const fs::path& file, bool optimize = true,
                      const avf::SettingsDictionary& settings = videoSettings()) {
        Writer w;
        w.writer = std::make_shared<AVAssetWriter>(ns::URL::fileURLWithPath(file.string()), avf::AVFileTypeMPEG4);
        w.writer->setShouldOptimizeForNetworkUse(optimize);
        w.input = std::make_shared<AVAssetWriterInput>(avf::AVMediaTypeVideo, settings);
        w.input->setExpectsMediaDataInRealTime(true);
        EXPECT_TRUE(w.writer->canAdd(w.input));
        w.writer->add(w.input);
        return w;
    }

    // Starts, appends frames [0, count) stamped from `firstFrameSeconds` with the session at `sessionSeconds`,
    // finishes and waits.
    Writer writeFile(const fs::path& file, int count, double sessionSeconds = 0, double firstFrameSeconds = 0,
                     bool optimize = true) {
        // The frame times do not depend on the session time, so a caller can leave a gap between
        // the two. With a count of 0 the loop is skipped, and the writer starts and finishes
        // without a frame.
        Writer w = makeWriter(file, optimize);
        EXPECT_TRUE(w.writer->startWriting());
        w.writer->startSession(CMTimeMakeWithSeconds(sessionSeconds, 600));
        for (int n = 0; n < count; ++n) {
            EXPECT_TRUE(w.input->isReadyForMoreMediaData());
            EXPECT_TRUE(w.input->append(frame(n, firstFrameSeconds))) << "frame " << n;
        }
        Completion done;
        w.writer->finishWriting(done.handler());
        EXPECT_TRUE(done.wait());
        return w;
    }

    // Counting frames makes ffprobe decode the stream, so nb_read_frames is what really came out
    // and not a number copied from the header. Error text is merged into the result, where it
    // breaks the comparison with the expected values.
    static std::string probe(const fs::path& file, const std::string& entries) {
        return run("ffprobe -v error -select_streams v -count_frames -show_entries " + entries + " -of csv=p=0 '" +
                   file.string() + "' 2>&1");
    }
    // Decodes the whole file and throws the pictures away; at this log level only errors are
    // printed.
    static std::string decodeErrors(const fs::path& file) {
        return run("ffmpeg -nostdin -v error -i '" + file.string() + "' -f null - 2>&1");
    }

    fs::path dir;
};

TEST_F(AssetWriterTest, WritesConstrainedBaselineH264ThatDecodesCleanly) {
    const fs::path file = dir / "a.mp4";
    Writer w = writeFile(file, 45);
    EXPECT_EQ(w.writer->status(), Status::completed);
    EXPECT_EQ(w.writer->error(), nullptr);
    // The settings ask for Baseline, and the stream has to report the constrained form of it.
    EXPECT_EQ(probe(file, "stream=codec_name,profile,width,height,nb_read_frames"),
              "h264,Constrained Baseline,320,240,45");
    EXPECT_EQ(decodeErrors(file), "");
    // 45 frames of 1/30 s.
    EXPECT_EQ(run("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + file.string() + "'"), "1.500000");
}

TEST_F(AssetWriterTest, NetworkOptimisationPutsTheMovieHeaderFirst) {
    for (bool optimize : {true, false}) {
        const fs::path file = dir / (optimize ? "fast.mp4" : "plain.mp4");
        writeFile(file, 10, 0, 0, optimize);
        const auto boxes = topLevelBoxes(file);
        // A missing box would have index -1 and could pass for the first one, so both must exist
        // before their order is compared.
        ASSERT_GE(indexOf(boxes, "moov"), 0);
        ASSERT_GE(indexOf(boxes, "mdat"), 0);
        // Checks both directions: moov has to come before mdat with the option and after it
        // without.
        EXPECT_EQ(indexOf(boxes, "moov") < indexOf(boxes, "mdat"), optimize) << "optimize " << optimize;
        EXPECT_EQ(decodeErrors(file), "");
    }
}

// A session started before the first frame keeps the gap: the file's media starts that much later.
TEST_F(AssetWriterTest, SessionStartBeforeTheFirstFrameBecomesTheStartTime) {
    const fs::path file = dir / "late.mp4";
    // The session starts at 100 s and the first frame is stamped 105 s, so the file has to start
    // at 105 - 100 = 5 s.
    writeFile(file, 30, 100.0, 105.0);
    const double start =
        std::stod(run("ffprobe -v error -show_entries format=start_time -of csv=p=0 '" + file.string() + "'"));
    EXPECT_NEAR(start, 5.0, 0.001);
    EXPECT_EQ(probe(file, "stream=nb_read_frames"), "30");
    EXPECT_EQ(decodeErrors(file), "");
}

TEST_F(AssetWriterTest, AnExistingFileIsReplaced) {
    const fs::path file = dir / "old.mp4";
    // The old content is no MP4 at all, so finding ftyp as the first box shows that its start was
    // replaced.
    std::ofstream(file) << std::string(100000, 'x');
    writeFile(file, 5);
    EXPECT_EQ(probe(file, "stream=nb_read_frames"), "5");
    EXPECT_EQ(topLevelBoxes(file).front(), "ftyp");
}

TEST_F(AssetWriterTest, ValidatesVideoSettings) {
    // Each helper takes a fresh valid dictionary and changes a single key, so a refusal can only
    // come from that key.
    auto without = [](std::string_view key) {
        auto s = videoSettings();
        s.erase(std::string(key));
        return s;
    };
    auto with = [](std::string_view key, avf::SettingsValue v) {
        auto s = videoSettings();
        s.insert_or_assign(std::string(key), std::move(v));
        return s;
    };
    // The compression settings are a nested dictionary: it is copied out, changed and stored back.
    // insert_or_assign is needed in both places, because a plain insert would keep the value
    // already there.
    auto withCompression = [](std::string_view key, avf::SettingsValue v) {
        auto s = videoSettings();
        auto c = *s.at(std::string(avf::AVVideoCompressionPropertiesKey)).dictionary();
        c.insert_or_assign(std::string(key), std::move(v));
        s.insert_or_assign(std::string(avf::AVVideoCompressionPropertiesKey), c);
        return s;
    };
    struct Case {
        const char* name;
        std::optional<avf::SettingsDictionary> settings;
        avf::AVMediaType type;
        bool ok;
    };
    // The refused cases cover missing keys, wrong value types, numbers out of range and names the
    // writer does not know. A frame rate of 29.97 passes, so that key is not limited to whole
    // numbers.
    const Case cases[] = {
        {"baseline H.264", videoSettings(), avf::AVMediaTypeVideo, true},
        {"no compression properties", without(avf::AVVideoCompressionPropertiesKey), avf::AVMediaTypeVideo, true},
        {"scaling mode", with(avf::AVVideoScalingModeKey, avf::AVVideoScalingModeResizeAspect), avf::AVMediaTypeVideo,
         true},
        {"audio track", videoSettings(), avf::AVMediaTypeAudio, false},
        {"no settings", std::nullopt, avf::AVMediaTypeVideo, false},
        {"no codec", without(avf::AVVideoCodecKey), avf::AVMediaTypeVideo, false},
        {"other codec", with(avf::AVVideoCodecKey, "hvc1"), avf::AVMediaTypeVideo, false},
        {"no height", without(avf::AVVideoHeightKey), avf::AVMediaTypeVideo, false},
        {"zero width", with(avf::AVVideoWidthKey, 0), avf::AVMediaTypeVideo, false},
        {"width as text", with(avf::AVVideoWidthKey, "320"), avf::AVMediaTypeVideo, false},
        {"huge height", with(avf::AVVideoHeightKey, 100000), avf::AVMediaTypeVideo, false},
        {"unknown key", with("AVVideoColorPropertiesKey", 1), avf::AVMediaTypeVideo, false},
        {"bad scaling mode", with(avf::AVVideoScalingModeKey, "Stretch"), avf::AVMediaTypeVideo, false},
        {"compression not a dictionary", with(avf::AVVideoCompressionPropertiesKey, 5), avf::AVMediaTypeVideo, false},
        {"unknown profile", withCompression(avf::AVVideoProfileLevelKey, "H264_Extended"), avf::AVMediaTypeVideo,
         false},
        {"bit rate as text", withCompression(avf::AVVideoAverageBitRateKey, "1M"), avf::AVMediaTypeVideo, false},
        {"negative key interval", withCompression(avf::AVVideoMaxKeyFrameIntervalKey, -1), avf::AVMediaTypeVideo,
         false},
        {"zero frame rate", withCompression(avf::AVVideoExpectedSourceFrameRateKey, 0), avf::AVMediaTypeVideo, false},
        {"fractional frame rate", withCompression(avf::AVVideoExpectedSourceFrameRateKey, 29.97), avf::AVMediaTypeVideo,
         true},
    };
    // No input is ever added to this writer. It takes a single video input, so after an add the
    // later cases would be refused for the wrong reason.
    AVAssetWriter writer(ns::URL::fileURLWithPath((dir / "v.mp4").string()), avf::AVFileTypeMPEG4);
    for (const Case& c : cases) {
        EXPECT_EQ(writer.canApply(c.settings, c.type), c.ok) << c.name;
        // An input can be built even from settings the writer refuses; the verdict comes from
        // canAdd, which has to agree with canApply.
        auto input = std::make_shared<AVAssetWriterInput>(c.type, c.settings);
        EXPECT_EQ(writer.canAdd(input), c.ok) << c.name;
    }
}

TEST_F(AssetWriterTest, AcceptsOneVideoInputBeforeStarting) {
    Writer w = makeWriter(dir / "one.mp4");
    auto second = std::make_shared<AVAssetWriterInput>(avf::AVMediaTypeVideo, videoSettings());
    EXPECT_FALSE(w.writer->canAdd(second));
    // canAdd only answers, while add() with an input that was refused throws.
    EXPECT_THROW(w.writer->add(second), ns::PlatformException);

    AVAssetWriter other(ns::URL::fileURLWithPath((dir / "other.mp4").string()), avf::AVFileTypeMPEG4);
    EXPECT_FALSE(other.canAdd(w.input)) << "an input belongs to one writer";
    // The refusal by the first writer left this input without an owner, so another writer can
    // still take it.
    ASSERT_TRUE(other.canAdd(second));
    other.add(second);
    ASSERT_TRUE(other.startWriting());
    auto late = std::make_shared<AVAssetWriterInput>(avf::AVMediaTypeVideo, videoSettings());
    EXPECT_FALSE(other.canAdd(late)) << "inputs come before startWriting";
    other.cancelWriting();

    // A directory as the target and a file type other than MP4 are rejected by the constructor
    // itself, before there is a writer with a status.
    EXPECT_THROW(AVAssetWriter(ns::URL::fileURLWithPath(dir.string(), true), avf::AVFileTypeMPEG4), ns::Error);
    EXPECT_THROW(AVAssetWriter(ns::URL::fileURLWithPath((dir / "x.mov").string()), "com.apple.quicktime-movie"),
                 ns::Error);
}

TEST_F(AssetWriterTest, RefusesFramesThatHaveNoPlaceInTheFile) {
    Writer w = makeWriter(dir / "r.mp4");
    EXPECT_FALSE(w.input->isReadyForMoreMediaData()) << "not before startWriting";
    EXPECT_FALSE(w.input->append(frame(0)));
    ASSERT_TRUE(w.writer->startWriting());
    EXPECT_FALSE(w.writer->startWriting()) << "a second start";
    EXPECT_EQ(w.writer->status(), Status::writing);
    EXPECT_FALSE(w.input->append(frame(0))) << "not before startSession";
    // The session starts at 10 s. A frame at 9 s is refused, and one stamped exactly 10 s is the
    // earliest that fits.
    w.writer->startSession(CMTimeMake(10, 1));
    EXPECT_FALSE(w.input->append(frame(0, 9.0))) << "before the session start";
    EXPECT_TRUE(w.input->append(frame(0, 10.0)));
    EXPECT_FALSE(w.input->append(frame(0, 10.0))) << "the same time again";
    // Frame 1 is left out on purpose: gaps are allowed. Offered afterwards, it is stamped 10.033
    // s, before the 10.067 s of frame 2, and is refused.
    EXPECT_TRUE(w.input->append(frame(2, 10.0)));
    EXPECT_FALSE(w.input->append(frame(1, 10.0))) << "going back";
    EXPECT_FALSE(w.input->append(frame(3, 10.0, 320, 240, false))) << "data not ready";
    // Frame 3 was refused just above because its data was not ready. Taking it now shows that a
    // refusal does not use up the time stamp.
    EXPECT_TRUE(w.input->append(frame(3, 10.0)));
    EXPECT_EQ(w.writer->status(), Status::writing) << "refusals do not fail the writer";

    // While the switch is on, append() has to refuse as well, not just the readiness query.
    avf::AVAssetWriterTestSetInputsNotReady(true);
    EXPECT_FALSE(w.input->isReadyForMoreMediaData());
    EXPECT_FALSE(w.input->append(frame(4, 10.0)));
    avf::AVAssetWriterTestSetInputsNotReady(false);

    Completion done;
    w.writer->finishWriting(done.handler());
    EXPECT_FALSE(w.input->isReadyForMoreMediaData()) << "not once finishing";
    // Frame 4 would be next in time, so only the finishing state can be the reason for this
    // refusal.
    EXPECT_FALSE(w.input->append(frame(4, 10.0)));
    ASSERT_TRUE(done.wait());
    // The handler must not run on the thread that called finishWriting. The thread id can be read
    // without the lock here, because wait() saw done set under the same mutex.
    EXPECT_NE(done.thread, std::this_thread::get_id());
    EXPECT_EQ(w.writer->status(), Status::completed);
    // Of all the frames offered, 0, 2 and 3 were accepted.
    EXPECT_EQ(probe(dir / "r.mp4", "stream=nb_read_frames"), "3");
    EXPECT_EQ(decodeErrors(dir / "r.mp4"), "");
}

// A started writer that got no frame finishes as an empty movie any reader accepts.
TEST_F(AssetWriterTest, FinishingWithoutFramesCompletesAnEmptyMovie) {
    const fs::path file = dir / "empty.mp4";
    Writer w = writeFile(file, 0);
    EXPECT_EQ(w.writer->status(), Status::completed);
    // The file holds no track at all, not a video track of zero length.
    EXPECT_EQ(run("ffprobe -v error -show_entries format=nb_streams -of csv=p=0 '" + file.string() + "' 2>&1"), "0");
}

TEST_F(AssetWriterTest, FailuresEndInTheFailedStatusWithTheirError) {
    struct Case {
        const char* name;
        fs::path file;
        // The call that is made to fail, or nothing where the path alone causes the failure.
        std::optional<avf::AVAssetWriterTestCall> fault;
        bool startOk;
        std::string domain;
        long code;
    };
    // A missing directory already fails at startWriting. /dev/full can be opened but refuses each
    // write with ENOSPC, so there the start succeeds and the failure comes later.
    const Case cases[] = {
        {"missing directory", dir / "no" / "such.mp4", std::nullopt, false, ns::NSPOSIXErrorDomain, ENOENT},
        {"start fault", dir / "s.mp4", avf::AVAssetWriterTestCall::startWriting, false, avf::AVFoundationErrorDomain,
         avf::AVErrorUnknown},
        {"encoder fault", dir / "e.mp4", avf::AVAssetWriterTestCall::append, true, avf::AVFoundationErrorDomain,
         avf::AVErrorUnknown},
        {"finish fault", dir / "f.mp4", avf::AVAssetWriterTestCall::finishWriting, true, avf::AVFoundationErrorDomain,
         avf::AVErrorUnknown},
        // A full disk: the writes of the muxer fail for real.
        {"disk full", "/dev/full", std::nullopt, true, ns::NSPOSIXErrorDomain, ENOSPC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once for the whole test, so each case has to clear the fault of the one
        // before it.
        avf::AVAssetWriterTestReset();
        if (c.fault) {
            avf::AVAssetWriterTestFailNextCalls(*c.fault);
        }
        Writer w = makeWriter(c.file);
        ASSERT_EQ(w.writer->startWriting(), c.startOk);
        w.writer->startSession(kCMTimeZero);
        for (int n = 0; n < 20; ++n) {
            // The result is ignored because the point of failure differs: after a failed start no
            // frame can be taken, while a finish fault shows only after the loop.
            w.input->append(frame(n));
        }
        Completion done;
        w.writer->finishWriting(done.handler());
        ASSERT_TRUE(done.wait()) << "the completion comes for a failed writer too";
        EXPECT_EQ(w.writer->status(), Status::failed);
        ns::ErrorPtr error = w.writer->error();
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->domain(), c.domain) << error->description();
        EXPECT_EQ(error->code(), c.code) << error->description();
        // Frame 30 is later than the 20 frames offered above, so its time stamp is no reason to
        // refuse it; the failed status is.
        EXPECT_FALSE(w.input->append(frame(30)));
    }
}

// Under a file-size limit smaller than the movie, a frame that would not fit (with the movie header) is not
// written: the file is completed with the frames before it, stays below the limit and decodes, the status is
// completed with the error EFBIG, and no later frame is taken. Only the room of the header is lost beyond what
// the limit forces.
TEST_F(AssetWriterTest, AFileSizeLimitCompletesTheFileWithTheFramesThatFit) {
    constexpr int kFrames = 90;
    for (bool optimize : {true, false}) {
        SCOPED_TRACE(optimize ? "header first" : "header last");
        // The same clip is written without a limit first. Its packet sizes and total length give
        // the numbers for the limited run.
        const fs::path whole = dir / "whole.mp4";
        writeFile(whole, kFrames, 0, 0, optimize);
        std::vector<std::uintmax_t> sizes;
        std::istringstream lines(run("ffprobe -v error -select_streams v -show_entries packet=size -of csv=p=0 '" +
                                     whole.string() + "'"));
        for (std::string line; std::getline(lines, line);) {
            sizes.push_back(std::stoull(line));
        }
        ASSERT_EQ(sizes.size(), std::size_t(kFrames));
        // Half of the full size leaves room for some frames but surely not for all 90.
        const rlim_t limitBytes = fs::file_size(whole) / 2;

        const fs::path file = dir / "limited.mp4";
        Writer w = makeWriter(file, optimize);
        ASSERT_TRUE(w.writer->startWriting());
        w.writer->startSession(kCMTimeZero);
        testsupport::FileSizeLimit limit;
        // Set only once the writer has started, so the limit is met while frames are being written
        // and not on opening the file.
        ASSERT_TRUE(limit.set(limitBytes));
        // Counts the frames append() accepted. This can be more than the file keeps, since a frame
        // may be accepted before its encoded size is known.
        int taken = 0;
        for (int n = 0; n < kFrames; ++n) {
            taken += w.input->append(frame(n)) ? 1 : 0;
            // Real time, so that the encoder's output meets the limit before the last frames are offered.
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        Completion done;
        w.writer->finishWriting(done.handler());
        ASSERT_TRUE(done.wait());
        // Lifted before the checks, so that ffprobe and ffmpeg do not run under it.
        limit.lift();

        EXPECT_LT(taken, kFrames) << "frames were still taken once the file was full";
        // The one case here where a completed writer also carries an error: the file is usable but
        // shorter than what was offered.
        EXPECT_EQ(w.writer->status(), Status::completed);
        ns::ErrorPtr error = w.writer->error();
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->domain(), ns::NSPOSIXErrorDomain);
        EXPECT_EQ(error->code(), EFBIG);
        EXPECT_EQ(error->userInfo()[ns::NSFilePathErrorKey], file.string());
        EXPECT_LE(fs::file_size(file), limitBytes);
        EXPECT_EQ(decodeErrors(file), "");
        // As many frames as fit below the limit with 16 KB to spare for the boxes around them.
        int fit = 0;
        // Counts the leading frames that fit. With a limit of 100000 and frames of 30000 bytes,
        // two fit (60000 + 16384 = 76384) and a third does not (106384). The bound on fit is
        // tested first, so sizes is never read past its end.
        for (std::uintmax_t total = 0; fit < kFrames && total + sizes[fit] + 16384 <= limitBytes; ++fit) {
            total += sizes[fit];
        }
        const int kept = std::stoi(probe(file, "stream=nb_read_frames"));
        // The lower bound catches a writer that gives up too early, the upper one a limit that had
        // no effect.
        EXPECT_GE(kept, fit);
        EXPECT_LT(kept, kFrames);
    }
}

TEST_F(AssetWriterTest, CancelRemovesTheFileItCreated) {
    const fs::path file = dir / "c.mp4";
    Writer w = makeWriter(file);
    ASSERT_TRUE(w.writer->startWriting());
    w.writer->startSession(kCMTimeZero);
    for (int n = 0; n < 10; ++n) {
        ASSERT_TRUE(w.input->append(frame(n)));
    }
    w.writer->cancelWriting();
    EXPECT_EQ(w.writer->status(), Status::cancelled);
    EXPECT_FALSE(w.input->isReadyForMoreMediaData());
    // Frame 10 follows the ten accepted ones, so the cancelled state alone explains the refusal.
    EXPECT_FALSE(w.input->append(frame(10)));
    EXPECT_FALSE(fs::exists(file));

    // Before the start nothing was written, and a file of that name is not the writer's to remove.
    const fs::path kept = dir / "kept.mp4";
    std::ofstream(kept) << "keep";
    Writer idle = makeWriter(kept);
    idle.writer->cancelWriting();
    EXPECT_EQ(idle.writer->status(), Status::cancelled);
    // Cancelled is final, even for a writer that never started.
    EXPECT_FALSE(idle.writer->startWriting());
    EXPECT_TRUE(fs::exists(kept));

    // Once finishing, cancel changes nothing.
    Writer finished = makeWriter(dir / "f.mp4");
    ASSERT_TRUE(finished.writer->startWriting());
    finished.writer->startSession(kCMTimeZero);
    ASSERT_TRUE(finished.input->append(frame(0)));
    Completion done;
    finished.writer->finishWriting(done.handler());
    // The completion may still be pending at this point. It has to arrive all the same, with the
    // one frame in the file.
    finished.writer->cancelWriting();
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(finished.writer->status(), Status::completed);
    EXPECT_EQ(probe(dir / "f.mp4", "stream=nb_read_frames"), "1");
}

// Two writers finishing at the same time while a third thread watches their status.
TEST_F(AssetWriterTest, WritersFinishConcurrently) {
    std::vector<Writer> writers;
    for (int i = 0; i < 2; ++i) {
        writers.push_back(makeWriter(dir / (std::to_string(i) + ".mp4")));
        ASSERT_TRUE(writers.back().writer->startWriting());
        writers.back().writer->startSession(kCMTimeZero);
    }
    std::atomic<bool> stop{false};
    // The copied vector gives the watcher shared pointers of its own, so resetting
    // writers[1].writer below does not pull the object away from under it.
    std::thread watcher([&stop, watched = writers] {
        while (!stop) {
            for (auto& w : watched) {
                (void)w.writer->status();
                (void)w.writer->error();
                (void)w.input->isReadyForMoreMediaData();
            }
        }
    });
    // One thread for each writer, so each writer still gets its frames in order. The threads hold
    // references into the vector, which must not grow until they are joined.
    std::vector<std::thread> appenders;
    for (auto& w : writers) {
        appenders.emplace_back([&w] {
            for (int n = 0; n < 40; ++n) {
                EXPECT_TRUE(w.input->append(frame(n)));
            }
        });
    }
    // Appending has to be over before finishWriting, which makes an input refuse further frames.
    for (auto& t : appenders) {
        t.join();
    }
    Completion done[2];
    // The second writer is told to finish without waiting for the first, so that the two can
    // overlap.
    for (int i = 0; i < 2; ++i) {
        writers[i].writer->finishWriting(done[i].handler());
    }
    // The caller may let go of a writer while it finishes.
    writers[1].writer.reset();
    for (auto& d : done) {
        ASSERT_TRUE(d.wait());
    }
    stop = true;
    watcher.join();
    // Only the first writer can still be asked, as the pointer to the second was reset; that one
    // is checked through its file.
    EXPECT_EQ(writers[0].writer->status(), Status::completed);
    for (int i = 0; i < 2; ++i) {
        const fs::path file = dir / (std::to_string(i) + ".mp4");
        EXPECT_EQ(probe(file, "stream=nb_read_frames"), "40");
        EXPECT_EQ(decodeErrors(file), "");
    }
}

} // namespace
