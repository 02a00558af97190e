#include "backend/BgraToI420.h"

#include <immintrin.h>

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

[[gnu::always_inline]] inline void chromaLast(std::uint32_t p0, std::uint32_t p2, std::uint8_t* u, std::uint8_t* v) {
    const std::int32_t b = 2 * std::int32_t(p0 & 0xFF) + 2 * std::int32_t(p2 & 0xFF);
    const std::int32_t g = 2 * std::int32_t((p0 >> 8) & 0xFF) + 2 * std::int32_t((p2 >> 8) & 0xFF);
    const std::int32_t r = 2 * std::int32_t((p0 >> 16) & 0xFF) + 2 * std::int32_t((p2 >> 16) & 0xFF);
    *u = std::uint8_t((kUR * r + kUG * g + kUB * b + kCBias) >> 18);
    *v = std::uint8_t((kVR * r + kVG * g + kVB * b + kCBias) >> 18);
}

// Two source rows (the second may be the first again) to their luma rows and one row of chroma.
struct RowPair {
    const std::uint8_t* r0;
    const std::uint8_t* r1;
    std::uint8_t* y0;
    std::uint8_t* y1; // null for a last odd row
    std::uint8_t* u;
    std::uint8_t* v;
};

// Word-aligned rows through the plain loops, which the compiler vectorises; an odd last column pairs with itself.
[[gnu::always_inline]] inline void rowPairWords(const std::uint32_t* r0, const std::uint32_t* r1, const RowPair& p,
                                                int width) {
    lumaRow(r0, width, p.y0);
    if (p.y1 != nullptr) {
        lumaRow(r1, width, p.y1);
    }
    chromaRow(r0, r1, width / 2, p.u, p.v);
    if (width % 2 != 0) {
        chromaLast(r0[width - 1], r1[width - 1], p.u + width / 2, p.v + width / 2);
    }
}

// Pixels per step of the vector code; the fewer left at the end of a row, at any alignment, are copied into
// words and go through the plain loops.
constexpr int kStep = 32;

[[gnu::always_inline]] inline void rowPairTail(const RowPair& p, int width) {
    std::uint32_t w0[kStep], w1[kStep];
    std::memcpy(w0, p.r0, std::size_t(width) * 4);
    std::memcpy(w1, p.r1, std::size_t(width) * 4);
    rowPairWords(w0, w1, p, width);
}

// -- AVX2: 16-bit lanes and pmaddwd. Every product and sum is the same integer the plain loops compute, so the
// output is identical. A pixel's 32-bit word gives (B, R) as two 16-bit lanes by masking and (G, G) by a byte
// shuffle; one pmaddwd of each against a coefficient pair gives a pixel's sum in 32 bits. Luma's Kg (40254) does
// not fit a signed 16-bit lane, so it is split in halves over the two G lanes. Chroma first adds the four pixels
// of a block (at most 1020 per channel, exact in 16 bits) and then multiplies once per block.
// (An attribute on every function and lambda, not a pragma over the section: clang takes only the attribute.)
#define AVX2_CODE __attribute__((target("avx2")))

AVX2_CODE inline __m256i coefficients(std::int32_t low, std::int32_t high) {
    return _mm256_set1_epi32(std::int32_t((std::uint32_t(std::uint16_t(high)) << 16) | std::uint16_t(low)));
}

AVX2_CODE inline __m256i loadAt(const std::uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Adjacent pixels' 16-bit lane pairs added: columns 0-7 in `a` and 8-15 in `b` become the 2x2 blocks
// 0, 1, 4, 5 | 2, 3, 6, 7 (the two 128-bit halves work apart).
AVX2_CODE inline __m256i addAdjacent(__m256i a, __m256i b) {
    const __m256 fa = _mm256_castsi256_ps(a), fb = _mm256_castsi256_ps(b);
    return _mm256_add_epi16(_mm256_castps_si256(_mm256_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0))),
                            _mm256_castps_si256(_mm256_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1))));
}

// How far ahead to ask for source rows: the frame comes cold from memory.
constexpr std::size_t kPrefetchRows = 4;

