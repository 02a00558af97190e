/*
 * Encodes synthetic BGRA pictures and checks the result with ffprobe, ffmpeg or a direct walk over
 * the lengths; it also compares the colour conversion with libswscale's. For the stream tests
 * encodeBgra opens an encoder, takes each BgraSource frame through PixelTransfer, encodes it,
 * flushes, and has appendAnnexB build the stream while the encoder still holds the parameter sets.
 * Encoded frames carry no parameter sets of their own, so a stream is decodable only if they are
 * written ahead of a key frame.
 */
#include "TestMedia.h"
#include "backend/BgraToI420.h"
#include "backend/PixelTransfer.h"
#include "backend/X264Encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

using namespace vtbackend;

namespace {

// AVCC frames to an Annex B elementary stream, parameter sets before each key frame, for ffprobe.
void appendAnnexB(std::vector<std::uint8_t>& out, const X264Encoder& enc, const EncodedFrame& frame) {
    const std::uint8_t startCode[] = {0, 0, 0, 1};
    // The encoder is opened without repeated headers, so the frame data lacks SPS and PPS; without
    // them here a decoder could not start.
    if (frame.keyFrame) {
        for (const auto* ps : {&enc.sps(), &enc.pps()}) {
            out.insert(out.end(), startCode, startCode + 4);
            out.insert(out.end(), ps->begin(), ps->end());
        }
    }
    // Each 4-byte length is swapped for a 4-byte start code, so the total size stays the same. The
    // lengths must tile the frame, as the access unit test below checks.
    std::size_t off = 0;
    while (off + 4 <= frame.data.size()) {
        std::size_t len = (std::size_t(frame.data[off]) << 24) | (std::size_t(frame.data[off + 1]) << 16) |
                          (std::size_t(frame.data[off + 2]) << 8) | frame.data[off + 3];
        out.insert(out.end(), startCode, startCode + 4);
        out.insert(out.end(), frame.data.begin() + off + 4, frame.data.begin() + off + 4 + len);
        off += 4 + len;
    }
}

// A moving BGRA gradient with a bright square, so that frames differ.
struct BgraSource {
    int width, height;
    std::vector<std::uint8_t> pixels;
    BgraSource(int w, int h) : width(w), height(h), pixels(std::size_t(w) * h * 4) {}
    // The returned image points into `pixels`, so it holds this frame only until the next call
    // overwrites the buffer, and must not outlive this object.
    SourceImage frame(int n) {
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                std::uint8_t* p = &pixels[(std::size_t(y) * width + x) * 4];
                // The square moves left three pixels a frame and wraps. At width 320 it covers
                // columns 0 to 79 in frame 0, and columns 290 to 319 plus 0 to 49 in frame 10.
                bool square = ((x + 3 * n) % width) < width / 4 && y < height / 3;
                p[0] = static_cast<std::uint8_t>(x + n);
                p[1] = static_cast<std::uint8_t>(y * 2);
                p[2] = square ? 255 : static_cast<std::uint8_t>(n * 4);
                p[3] = 255;
            }
        }
        SourceImage s;
        s.format = SourceFormat::BGRA;
        s.width = width;
        s.height = height;
        s.plane[0] = pixels.data();
        s.stride[0] = width * 4;
        return s;
    }
};

struct Encoded {
    std::vector<EncodedFrame> frames;
    std::vector<std::uint8_t> annexB;
};

// Forces a key frame at the indices in `forced`. The config holds the wanted size, from which the
// source may differ, so PixelTransfer gets both the wanted size and the encoder's even one:
// 641x361 comes with 642x362.
Encoded encodeBgra(const X264Config& config, int srcW, int srcH, int frames, const std::vector<int>& forced,
                   ScalingMode mode = ScalingMode::Normal) {
    std::string error;
    auto enc = X264Encoder::open(config, error);
    EXPECT_TRUE(enc) << error;
    Encoded result;
    // EXPECT does not leave the function, so return an empty result; the caller's frame count
    // check then fails instead of a null encoder being used.
    if (!enc) {
        return result;
    }
    PixelTransfer transfer(config.width, config.height, enc->codedWidth(), enc->codedHeight(), mode);
    BgraSource source(srcW, srcH);
    for (int i = 0; i < frames; ++i) {
        Picture pic;
        EXPECT_TRUE(transfer.transfer(source.frame(i), pic));
        bool force = std::find(forced.begin(), forced.end(), i) != forced.end();
        EXPECT_TRUE(enc->encode(pic, std::uint64_t(i), force, result.frames));
    }
    // Flush before converting, so that frames still held by the encoder reach the stream too.
    EXPECT_TRUE(enc->flush(result.frames));
    for (const auto& f : result.frames) {
        appendAnnexB(result.annexB, *enc, f);
    }
    return result;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            out.push_back(line);
        }
    }
    return out;
}

} // namespace

