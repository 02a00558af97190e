#pragma once
// The screen input of one display, configured for a recording.

#include <AVFoundation/AVCaptureInput.h>
#include <CoreGraphics/CGDirectDisplay.h>
#include <CoreGraphics/CGGeometry.h>

#include <cstdint>
#include <memory>
#include <optional>

// Null for a display that does not exist, for a frame rate of 0 or less or beyond a 32-bit timescale, and for
// a crop rectangle that leaves nothing of the display.
// cropRect has its origin at the display's bottom left; the null rectangle means the whole display.
std::shared_ptr<avf::AVCaptureScreenInput> makeScreenInput(CGDirectDisplayID displayID, std::int64_t fps,
                                                           std::optional<CGRect> cropRect, bool showCursor,
                                                           bool highlightClicks);
