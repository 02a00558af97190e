/*
 * Tests the path from raw frames and PCM to streamable output: ADTS headers, the AAC encoder, the
 * H.264 encoder with its Annex B conversion, and the M3U8 playlist text. Pure conversions are
 * compared with exact bytes or strings. The encoders are fed generated buffers, and their output
 * is collected through a callback for video and through return values for audio. Both hold data
 * back, so a test flushes before it judges the complete stream. One H.264 test also writes its
 * stream to a temporary file and lets ffprobe and ffmpeg read it, so those tools must be
 * installed.
 */
#include "media/AacEncoderAudioToolbox.h"
#include "media/AdtsHeader.h"
#include "media/H264Encoder.h"
#include "media/M3U8Generator.h"

#include <AudioToolbox/AudioConverterTesting.h>
#include <VideoToolbox/VTTestHooks.h>

#include <TestSupport/CommandOutput.h>
#include <TestSupport/Files.h>
#include <TestSupport/FloatPcm.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unistd.h>

namespace {

std::string run(const std::string& command) {
    return testsupport::commandOutput(command);
}

using testsupport::tempDir;

// Wraps length-prefixed H.264 units in a sample buffer, the input that convertToAnnexBFormat
// takes. The avcc bytes carry a 4-byte big-endian length before each unit.
CMSampleBufferRef encodedSample(std::vector<std::uint8_t> avcc, bool notSync, bool withParameterSets = true) {
    // A real SPS/PPS pair (64x64 Main) so that the format description can be made.
    static const std::uint8_t sps[] = {0x67, 0x4d, 0x40, 0x0a, 0xec, 0xa4, 0x8b, 0xd0, 0x80, 0x00, 0x00,
                                       0x03, 0x00, 0x80, 0x00, 0x00, 0x1e, 0x07, 0x89, 0x12, 0xcb};
    static const std::uint8_t pps[] = {0x68, 0xeb, 0xef, 0x20};
    CMFormatDescriptionRef format;
    if (withParameterSets) {
        const std::uint8_t* sets[] = {sps, pps};
        const std::size_t sizes[] = {sizeof sps, sizeof pps};
        // The 4 is the size of the length prefix and has to agree with the prefixes in the avcc
        // test data.
        EXPECT_EQ(CMVideoFormatDescriptionCreateFromH264ParameterSets(2, sets, sizes, 4, &format), noErr);
    }
    CMBlockBufferRef block;
    // The bytes live on the heap because the block buffer refers to them after this function
    // returns. The deleter passed below frees the vector once the block is done with it.
    auto* bytes = new std::vector<std::uint8_t>(std::move(avcc));
    const std::size_t size = bytes->size();
    EXPECT_EQ(CMBlockBufferCreateWithMemoryBlock(
                  bytes->empty() ? nullptr : bytes->data(), size, [bytes](void*, std::size_t) { delete bytes; }, 0,
                  size, 0, &block),
              noErr);
    CMSampleTimingInfo timing{kCMTimeInvalid, CMTimeMake(3, 30), kCMTimeInvalid};
    CMSampleBufferRef sample;
    EXPECT_EQ(CMSampleBufferCreate(block, true, format, 1, 1, &timing, 0, nullptr, &sample), noErr);
    // The attachment is written only for non-key frames. A sample without it counts as a key
    // frame, which is what the conversion test relies on.
    if (notSync) {
        CMSampleBufferGetSampleAttachmentsArray(sample, true)->front()[std::string(kCMSampleAttachmentKey_NotSync)] =
            true;
    }
    return sample;
}

} // namespace

TEST(Adts, HeaderTable) {
    using Bytes = std::vector<std::uint8_t>;
    EXPECT_EQ(createAdtsHeader(371, 44100, 2), (Bytes{0xFF, 0xF9, 0x50, 0x80, 0x2F, 0x40, 0x00}));
    EXPECT_EQ(createAdtsHeader(100, 48000, 1), (Bytes{0xFF, 0xF9, 0x4C, 0x40, 0x0D, 0x60, 0x00}));
    EXPECT_EQ(createAdtsHeader(100, 44100, 1)[2], 0x50);
    EXPECT_EQ(createAdtsHeader(100, 44100, 1)[3] & 0xC0, 0x40);
    // A sample rate without an ADTS index, or a channel count that does not fit, gives an empty
    // header and no exception.
    EXPECT_TRUE(createAdtsHeader(100, 50000, 2).empty());
    EXPECT_TRUE(createAdtsHeader(100, 44100, 256).empty());
}

