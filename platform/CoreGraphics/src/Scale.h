#pragma once

#include <cstddef>
#include <cstdint>

namespace cgx {

// Bilinear resize of 8-bit BGRA (any 4-byte pixel layout); the output's alpha is 255.
void scaleBGRA(const std::uint8_t* src, std::size_t srcWidth, std::size_t srcHeight, std::size_t srcStride,
               std::uint8_t* dst, std::size_t dstWidth, std::size_t dstHeight, std::size_t dstStride);

} // namespace cgx
