/*
 * Checks PNG encoding against an independent decoder. The first test encodes a generated pixel
 * pattern, writes it to a temporary file and has ffprobe and ffmpeg read it back, so both tools
 * must be on the path. The second covers the cases that yield no data.
 */
#include <AppKit/NSBitmapImageRep.h>

#include <TestSupport/CommandOutput.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::string run(const std::string& command) {
    return testsupport::commandOutput(command);
}

std::filesystem::path writeTemp(const std::vector<std::uint8_t>& bytes, const std::string& name) {
    // The process identifier keeps test processes running at the same time from overwriting each
    // other's file.
    auto path = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(getpid()) + ".png");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path;
}

TEST(BitmapImageRep, PngDecodesToTheSamePixelsWithFfmpeg) {
    // Odd sizes, and alpha values that a premultiplying encoder would change.
    const size_t w = 37, h = 23;
    std::vector<std::uint8_t> rgba(w * h * 4);
    for (size_t i = 0; i < w * h; ++i) {
        // The casts wrap modulo 256, so the channels drift apart: pixel 37 has red 259 - 256 = 3.
        rgba[i * 4 + 0] = std::uint8_t(i * 7);
        rgba[i * 4 + 1] = std::uint8_t(i * 13);
        rgba[i * 4 + 2] = std::uint8_t(255 - i);
        // Every third pixel is opaque and the others vary: pixel 1 has alpha 31, pixel 2 has 62.
        rgba[i * 4 + 3] = std::uint8_t(i % 3 == 0 ? 255 : i * 31);
    }
    ns::BitmapImageRep rep(CGImageCreateRGBA(w, h, rgba));
    EXPECT_EQ(rep.pixelsWide(), w);
    auto png = rep.representationUsingType(ns::BitmapImageFileType::PNG);
    ASSERT_TRUE(png);
    ASSERT_GT(png->size(), 8u);
    EXPECT_EQ(std::string(png->begin(), png->begin() + 8), "\x89PNG\r\n\x1a\n");
    auto path = writeTemp(*png, "bitmap-rep");

    std::string probe = run("ffprobe -v error -show_entries stream=codec_name,width,height,pix_fmt -of csv=p=0 '" +
                            path.string() + "'");
    EXPECT_EQ(probe, "png,37,23,rgba\n");
    // Raw RGBA output has no header or row padding, so it can be compared byte for byte with the
    // input.
    std::string decoded = run("ffmpeg -v error -i '" + path.string() + "' -f rawvideo -pix_fmt rgba -");
    EXPECT_EQ(decoded, std::string(rgba.begin(), rgba.end()));
    std::filesystem::remove(path);
}

TEST(BitmapImageRep, NothingWithoutAnImageOrForOtherTypes) {
    EXPECT_FALSE(ns::BitmapImageRep(nullptr).representationUsingType(ns::BitmapImageFileType::PNG));
    ns::BitmapImageRep rep(CGImageCreateRGBA(1, 1, {1, 2, 3, 4}));
    EXPECT_FALSE(rep.representationUsingType(ns::BitmapImageFileType::JPEG));
    EXPECT_TRUE(rep.representationUsingType(ns::BitmapImageFileType::PNG));
    // A 2x2 image needs 16 bytes and gets 4.
    EXPECT_FALSE(CGImageCreateRGBA(2, 2, {1, 2, 3, 4})) << "data too short for the size";
}

} // namespace