TEST(M3U8, PlaylistTextIsExact) {
    struct Case {
        std::vector<double> durations;
        std::string target;
        std::vector<std::string> numbers;
    };
    // The target is the longest duration rounded up, wherever it stands in the list: 152/30 is
    // about 5.07 and gives 6, 2.5 gives 3, and 5.0 stays 5. The target is written out as a plain
    // integer even where the segment's own number takes an exponent, as with 1e16.
    const Case cases[] = {
        {{5.0}, "5", {"5.0"}},
        {{152.0 / 30, 151.0 / 30, 149.0 / 30}, "6", {"5.066666666666666", "5.033333333333333", "4.966666666666667"}},
        {{0.00001, 2.5}, "3", {"1e-05", "2.5"}},
        {{1e16}, "10000000000000000", {"1e+16"}},
    };
    for (const auto& c : cases) {
        M3U8Generator g;
        std::string entries;
        for (std::size_t i = 0; i < c.durations.size(); ++i) {
            g.appendSegment({c.durations[i], std::to_string(i) + ".ts"});
            // Newlines go between entries and not after the last one, because the expected text
            // below puts its own newline before the end tag.
            entries += "#EXTINF:" + c.numbers[i] + ",\n" + std::to_string(i) + ".ts" +
                       (i + 1 < c.durations.size() ? "\n" : "");
        }
        EXPECT_EQ(g.generateString(), "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:" + c.target +
                                          "\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n" + entries +
                                          "\n#EXT-X-ENDLIST");
    }
    // A playlist without segments has no longest duration and is refused.
    EXPECT_THROW(M3U8Generator().generateString(), M3U8GeneratorError);
    // A directory that is not there: the write fails with an error, and leaves nothing behind.
    M3U8Generator one({{5.0, "0.ts"}});
    EXPECT_THROW(one.generateFileAtURL(ns::URL::fileURLWithPath("/nonexistent-dir/playlist.m3u8")), ns::Error);
}

TEST(H264Encoder, AnnexBConversionNeverReadsPastTheBuffer) {
    using Bytes = std::vector<std::uint8_t>;
    // A start code and the SPS, then a start code and the PPS. These must stay byte for byte the
    // arrays in encodedSample, since the expected output of key frames begins with them.
    const Bytes spsPps = {0,    0,    0,    1,    0x67, 0x4d, 0x40, 0x0a, 0xec, 0xa4, 0x8b,
                          0xd0, 0x80, 0x00, 0x00, 0x03, 0x00, 0x80, 0x00, 0x00, 0x1e, 0x07,
                          0x89, 0x12, 0xcb, 0,    0,    0,    1,    0x68, 0xeb, 0xef, 0x20};
    struct Case {
        const char* name;
        Bytes avcc;
        bool notSync;
        Bytes expectedFrame;
    };
    // Each 4-byte length is replaced by a start code of the same size. In the third case the
    // second length is 0x1000 = 4096 with two bytes left, so that unit is dropped and the first
    // one is kept. In the last case a length of 9 is followed by nothing, which gives an empty
    // result, not a missing one.
    const Case cases[] = {
        {"two units", {0, 0, 0, 2, 0x65, 0xAA, 0, 0, 0, 1, 0x65}, false, {0, 0, 0, 1, 0x65, 0xAA, 0, 0, 0, 1, 0x65}},
        {"non-key frame", {0, 0, 0, 2, 0x41, 0xBB}, true, {0, 0, 0, 1, 0x41, 0xBB}},
        {"length past the end", {0, 0, 0, 2, 0x41, 0xBB, 0, 0, 0x10, 0, 0x41, 0x01}, true, {0, 0, 0, 1, 0x41, 0xBB}},
        {"four bytes only", {0, 0, 0, 9}, true, {}},
    };
    for (const auto& c : cases) {
        auto out = H264Encoder::convertToAnnexBFormat(encodedSample(c.avcc, c.notSync));
        ASSERT_TRUE(out) << c.name;
        // Parameter sets are expected in front of key frames only.
        Bytes expected = c.notSync ? Bytes{} : spsPps;
        expected.insert(expected.end(), c.expectedFrame.begin(), c.expectedFrame.end());
        EXPECT_EQ(*out, expected) << c.name;
    }
    // A key frame without parameter sets cannot be converted.
    EXPECT_FALSE(H264Encoder::convertToAnnexBFormat(encodedSample({0, 0, 0, 1, 0x65}, false, false)));
}