TEST(X264Backend, AccessUnitsAreLengthPrefixedAndComeOutInOrder) {
    X264Config config;
    config.width = 320;
    config.height = 240;
    config.maxKeyFrameInterval = 1000;
    config.averageBitRate = 500000;
    Encoded e = encodeBgra(config, 320, 240, 40, {0, 17});
    ASSERT_EQ(e.frames.size(), 40u);
    for (std::size_t i = 0; i < e.frames.size(); ++i) {
        const auto& data = e.frames[i].data;
        EXPECT_EQ(e.frames[i].tag, i);
        EXPECT_EQ(e.frames[i].keyFrame, i == 0 || i == 17) << i;
        // The lengths tile the access unit exactly; no start codes.
        std::size_t off = 0;
        while (off + 4 <= data.size()) {
            std::size_t len = (std::size_t(data[off]) << 24) | (std::size_t(data[off + 1]) << 16) |
                              (std::size_t(data[off + 2]) << 8) | data[off + 3];
            // Empty units would tile the buffer as well, so they are refused on their own.
            ASSERT_GT(len, 0u);
            off += 4 + len;
        }
        EXPECT_EQ(off, data.size()) << i;
    }
}

// ffprobe reads the stream back: size (odd sizes included, through SPS cropping), profile, key frames, no B.
struct StreamCase {
    int width, height, srcW, srcH;
    Profile profile;
    std::int64_t bitrate;
    const char* profileName;
};

// "641x361 from 641x361, Main, 800000 bit/s": what ctest shows after the case's stable name.
void PrintTo(const StreamCase& c, std::ostream* os) {
    *os << c.width << "x" << c.height << " from " << c.srcW << "x" << c.srcH << ", " << c.profileName << ", "
        << c.bitrate << " bit/s";
}

// "w641_h361_from641x361_Main_800000bps": the test's name, the same in every build.
std::string streamCaseName(const ::testing::TestParamInfo<StreamCase>& info) {
    const StreamCase& c = info.param;
    std::string profile = c.profileName;
    // gtest takes only letters, digits and underscores in a parameter name, so "Constrained
    // Baseline" loses its space: w321_h240_from640x480_ConstrainedBaseline_300000bps.
    std::erase(profile, ' ');
    return "w" + std::to_string(c.width) + "_h" + std::to_string(c.height) + "_from" + std::to_string(c.srcW) + "x" +
           std::to_string(c.srcH) + "_" + profile + "_" + std::to_string(c.bitrate) + "bps";
}

class X264Stream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(X264Stream, DecodesWithTrueSizeProfileAndForcedKeyFrames) {
    const StreamCase c = GetParam();
    X264Config config;
    config.width = c.width;
    config.height = c.height;
    config.profile = c.profile;
    config.averageBitRate = c.bitrate;
    config.maxKeyFrameInterval = 1000;
    Encoded e = encodeBgra(config, c.srcW, c.srcH, 30, {0, 10, 20});
    auto dir = testmedia::tempDir("x264stream");
    const testmedia::RemoveWhenDone removeDir{dir};
    auto file = dir / "v.h264";
    testmedia::writeFile(file, e.annexB);

    auto stream = testmedia::run("ffprobe -v error -select_streams v -show_entries stream=width,height,profile "
                                 "-of csv=p=0 " +
                                 file.string());
    // The encoder pads an odd size rather than cropping it, so ffprobe is expected to report
    // 642x362 for 641x361.
    const int evenW = c.width + (c.width & 1), evenH = c.height + (c.height & 1);
    EXPECT_EQ(stream, std::string(c.profileName) + "," + std::to_string(evenW) + "," + std::to_string(evenH) + "\n");
    auto frames = lines(testmedia::run("ffprobe -v error -select_streams v -show_frames -show_entries "
                                       "frame=key_frame,pict_type -of csv=p=0 " +
                                       file.string()));
    ASSERT_EQ(frames.size(), 30u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        bool key = i == 0 || i == 10 || i == 20;
        // Each frame is either a forced key frame or a P frame; a B frame or an unasked key frame
        // would change the text.
        EXPECT_EQ(frames[i], key ? "1,I" : "0,P") << "frame " << i;
    }
    // At error level ffmpeg prints only problems, and 2>&1 brings them into the captured text, so
    // an empty string means that decoding reported no error.
    EXPECT_EQ(testmedia::run("ffmpeg -v error -i " + file.string() + " -f null - 2>&1"), "");
}