AVX2_CODE void rowPairAvx2(const RowPair& p, int width, std::size_t stride) {
    static_assert(kYG % 2 == 0);
    const __m256i maskBR = _mm256_set1_epi32(0x00FF00FF);
    const __m256i spreadG = _mm256_setr_epi8(1, -1, 1, -1, 5, -1, 5, -1, 9, -1, 9, -1, 13, -1, 13, -1, //
                                             1, -1, 1, -1, 5, -1, 5, -1, 9, -1, 9, -1, 13, -1, 13, -1);
    const __m256i yBR = coefficients(kYB, kYR), yGG = coefficients(kYG / 2, kYG / 2);
    const __m256i uBR = coefficients(kUB, kUR), uGG = coefficients(kUG, 0);
    const __m256i vBR = coefficients(kVB, kVR), vGG = coefficients(kVG, 0);
    static_assert(kYBias == (16 << 16) + (1 << 15));
    const __m256i yBias = _mm256_set1_epi16(2 * 16), cBias = _mm256_set1_epi32(kCBias);
    // packus works per 128-bit half; this puts 32 packed luma bytes back in order.
    const __m256i lumaOrder = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);

    // Luma's bias and rounding come last, on 16-bit lanes: with S the weighted sum and T = S >> 15 (at most
    // 438), (S + kYBias) >> 16 = 16 + ((T + 1) >> 1), which is pavgw(T, 32).
    auto luma = [&](__m256i br, __m256i gg) AVX2_CODE {
        return _mm256_srli_epi32(_mm256_add_epi32(_mm256_madd_epi16(br, yBR), _mm256_madd_epi16(gg, yGG)), 15);
    };
    auto luma16 = [&](__m256i br0, __m256i gg0, __m256i br1, __m256i gg1) AVX2_CODE {
        return _mm256_avg_epu16(_mm256_packus_epi32(luma(br0, gg0), luma(br1, gg1)), yBias);
    };
    auto storeLuma = [&](std::uint8_t* dst, const __m256i(&y)[2]) AVX2_CODE {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst),
                            _mm256_permutevar8x32_epi32(_mm256_packus_epi16(y[0], y[1]), lumaOrder));
    };
    auto chroma = [&](__m256i br, __m256i gg, __m256i cBR, __m256i cGG) AVX2_CODE {
        return _mm256_srai_epi32(
            _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(br, cBR), _mm256_madd_epi16(gg, cGG)), cBias), 18);
    };

    const int whole = width / kStep * kStep;
    for (int x = 0; x < whole; x += kStep) {
        const std::uint8_t* s0 = p.r0 + std::size_t(x) * 4;
        const std::uint8_t* s1 = p.r1 + std::size_t(x) * 4;
        // Two row pairs ahead, one cache line per 16 pixels.
        _mm_prefetch(reinterpret_cast<const char*>(s0 + kPrefetchRows * stride), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(s0 + 64 + kPrefetchRows * stride), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(s0 + (kPrefetchRows + 1) * stride), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(s0 + 64 + (kPrefetchRows + 1) * stride), _MM_HINT_T0);
        // Each half is 16 columns of both rows: luma as 16-bit lanes, and chroma blocks 0-7 or 8-15 of the 16
        // here, in the order addAdjacent leaves them.
        __m256i y0[2], y1[2], u[2], v[2];
        for (int h = 0; h < 2; ++h) {
            const __m256i a0 = loadAt(s0 + 64 * h), a1 = loadAt(s0 + 64 * h + 32);
            const __m256i b0 = loadAt(s1 + 64 * h), b1 = loadAt(s1 + 64 * h + 32);
            const __m256i brA0 = _mm256_and_si256(a0, maskBR), ggA0 = _mm256_shuffle_epi8(a0, spreadG);
            const __m256i brA1 = _mm256_and_si256(a1, maskBR), ggA1 = _mm256_shuffle_epi8(a1, spreadG);
            const __m256i brB0 = _mm256_and_si256(b0, maskBR), ggB0 = _mm256_shuffle_epi8(b0, spreadG);
            const __m256i brB1 = _mm256_and_si256(b1, maskBR), ggB1 = _mm256_shuffle_epi8(b1, spreadG);
            y0[h] = luma16(brA0, ggA0, brA1, ggA1);
            y1[h] = luma16(brB0, ggB0, brB1, ggB1);
            const __m256i br = addAdjacent(_mm256_add_epi16(brA0, brB0), _mm256_add_epi16(brA1, brB1));
            const __m256i gg = addAdjacent(_mm256_add_epi16(ggA0, ggB0), _mm256_add_epi16(ggA1, ggB1));
            u[h] = chroma(br, gg, uBR, uGG);
            v[h] = chroma(br, gg, vBR, vGG);
        }
        storeLuma(p.y0 + x, y0);
        if (p.y1 != nullptr) {
            storeLuma(p.y1 + x, y1);
        }
        // Packed, the low half holds pairs of blocks (0,1) (4,5) (8,9) (12,13) of U then V, the high half
        // (2,3) (6,7) (10,11) (14,15): interleaving the halves' 16-bit pairs restores the order.
        const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(u[0], u[1]), _mm256_packs_epi32(v[0], v[1]));
        const __m128i low = _mm256_castsi256_si128(bytes), high = _mm256_extracti128_si256(bytes, 1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p.u + x / 2), _mm_unpacklo_epi16(low, high));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p.v + x / 2), _mm_unpackhi_epi16(low, high));
    }
    if (whole < width) {
        const std::size_t at = std::size_t(whole) * 4;
        rowPairTail({p.r0 + at, p.r1 + at, p.y0 + whole, p.y1 != nullptr ? p.y1 + whole : nullptr, p.u + whole / 2,
                     p.v + whole / 2},
                    width - whole);
    }
}

