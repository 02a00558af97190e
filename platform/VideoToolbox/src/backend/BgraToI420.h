#pragma once
// Captured BGRA to BT.709 limited-range I420 at the same size, the conversion every screen frame pays. Written
// as plain loops over 32-bit pixels that the compiler turns into vector code (with an AVX2 variant chosen at
// run time); it agrees with libswscale's conversion within a level or two.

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

} // namespace vtbackend