// An even size, an odd size, a scaled odd width with the Baseline profile, and the constant
// quality fallback. ffprobe calls x264's baseline streams Constrained Baseline.
INSTANTIATE_TEST_SUITE_P(Sizes, X264Stream,
                         ::testing::Values(StreamCase{640, 360, 640, 360, Profile::Main, 800000, "Main"},
                                           StreamCase{641, 361, 641, 361, Profile::Main, 800000, "Main"},
                                           StreamCase{321, 240, 640, 480, Profile::Baseline, 300000,
                                                      "Constrained Baseline"},
                                           // 0 means no bit rate: constant quality instead of a refused open
                                           StreamCase{320, 180, 320, 180, Profile::Main, 0, "Main"}),
                         streamCaseName);

TEST(X264Backend, RefusesEmptyAndHugeSizes) {
    // Both sides zero, one zero, one negative, and one past the encoder's limit of 16384; each is
    // refused before x264 is set up.
    for (auto [w, h] : {std::pair{0, 0}, std::pair{0, 240}, std::pair{320, -2}, std::pair{100000, 100}}) {
        X264Config config;
        config.width = w;
        config.height = h;
        std::string error;
        EXPECT_EQ(X264Encoder::open(config, error), nullptr) << w << "x" << h;
        EXPECT_FALSE(error.empty());
    }
}

TEST(ScalingGeometry, FitsAndCropsToTheAspectRatio) {
    struct Case {
        ScalingMode mode;
        int sw, sh, dw, dh;
        Rect source, destination;
    };
    // Letterbox keeps the whole source: 1280x720 into 640x640 becomes 360 rows, with (640 - 360) /
    // 2 = 140 above. Trim fills the whole destination: 720x1280 for 640x360 uses 720 * 360 / 640 =
    // 405 source rows. Offsets are expected on even positions, while sizes need not be even: (640
    // - 202) / 2 = 219 becomes 218, and (1280 - 405) / 2 = 437 becomes 436.
    const Case cases[] = {
        {ScalingMode::Normal, 1280, 720, 640, 640, {0, 0, 1280, 720}, {0, 0, 640, 640}},
        {ScalingMode::Letterbox, 1280, 720, 640, 640, {0, 0, 1280, 720}, {0, 140, 640, 360}},
        {ScalingMode::Letterbox, 720, 1280, 640, 360, {0, 0, 720, 1280}, {218, 0, 202, 360}},
        {ScalingMode::Letterbox, 1280, 720, 640, 360, {0, 0, 1280, 720}, {0, 0, 640, 360}},
        {ScalingMode::Trim, 1280, 720, 640, 640, {280, 0, 720, 720}, {0, 0, 640, 640}},
        {ScalingMode::Trim, 720, 1280, 640, 360, {0, 436, 720, 405}, {0, 0, 640, 360}},
    };
    for (const auto& c : cases) {
        auto g = scalingGeometry(c.mode, c.sw, c.sh, c.dw, c.dh);
        EXPECT_EQ(g.source, c.source) << int(c.mode) << " " << c.sw << "x" << c.sh << "->" << c.dw << "x" << c.dh;
        EXPECT_EQ(g.destination, c.destination)
            << int(c.mode) << " " << c.sw << "x" << c.sh << "->" << c.dw << "x" << c.dh;
    }
}

