// The audio writer of the MP4 form, checked through its files with ffprobe, ffmpeg and tscheck.

#include "Mp4TestSupport.h"

#include "AVFoundation/AVAudioSettings.h"
#include "ZovovereZuv/TsAssetWriterAudioOnly.h"

#include <TestSupport/FileSizeLimit.h>

#include <gtest/gtest.h>

#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using namespace mp4test;

// A failed file-handle write reaches the log with the exception's whole description: its cause and the file.
const std::string kWriteFailed =
    "Error when writing ts data to disk. Error: Error Domain=NSFileHandleOperationException";

avf::SettingsDictionary settings44k() {
    return {{std::string(avf::AVSampleRateKey), 44100}, {std::string(avf::AVNumberOfChannelsKey), 1}};
}

class AudioOnlyWriter : public ::testing::Test {
protected:
    void SetUp() override {
        dir = freshDir("audioonly");
        log = std::make_unique<StdoutCapture>(dir / "stdout.log");
    }
    void TearDown() override {
        log->restore();
        if (HasFailure()) {
            std::fputs(log->text().c_str(), stderr);
        }
        fs::remove_all(dir);
    }

    // Queues a finish and waits for its completion, which follows every write queued before it.
    static void finish(TsAssetWriterAudioOnly& writer) {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        writer.finishWriting([&] {
            std::lock_guard lock(m);
            done = true;
            cv.notify_all();
        });
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return done; }));
    }

    // One second of 48 kHz audio per call, continuing the clock.
    void appendSecond(TsAssetWriterAudioOnly& writer) {
        for (int i = 0; i < 47; ++i) {
            ASSERT_TRUE(writer.append(audioBuffer(nextFrame)));
            nextFrame += 1024;
        }
    }

    std::vector<long> packetTimes(const fs::path& file) {
        std::vector<long> pts;
        for (const auto& line : lines(run("ffprobe -v error -select_streams a -show_entries packet=pts -of csv=p=0 '" +
                                          file.string() + "'"))) {
            if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) {
                pts.push_back(std::stol(line));
            }
        }
        return pts;
    }

    fs::path dir;
    std::unique_ptr<StdoutCapture> log;
    std::int64_t nextFrame = 0;
};

TEST_F(AudioOnlyWriter, RefusesAnythingButUncompressedAudioWithoutTrace) {
    const fs::path file = dir / "0.audio.ts";
    auto writer = std::make_shared<TsAssetWriterAudioOnly>(ns::URL::fileURLWithPath(file.string()), settings44k());
    writer->startSession(CMTimeMake(10, 1));
    EXPECT_FALSE(writer->append(videoFrame(0)));
    CMSampleBufferRef aac;
    ASSERT_EQ(
        CMSampleBufferCreate(nullptr, false, pcmFormat(44100, 1, FourCC("aac ")), 0, 0, nullptr, 0, nullptr, &aac),
        noErr);
    EXPECT_FALSE(writer->append(aac));
    CMSampleBufferRef bare;
    ASSERT_EQ(CMSampleBufferCreate(nullptr, false, nullptr, 0, 0, nullptr, 0, nullptr, &bare), noErr);
    EXPECT_FALSE(writer->append(bare));
    finish(*writer);
    EXPECT_FALSE(fs::exists(file)) << "a segment without audio leaves no file";
    EXPECT_EQ(log->text(), "");
}