TEST(H264Encoder, ConfigurationFromSettings) {
    // Empty settings must yield the defaults, checked here so that a changed default is noticed.
    avf::SettingsDictionary none;
    auto c = H264Encoder::getConfiguration(none);
    EXPECT_EQ(c.bitrate, 1'000'000);
    EXPECT_EQ(c.keyFrameInterval, 300);
    EXPECT_EQ(c.width, 320);
    EXPECT_EQ(c.scalingMode, kVTScalingMode_Normal);
    avf::SettingsDictionary full{
        {std::string(avf::AVVideoWidthKey), 640},
        {std::string(avf::AVVideoHeightKey), 360},
        {std::string(avf::AVVideoScalingModeKey), avf::AVVideoScalingModeResizeAspectFill},
        {std::string(avf::AVVideoCompressionPropertiesKey),
         avf::SettingsDictionary{
             {std::string(avf::AVVideoAverageBitRateKey), 0},
             {std::string(avf::AVVideoMaxKeyFrameIntervalKey), 210},
             {std::string(avf::AVVideoExpectedSourceFrameRateKey), 60},
             {std::string(avf::AVVideoProfileLevelKey), avf::AVVideoProfileLevelH264BaselineAutoLevel}}},
    };
    c = H264Encoder::getConfiguration(full);
    EXPECT_EQ(c.width, 640);
    EXPECT_EQ(c.height, 360);
    // An explicit 0 is kept and is not mistaken for a missing value, which would give the default
    // of 1,000,000.
    EXPECT_EQ(c.bitrate, 0);
    EXPECT_EQ(c.keyFrameInterval, 210);
    EXPECT_EQ(c.expectedFrameRate, 60);
    EXPECT_EQ(c.scalingMode, kVTScalingMode_Trim);
    EXPECT_EQ(c.profileAndLevel, kVTProfileLevel_H264_Baseline_AutoLevel);
    // insert_or_assign is needed because the key is already present; a plain insert would leave
    // the aspect-fill value in place.
    full.insert_or_assign(std::string(avf::AVVideoScalingModeKey), avf::AVVideoScalingModeResizeAspect);
    EXPECT_EQ(H264Encoder::getConfiguration(full).scalingMode, kVTScalingMode_Letterbox);
}

TEST(H264Encoder, StartupErrorsCarryTheStatus) {
    // The cases follow the order of startup: creating the session, setting its properties,
    // preparing the encoder. The description names the step that failed and carries its status in
    // brackets.
    H264Encoder::Configuration zero;
    zero.width = 0;
    zero.height = 0;
    try {
        H264Encoder e(zero, nullptr);
        FAIL();
    } catch (const H264Encoder::StartupError& e) {
        EXPECT_EQ(e.description(), "failedToCreateSession(-12902)");
    }
    H264Encoder::Configuration huge;
    // 2^33 does not fit the 32-bit width of a compression session, and cut to 32 bits it would
    // become 0. The constructor has to refuse it.
    huge.width = std::int64_t(1) << 33;
    EXPECT_THROW(H264Encoder(huge, nullptr), H264Encoder::StartupError);
    // An interval of zero or less gets past session creation and fails when the properties are
    // set.
    for (std::int64_t interval : {0, -5}) {
        H264Encoder::Configuration noInterval;
        noInterval.keyFrameInterval = interval;
        try {
            H264Encoder e(noInterval, nullptr);
            FAIL() << interval;
        } catch (const H264Encoder::StartupError& e) {
            EXPECT_EQ(e.description(), "failedToSetProperties(-12902)") << interval;
        }
    }
    // The default configuration is valid, so the injected failure is what makes the last step
    // fail.
    VTTestFailNextCalls(VTTestCall::PrepareToEncodeFrames, kVTVideoEncoderMalfunctionErr);
    try {
        H264Encoder e(H264Encoder::Configuration{}, nullptr);
        FAIL();
    } catch (const H264Encoder::StartupError& e) {
        EXPECT_EQ(e.description(), "failedToPrepareEncoder(-12911)");
    }
}

