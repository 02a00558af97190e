#pragma once
// A camera's best capture format for a frame-rate limit, and applying it.

#include <AVFoundation/AVCaptureDevice.h>

#include <CoreMedia/CMFormatDescription.h>

#include <cstdint>
#include <optional>
#include <vector>

struct BestCameraFormat {
    avf::AVCaptureDeviceFormatRef format;
    // The range of the format that decided the choice; none only when the active format, without any
    // range, stayed the answer.
    std::optional<avf::AVFrameRateRange> frameRateRange;
    CMVideoDimensions dimensions{0, 0};
};

// Among the ranges whose rounded maximum rate is at most maxFps, the one with the highest rate whose format
// is at least as wide as the best so far (ties go to the later one); the active format when none qualifies.
BestCameraFormat getBestCameraFormat(const avf::AVCaptureDevice& device, std::int64_t maxFps);
// The same over a format list, for a device's formats and its active one.
BestCameraFormat getBestCameraFormat(const avf::AVCaptureDeviceFormatRef& activeFormat,
                                     const std::vector<avf::AVCaptureDeviceFormatRef>& formats, std::int64_t maxFps);

// Makes the result the device's active format. A device that cannot be locked is logged and left as it is;
// nothing is reported to the caller.
void configureBestCameraFormat(avf::AVCaptureDevice& device, const BestCameraFormat& bestFormatResult);
