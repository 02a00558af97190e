/*
 * Turns each source picture into planes the encoder can read, converting only when it must.
 * transfer() asks scalingGeometry() which part of the source goes where, then takes one of three
 * paths: pass the source pointers through, convert unscaled BGRA with convertBgraToI420(), or hand
 * the rest to libswscale. Both converting paths write into one lazily allocated I420 buffer, which
 * is blackened beforehand when the destination rectangle has changed, and end with padOddEdges()
 * and setOutput(). The buffer and the swscale context persist between calls.
 */
#include "backend/PixelTransfer.h"

#include "backend/BgraToI420.h"

#include <algorithm>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace vtbackend {

namespace {

// Clears the lowest bit, so 97 becomes 96 and 96 stays.
int evenDown(int v) {
    return v & ~1;
}

// The range is lost here, as video-range and full-range variants share one libav format;
// transfer() gives it to swscale separately.
AVPixelFormat avFormat(SourceFormat f) {
    switch (f) {
    case SourceFormat::BGRA:
        return AV_PIX_FMT_BGRA;
    case SourceFormat::NV12VideoRange:
    case SourceFormat::NV12FullRange:
        return AV_PIX_FMT_NV12;
    case SourceFormat::I420:
    case SourceFormat::I420FullRange:
        return AV_PIX_FMT_YUV420P;
    }
    return AV_PIX_FMT_NONE;
}

} // namespace

// Starts from the whole source on the whole destination, which is already the answer for Normal,
// for equal aspect ratios and for sizes that are not positive. Letterbox shrinks only the
// destination rectangle, Trim only the source rectangle.
ScalingGeometry scalingGeometry(ScalingMode mode, int sw, int sh, int dw, int dh) {
    ScalingGeometry g{{0, 0, sw, sh}, {0, 0, dw, dh}};
    if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) {
        return g;
    }
    const double srcAspect = double(sw) / sh;
    const double dstAspect = double(dw) / dh;
    // The tolerance keeps rounding noise in the two quotients from producing bars or a crop when
    // the shapes match.
    if (mode == ScalingMode::Letterbox && std::abs(srcAspect - dstAspect) > 1e-9) {
        int iw = dw;
        int ih = dh;
        if (srcAspect > dstAspect) {
            // Wider source: full width, bars above and below. 1920x1080 into 1024x768 gives a
            // height of 1024 / 1.778 = 576 and an offset of (768 - 576) / 2 = 96.
            ih = static_cast<int>(std::lround(dw / srcAspect));
        } else {
            iw = static_cast<int>(std::lround(dh * srcAspect));
        }
        // Even sizes and offsets keep the chroma of the picture and of the bars apart.
        iw = std::clamp(iw < dw ? evenDown(iw) : iw, 1, dw);
        ih = std::clamp(ih < dh ? evenDown(ih) : ih, 1, dh);
        g.destination = {evenDown((dw - iw) / 2), evenDown((dh - ih) / 2), iw, ih};
    } else if (mode == ScalingMode::Trim && std::abs(srcAspect - dstAspect) > 1e-9) {
        int cw = sw;
        int ch = sh;
        if (srcAspect > dstAspect) {
            // Wider source: the sides are cut. 1920x1080 for a 4:3 output keeps 1080 * 1.333 =
            // 1440 columns, starting at (1920 - 1440) / 2 = 240.
            cw = std::clamp(static_cast<int>(std::lround(sh * dstAspect)), 1, sw);
        } else {
            ch = std::clamp(static_cast<int>(std::lround(sw / dstAspect)), 1, sh);
        }
        // Even offsets let the crop start on a whole chroma sample, since transfer() halves them
        // for the chroma planes.
        g.source = {evenDown((sw - cw) / 2), evenDown((sh - ch) / 2), cw, ch};
    }
    return g;
}

PixelTransfer::PixelTransfer(int width, int height, int codedWidth, int codedHeight, ScalingMode mode)
    : width_(width), height_(height), codedWidth_(codedWidth), codedHeight_(codedHeight), mode_(mode) {}