// ffprobe and ffmpeg read the stream back: key frames at 0/210/420 and a forced one, no B frames, Main
// profile, SPS and PPS before every IDR; a failed or dropped encode is reported as not written.
TEST(H264Encoder, KeyFramesEveryIntervalAndWhenForced) {
    // The output callback may run on another thread, so it takes this lock. The test reads the
    // stream and the key count after flush() has returned.
    std::mutex mutex;
    std::vector<std::uint8_t> stream;
    int keys = 0;
    H264Encoder::Configuration config;
    config.width = 160;
    config.height = 90;
    config.keyFrameInterval = 210;
    config.bitrate = 200000;
    H264Encoder encoder(config, [&](std::vector<std::uint8_t> bytes, bool key, CMTime, CMTime) {
        std::lock_guard lock(mutex);
        stream.insert(stream.end(), bytes.begin(), bytes.end());
        keys += key;
    });
    CVPixelBufferRef pb;
    ASSERT_EQ(CVPixelBufferCreate(160, 90, kCVPixelFormatType_32BGRA, &pb), kCVReturnSuccess);
    for (int i = 0; i < 450; ++i) {
        CVPixelBufferLockBaseAddress(pb, 0);
        // The fill value changes with each frame and wraps at 256, for example 37 * 7 = 259
        // becomes 3, so consecutive pictures differ.
        std::memset(CVPixelBufferGetBaseAddress(pb), i * 7, CVPixelBufferGetDataSize(pb));
        CVPixelBufferUnlockBaseAddress(pb, 0);
        // Every frame gets a buffer of its own, because the encoder may still be reading an
        // earlier one when pb is filled again.
        CVPixelBufferRef copy;
        CVPixelBufferCreate(160, 90, kCVPixelFormatType_32BGRA, &copy);
        CVPixelBufferLockBaseAddress(copy, 0);
        CVPixelBufferLockBaseAddress(pb, kCVPixelBufferLock_ReadOnly);
        std::memcpy(CVPixelBufferGetBaseAddress(copy), CVPixelBufferGetBaseAddress(pb), CVPixelBufferGetDataSize(pb));
        CVPixelBufferUnlockBaseAddress(pb, kCVPixelBufferLock_ReadOnly);
        CVPixelBufferUnlockBaseAddress(copy, 0);
        ASSERT_TRUE(encoder.encode(copy, CMTimeMake(i, 30), CMTimeMake(1, 30), i == 100));
    }
    // Neither of the next two frames may reach the stream: the first fails with a status, the
    // second returns noErr but is flagged as dropped. Both must be reported as false, and the 450
    // frames counted below show that nothing of them was written.
    VTTestFailNextCalls(VTTestCall::EncodeFrame, kVTVideoEncoderMalfunctionErr);
    EXPECT_FALSE(encoder.encode(pb, CMTimeMake(451, 30), CMTimeMake(1, 30), false));
    VTTestFailNextCalls(VTTestCall::EncodeFrame, noErr, 1, kVTEncodeInfo_FrameDropped);
    EXPECT_FALSE(encoder.encode(pb, CMTimeMake(452, 30), CMTimeMake(1, 30), false));
    encoder.flush();
    // Frames 0, 210 and 420 by interval, and the forced frame 100.
    EXPECT_EQ(keys, 4);
    auto dir = tempDir("h264enc");
    {
        std::ofstream f(dir / "v.h264", std::ios::binary);
        f.write(reinterpret_cast<const char*>(stream.data()), std::streamsize(stream.size()));
    }
    const std::string file = (dir / "v.h264").string();
    std::string frames = run("ffprobe -v error -select_streams v -show_frames -show_entries frame=key_frame,pict_type "
                             "-of csv=p=0 " +
                             file);
    std::vector<int> keyAt;
    int index = 0;
    // Each line holds the key flag and the picture type, as in "1,I". A last line without a
    // newline is handled too: find gives npos, substr takes the rest and pos moves to the end.
    for (std::size_t pos = 0; pos < frames.size();) {
        auto end = frames.find('\n', pos);
        std::string line = frames.substr(pos, end - pos);
        EXPECT_NE(line, "0,B");
        if (line.rfind("1,", 0) == 0) {
            keyAt.push_back(index);
        }
        ++index;
        pos = end == std::string::npos ? frames.size() : end + 1;
    }
    EXPECT_EQ(index, 450);
    // The forced key frame at 100 does not restart the interval. The next one comes at 210 and not
    // at 310.
    EXPECT_EQ(keyAt, (std::vector<int>{0, 100, 210, 420}));
    EXPECT_EQ(run("ffprobe -v error -show_entries stream=profile -of csv=p=0 " + file), "Main\n");
    // Every IDR slice (type 5) follows an SPS (7) and a PPS (8).
    std::istringstream trace(run(
        "ffmpeg -i " + file + " -c copy -bsf:v trace_headers -f null - 2>&1 | grep nal_unit_type | awk '{print $NF}'"));
    // One number per NAL unit in stream order. The filter logs to stderr, hence the 2>&1, and the
    // value is the last field of its line.
    std::vector<int> types;
    for (int t; trace >> t;) {
        if (t != 6) { // the encoder's SEI may sit between the parameter sets and the slices
            types.push_back(t);
        }
    }
    int idr = 0;
    for (std::size_t i = 0; i < types.size(); ++i) {
        // A picture may consist of several slices, so a 5 that follows a 5 is not counted again: 7
        // 8 5 5 is one IDR. The test for i >= 2 comes first and keeps the indices below in range.
        if (types[i] == 5 && (i == 0 || types[i - 1] != 5)) {
            EXPECT_TRUE(i >= 2 && types[i - 2] == 7 && types[i - 1] == 8) << "IDR without parameter sets at " << i;
            ++idr;
        }
    }
    EXPECT_EQ(idr, 4);
    std::filesystem::remove_all(dir);
}

