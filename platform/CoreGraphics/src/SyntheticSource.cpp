#include "FrameSources.h"

#include <cstring>
#include <vector>

namespace cgx {

namespace {

// Colour bars with a white bar that moves 8 display pixels per frame, so consecutive frames differ.
class SyntheticSource : public FrameSource {
public:
    explicit SyntheticSource(const SourceConfig& c) : FrameSource(c) {}

    bool grab(std::uint8_t* dst, std::size_t stride) override {
        static const std::uint32_t bars[] = {0xffc0c0c0, 0xffc0c000, 0xff00c0c0, 0xff00c000,
                                             0xffc000c0, 0xffc00000, 0xff0000c0, 0xff101010};
        const int displayWidth = int(c_.display.pixelWidth);
        const int barX = int((frame_ * 8) % std::uint64_t(displayWidth > 32 ? displayWidth - 32 : 1));
        // The pattern depends on the column only: build one row, repeat it.
        row_.resize(c_.outWidth);
        for (std::size_t ox = 0; ox < c_.outWidth; ++ox) {
            int sx = c_.region.x + int(ox * std::size_t(c_.region.width) / c_.outWidth);
            std::uint32_t p = bars[std::size_t(sx) * 8 / std::size_t(displayWidth) % 8];
            row_[ox] = sx >= barX && sx < barX + 32 ? 0xffffffff : p; // 0xAARRGGBB is B, G, R, A in memory
        }
        for (std::size_t oy = 0; oy < c_.outHeight; ++oy)
            std::memcpy(dst + oy * stride, row_.data(), c_.outWidth * 4);
        ++frame_;
        return true;
    }

private:
    std::uint64_t frame_ = 0;
    std::vector<std::uint32_t> row_;
};

} // namespace

std::unique_ptr<FrameSource> makeSyntheticSource(const SourceConfig& config) {
    return std::make_unique<SyntheticSource>(config);
}

} // namespace cgx