// The decoded picture shows what each scaling mode did: a white source with a black left eighth.
TEST(PixelTransfer, ScalingModesShowInTheDecodedPicture) {
    struct Case {
        ScalingMode mode;
        // Full-range values, since ffmpeg's gray output stretches limited range to 0 to 255.
        // Unstretched levels of 16 and 235 would miss the tolerance of 12.
        int topLuma, leftLuma, centreLuma;
    };
    const Case cases[] = {
        {ScalingMode::Normal, 255, 0, 255},  // stretched: the black eighth stays on the left
        {ScalingMode::Letterbox, 0, 0, 255}, // bars above and below; black eighth on the left
        {ScalingMode::Trim, 255, 255, 255},  // the centre square of a 16:9 source holds no black
    };
    const int sw = 1280, sh = 720, d = 320;
    std::vector<std::uint8_t> px(std::size_t(sw) * sh * 4, 255);
    for (int y = 0; y < sh; ++y) {
        // The memset clears alpha too, so the inner loop sets it back to 255 and the strip is
        // opaque black.
        std::memset(&px[std::size_t(y) * sw * 4], 0, std::size_t(sw / 8) * 4);
        for (int x = 0; x < sw / 8; ++x) {
            px[(std::size_t(y) * sw + x) * 4 + 3] = 255;
        }
    }
    SourceImage src;
    src.width = sw;
    src.height = sh;
    src.plane[0] = px.data();
    src.stride[0] = sw * 4;
    for (const auto& c : cases) {
        X264Config config;
        config.width = d;
        config.height = d;
        std::string error;
        auto enc = X264Encoder::open(config, error);
        ASSERT_TRUE(enc) << error;
        PixelTransfer transfer(d, d, d, d, c.mode);
        Picture pic;
        ASSERT_TRUE(transfer.transfer(src, pic));
        std::vector<EncodedFrame> frames;
        ASSERT_TRUE(enc->encode(pic, 0, true, frames));
        ASSERT_TRUE(enc->flush(frames));
        ASSERT_EQ(frames.size(), 1u);
        std::vector<std::uint8_t> annexB;
        appendAnnexB(annexB, *enc, frames[0]);
        auto dir = testmedia::tempDir("scaling");
        const testmedia::RemoveWhenDone removeDir{dir};
        testmedia::writeFile(dir / "v.h264", annexB);
        testmedia::run("ffmpeg -v error -i " + (dir / "v.h264").string() + " -f rawvideo -pix_fmt gray " +
                       (dir / "y.raw").string());
        auto y = testmedia::readFile(dir / "y.raw");
        ASSERT_EQ(y.size(), std::size_t(d) * d);
        auto at = [&](int x, int yy) { return int(y[std::size_t(yy) * d + x]); };
        // The letterboxed picture is 320 * 720 / 1280 = 180 rows high, so its bars are 70 rows and
        // row 8 lies in the top one. Column 8 lies in the black strip, 320 / 8 = 40 columns wide
        // unless trimmed. Trim starts at source column 280, past the strip's 160.
        EXPECT_NEAR(at(d / 2, 8), c.topLuma, 12) << int(c.mode);
        EXPECT_NEAR(at(8, d / 2), c.leftLuma, 12) << int(c.mode);
        EXPECT_NEAR(at(d / 2, d / 2), c.centreLuma, 12) << int(c.mode);
    }
}

namespace {

// Tightly packed planes with chroma rounded up: 5x5 gives 25 luma bytes and 3 * 3 = 9 in each
// chroma plane. `v` takes its size from `u`, so `u` must stay declared before it.
struct Planes {
    int width, height;
    std::vector<std::uint8_t> y, u, v;
    Planes(int w, int h)
        : width(w), height(h), y(std::size_t(w) * h), u(std::size_t((w + 1) / 2) * ((h + 1) / 2)), v(u.size()) {}
    I420Planes view() { return {y.data(), width, u.data(), (width + 1) / 2, v.data(), (width + 1) / 2}; }
};

// The reference: libswscale with the settings the conversion replaced (BT.709, full-range RGB to limited range).
Planes swscaleReference(const std::vector<std::uint8_t>& bgra, int stride, int w, int h) {
    Planes p(w, h);
    SwsContext* sws = sws_getContext(w, h, AV_PIX_FMT_BGRA, w, h, AV_PIX_FMT_YUV420P, SWS_POINT | SWS_ACCURATE_RND,
                                     nullptr, nullptr, nullptr);
    EXPECT_NE(sws, nullptr);
    // The 1 marks the source as full range, the 0 after the second table the output as limited.
    // Brightness 0 and 1 << 16 (1.0 in 16.16) for contrast and saturation leave the picture
    // unadjusted.
    sws_setColorspaceDetails(sws, sws_getCoefficients(SWS_CS_ITU709), 1, sws_getCoefficients(SWS_CS_ITU709), 0, 0,
                             1 << 16, 1 << 16);
    const std::uint8_t* src[4] = {bgra.data(), nullptr, nullptr, nullptr};
    int srcStride[4] = {stride, 0, 0, 0};
    std::uint8_t* dst[4] = {p.y.data(), p.u.data(), p.v.data(), nullptr};
    int dstStride[4] = {w, (w + 1) / 2, (w + 1) / 2, 0};
    sws_scale(sws, src, srcStride, 0, h, dst, dstStride);
    sws_freeContext(sws);
    return p;
}

// Over the first `width` of every row; chroma is compared on whole 2x2 blocks only, since libswscale's last odd
// column is not the mean of its pixels.
int maxDifference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, int stride, int width) {
    // Both planes need the same size and stride. For a picture 641 wide the chroma stride is 321
    // and the width 320, so column 320 of each row is skipped.
    int d = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (int(i % std::size_t(stride)) < width) {
            d = std::max(d, std::abs(int(a[i]) - int(b[i])));
        }
    }
    return d;
}

} // namespace