namespace {

// The byte count follows from the format, so 1000 stereo float frames take 8000 bytes. The content
// does not matter to the timestamp tests that use it.
CMSampleBufferRef pcm(double rate, UInt32 channels, CMItemCount frames, CMTime pts) {
    const AudioStreamBasicDescription asbd = testsupport::interleavedFloatPcm(rate, channels);
    CMAudioFormatDescriptionRef format;
    CMAudioFormatDescriptionCreate(&asbd, &format);
    CMBlockBufferRef block;
    const std::size_t bytes = std::size_t(frames) * asbd.mBytesPerFrame;
    CMBlockBufferCreateWithMemoryBlock(nullptr, bytes, {}, 0, bytes, 0, &block);
    CMSampleBufferRef sb;
    CMAudioSampleBufferCreateWithPacketDescriptions(block, true, format, frames, pts, nullptr, &sb);
    return sb;
}

} // namespace

// With a converter that reports 1024-frame packets and 2112 priming frames and releases packets in uneven
// bursts, packet k carries T + k * 1024 - 2112 on the 44.1 kHz timescale, also across a buffer far longer than
// ten packets (none of it may be dropped).
TEST(AacEncoder, TimestampsFollowTheInputWhateverTheBursts) {
    // The fake is installed before the encoder is built and taken out again after the last packet,
    // so that the tests that follow get the real converter.
    AudioConverterTestingUseFakeEncoder(AudioConverterFakeEncoder{});
    AacEncoderAudioToolbox encoder(44100, 2, 64000);
    std::vector<AacEncoderProtocol::Packet> packets;
    const CMTimeValue t0 = 441000;
    CMTimeValue at = t0;
    // The buffers join without gaps and hold 34512 frames together, which is 33 whole packets. The
    // 30000-frame buffer alone spans about 29 packets.
    for (CMItemCount frames : {1000, 1000, 30000, 512, 1000, 1000}) {
        for (auto& p : encoder.encodeSampleBuffer(pcm(44100, 2, frames, CMTimeMake(at, 44100)), true)) {
            packets.push_back(std::move(p));
        }
        at += frames;
    }
    AudioConverterTestingUseFakeEncoder(std::nullopt);
    ASSERT_GE(packets.size(), 30u);
    for (std::size_t k = 0; k < packets.size(); ++k) {
        // With a start of 441000, packet 0 is due at 441000 - 2112 = 438888 and packet 1 at
        // 439912. The time depends on the packet's index and not on the buffer that released it.
        EXPECT_EQ(packets[k].second, CMTimeMake(t0 + CMTimeValue(k) * 1024 - 2112, 44100)) << k;
        EXPECT_EQ(packets[k].second.timescale, 44100);
        // 7 bytes of ADTS header and at least 4 of payload. The fake writes the packet number into
        // the first two payload bytes, low byte first, and the check below reads it from there.
        ASSERT_GE(packets[k].first.size(), 7u + 4u);
        EXPECT_EQ(packets[k].first[0], 0xFF);                                // ADTS in front
        EXPECT_EQ(packets[k].first[7] | (packets[k].first[8] << 8), int(k)); // no packet lost or reordered
    }
    // At most what was fed, less what the bursts still hold.
    EXPECT_LE(packets.size(), std::size_t((at - t0) / 1024));
}

