#pragma once
// Images of windows and displays: 8-bit RGBA, alpha last and not premultiplied, rows top to bottom.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct CGImage {
    std::size_t width = 0;
    std::size_t height = 0;
    std::size_t bytesPerRow = 0;
    std::vector<std::uint8_t> rgba;
};
using CGImageRef = std::shared_ptr<const CGImage>;

enum CGImageAlphaInfo : std::uint32_t { kCGImageAlphaNone = 0, kCGImageAlphaLast = 3 };

// Null when the size is zero or the data does not hold width x height RGBA pixels.
CGImageRef CGImageCreateRGBA(std::size_t width, std::size_t height, std::vector<std::uint8_t> rgba);

inline std::size_t CGImageGetWidth(const CGImageRef& image) {
    return image ? image->width : 0;
}
inline std::size_t CGImageGetHeight(const CGImageRef& image) {
    return image ? image->height : 0;
}
inline std::size_t CGImageGetBytesPerRow(const CGImageRef& image) {
    return image ? image->bytesPerRow : 0;
}
inline std::size_t CGImageGetBitsPerComponent(const CGImageRef& image) {
    return image ? 8 : 0;
}
inline std::size_t CGImageGetBitsPerPixel(const CGImageRef& image) {
    return image ? 32 : 0;
}
inline CGImageAlphaInfo CGImageGetAlphaInfo(const CGImageRef& image) {
    return image ? kCGImageAlphaLast : kCGImageAlphaNone;
}
