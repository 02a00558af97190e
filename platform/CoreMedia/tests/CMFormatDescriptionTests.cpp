/*
 * Checks that audio and video format descriptions report what they were made from, compare by
 * content and refuse bad input. Audio cases start from a planar float format and vary one property
 * at a time. The H.264 cases run the ffmpeg tool to get real streams, cut the parameter sets out
 * of them, and pass these through creation, query and comparison. Those cases therefore need
 * ffmpeg with libx264 on the command path. The last test also forces a creation failure through
 * the test hooks.
 */
#include <CoreMedia/CMFormatDescription.h>
#include <CoreMedia/CMTestHooks.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

AudioStreamBasicDescription planarFloat(double rate, UInt32 channels) {
    AudioStreamBasicDescription asbd;
    asbd.mSampleRate = rate;
    asbd.mFormatID = kAudioFormatLinearPCM;
    // The flags add up to 1 + 8 + 32 = 0x29, the value that the description text below shows.
    asbd.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved;
    // In planar data each buffer holds one channel, so a frame takes 4 bytes however many channels
    // there are.
    asbd.mBytesPerPacket = 4;
    asbd.mFramesPerPacket = 1;
    asbd.mBytesPerFrame = 4;
    asbd.mChannelsPerFrame = channels;
    asbd.mBitsPerChannel = 32;
    return asbd;
}

CMFormatDescriptionRef audioDescription(const AudioStreamBasicDescription& asbd) {
    CMFormatDescriptionRef desc;
    EXPECT_EQ(noErr, CMAudioFormatDescriptionCreate(&asbd, &desc));
    return desc;
}

TEST(FormatDescription, AudioDescriptionsCompareByContent) {
    const auto stereo = audioDescription(planarFloat(48000, 2));
    EXPECT_EQ(kCMMediaType_Audio, CMFormatDescriptionGetMediaType(stereo));
    EXPECT_EQ(kAudioFormatLinearPCM, CMFormatDescriptionGetMediaSubType(stereo));
    ASSERT_NE(nullptr, CMAudioFormatDescriptionGetStreamBasicDescription(stereo));
    EXPECT_EQ(planarFloat(48000, 2), *CMAudioFormatDescriptionGetStreamBasicDescription(stereo));

    // Each comparison uses a separately created description, so equality cannot come from
    // identity. The next two differ from stereo in the rate alone and in the channel count alone.
    EXPECT_TRUE(CMFormatDescriptionEqual(stereo, audioDescription(planarFloat(48000, 2))));
    EXPECT_FALSE(CMFormatDescriptionEqual(stereo, audioDescription(planarFloat(44100, 2))));
    EXPECT_FALSE(CMFormatDescriptionEqual(stereo, audioDescription(planarFloat(48000, 3))));
    // Null equals only null, and asking null for its media type gives 0 rather than a crash.
    EXPECT_FALSE(CMFormatDescriptionEqual(stereo, nullptr));
    EXPECT_TRUE(CMFormatDescriptionEqual(nullptr, nullptr));
    EXPECT_EQ(0u, CMFormatDescriptionGetMediaType(nullptr));

    EXPECT_EQ("<CMAudioFormatDescription 'soun'/'lpcm' 48000 Hz, 2 ch, flags 0x29, 4 bytes/frame, 32 bits>",
              CMFormatDescriptionCopyDescription(stereo));
    CMFormatDescriptionRef none;
    EXPECT_EQ(kCMFormatDescriptionError_InvalidParameter, CMAudioFormatDescriptionCreate(nullptr, &none));
}

TEST(FormatDescription, VideoDescriptionOfAPixelBuffer) {
    CVPixelBufferRef pixels;
    ASSERT_EQ(kCVReturnSuccess,
              CVPixelBufferCreate(320, 240, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, &pixels));
    CMVideoFormatDescriptionRef desc;
    ASSERT_EQ(noErr, CMVideoFormatDescriptionCreateForImageBuffer(pixels, &desc));
    EXPECT_EQ(kCMMediaType_Video, CMFormatDescriptionGetMediaType(desc));
    // For uncompressed frames the pixel format itself serves as the codec type.
    EXPECT_EQ(kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, CMVideoFormatDescriptionGetCodecType(desc));
    EXPECT_EQ(320, CMVideoFormatDescriptionGetDimensions(desc).width);
    EXPECT_EQ(240, CMVideoFormatDescriptionGetDimensions(desc).height);
    EXPECT_TRUE(CMVideoFormatDescriptionMatchesImageBuffer(desc, pixels));
    // Asking a description of the other media type is allowed: it gives a null stream format here
    // and a zero width below.
    EXPECT_EQ(nullptr, CMAudioFormatDescriptionGetStreamBasicDescription(desc));
    EXPECT_EQ(0, CMVideoFormatDescriptionGetDimensions(audioDescription(planarFloat(48000, 1))).width);

    CMVideoFormatDescriptionRef other;
    // The dimensions are the same as those of the pixel buffer, so the codec type alone makes both
    // the comparison and the match fail.
    ASSERT_EQ(noErr, CMVideoFormatDescriptionCreate(kCMVideoCodecType_H264, 320, 240, &other));
    EXPECT_FALSE(CMFormatDescriptionEqual(desc, other));
    EXPECT_FALSE(CMVideoFormatDescriptionMatchesImageBuffer(other, pixels));
    EXPECT_EQ(kCMFormatDescriptionError_InvalidParameter,
              CMVideoFormatDescriptionCreate(kCMVideoCodecType_H264, 0, 240, &other));
}

