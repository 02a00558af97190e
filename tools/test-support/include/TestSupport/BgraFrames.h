#pragma once
// Synthetic BGRA pictures for tests that encode video.

#include <CoreVideo/CoreVideo.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

namespace testsupport {

// A w x h BGRA pixel buffer whose pixels `pixel(x, y, p)` fills, p pointing at the pixel's four bytes.
template <typename Pixel> CVPixelBufferRef bgraPixelBuffer(int w, int h, Pixel pixel) {
    CVPixelBufferRef pb;
    EXPECT_EQ(CVPixelBufferCreate(w, h, kCVPixelFormatType_32BGRA, &pb), kCVReturnSuccess);
    CVPixelBufferLockBaseAddress(pb, 0);
    auto* base = static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddress(pb));
    const std::size_t stride = CVPixelBufferGetBytesPerRow(pb);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            pixel(x, y, base + y * stride + x * 4);
        }
    }
    CVPixelBufferUnlockBaseAddress(pb, 0);
    return pb;
}

} // namespace testsupport
