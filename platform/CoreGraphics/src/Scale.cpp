/*
 * Resizes an image by bilinear interpolation in integer arithmetic. Sample positions and weights
 * are worked out once per column and once per row; each output pixel then blends four source
 * pixels, first along two rows, then between them.
 */
#include "Scale.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace cgx {

namespace {

struct Tap {
    std::size_t i0, i1;
    std::uint32_t w; // weight of i1, 0..256
};

std::vector<Tap> taps(std::size_t src, std::size_t dst) {
    std::vector<Tap> t(dst);
    for (std::size_t o = 0; o < dst; ++o) {
        // Pixel centres map onto pixel centres.
        double s = (double(o) + 0.5) * double(src) / double(dst) - 0.5;
        // Needed at the borders: enlarging 4 pixels to 8 maps output 0 to -0.25 and output 7 to
        // 3.25, which become 0 and 3.
        s = std::clamp(s, 0.0, double(src - 1));
        std::size_t i0 = std::size_t(s);
        std::size_t i1 = std::min(i0 + 1, src - 1);
        // Rounded to 1/256 steps: s = 1.75 gives i0 = 1, i1 = 2, w = 192.
        t[o] = {i0, i1, std::uint32_t((s - double(i0)) * 256.0 + 0.5)};
    }
    return t;
}

// Blends two pixels, two channels per 32-bit lane pair at a time.
inline std::uint32_t lerp(std::uint32_t a, std::uint32_t b, std::uint32_t w) {
    const std::uint32_t iw = 256 - w;
    // Each masked channel has 8 free bits above it and the weights sum to 256, so the largest sum,
    // 255 * 256 = 65280, cannot carry into its neighbour.
    std::uint32_t rb = (((a & 0x00ff00ff) * iw + (b & 0x00ff00ff) * w) >> 8) & 0x00ff00ff;
    std::uint32_t ga = ((((a >> 8) & 0x00ff00ff) * iw + ((b >> 8) & 0x00ff00ff) * w) >> 8) & 0x00ff00ff;
    return rb | (ga << 8);
}

} // namespace

void scaleBGRA(const std::uint8_t* src, std::size_t srcWidth, std::size_t srcHeight, std::size_t srcStride,
               std::uint8_t* dst, std::size_t dstWidth, std::size_t dstHeight, std::size_t dstStride) {
    // With a zero source size, src - 1 in taps would wrap around.
    if (!srcWidth || !srcHeight || !dstWidth || !dstHeight)
        return;
    const auto xs = taps(srcWidth, dstWidth);
    const auto ys = taps(srcHeight, dstHeight);
    for (std::size_t oy = 0; oy < dstHeight; ++oy) {
        const auto* r0 = reinterpret_cast<const std::uint32_t*>(src + ys[oy].i0 * srcStride);
        const auto* r1 = reinterpret_cast<const std::uint32_t*>(src + ys[oy].i1 * srcStride);
        const std::uint32_t wy = ys[oy].w;
        auto* out = reinterpret_cast<std::uint32_t*>(dst + oy * dstStride);
        for (std::size_t ox = 0; ox < dstWidth; ++ox) {
            const Tap& t = xs[ox];
            std::uint32_t top = lerp(r0[t.i0], r0[t.i1], t.w);
            std::uint32_t bottom = lerp(r1[t.i0], r1[t.i1], t.w);
            out[ox] = lerp(top, bottom, wy) | 0xff000000u;
        }
    }
}

} // namespace cgx