// Each set is a NAL unit without its start code but with its header byte. A set stays empty if the
// stream has none.
struct ParameterSets {
    std::vector<std::uint8_t> sps;
    std::vector<std::uint8_t> pps;
};

// Parameter sets of a one-frame stream that the ffmpeg tool encodes with libx264.
ParameterSets encodeParameterSets(const std::string& size, const std::string& extra) {
    // The process id keeps test processes that run at the same time out of each other's directory.
    const auto dir = std::filesystem::temp_directory_path() / ("cm-sps-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const auto file = dir / "v.h264";
    const std::string command = "ffmpeg -v error -y -f lavfi -i testsrc2=s=" + size +
                                ":r=30 -frames:v 1 -c:v libx264 " + extra + " -f h264 " + file.string();
    // If the tool fails, the stream is normally empty and so are both sets. The caller then stops
    // at its emptiness checks, and the printed command can be run by hand.
    EXPECT_EQ(0, std::system(command.c_str())) << command;
    std::ifstream in(file, std::ios::binary);
    const std::vector<std::uint8_t> stream{std::istreambuf_iterator<char>(in), {}};
    // The stream is already in memory at this point, so the files can go.
    std::filesystem::remove_all(dir);

    // Split the Annex B stream at its start codes.
    ParameterSets sets;
    std::vector<std::size_t> starts;
    // Adding 3 to i, rather than subtracting it from the unsigned size, keeps the bound right for
    // streams shorter than three bytes. The three-byte pattern also matches the tail of a
    // four-byte start code, so both forms are found.
    for (std::size_t i = 0; i + 3 <= stream.size(); ++i) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
            starts.push_back(i + 3);
        }
    }
    for (std::size_t n = 0; n < starts.size(); ++n) {
        // Take 00 00 00 01 67 AA 00 00 00 01 68. The units start at 4 and 10, so the first end is
        // 10 - 3 = 7. Dropping one zero makes it 6 and leaves 67 AA. This cuts no payload, because
        // a NAL unit never ends in a zero byte.
        std::size_t end = n + 1 < starts.size() ? starts[n + 1] - 3 : stream.size();
        while (end > starts[n] && stream[end - 1] == 0) {
            --end; // the zero of a four-byte start code
        }
        const std::vector<std::uint8_t> nal(stream.begin() + long(starts[n]), stream.begin() + long(end));
        // The low five bits of the header byte give the unit type: 0x67 yields 7, an SPS, and 0x68
        // yields 8, a PPS. Only the first of each is kept.
        if (!nal.empty() && (nal[0] & 0x1F) == 7 && sets.sps.empty()) {
            sets.sps = nal;
        } else if (!nal.empty() && (nal[0] & 0x1F) == 8 && sets.pps.empty()) {
            sets.pps = nal;
        }
    }
    return sets;
}

// The size and options go into the ffmpeg command; width and height are the expected picture size
// after cropping.
struct SpsCase {
    const char* size;
    const char* options;
    std::int32_t width;
    std::int32_t height;
};

