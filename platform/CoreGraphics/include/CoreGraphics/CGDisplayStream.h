#pragma once
// A stream of frames of one display, delivered on the stream's own thread. On X the frames are taken
// with XShm; the synthetic display gives a moving test pattern. Frames are 32-bit BGRA at the output size,
// stamped on the host clock (CLOCK_MONOTONIC, nanoseconds; never 0). Where the X server's pixels already are
// B, G, R bytes and no scaling is asked for, the server writes each frame straight into shared memory that is
// handed on as it is: the fourth byte is then the server's padding, not alpha. Everywhere else it is 255.

#include <CoreGraphics/CGDirectDisplay.h>
#include <CoreGraphics/CGError.h>
#include <CoreGraphics/CGGeometry.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

// FrameIdle: no frame this time, because the consumers still hold as many frames as a stream lends out at once
// (a consumer that has stopped); each one stands for a frame dropped.
enum class CGDisplayStreamFrameStatus { FrameComplete, FrameIdle, FrameBlank, Stopped };

// One output frame: data holds height rows of bytesPerRow bytes. The memory is the stream's own and is
// written again only once no copy of storage is held any more, so a consumer keeps a frame (also past the
// stream's end) by keeping storage.
struct CGDisplayStreamFrame {
    std::uint8_t* data = nullptr;
    std::size_t width = 0;
    std::size_t height = 0;
    std::size_t bytesPerRow = 0;
    std::shared_ptr<void> storage;
};

// displayTime: host clock in nanoseconds.
using CGDisplayStreamFrameAvailableHandler = std::function<void(
    CGDisplayStreamFrameStatus status, std::uint64_t displayTime, const CGDisplayStreamFrame& frame)>;

struct CGDisplayStreamProperties {
    CGRect sourceRect = CGRectNull; // in display-local points; null for the whole display
    double minimumFrameTime = 1.0 / 60;
    bool showCursor = true;
    bool highlightClicks = false; // a ring around the pointer while a button is down and shortly after
};

constexpr std::uint32_t kCGDisplayStreamPixelFormatBGRA = 0x42475241; // 'BGRA'

class CGDisplayStream;
using CGDisplayStreamRef = std::shared_ptr<CGDisplayStream>;

// Null for an unknown display, a pixel format other than BGRA, or a source rectangle outside the display.
// An output size of 0 x 0 means the source rectangle's size.
CGDisplayStreamRef CGDisplayStreamCreate(CGDirectDisplayID display, std::size_t outputWidth, std::size_t outputHeight,
                                         std::uint32_t pixelFormat, CGDisplayStreamProperties properties,
                                         CGDisplayStreamFrameAvailableHandler handler);
CGError CGDisplayStreamStart(const CGDisplayStreamRef& stream);
// Returns once no further frame will be delivered (unless called from the handler itself); the handler
// then receives Stopped once.
CGError CGDisplayStreamStop(const CGDisplayStreamRef& stream);

// The host clock of frame stamps: CLOCK_MONOTONIC in nanoseconds.
std::uint64_t CGDisplayStreamHostTimeNow();
