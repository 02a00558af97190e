/*
 * Test media is computed from an index instead of stored state, so a test that keeps counting gets
 * one continuous timeline: with the defaults, video frame 30 and audio frame 48000 both fall at 11
 * s. Failed Core Media calls are recorded with EXPECT and do not stop the helper. The file checks
 * read finished files from disk, while StdoutCapture redirects the whole process's standard output
 * and must be alive while the code under test logs.
 */
#pragma once
// Helpers for the tests of the MP4 form of recording: synthetic captured buffers, the output of real tools,
// the top-level boxes of an MP4 file and the log lines written to standard output.

#include <CoreMedia/CoreMedia.h>
#include <CoreVideo/CoreVideo.h>

#include <TestSupport/BgraFrames.h>
#include <TestSupport/CommandOutput.h>
#include <TestSupport/Files.h>
#include <TestSupport/FloatPcm.h>
#include <TestSupport/TextLines.h>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace mp4test {

namespace fs = std::filesystem;

inline std::string run(const std::string& command) {
    return testsupport::commandOutputTrimmed(command);
}

inline std::vector<std::string> lines(const std::string& text) {
    return testsupport::splitLines(text);
}

using testsupport::readFile;

// Types of the top-level boxes, in file order.
inline std::vector<std::string> topLevelBoxes(const fs::path& file) {
    const std::vector<std::uint8_t> b = readFile(file);
    std::vector<std::string> boxes;
    std::uint64_t offset = 0;
    // Each step needs a whole 8-byte header, size then type; a shorter tail is ignored. A size of
    // 32 at offset 0 puts the next header at offset 32.
    while (offset + 8 <= b.size()) {
        std::uint64_t size =
            (std::uint64_t(b[offset]) << 24) | (b[offset + 1] << 16) | (b[offset + 2] << 8) | b[offset + 3];
        boxes.emplace_back(reinterpret_cast<const char*>(&b[offset + 4]), 4);
        // Size 1 means that the real size is in the 8 bytes after the type. If the file ends
        // before them, size stays 1 and the check below stops the walk.
        if (size == 1 && offset + 16 <= b.size()) {
            size = 0;
            for (int i = 8; i < 16; ++i) {
                size = (size << 8) | b[offset + i];
            }
        }
        // A size of 0 means the box runs to the end of the file, so nothing follows it; moving on
        // by 0 would loop forever. The type has been recorded by then.
        if (size < 8) {
            break;
        }
        offset += size;
    }
    return boxes;
}

// True only when both boxes exist, judged by the first of each: ftyp, moov, mdat gives 1 < 2. With
// moov in front, a player can start before it has the whole file.
inline bool moovBeforeMdat(const fs::path& file) {
    const auto boxes = topLevelBoxes(file);
    int moov = -1, mdat = -1;
    for (int i = 0; i < int(boxes.size()); ++i) {
        if (boxes[i] == "moov" && moov < 0) {
            moov = i;
        }
        if (boxes[i] == "mdat" && mdat < 0) {
            mdat = i;
        }
    }
    return moov >= 0 && mdat >= 0 && moov < mdat;
}

// BGRA frame n of a moving pattern at pts n/fps (plus offset), lasting 1/fps.
inline CMSampleBufferRef videoFrame(std::int64_t n, int fps = 30, int w = 320, int h = 240, bool ready = true,
                                    CMTime offset = CMTimeMake(10, 1)) {
    // The pattern depends on n, so consecutive frames differ and the encoder has motion to code.
    // The casts wrap at 256, which repeats the blue ramp every 64 frames.
    CVPixelBufferRef pb = testsupport::bgraPixelBuffer(w, h, [n](int x, int y, std::uint8_t* p) {
        p[0] = std::uint8_t(x + n * 4);
        p[1] = std::uint8_t(y * 2);
        p[2] = std::uint8_t((x ^ y) + n);
        p[3] = 255;
    });
    CMVideoFormatDescriptionRef format;
    EXPECT_EQ(CMVideoFormatDescriptionCreateForImageBuffer(pb, &format), noErr);
    // The order is duration, presentation time, decode time; the invalid decode time means there
    // is none apart from presentation. Frame 29 at 30 fps gets 10 + 29/30 = 10.9667 s.
    CMSampleTimingInfo timing{CMTimeMake(1, fps), CMTimeAdd(offset, CMTimeMake(n, fps)), kCMTimeInvalid};
    CMSampleBufferRef sample;
    EXPECT_EQ(CMSampleBufferCreateForImageBuffer(pb, ready, format, &timing, &sample), noErr);
    return sample;
}

