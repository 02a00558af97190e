#pragma once
// Source pictures to the encoder's I420 (or NV12 passed through) at the coded size, with the scaling mode
// of the session: stretch, fit with black bars, or crop to the aspect ratio.

#include "backend/X264Encoder.h"

#include <cstdint>
#include <vector>

struct SwsContext;

namespace vtbackend {

enum class SourceFormat { BGRA, NV12VideoRange, NV12FullRange, I420, I420FullRange };
enum class ScalingMode { Normal, Letterbox, Trim };

struct SourceImage {
    SourceFormat format = SourceFormat::BGRA;
    int width = 0;
    int height = 0;
    const std::uint8_t* plane[3] = {nullptr, nullptr, nullptr};
    int stride[3] = {0, 0, 0};
};

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
};

// Where the source lands (destination rectangle) and which part of it is used (source rectangle).
struct ScalingGeometry {
    Rect source;
    Rect destination;
};
ScalingGeometry scalingGeometry(ScalingMode mode, int srcWidth, int srcHeight, int dstWidth, int dstHeight);

class PixelTransfer {
public:
    // `width`x`height` is the true output size, `codedWidth`x`codedHeight` the even size the encoder takes.
    PixelTransfer(int width, int height, int codedWidth, int codedHeight, ScalingMode mode);
    ~PixelTransfer();
    PixelTransfer(const PixelTransfer&) = delete;
    PixelTransfer& operator=(const PixelTransfer&) = delete;

    // The returned picture may point into `source` (no conversion needed) or into this object's buffer; it is
    // valid until the next call. False when the source cannot be converted.
    bool transfer(const SourceImage& source, Picture& out);

private:
    void allocate();
    void padOddEdges();
    void setOutput(Picture& out) const;

    int width_;
    int height_;
    int codedWidth_;
    int codedHeight_;
    ScalingMode mode_;
    SwsContext* sws_ = nullptr;
    std::vector<std::uint8_t> buffer_;
    std::uint8_t* planes_[3] = {nullptr, nullptr, nullptr};
    int strides_[3] = {0, 0, 0};
    Rect blackedFor_{-1, -1, -1, -1};
};

} // namespace vtbackend