// Our BGRA conversion against libswscale's, on smooth pictures (where 2x2 averaging and swscale's chroma
// sampling agree) of even and odd sizes, with padded and unaligned rows; black, white and grey, also in an odd
// last column and row, land on the limited range's own levels.
TEST(BgraToI420, AgreesWithLibswscale) {
    struct Case {
        int width, height, padding, offset;
    };
    for (const Case c : {Case{1280, 720, 0, 0}, Case{641, 361, 12, 0}, Case{66, 34, 3, 1}}) {
        const int stride = c.width * 4 + c.padding;
        // The 4 spare bytes leave room for the offset, so copying stride * height bytes from
        // `base` below stays inside the buffer.
        std::vector<std::uint8_t> buffer(std::size_t(stride) * c.height + 4);
        std::uint8_t* base = buffer.data() + c.offset;
        for (int y = 0; y < c.height; ++y) {
            for (int x = 0; x < c.width; ++x) {
                std::uint8_t* px = base + std::size_t(y) * stride + std::size_t(x) * 4;
                // Gentle ramps that stay within 0 to 255: at 1280 wide the first byte ends at 1279
                // * 255 / 1280 = 254. A wrap would put a sharp edge in the picture, where the two
                // chroma samplings differ.
                px[0] = std::uint8_t(x * 255 / c.width);
                px[1] = std::uint8_t(y * 255 / c.height);
                px[2] = std::uint8_t(255 - (x + y) * 255 / (c.width + c.height));
                px[3] = 255;
            }
        }
        const std::vector<std::uint8_t> packed(base, base + std::size_t(stride) * c.height);
        Planes ours(c.width, c.height);
        convertBgraToI420(base, stride, c.width, c.height, ours.view());
        const Planes reference = swscaleReference(packed, stride, c.width, c.height);
        const int chromaStride = (c.width + 1) / 2;
        // Height 361 gives 181 chroma rows, of which the last covers a single source row; only the
        // first 180 are compared.
        const std::size_t wholeRows = std::size_t(chromaStride) * (c.height / 2);
        auto rows = [&](const std::vector<std::uint8_t>& plane) {
            return std::vector<std::uint8_t>(plane.begin(), plane.begin() + std::ptrdiff_t(wholeRows));
        };
        EXPECT_LE(maxDifference(ours.y, reference.y, c.width, c.width), 1) << c.width << "x" << c.height;
        EXPECT_LE(maxDifference(rows(ours.u), rows(reference.u), chromaStride, c.width / 2), 3)
            << c.width << "x" << c.height;
        EXPECT_LE(maxDifference(rows(ours.v), rows(reference.v), chromaStride, c.width / 2), 3)
            << c.width << "x" << c.height;
    }
    // By the formula in BgraToI420Tests.cpp the luma weights add up to 56284 of 65536: 255 gives
    // 219 + 16 = 235, and 128 gives 109.9 + 16, rounded to 126. The chroma weights add up to zero,
    // which leaves 128.
    for (const auto& [level, luma] : {std::pair{0, 16}, std::pair{255, 235}, std::pair{128, 126}}) {
        std::vector<std::uint8_t> grey(std::size_t(5 * 5 * 4), std::uint8_t(level));
        Planes p(5, 5);
        convertBgraToI420(grey.data(), 20, 5, 5, p.view());
        EXPECT_EQ(p.y, std::vector<std::uint8_t>(25, std::uint8_t(luma))) << level;
        EXPECT_EQ(p.u, std::vector<std::uint8_t>(9, 128)) << level;
        EXPECT_EQ(p.v, std::vector<std::uint8_t>(9, 128)) << level;
    }
}