// At the end of the stream the encoder gives up what it still holds: the packets run on without a gap up to the
// last whole packet of the input (without the flush they stop a packet and the encoder's delay short of it).
TEST(AacEncoder, FlushEndsTheStreamWithinAPacketOfTheInputsEnd) {
    for (CMItemCount perBuffer : {441, 1024, 4410}) {
        SCOPED_TRACE(perBuffer);
        AacEncoderAudioToolbox encoder(44100, 2, 64000);
        std::vector<AacEncoderProtocol::Packet> packets;
        const CMTimeValue t0 = 44100;
        CMTimeValue at = t0;
        // About one second of input whatever the buffer size. The division drops the rest: 44100 /
        // 1024 is 43 buffers, or 44032 frames.
        for (int i = 0; i < 44100 / perBuffer; ++i) {
            for (auto& p : encoder.encodeSampleBuffer(pcm(44100, 2, perBuffer, CMTimeMake(at, 44100)), true)) {
                packets.push_back(std::move(p));
            }
            at += perBuffer;
        }
        const std::size_t beforeFlush = packets.size();
        for (auto& p : encoder.flush(true)) {
            packets.push_back(std::move(p));
        }
        // Flushing has to release at least one packet. This also guarantees that packets.back()
        // below has something to return.
        ASSERT_GT(packets.size(), beforeFlush);
        for (std::size_t k = 1; k < packets.size(); ++k) {
            EXPECT_EQ(CMTimeSubtract(packets[k].second, packets[k - 1].second), CMTimeMake(1024, 44100)) << k;
        }
        // The end of the last packet must lie after at - 1024 and no later than at. With 441-frame
        // buffers at is 88200, so ends from 87177 to 88200 pass.
        const CMTime end = CMTimeAdd(packets.back().second, CMTimeMake(1024, 44100));
        EXPECT_LE(CMTimeCompare(end, CMTimeMake(at, 44100)), 0);
        EXPECT_GT(CMTimeCompare(end, CMTimeMake(at - 1024, 44100)), 0);
        EXPECT_TRUE(encoder.flush(true).empty()) << "a second flush has nothing left";
    }
}

