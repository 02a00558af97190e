#pragma once
// Producers of display frames at the output size, used by the display stream's thread.

#include <CoreGraphics/CGDisplayStream.h>
#include <CoreGraphics/CGWindowServer.h>

#include <memory>
#include <string>

namespace cgx {

struct CaptureRegion {
    int x = 0, y = 0, width = 0, height = 0; // display-local pixels
};

class FrameSource {
public:
    virtual ~FrameSource() = default;
    // Writes one outWidth x outHeight BGRA frame; false when the display cannot be read.
    virtual bool grab(std::uint8_t* dst, std::size_t stride) = 0;
};

struct SourceConfig {
    cg::DisplayInfo display;
    std::string displayName; // X display name (for X screens)
    CaptureRegion region;
    std::size_t outWidth = 0, outHeight = 0;
    bool showCursor = true;
    bool highlightClicks = false;
};

// Null when the X display cannot be opened.
std::unique_ptr<FrameSource> makeX11Source(const SourceConfig& config);
std::unique_ptr<FrameSource> makeSyntheticSource(const SourceConfig& config);

} // namespace cgx
