#pragma once
// Displays: on X, display N is X screen N-1, the screens laid left to right in screen order; without an X
// display, one synthetic display (id 1) stands in so that capture still runs.

#include <CoreGraphics/CGError.h>
#include <CoreGraphics/CGGeometry.h>
#include <CoreGraphics/CGImage.h>

#include <cstddef>
#include <cstdint>
#include <memory>

using CGDirectDisplayID = std::uint32_t;
constexpr CGDirectDisplayID kCGNullDirectDisplay = 0;

struct CGDisplayMode {
    std::size_t width = 0; // points
    std::size_t height = 0;
    std::size_t pixelWidth = 0;
    std::size_t pixelHeight = 0;
    double refreshRate = 0;
};
using CGDisplayModeRef = std::shared_ptr<const CGDisplayMode>;

CGDirectDisplayID CGMainDisplayID();
// Fills up to maxDisplays ids (activeDisplays may be null to ask only for the count).
CGError CGGetActiveDisplayList(std::uint32_t maxDisplays, CGDirectDisplayID* activeDisplays,
                               std::uint32_t* displayCount);
CGError CGGetOnlineDisplayList(std::uint32_t maxDisplays, CGDirectDisplayID* onlineDisplays,
                               std::uint32_t* displayCount);
bool CGDisplayIsMain(CGDirectDisplayID display);
bool CGDisplayIsActive(CGDirectDisplayID display);
// CGRectZero for an unknown display.
CGRect CGDisplayBounds(CGDirectDisplayID display);
// 0 for an unknown display.
std::size_t CGDisplayPixelsWide(CGDirectDisplayID display);
std::size_t CGDisplayPixelsHigh(CGDirectDisplayID display);

// Null for an unknown display.
CGDisplayModeRef CGDisplayCopyDisplayMode(CGDirectDisplayID display);
inline std::size_t CGDisplayModeGetWidth(const CGDisplayModeRef& mode) {
    return mode ? mode->width : 0;
}
inline std::size_t CGDisplayModeGetHeight(const CGDisplayModeRef& mode) {
    return mode ? mode->height : 0;
}
inline std::size_t CGDisplayModeGetPixelWidth(const CGDisplayModeRef& mode) {
    return mode ? mode->pixelWidth : 0;
}
inline std::size_t CGDisplayModeGetPixelHeight(const CGDisplayModeRef& mode) {
    return mode ? mode->pixelHeight : 0;
}
inline double CGDisplayModeGetRefreshRate(const CGDisplayModeRef& mode) {
    return mode ? mode->refreshRate : 0;
}

// The whole display at its pixel size; null for an unknown display or when no X display is reachable.
CGImageRef CGDisplayCreateImage(CGDirectDisplayID display);