inline CMAudioFormatDescriptionRef pcmFormat(int rate, int channels, FourCharCode formatID = kAudioFormatLinearPCM) {
    AudioStreamBasicDescription asbd = testsupport::interleavedFloatPcm(rate, UInt32(channels));
    // Only the format ID changes; the other fields still describe float PCM, so a test can vary
    // the subtype alone.
    asbd.mFormatID = formatID;
    CMAudioFormatDescriptionRef format;
    EXPECT_EQ(CMAudioFormatDescriptionCreate(&asbd, &format), noErr);
    return format;
}

// `frames` frames of a 440 Hz tone starting at frame `first` of a clock that starts at `offset`.
inline CMSampleBufferRef audioBuffer(std::int64_t first, int frames = 1024, int rate = 48000, int channels = 1,
                                     CMTime offset = CMTimeMake(10, 1)) {
    std::vector<float> samples(std::size_t(frames) * channels);
    for (int i = 0; i < frames; ++i) {
        // The phase comes from the absolute frame number, so a buffer starting at 1024 continues
        // the tone of the one before without a jump.
        const float v = float(0.3 * std::sin(2 * M_PI * 440.0 * double(first + i) / rate));
        for (int c = 0; c < channels; ++c) {
            samples[std::size_t(i) * channels + c] = v;
        }
    }
    CMBlockBufferRef block;
    const std::size_t bytes = samples.size() * sizeof(float);
    // Given no memory, the block buffer provides its own storage; the samples are copied into it,
    // so it does not depend on the local vector.
    EXPECT_EQ(CMBlockBufferCreateWithMemoryBlock(nullptr, bytes, {}, 0, bytes, 0, &block), noErr);
    EXPECT_EQ(CMBlockBufferReplaceDataBytes(samples.data(), block, 0, bytes), noErr);
    CMSampleBufferRef sb;
    const CMTime pts = CMTimeAdd(offset, CMTimeMake(first, rate));
    EXPECT_EQ(CMAudioSampleBufferCreateWithPacketDescriptions(block, true, pcmFormat(rate, channels), frames, pts,
                                                              nullptr, &sb),
              noErr);
    return sb;
}

// Standard output goes to a file while the capture lives.
class StdoutCapture {
public:
    explicit StdoutCapture(fs::path file) : file_(std::move(file)) {
        // Text still buffered belongs to the old output and would otherwise end up in the capture
        // file.
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        FILE* f = std::fopen(file_.c_str(), "w");
        ::dup2(::fileno(f), STDOUT_FILENO);
        // Closes only the stream's own descriptor; standard output keeps its duplicate of it.
        std::fclose(f);
    }
    ~StdoutCapture() { restore(); }
    // May be called more than once: saved_ becomes -1 after the first, so the destructor does
    // nothing after an explicit call. The flush comes before the switch, so pending text still
    // reaches the file.
    void restore() {
        if (saved_ >= 0) {
            std::fflush(stdout);
            ::dup2(saved_, STDOUT_FILENO);
            ::close(saved_);
            saved_ = -1;
        }
    }
    std::string text() const {
        std::fflush(stdout);
        const auto b = readFile(file_);
        return {b.begin(), b.end()};
    }
    // Log lines whose message (after "<function>: ") is exactly `message`.
    int count(const std::string& function, const std::string& message) const {
        int n = 0;
        for (const std::string& line : lines(text())) {
            // Comparing the end of the line ignores whatever the logger puts in front, and the
            // leading " : " keeps a longer function name with the same ending from matching.
            const std::string tail = " : " + function + ": " + message;
            if (line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0) {
                ++n;
            }
        }
        return n;
    }

private:
    fs::path file_;
    int saved_ = -1;
};

// Needs a running test, since current_test_info is null outside one. The process ID and test name
// keep parallel runs apart, and leftovers under the same name are removed first.
inline fs::path freshDir(const std::string& prefix) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    fs::path dir = fs::temp_directory_path() /
                   (prefix + "-" + std::to_string(getpid()) + "-" + info->test_suite_name() + "-" + info->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

} // namespace mp4test
