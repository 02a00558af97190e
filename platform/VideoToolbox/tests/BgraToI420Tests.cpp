#include "backend/BgraToI420.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

using namespace vtbackend;

namespace {

// The conversion's formula written out pixel by pixel: BT.709, full-range RGB to limited range, in 1/65536;
// chroma from the sum of each 2x2 block, where an odd last column or row stands in for its missing neighbour.
struct Reference {
    int width, height;
    std::vector<std::uint8_t> y, u, v;
};

Reference reference(const std::uint8_t* bgra, int stride, int width, int height) {
    const int cw = (width + 1) / 2, ch = (height + 1) / 2;
    Reference r{width, height, std::vector<std::uint8_t>(std::size_t(width) * height),
                std::vector<std::uint8_t>(std::size_t(cw) * ch), std::vector<std::uint8_t>(std::size_t(cw) * ch)};
    auto px = [&](int x, int y, int channel) {
        return int(bgra[std::size_t(std::min(y, height - 1)) * stride + std::size_t(std::min(x, width - 1)) * 4 +
                        std::size_t(channel)]);
    };
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int value = 11966 * px(x, y, 2) + 40254 * px(x, y, 1) + 4064 * px(x, y, 0) + (16 << 16) + (1 << 15);
            r.y[std::size_t(y) * width + x] = std::uint8_t(value >> 16);
        }
    }
    for (int j = 0; j < ch; ++j) {
        for (int i = 0; i < cw; ++i) {
            int b = 0, g = 0, rr = 0;
            for (int d = 0; d < 4; ++d) {
                b += px(2 * i + d % 2, 2 * j + d / 2, 0);
                g += px(2 * i + d % 2, 2 * j + d / 2, 1);
                rr += px(2 * i + d % 2, 2 * j + d / 2, 2);
            }
            const int bias = (128 << 18) + (1 << 17);
            r.u[std::size_t(j) * cw + i] = std::uint8_t((-6596 * rr - 22189 * g + 28785 * b + bias) >> 18);
            r.v[std::size_t(j) * cw + i] = std::uint8_t((28784 * rr - 26145 * g - 2639 * b + bias) >> 18);
        }
    }
    return r;
}

// Output planes with a guard of untouched bytes at the end of every row and after the last, at an odd address.
struct GuardedPlane {
    static constexpr std::uint8_t kGuard = 0xA5;
    int width, height, stride;
    std::vector<std::uint8_t> bytes;
    GuardedPlane(int w, int h) : width(w), height(h), stride(w + 7), bytes(std::size_t(stride) * h + 64, kGuard) {}
    std::uint8_t* data() { return bytes.data() + 1; }
    // The picture's bytes row by row, or the first guard byte found written over.
    ::testing::AssertionResult equals(const std::vector<std::uint8_t>& expected, const std::string& what) const {
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < stride; ++x) {
                const std::uint8_t got = bytes[1 + std::size_t(y) * stride + x];
                const std::uint8_t want = x < width ? expected[std::size_t(y) * width + x] : kGuard;
                if (got != want) {
                    return ::testing::AssertionFailure()
                           << what << " at (" << x << ", " << y << "): " << int(got) << " instead of " << int(want);
                }
            }
        }
        if (std::any_of(bytes.begin() + 1 + std::ptrdiff_t(stride) * height, bytes.end(),
                        [](std::uint8_t b) { return b != kGuard; })) {
            return ::testing::AssertionFailure() << what << ": written past the last row";
        }
        return ::testing::AssertionSuccess();
    }
};

using Convert = void (*)(const std::uint8_t*, int, int, int, const I420Planes&);

} // namespace

// The conversion, and its baseline loops whatever the CPU, byte for byte against the formula on random pixels
// (alpha and the row padding random too) at sizes that reach every tail of the vector code: widths around its
// 32-pixel step and below it, odd widths and heights, packed and padded rows, word-aligned and unaligned rows.
// Random values, and values only at the extremes (where the sums and the rounding reach their limits).
TEST(BgraToI420, EqualsTheFormulaAtEverySizeAndAlignment) {
    struct Layout {
        int padding, offset;
    };
    struct Size {
        int width, height;
    };
    std::vector<Size> sizes;
    for (int w : {1, 2, 15, 16, 17, 31, 32, 33, 63, 640, 641, 1920}) {
        for (int h : {1, 2, 3, 6}) {
            sizes.push_back({w, h});
        }
    }
    sizes.push_back({1920, 1080});
    sizes.push_back({641, 361});
    std::mt19937 random(20261227);
    for (const auto& [name, convert] :
         {std::pair<const char*, Convert>{"dispatched", convertBgraToI420}, {"baseline", convertBgraToI420Baseline}}) {
        for (const Size s : sizes) {
            for (const Layout l : {Layout{0, 0}, Layout{36, 0}, Layout{3, 0}, Layout{8, 2}}) {
                for (const bool extremes : {false, true}) {
                    const int stride = s.width * 4 + l.padding;
                    // Ends with the last pixel (no padding after the last row), so that a sanitizer build
                    // sees any read past it.
                    std::vector<std::uint8_t> buffer(std::size_t(l.offset) + std::size_t(stride) * (s.height - 1) +
                                                     std::size_t(s.width) * 4);
                    for (auto& b : buffer) {
                        const auto r = std::uint8_t(random());
                        b = !extremes ? r : std::array<std::uint8_t, 4>{0, 1, 254, 255}[r % 4];
                    }
                    const std::uint8_t* base = buffer.data() + l.offset;
                    const Reference want = reference(base, stride, s.width, s.height);
                    GuardedPlane y(s.width, s.height), u((s.width + 1) / 2, (s.height + 1) / 2),
                        v((s.width + 1) / 2, (s.height + 1) / 2);
                    convert(base, stride, s.width, s.height,
                            {y.data(), y.stride, u.data(), u.stride, v.data(), v.stride});
                    const std::string what = std::string(name) + " " + std::to_string(s.width) + "x" +
                                             std::to_string(s.height) + " stride " + std::to_string(stride) +
                                             " offset " + std::to_string(l.offset) + (extremes ? " extremes" : "");
                    ASSERT_TRUE(y.equals(want.y, what + " Y"));
                    ASSERT_TRUE(u.equals(want.u, what + " U"));
                    ASSERT_TRUE(v.equals(want.v, what + " V"));
                }
            }
        }
    }
}
