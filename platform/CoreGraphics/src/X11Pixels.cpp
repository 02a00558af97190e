/*
 * Converts an X image into opaque 32-bit pixels along one of two paths. Images already laid out as
 * B, G, R, X go row by row through a loop built for the vectoriser; others are read pixel by pixel
 * and split by their colour masks.
 */
#include "X11Pixels.h"

#include <X11/Xutil.h>

#include <bit>
#include <cstring>

namespace cgx {

namespace {

struct Channel {
    unsigned long mask;
    int shift;
    int bits;
};

// Splits a contiguous mask into position and width: 0xf800 gives shift 11 and 5 bits. A zero mask
// gives 0 bits, for which expand returns 0.
Channel channel(unsigned long mask) {
    if (!mask)
        return {0, 0, 0};
    return {mask, std::countr_zero(mask), std::popcount(mask)};
}

std::uint8_t expand(unsigned long pixel, const Channel& c) {
    if (!c.bits)
        return 0;
    unsigned long v = (pixel & c.mask) >> c.shift;
    // Deeper channels lose their low bits: with 10 bits, 1023 becomes 255.
    if (c.bits >= 8)
        return std::uint8_t(v >> (c.bits - 8));
    // Replicate the high bits so that full scale stays 255.
    unsigned long max = (1ul << c.bits) - 1;
    // Scales by 255 / max with rounding: for 5 bits, 31 gives 255 and 16 gives (4080 + 15) / 31 =
    // 132.
    return std::uint8_t((v * 255 + max / 2) / max);
}

// One row of 32-bit B G R X pixels made opaque, optionally with red and blue swapped. Written for the
// vectoriser: a full-screen frame goes through here on every capture.
[[gnu::always_inline]] inline void opaqueRow(const std::uint32_t* __restrict src, std::uint32_t* __restrict out, int w,
                                             PixelOrder order) {
    // Tested once per row, outside the loops, so that their bodies stay free of branches.
    if (order == PixelOrder::BGRA) {
        for (int x = 0; x < w; ++x)
            out[x] = src[x] | 0xff000000u;
    } else {
        for (int x = 0; x < w; ++x) {
            const std::uint32_t p = src[x];
            // 0x00112233 becomes 0xff332211, which is 11 22 33 ff in little-endian memory.
            out[x] = ((p >> 16) & 0xff) | (p & 0xff00) | ((p & 0xff) << 16) | 0xff000000u;
        }
    }
}

// Compiled twice, chosen once at run time (no ifunc: its resolver would run before the sanitizer runtimes).
__attribute__((target("avx2"))) void opaqueRowAvx2(const std::uint32_t* src, std::uint32_t* out, int w,
                                                   PixelOrder order) {
    // The forced inlining puts the loop's body into this function, so that it is compiled with
    // AVX2 enabled.
    opaqueRow(src, out, w, order);
}

void opaqueRowBaseline(const std::uint32_t* src, std::uint32_t* out, int w, PixelOrder order) {
    opaqueRow(src, out, w, order);
}

using OpaqueRowFunction = void (*)(const std::uint32_t*, std::uint32_t*, int, PixelOrder);

OpaqueRowFunction opaqueRowFunction() {
    // The CPU is asked on the first call; later calls reuse the answer.
    static const OpaqueRowFunction f = __builtin_cpu_supports("avx2") ? opaqueRowAvx2 : opaqueRowBaseline;
    return f;
}

} // namespace

// The unused top byte is not checked; opaqueRow overwrites it with the alpha.
bool isBGRX(const XImage* image) {
    return image->bits_per_pixel == 32 && image->byte_order == LSBFirst && image->red_mask == 0xff0000 &&
           image->green_mask == 0x00ff00 && image->blue_mask == 0x0000ff;
}

void convertXImage(const XImage* image, std::uint8_t* dst, std::size_t dstStride, PixelOrder order) {
    const int w = image->width, h = image->height;
    if (isBGRX(image)) {
        const OpaqueRowFunction row = opaqueRowFunction();
        // Source and destination rows advance by their own strides, since either may be padded.
        for (int y = 0; y < h; ++y)
            row(reinterpret_cast<const std::uint32_t*>(image->data + std::size_t(y) * image->bytes_per_line),
                reinterpret_cast<std::uint32_t*>(dst + std::size_t(y) * dstStride), w, order);
        return;
    }
    Channel r = channel(image->red_mask), g = channel(image->green_mask), b = channel(image->blue_mask);
    // XGetPixel takes a non-const image although it just reads.
    XImage* img = const_cast<XImage*>(image);
    for (int y = 0; y < h; ++y) {
        std::uint8_t* out = dst + std::size_t(y) * dstStride;
        for (int x = 0; x < w; ++x) {
            unsigned long p = XGetPixel(img, x, y);
            std::uint8_t rv = expand(p, r), gv = expand(p, g), bv = expand(p, b);
            if (order == PixelOrder::BGRA) {
                out[0] = bv;
                out[1] = gv;
                out[2] = rv;
            } else {
                out[0] = rv;
                out[1] = gv;
                out[2] = bv;
            }
            out[3] = 255;
            out += 4;
        }
    }
}

} // namespace cgx