// The baseline: the plain loops, through words (copied first when the rows are not word-aligned).
void convertBaseline(const std::uint8_t* bgra, std::size_t stride, int width, int height, const I420Planes& out) {
    const bool aligned = reinterpret_cast<std::uintptr_t>(bgra) % 4 == 0 && stride % 4 == 0;
    std::uint32_t* scratch = nullptr;
    if (!aligned) {
        scratch = new std::uint32_t[std::size_t(width) * 2];
    }
    auto words = [&](const std::uint8_t* row, int slot) -> const std::uint32_t* {
        if (aligned) {
            return reinterpret_cast<const std::uint32_t*>(row);
        }
        std::uint32_t* s = scratch + std::size_t(slot) * std::size_t(width);
        for (int x = 0; x < width; ++x) {
            s[x] = load(row + 4 * std::size_t(x));
        }
        return s;
    };
    for (int y0 = 0; y0 < height; y0 += 2) {
        const bool pair = y0 + 1 < height;
        const RowPair p{
            bgra + std::size_t(y0) * stride,           bgra + std::size_t(pair ? y0 + 1 : y0) * stride,
            out.y + std::size_t(y0) * out.yStride,     pair ? out.y + std::size_t(y0 + 1) * out.yStride : nullptr,
            out.u + std::size_t(y0 / 2) * out.uStride, out.v + std::size_t(y0 / 2) * out.vStride};
        const std::uint32_t* r0 = words(p.r0, 0);
        rowPairWords(r0, pair ? words(p.r1, 1) : r0, p, width);
    }
    delete[] scratch;
}

AVX2_CODE void convertAvx2(const std::uint8_t* bgra, std::size_t stride, int width, int height, const I420Planes& out) {
    for (int y0 = 0; y0 < height; y0 += 2) {
        const bool pair = y0 + 1 < height;
        rowPairAvx2({bgra + std::size_t(y0) * stride, bgra + std::size_t(pair ? y0 + 1 : y0) * stride,
                     out.y + std::size_t(y0) * out.yStride, pair ? out.y + std::size_t(y0 + 1) * out.yStride : nullptr,
                     out.u + std::size_t(y0 / 2) * out.uStride, out.v + std::size_t(y0 / 2) * out.vStride},
                    width, stride);
    }
}

#undef AVX2_CODE

} // namespace

void convertBgraToI420(const std::uint8_t* bgra, int stride, int width, int height, const I420Planes& out) {
    // Chosen once at run time. (No ifunc: its resolver would run before the sanitizer runtimes are up.)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) {
        convertAvx2(bgra, std::size_t(stride), width, height, out);
    } else {
        convertBaseline(bgra, std::size_t(stride), width, height, out);
    }
}

void convertBgraToI420Baseline(const std::uint8_t* bgra, int stride, int width, int height, const I420Planes& out) {
    convertBaseline(bgra, std::size_t(stride), width, height, out);
}

} // namespace vtbackend