PixelTransfer::~PixelTransfer() {
    sws_freeContext(sws_);
}

// Runs its body once, on the first picture that needs converting. planes_ points into buffer_, so
// the vector must not be resized afterwards.
void PixelTransfer::allocate() {
    if (!buffer_.empty()) {
        return;
    }
    const std::size_t lumaSize = std::size_t(codedWidth_) * codedHeight_;
    const std::size_t chromaSize = std::size_t(codedWidth_ / 2) * (codedHeight_ / 2);
    buffer_.resize(lumaSize + 2 * chromaSize);
    planes_[0] = buffer_.data();
    planes_[1] = planes_[0] + lumaSize;
    planes_[2] = planes_[1] + chromaSize;
    strides_[0] = codedWidth_;
    strides_[1] = strides_[2] = codedWidth_ / 2;
}

bool PixelTransfer::transfer(const SourceImage& src, Picture& out) {
    if (src.width <= 0 || src.height <= 0 || src.plane[0] == nullptr) {
        return false;
    }
    // Fitted to the true size, not the coded one; with an odd true size the destination therefore
    // differs from the coded rectangle and the pass-through below is ruled out.
    const ScalingGeometry g = scalingGeometry(mode_, src.width, src.height, width_, height_);

    // Same size, even, already 4:2:0 in limited range: the encoder reads the source planes directly.
    const bool sameSize = g.source == Rect{0, 0, src.width, src.height} &&
                          g.destination == Rect{0, 0, codedWidth_, codedHeight_} && src.width == codedWidth_ &&
                          src.height == codedHeight_;
    if (sameSize && src.format == SourceFormat::I420) {
        out.format = PictureFormat::I420;
        for (int i = 0; i < 3; ++i) {
            out.plane[i] = src.plane[i];
            out.stride[i] = src.stride[i];
        }
        return true;
    }
    if (sameSize && src.format == SourceFormat::NV12VideoRange) {
        out.format = PictureFormat::NV12;
        out.plane[0] = src.plane[0];
        out.plane[1] = src.plane[1];
        out.plane[2] = nullptr;
        out.stride[0] = src.stride[0];
        out.stride[1] = src.stride[1];
        return true;
    }

    allocate();
    // Limited-range black is 16 in luma and 128 in chroma. Bars survive from picture to picture,
    // so they are repainted only when the rectangle moves; blackedFor_ starts at -1 values, which
    // forces the first fill. The second memset covers U and V together because they are adjacent.
    if (!(g.destination == blackedFor_)) {
        std::memset(planes_[0], 16, std::size_t(strides_[0]) * codedHeight_);
        std::memset(planes_[1], 128, std::size_t(strides_[1]) * (codedHeight_ / 2) * 2);
        blackedFor_ = g.destination;
    }

    // Only sizes count, so a pure crop or a picture with bars can still avoid swscale: 1920x1080
    // trimmed to 1440x1080 is not scaling.
    const bool scaling = g.source.width != g.destination.width || g.source.height != g.destination.height;
    if (src.format == SourceFormat::BGRA && !scaling) {
        // The capture case: our own conversion, several times faster than libswscale's for this pair.
        const int dx = g.destination.x;
        const int dy = g.destination.y;
        convertBgraToI420(src.plane[0] + std::size_t(g.source.y) * src.stride[0] + std::size_t(g.source.x) * 4,
                          src.stride[0], g.source.width, g.source.height,
                          {planes_[0] + std::size_t(dy) * strides_[0] + dx, strides_[0],
                           planes_[1] + std::size_t(dy / 2) * strides_[1] + dx / 2, strides_[1],
                           planes_[2] + std::size_t(dy / 2) * strides_[2] + dx / 2, strides_[2]});
        padOddEdges();
        setOutput(out);
        return true;
    }

    const AVPixelFormat srcFormat = avFormat(src.format);
    // Reuses the context while the parameters match, otherwise frees it and returns a new one, so
    // the result must replace sws_.
    sws_ = sws_getCachedContext(sws_, g.source.width, g.source.height, srcFormat, g.destination.width,
                                g.destination.height, AV_PIX_FMT_YUV420P, scaling ? SWS_BILINEAR : SWS_POINT, nullptr,
                                nullptr, nullptr);
    if (sws_ == nullptr) {
        return false;
    }
    // Zero means limited range, one full range; BGRA counts as full. The output is always
    // limited-range BT.709, with neutral brightness, contrast and saturation (1 << 16 is 1.0).
    const int srcRange = src.format == SourceFormat::NV12VideoRange || src.format == SourceFormat::I420 ? 0 : 1;
    sws_setColorspaceDetails(sws_, sws_getCoefficients(SWS_CS_ITU709), srcRange, sws_getCoefficients(SWS_CS_ITU709), 0,
                             0, 1 << 16, 1 << 16);

    // Source crop: luma (or packed) plane by pixels, chroma by half.
    const int sx = g.source.x;
    const int sy = g.source.y;
    const std::uint8_t* srcPlanes[4] = {nullptr, nullptr, nullptr, nullptr};
    int srcStrides[4] = {src.stride[0], src.stride[1], src.stride[2], 0};
    switch (src.format) {
    case SourceFormat::BGRA:
        srcPlanes[0] = src.plane[0] + std::size_t(sy) * src.stride[0] + std::size_t(sx) * 4;
        break;
    case SourceFormat::NV12VideoRange:
    case SourceFormat::NV12FullRange:
        srcPlanes[0] = src.plane[0] + std::size_t(sy) * src.stride[0] + sx;
        // U and V are interleaved, so the byte offset is sx itself: column 240 is chroma pair 120,
        // at byte 240. The planar case below uses sx / 2.
        srcPlanes[1] = src.plane[1] + std::size_t(sy / 2) * src.stride[1] + sx;
        break;
    case SourceFormat::I420:
    case SourceFormat::I420FullRange:
        srcPlanes[0] = src.plane[0] + std::size_t(sy) * src.stride[0] + sx;
        srcPlanes[1] = src.plane[1] + std::size_t(sy / 2) * src.stride[1] + sx / 2;
        srcPlanes[2] = src.plane[2] + std::size_t(sy / 2) * src.stride[2] + sx / 2;
        break;
    }
    const int dx = g.destination.x;
    const int dy = g.destination.y;
    std::uint8_t* dstPlanes[4] = {planes_[0] + std::size_t(dy) * strides_[0] + dx,
                                  planes_[1] + std::size_t(dy / 2) * strides_[1] + dx / 2,
                                  planes_[2] + std::size_t(dy / 2) * strides_[2] + dx / 2, nullptr};
    int dstStrides[4] = {strides_[0], strides_[1], strides_[2], 0};
    if (sws_scale(sws_, srcPlanes, srcStrides, 0, g.source.height, dstPlanes, dstStrides) <= 0) {
        return false;
    }

    padOddEdges();
    setOutput(out);
    return true;
}

// Only luma needs this: a width of 1365 coded as 1366 already has 683 chroma columns.
void PixelTransfer::padOddEdges() {
    // An odd true size leaves one padding column or row, cropped away by the SPS: repeat the edge so that it
    // costs no bits.
    if (codedWidth_ != width_) {
        for (int y = 0; y < height_; ++y) {
            std::uint8_t* row = planes_[0] + std::size_t(y) * strides_[0];
            row[codedWidth_ - 1] = row[width_ - 1];
        }
    }
    if (codedHeight_ != height_) {
        // Copies the full coded width after the column loop, so the corner pixel is filled too.
        std::memcpy(planes_[0] + std::size_t(codedHeight_ - 1) * strides_[0],
                    planes_[0] + std::size_t(height_ - 1) * strides_[0], std::size_t(codedWidth_));
    }
}

// Hands out pointers into buffer_ without copying, so the next conversion overwrites the picture.
void PixelTransfer::setOutput(Picture& out) const {
    out.format = PictureFormat::I420;
    for (int i = 0; i < 3; ++i) {
        out.plane[i] = planes_[i];
        out.stride[i] = strides_[i];
    }
}

} // namespace vtbackend
