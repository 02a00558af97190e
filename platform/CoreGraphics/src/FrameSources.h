#pragma once
// Producers of display frames at the output size, used by the display stream's thread.

#include <CoreGraphics/CGDisplayStream.h>
#include <CoreGraphics/CGWindowServer.h>

#include "FramePool.h"

#include <memory>
#include <string>
#include <vector>

namespace cgx {

struct CaptureRegion {
    int x = 0, y = 0, width = 0, height = 0; // display-local pixels
};

struct SourceConfig {
    cg::DisplayInfo display;
    std::string displayName; // X display name (for X screens)
    CaptureRegion region;
    std::size_t outWidth = 0, outHeight = 0;
    bool showCursor = true;
    bool highlightClicks = false;
};

class FrameSource {
public:
    explicit FrameSource(const SourceConfig& config);
    virtual ~FrameSource();

    // The next outWidth x outHeight BGRA frame, in memory of the source's own that is written again only once
    // nobody holds the frame's storage. Empty (no data) when the display cannot be read.
    virtual CGDisplayStreamFrame grabFrame();

protected:
    // Writes one frame with alpha 255; false when the display cannot be read.
    virtual bool grab(std::uint8_t* dst, std::size_t stride) = 0;

    const SourceConfig c_;

private:
    FramePool<std::vector<std::uint8_t>> heap_{kFramePoolLimit};
};

// Null when the X display cannot be opened.
std::unique_ptr<FrameSource> makeX11Source(const SourceConfig& config);
std::unique_ptr<FrameSource> makeSyntheticSource(const SourceConfig& config);

} // namespace cgx
