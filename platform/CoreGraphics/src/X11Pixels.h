#pragma once
// Conversion of X images of any TrueColor layout into 8-bit BGRA or RGBA.

#include <X11/Xlib.h>

#include <cstddef>
#include <cstdint>

namespace cgx {

enum class PixelOrder { BGRA, RGBA };

// Writes image->width x image->height pixels with alpha 255 at dst (rows of dstStride bytes).
void convertXImage(const XImage* image, std::uint8_t* dst, std::size_t dstStride, PixelOrder order);

// True when the image's pixels already are B, G, R, X bytes in memory (32-bit little-endian 0xRRGGBB).
bool isBGRX(const XImage* image);

} // namespace cgx