// One encoder and one multiplexer for the recording: the second file continues the first one's stream.
TEST_F(AudioOnlyWriter, SegmentsContinueOneStreamAcrossFiles) {
    const fs::path f0 = dir / "0.audio.ts";
    const fs::path f1 = dir / "1.audio.ts";
    auto writer = std::make_shared<TsAssetWriterAudioOnly>(ns::URL::fileURLWithPath(f0.string()), settings44k());
    writer->startSession(CMTimeMake(10, 1));
    appendSecond(*writer);
    appendSecond(*writer);
    finish(*writer);
    writer->setUrl(ns::URL::fileURLWithPath(f1.string()));
    writer->startSession(CMTimeMake(10, 1));
    appendSecond(*writer);
    finish(*writer);

    const auto p0 = packetTimes(f0);
    const auto p1 = packetTimes(f1);
    ASSERT_GT(p0.size(), 80u);
    ASSERT_GT(p1.size(), 40u);
    std::vector<long> all = p0;
    all.insert(all.end(), p1.begin(), p1.end());
    for (std::size_t i = 1; i < all.size(); ++i) {
        // 1024 samples at 44.1 kHz in 90 kHz ticks.
        EXPECT_NEAR(all[i] - all[i - 1], 2089.8, 1.0) << "packet " << i;
    }
    EXPECT_LT(p0.front(), 2 * 2090) << "times count from the session start";

    EXPECT_EQ(run(std::string(TSCHECK) + " -q --pts-increasing '" + f0.string() + "' '" + f1.string() +
                  "' >/dev/null 2>&1; echo $?"),
              "0");
    EXPECT_EQ(run("cat '" + f0.string() + "' '" + f1.string() + "' > '" + (dir / "all.ts").string() +
                  "' && ffmpeg -nostdin -loglevel debug -i '" + (dir / "all.ts").string() +
                  "' -f null - 2>&1 | grep -c 'Continuity check failed'"),
              "0");
    EXPECT_EQ(run("ffmpeg -nostdin -v error -i '" + f1.string() + "' -f null - 2>&1"), "");
    // The program declares the video stream too, although only the audio PID carries packets.
    const std::string programs = run(
        "ffprobe -v error -show_programs -show_entries stream=codec_tag_string,id -of csv=p=0 '" + f0.string() + "'");
    EXPECT_NE(programs.find("0x100"), std::string::npos) << programs;
    EXPECT_NE(programs.find("0x101"), std::string::npos) << programs;
}

TEST_F(AudioOnlyWriter, AudioBetweenFinishAndTheNextFileIsDroppedWithALogLine) {
    const fs::path f0 = dir / "0.audio.ts";
    const fs::path f1 = dir / "1.audio.ts";
    // A file of the next segment's name is replaced by its first write.
    std::ofstream(f1) << std::string(1000, 'x');
    auto writer = std::make_shared<TsAssetWriterAudioOnly>(ns::URL::fileURLWithPath(f0.string()), settings44k());
    writer->startSession(CMTimeMake(10, 1));
    appendSecond(*writer);
    finish(*writer);
    const auto size0 = fs::file_size(f0);
    EXPECT_TRUE(writer->append(audioBuffer(nextFrame)));
    EXPECT_TRUE(writer->append(audioBuffer(nextFrame + 1024)));
    nextFrame += 2048;
    writer->setUrl(ns::URL::fileURLWithPath(f1.string()));
    appendSecond(*writer);
    finish(*writer);
    EXPECT_EQ(log->count("appendAudio(_:)", "No file set for TsAssetWriter"), 2);
    EXPECT_EQ(fs::file_size(f0), size0);
    const auto bytes = readFile(f1);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes.size() % 188, 0u);
    EXPECT_EQ(bytes[0], 0x47);
    EXPECT_EQ(run("ffmpeg -nostdin -v error -i '" + f1.string() + "' -f null - 2>&1"), "");
}

// A write cut short (here by the file-size limit) is taken back whole, so the packets written after it stay on
// 188-byte boundaries, and the completion still comes.
TEST_F(AudioOnlyWriter, AFailedWriteIsCutBackSoLaterPacketsStayAligned) {
    const fs::path f0 = dir / "0.audio.ts";
    auto writer = std::make_shared<TsAssetWriterAudioOnly>(ns::URL::fileURLWithPath(f0.string()), settings44k());
    writer->startSession(CMTimeMake(10, 1));
    {
        testsupport::FileSizeLimit limit(188 * 10 + 100); // partway into a packet
        appendSecond(*writer);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (log->text().find(kWriteFailed) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    appendSecond(*writer);
    finish(*writer);

    // Once, naming the cause and the file.
    int failures = 0;
    for (const std::string& line : lines(log->text())) {
        if (line.find("appendAudio(_:): " + kWriteFailed) != std::string::npos) {
            ++failures;
            EXPECT_NE(line.find("File too large"), std::string::npos) << line;
            EXPECT_NE(line.find("NSFilePath=" + f0.string() + "}"), std::string::npos) << line;
        }
    }
    EXPECT_EQ(failures, 1);
    const auto bytes = readFile(f0);
    ASSERT_GT(bytes.size(), 188u * 20);
    ASSERT_EQ(bytes.size() % 188, 0u);
    for (std::size_t i = 0; i < bytes.size(); i += 188) {
        ASSERT_EQ(bytes[i], 0x47) << "packet at " << i;
    }
    // Lost audio, but nothing torn: every packet and section is whole.
    const std::string check = run(std::string(TSCHECK) + " '" + f0.string() + "' 2>&1");
    EXPECT_EQ(check.find("sync"), std::string::npos) << check;
    EXPECT_EQ(check.find("CRC"), std::string::npos) << check;
}

} // namespace
