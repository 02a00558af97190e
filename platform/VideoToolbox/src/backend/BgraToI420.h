#pragma once
// Captured BGRA to BT.709 limited-range I420 at the same size, the conversion every screen frame pays: AVX2 code
// where the CPU has it (chosen at run time), otherwise plain loops that the compiler vectorises, with the same
// integer arithmetic and so the same output; it agrees with libswscale's conversion within a level or two.

#include <cstdint>

namespace vtbackend {

struct I420Planes {
    std::uint8_t* y;
    int yStride;
    std::uint8_t* u;
    int uStride;
    std::uint8_t* v;
    int vStride;
};

// Chroma is the mean of each 2x2 block; an odd last column or row pairs with itself.
void convertBgraToI420(const std::uint8_t* bgra, int stride, int width, int height, const I420Planes& out);

// The same through the plain loops whatever the CPU, for tests and benchmarks.
void convertBgraToI420Baseline(const std::uint8_t* bgra, int stride, int width, int height, const I420Planes& out);

} // namespace vtbackend