TEST(AacEncoder, FormatChangeRebuildsWithoutGoingBackInTime) {
    // The encoder is set up for 44.1 kHz but first gets 48 kHz input, so the input format differs
    // from the configured one even before the switch.
    AacEncoderAudioToolbox encoder(44100, 1, 0);
    std::vector<CMTime> times;
    CMTimeValue at = 48000;
    for (int i = 0; i < 20; ++i) {
        for (auto& p : encoder.encodeSampleBuffer(pcm(48000, 1, 1024, CMTimeMake(at, 48000)), true)) {
            times.push_back(p.second);
        }
        at += 1024;
    }
    // The device switches to 44.1 kHz stereo.
    CMTimeValue at2 = CMTimeValue(double(at) / 48000 * 44100);
    for (int i = 0; i < 20; ++i) {
        for (auto& p : encoder.encodeSampleBuffer(pcm(44100, 2, 1024, CMTimeMake(at2, 44100)), true)) {
            times.push_back(p.second);
        }
        at2 += 1024;
    }
    ASSERT_GT(times.size(), 30u);
    for (std::size_t i = 1; i < times.size(); ++i) {
        // Strictly later, so a repeated timestamp at the switch fails as well.
        EXPECT_GT(times[i], times[i - 1]) << i;
    }
    // A rate of 50000 Hz, no channel and six channels are refused by the constructor, before there
    // is any input.
    EXPECT_THROW(AacEncoderAudioToolbox(50000, 2, 0), AacEncoderAudioToolbox::ConfigurationError);
    EXPECT_THROW(AacEncoderAudioToolbox(44100, 0, 0), AacEncoderAudioToolbox::ConfigurationError);
    EXPECT_THROW(AacEncoderAudioToolbox(44100, 6, 0), AacEncoderAudioToolbox::ConfigurationError);
}

// The bit rate asked for is what comes out, at 30 and at 60 frames per second (noise, so that the encoder
// always has more to spend than it may).
TEST(H264Encoder, BitRateHoldsAtTheExpectedFrameRate) {
    for (int fps : {30, 60}) {
        std::mutex mutex;
        std::size_t bytes = 0;
        H264Encoder::Configuration config;
        config.width = 320;
        config.height = 180;
        config.bitrate = 400000;
        // Longer than the 120 or 240 frames encoded, so the interval asks for no second key frame
        // that would disturb the average.
        config.keyFrameInterval = 600;
        config.expectedFrameRate = fps;
        H264Encoder encoder(config, [&](const std::vector<std::uint8_t>& b, bool, CMTime, CMTime) {
            std::lock_guard lock(mutex);
            bytes += b.size();
        });
        std::uint32_t seed = 7;
        // Four seconds of video at either rate, which is the 4.0 that the byte count is divided by
        // below.
        const int frames = 4 * fps;
        for (int i = 0; i < frames; ++i) {
            CVPixelBufferRef pb;
            ASSERT_EQ(CVPixelBufferCreate(320, 180, kCVPixelFormatType_32BGRA, &pb), kCVReturnSuccess);
            CVPixelBufferLockBaseAddress(pb, 0);
            auto* p = static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddress(pb));
            for (std::size_t k = 0; k < CVPixelBufferGetDataSize(pb); ++k) {
                // The unsigned product wraps by definition, and the fixed seed gives the same
                // noise on every run. The top byte is used because the low bits of such a
                // generator repeat after short periods. The seed carries over between frames, so
                // each picture is new.
                seed = seed * 1664525u + 1013904223u;
                p[k] = std::uint8_t(seed >> 24);
            }
            CVPixelBufferUnlockBaseAddress(pb, 0);
            ASSERT_TRUE(encoder.encode(pb, CMTimeMake(i, fps), CMTimeMake(1, fps), false));
        }
        encoder.flush();
        std::lock_guard lock(mutex);
        // Bits per second over the whole clip. The tolerance of 30 percent allows 280000 to
        // 520000.
        const double rate = double(bytes) * 8 / 4.0;
        EXPECT_GT(rate, 400000 * 0.7) << fps << " fps";
        EXPECT_LT(rate, 400000 * 1.3) << fps << " fps";
    }
}