TEST(FormatDescription, H264ParameterSetsOfRealStreams) {
    // H.264 codes whole 16x16 macroblocks and crops the excess: 642x362 is coded as 656x368. Field
    // coding rounds the lines up to a multiple of 32, so 240 lines become 256. The profiles vary
    // which fields come before the size in the SPS.
    const SpsCase cases[] = {
        {"1920x1080", "-profile:v high", 1920, 1080}, // cropped from 1088 lines
        {"320x240", "-profile:v baseline", 320, 240},
        {"642x362", "-profile:v main", 642, 362},
        {"640x480", "-profile:v high444 -pix_fmt yuv444p", 640, 480},
        {"320x240", "-profile:v high -flags +ildct", 320, 240}, // field coding
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.size) + " " + c.options);
        const ParameterSets sets = encodeParameterSets(c.size, c.options);
        // These must hold before the sets are used, and they end the whole test, so later cases do
        // not run.
        ASSERT_FALSE(sets.sps.empty());
        ASSERT_FALSE(sets.pps.empty());
        const std::uint8_t* pointers[] = {sets.sps.data(), sets.pps.data()};
        const std::size_t sizes[] = {sets.sps.size(), sets.pps.size()};
        CMVideoFormatDescriptionRef desc;
        // The SPS comes first and the PPS second; the 4 is the byte length of the NAL size header.
        ASSERT_EQ(noErr, CMVideoFormatDescriptionCreateFromH264ParameterSets(2, pointers, sizes, 4, &desc));
        EXPECT_EQ(kCMVideoCodecType_H264, CMFormatDescriptionGetMediaSubType(desc));
        EXPECT_EQ(c.width, CMVideoFormatDescriptionGetDimensions(desc).width);
        EXPECT_EQ(c.height, CMVideoFormatDescriptionGetDimensions(desc).height);

        std::size_t count = 0;
        int headerLength = 0;
        const std::uint8_t* set = nullptr;
        std::size_t setSize = 0;
        ASSERT_EQ(noErr,
                  CMVideoFormatDescriptionGetH264ParameterSetAtIndex(desc, 0, &set, &setSize, &count, &headerLength));
        EXPECT_EQ(2u, count);
        EXPECT_EQ(4, headerLength);
        EXPECT_EQ(sets.sps, std::vector<std::uint8_t>(set, set + setSize));
        ASSERT_EQ(noErr, CMVideoFormatDescriptionGetH264ParameterSetAtIndex(desc, 1, &set, &setSize, nullptr, nullptr));
        EXPECT_EQ(sets.pps, std::vector<std::uint8_t>(set, set + setSize));
        // Cleared first, so that the 2 read below proves that a call with a bad index still
        // reports the count.
        count = 0;
        EXPECT_EQ(kCMFormatDescriptionError_InvalidParameter,
                  CMVideoFormatDescriptionGetH264ParameterSetAtIndex(desc, 2, &set, &setSize, &count, nullptr));
        EXPECT_EQ(2u, count);

        // Equal by content, not by identity.
        CMVideoFormatDescriptionRef again;
        ASSERT_EQ(noErr, CMVideoFormatDescriptionCreateFromH264ParameterSets(2, pointers, sizes, 4, &again));
        EXPECT_TRUE(CMFormatDescriptionEqual(desc, again));
        // The same sets with a 2-byte size header make a different description, so the header
        // length takes part in equality.
        ASSERT_EQ(noErr, CMVideoFormatDescriptionCreateFromH264ParameterSets(2, pointers, sizes, 2, &again));
        EXPECT_FALSE(CMFormatDescriptionEqual(desc, again));

        // A truncated SPS, a PPS in its place and an unusable length size are refused.
        const std::size_t truncated[] = {4, sets.pps.size()};
        EXPECT_NE(noErr, CMVideoFormatDescriptionCreateFromH264ParameterSets(2, pointers, truncated, 4, &again));
        const std::uint8_t* swapped[] = {sets.pps.data(), sets.sps.data()};
        const std::size_t swappedSizes[] = {sets.pps.size(), sets.sps.size()};
        EXPECT_NE(noErr, CMVideoFormatDescriptionCreateFromH264ParameterSets(2, swapped, swappedSizes, 4, &again));
        EXPECT_NE(noErr, CMVideoFormatDescriptionCreateFromH264ParameterSets(2, pointers, sizes, 3, &again));
    }
}

TEST(FormatDescription, ParameterSetQueryFailsOnOtherDescriptionsAndOnDemand) {
    CMVideoFormatDescriptionRef raw;
    ASSERT_EQ(noErr, CMVideoFormatDescriptionCreate(kCVPixelFormatType_32BGRA, 16, 16, &raw));
    // A nonzero start value shows that the count is left alone when the description holds no H.264
    // sets, unlike the bad index case above.
    std::size_t count = 99;
    EXPECT_EQ(kCMFormatDescriptionError_InvalidParameter,
              CMVideoFormatDescriptionGetH264ParameterSetAtIndex(raw, 0, nullptr, nullptr, &count, nullptr));
    EXPECT_EQ(99u, count);

    // Without a count argument, one call fails: the first creation returns the given status and
    // leaves desc empty, and the second succeeds. The fault is used up here and cannot reach later
    // tests.
    CMTestFailNextCalls(CMTestCall::AudioFormatDescriptionCreate, -1234);
    const auto asbd = planarFloat(48000, 2);
    CMFormatDescriptionRef desc;
    EXPECT_EQ(-1234, CMAudioFormatDescriptionCreate(&asbd, &desc));
    EXPECT_FALSE(desc);
    EXPECT_EQ(noErr, CMAudioFormatDescriptionCreate(&asbd, &desc));
}

} // namespace
