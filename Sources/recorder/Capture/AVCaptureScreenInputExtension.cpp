#include "recorder/Capture/AVCaptureScreenInputExtension.h"

#include <limits>

std::shared_ptr<avf::AVCaptureScreenInput> makeScreenInput(CGDirectDisplayID displayID, std::int64_t fps,
                                                           std::optional<CGRect> cropRect, bool showCursor,
                                                           bool highlightClicks) {
    auto input = avf::AVCaptureScreenInput::screenInputWithDisplayID(displayID);
    if (!input)
        return nullptr;
    // A frame rate of 0 or less has no frame duration at all.
    if (fps <= 0 || fps > std::numeric_limits<CMTimeScale>::max())
        return nullptr;
    input->setMinFrameDuration(CMTimeMake(1, CMTimeScale(fps)));
    if (cropRect) {
        // Nothing of the display left after clipping: no input, rather than empty frames for the encoder.
        if (!CGRectIsNull(*cropRect) &&
            CGRectIsEmpty(CGRectIntersection(CGRectStandardize(*cropRect), CGDisplayBounds(displayID))))
            return nullptr;
        input->setCropRect(*cropRect);
    }
    input->setCapturesCursor(showCursor);
    input->setCapturesMouseClicks(highlightClicks);
    return input;
}
