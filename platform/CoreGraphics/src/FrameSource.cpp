/*
 * Turns a subclass's raw pixel output into frames that keep their own memory alive: a buffer comes
 * from the pool, or is made fresh when none can be had, is filled by grab, and travels on inside
 * the frame's storage.
 */
#include "FrameSources.h"

namespace cgx {

FrameSource::FrameSource(const SourceConfig& config) : c_(config) {}

FrameSource::~FrameSource() = default;

CGDisplayStreamFrame FrameSource::grabFrame() {
    // Rows are packed without padding: 1920 pixels give 7680 bytes.
    const std::size_t stride = c_.outWidth * 4;
    auto make = [&] { return std::make_unique<std::vector<std::uint8_t>>(stride * c_.outHeight); };
    auto bytes = heap_.take(make);
    const bool pooled = bytes != nullptr;
    if (!pooled) // every pooled frame is held: this one is used once
        bytes = make();
    if (!grab(bytes->data(), stride)) {
        if (pooled)
            heap_.giveBack(std::move(bytes));
        return {};
    }
    CGDisplayStreamFrame frame;
    frame.data = bytes->data();
    frame.width = c_.outWidth;
    frame.height = c_.outHeight;
    frame.bytesPerRow = stride;
    if (pooled)
        frame.storage = heap_.lend(std::move(bytes));
    else
        frame.storage = std::shared_ptr<std::vector<std::uint8_t>>(std::move(bytes));
    return frame;
}

} // namespace cgx
