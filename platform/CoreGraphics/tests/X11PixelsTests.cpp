// Pixel conversion of X images, built by hand so that any row length, padding and pad byte can be tried.
// Before the X headers, whose macros (None, Bool) would break it.
#include <gtest/gtest.h>

#include "X11Pixels.h"

#include <X11/Xutil.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct Image {
    std::vector<char> bytes;
    XImage image{};
};

struct Masks {
    unsigned long red, green, blue;
};

// A little-endian ZPixmap over `data`, as a server would describe it.
void describeImage(XImage& i, char* data, int width, int height, int depth, int bitsPerPixel, int stride, Masks masks) {
    i.width = width;
    i.height = height;
    i.format = ZPixmap;
    i.data = data;
    i.byte_order = LSBFirst;
    i.bitmap_unit = bitsPerPixel;
    i.bitmap_bit_order = LSBFirst;
    i.bitmap_pad = bitsPerPixel;
    i.depth = depth;
    i.bytes_per_line = stride;
    i.bits_per_pixel = bitsPerPixel;
    i.red_mask = masks.red;
    i.green_mask = masks.green;
    i.blue_mask = masks.blue;
    ASSERT_TRUE(XInitImage(&i));
}

// A 32-bit little-endian 0xRRGGBB image whose pad byte is `pad` and whose rows carry `rowPadding` extra bytes.
void makeBGRX(Image& img, int width, int height, int rowPadding, std::uint8_t pad) {
    const int stride = width * 4 + rowPadding;
    img.bytes.assign(std::size_t(stride) * std::size_t(height), char(0x77));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            char* p = img.bytes.data() + std::size_t(y) * stride + std::size_t(x) * 4;
            p[0] = char(x * 7 + y);       // blue
            p[1] = char(x * 13 + 3 * y);  // green
            p[2] = char(255 - x - 5 * y); // red
            p[3] = char(pad);
        }
    describeImage(img.image, img.bytes.data(), width, height, 24, 32, stride, {0xff0000, 0x00ff00, 0x0000ff});
}

TEST(X11Pixels, BGRXRowsOfEveryLengthBecomeOpaqueInEitherOrderAndLeaveTheRowPaddingAlone) {
    // Lengths around the vector widths (4 and 8 pixels) and a full-HD row, so that the bulk of a row and its
    // tail both count.
    const struct {
        int width, height, srcPadding, dstPadding;
        std::uint8_t pad;
    } cases[] = {
        {1, 1, 0, 0, 0x00},   {3, 2, 4, 8, 0x5a},   {7, 3, 0, 4, 0xff},    {8, 2, 12, 0, 0x00},     {9, 3, 4, 4, 0x01},
        {17, 5, 0, 60, 0x80}, {33, 4, 28, 4, 0x00}, {1920, 3, 0, 0, 0x00}, {1281, 2, 12, 24, 0x3c},
    };
    for (const auto& c : cases) {
        for (cgx::PixelOrder order : {cgx::PixelOrder::BGRA, cgx::PixelOrder::RGBA}) {
            const std::string label = std::to_string(c.width) + "x" + std::to_string(c.height) +
                                      (order == cgx::PixelOrder::BGRA ? " BGRA" : " RGBA");
            Image img;
            makeBGRX(img, c.width, c.height, c.srcPadding, c.pad);
            ASSERT_TRUE(cgx::isBGRX(&img.image)) << label;
            const std::size_t dstStride = std::size_t(c.width) * 4 + std::size_t(c.dstPadding);
            std::vector<std::uint8_t> dst(dstStride * std::size_t(c.height), 0xee);
            cgx::convertXImage(&img.image, dst.data(), dstStride, order);
            for (int y = 0; y < c.height; ++y) {
                const std::uint8_t* row = dst.data() + std::size_t(y) * dstStride;
                for (int x = 0; x < c.width; ++x) {
                    const std::uint8_t b = std::uint8_t(x * 7 + y), g = std::uint8_t(x * 13 + 3 * y),
                                       r = std::uint8_t(255 - x - 5 * y);
                    const std::uint8_t* p = row + std::size_t(x) * 4;
                    const std::uint8_t want[4] = {order == cgx::PixelOrder::BGRA ? b : r, g,
                                                  order == cgx::PixelOrder::BGRA ? r : b, 255};
                    ASSERT_EQ(0, std::memcmp(p, want, 4)) << label << " pixel " << x << "," << y;
                }
                for (int k = c.width * 4; k < int(dstStride); ++k)
                    ASSERT_EQ(row[k], 0xee) << label << " padding byte " << k << " of row " << y;
            }
        }
    }
}

TEST(X11Pixels, OtherLayoutsAreExpandedToFullScale) {
    // 16-bit 5-6-5: full scale must come out as 255, not 248 or 252.
    std::vector<char> bytes = {char(0xff), char(0xff), char(0x00), char(0xf8), char(0x1f), char(0x00)};
    XImage i{};
    ASSERT_NO_FATAL_FAILURE(describeImage(i, bytes.data(), 3, 1, 16, 16, 6, {0xf800, 0x07e0, 0x001f}));
    ASSERT_FALSE(cgx::isBGRX(&i));
    std::uint8_t out[12] = {};
    cgx::convertXImage(&i, out, sizeof out, cgx::PixelOrder::BGRA);
    const std::uint8_t want[12] = {255, 255, 255, 255, 0, 0, 255, 255, 255, 0, 0, 255};
    EXPECT_EQ(0, std::memcmp(out, want, sizeof out));
}

} // namespace
