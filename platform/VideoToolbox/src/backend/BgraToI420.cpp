#include "backend/BgraToI420.h"

#include <cstring>

namespace vtbackend {

namespace {

// BT.709 from full-range RGB to limited-range YCbCr, in 1/65536: Y = 16 + 219/255 (Kr R + Kg G + Kb B), and the
// colour differences scaled by 224/255.
constexpr std::int32_t kYR = 11966, kYG = 40254, kYB = 4064;
constexpr std::int32_t kUR = -6596, kUG = -22189, kUB = 28785;
constexpr std::int32_t kVR = 28784, kVG = -26145, kVB = -2639;
constexpr std::int32_t kYBias = (16 << 16) + (1 << 15);
// Chroma works on the sum of four pixels, hence two more bits.
constexpr std::int32_t kCBias = (128 << 18) + (1 << 17);

inline std::uint32_t load(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// One row of luma; pixels are read as little-endian words B | G << 8 | R << 16 | A << 24.
[[gnu::always_inline]] inline void lumaRow(const std::uint32_t* __restrict src, int width, std::uint8_t* __restrict y) {
    for (int x = 0; x < width; ++x) {
        const std::uint32_t p = src[x];
        const std::int32_t b = std::int32_t(p & 0xFF);
        const std::int32_t g = std::int32_t((p >> 8) & 0xFF);
        const std::int32_t r = std::int32_t((p >> 16) & 0xFF);
        y[x] = std::uint8_t((kYR * r + kYG * g + kYB * b + kYBias) >> 16);
    }
}

// One row of each chroma plane from two source rows, for `pairs` whole 2x2 blocks.
[[gnu::always_inline]] inline void chromaRow(const std::uint32_t* __restrict row0, const std::uint32_t* __restrict row1,
                                             int pairs, std::uint8_t* __restrict u, std::uint8_t* __restrict v) {
    const auto n = static_cast<std::size_t>(pairs);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t p0 = row0[2 * i], p1 = row0[2 * i + 1], p2 = row1[2 * i], p3 = row1[2 * i + 1];
        const std::int32_t b = std::int32_t((p0 & 0xFF) + (p1 & 0xFF) + (p2 & 0xFF) + (p3 & 0xFF));
        const std::int32_t g =
            std::int32_t(((p0 >> 8) & 0xFF) + ((p1 >> 8) & 0xFF) + ((p2 >> 8) & 0xFF) + ((p3 >> 8) & 0xFF));
        const std::int32_t r =
            std::int32_t(((p0 >> 16) & 0xFF) + ((p1 >> 16) & 0xFF) + ((p2 >> 16) & 0xFF) + ((p3 >> 16) & 0xFF));
        u[i] = std::uint8_t((kUR * r + kUG * g + kUB * b + kCBias) >> 18);
        v[i] = std::uint8_t((kVR * r + kVG * g + kVB * b + kCBias) >> 18);
    }
}

// Two source rows (the second may be the first again) to their luma rows and one row of chroma.
struct RowPair {
    const std::uint32_t* r0;
    const std::uint32_t* r1;
    std::uint8_t* y0;
    std::uint8_t* y1; // null for a last odd row
    std::uint8_t* u;
    std::uint8_t* v;
};

[[gnu::always_inline]] inline void rowPair(const RowPair& p, int width) {
    lumaRow(p.r0, width, p.y0);
    if (p.y1 != nullptr) {
        lumaRow(p.r1, width, p.y1);
    }
    chromaRow(p.r0, p.r1, width / 2, p.u, p.v);
}

// The same code compiled twice, chosen once at run time. (No ifunc: its resolver would run before the
// sanitizer runtimes are up.)
__attribute__((target("avx2"))) void rowPairAvx2(const RowPair& p, int width) {
    rowPair(p, width);
}

void rowPairBaseline(const RowPair& p, int width) {
    rowPair(p, width);
}

using RowPairFunction = void (*)(const RowPair&, int);

RowPairFunction rowPairFunction() {
    static const RowPairFunction f = __builtin_cpu_supports("avx2") ? rowPairAvx2 : rowPairBaseline;
    return f;
}

void chromaLast(std::uint32_t p0, std::uint32_t p2, std::uint8_t* u, std::uint8_t* v) {
    const std::uint32_t pixels[2] = {p0, p2};
    std::int32_t r = 0, g = 0, b = 0;
    for (std::uint32_t p : pixels) {
        b += 2 * std::int32_t(p & 0xFF);
        g += 2 * std::int32_t((p >> 8) & 0xFF);
        r += 2 * std::int32_t((p >> 16) & 0xFF);
    }
    *u = std::uint8_t((kUR * r + kUG * g + kUB * b + kCBias) >> 18);
    *v = std::uint8_t((kVR * r + kVG * g + kVB * b + kCBias) >> 18);
}

} // namespace

void convertBgraToI420(const std::uint8_t* bgra, int stride, int width, int height, const I420Planes& out) {
    // Rows are 4-byte aligned in every buffer we get; read through words only when they are.
    const bool aligned = reinterpret_cast<std::uintptr_t>(bgra) % 4 == 0 && stride % 4 == 0;
    std::uint32_t* scratch = nullptr;
    if (!aligned) {
        scratch = new std::uint32_t[std::size_t(width) * 2];
    }
    auto row = [&](int yIndex, int slot) -> const std::uint32_t* {
        const std::uint8_t* p = bgra + std::size_t(yIndex) * std::size_t(stride);
        if (aligned) {
            return reinterpret_cast<const std::uint32_t*>(p);
        }
        std::uint32_t* s = scratch + std::size_t(slot) * std::size_t(width);
        for (int x = 0; x < width; ++x) {
            s[x] = load(p + 4 * std::size_t(x));
        }
        return s;
    };
    const int pairs = width / 2;
    const RowPairFunction convertRows = rowPairFunction();
    for (int y0 = 0; y0 < height; y0 += 2) {
        const std::uint32_t* r0 = row(y0, 0);
        const std::uint32_t* r1 = y0 + 1 < height ? row(y0 + 1, 1) : r0;
        std::uint8_t* u = out.u + std::size_t(y0 / 2) * out.uStride;
        std::uint8_t* v = out.v + std::size_t(y0 / 2) * out.vStride;
        convertRows({r0, r1, out.y + std::size_t(y0) * out.yStride,
                     y0 + 1 < height ? out.y + std::size_t(y0 + 1) * out.yStride : nullptr, u, v},
                    width);
        if (width % 2 != 0) {
            chromaLast(r0[width - 1], r1[width - 1], u + pairs, v + pairs);
        }
    }
    delete[] scratch;
}

} // namespace vtbackend
