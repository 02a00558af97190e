/*
 * Picks a capture format in one greedy pass over a device's formats and applies it in a separate
 * step. The search starts from the active format and replaces it only with a candidate at least as
 * fast and as wide, so list order can matter. The device stays unchanged until the result reaches
 * configureBestCameraFormat.
 */
#include "recorder/utils/BestCameraFormat.h"

#include "ZovovereZuv/PrintWithPrepend.h"

#include <cmath>

namespace {

CMVideoDimensions dimensionsOf(const avf::AVCaptureDeviceFormatRef& format) {
    // A missing format or description counts as 0x0, a starting size that no candidate's width
    // falls below.
    if (!format || !format->formatDescription())
        return {0, 0};
    return CMVideoFormatDescriptionGetDimensions(format->formatDescription());
}

} // namespace

BestCameraFormat getBestCameraFormat(const avf::AVCaptureDevice& device, std::int64_t maxFps) {
    return getBestCameraFormat(device.activeFormat(), device.formats(), maxFps);
}

BestCameraFormat getBestCameraFormat(const avf::AVCaptureDeviceFormatRef& activeFormat,
                                     const std::vector<avf::AVCaptureDeviceFormatRef>& formats, std::int64_t maxFps) {
    BestCameraFormat best;
    best.format = activeFormat;
    if (activeFormat && !activeFormat->videoSupportedFrameRateRanges().empty())
        best.frameRateRange = activeFormat->videoSupportedFrameRateRanges().front();
    best.dimensions = dimensionsOf(activeFormat);

    for (const auto& format : formats) {
        if (!format)
            continue;
        const CMVideoDimensions dimensions = dimensionsOf(format);
        for (const auto& range : format->videoSupportedFrameRateRanges()) {
            // Compared as a double, so that no rate, however large, overflows an integer.
            if (!std::isfinite(range.maxFrameRate))
                continue;
            // Rounding lets a rate of 30.00003 pass a limit of 30, while 59.94 becomes 60 and
            // fails a limit of 59.
            const double rounded = std::round(range.maxFrameRate);
            const double bestRate = best.frameRateRange ? best.frameRateRange->maxFrameRate : 0;
            // Both tests must hold: after 1280 wide at 30 fps, 640 wide at 60 fps is refused.
            // Height is not compared.
            if (range.maxFrameRate >= bestRate && dimensions.width >= best.dimensions.width &&
                rounded <= double(maxFps)) {
                best.format = format;
                best.frameRateRange = range;
                best.dimensions = dimensions;
            }
        }
    }
    return best;
}

void configureBestCameraFormat(avf::AVCaptureDevice& device, const BestCameraFormat& bestFormatResult) {
    constexpr std::string_view function = "configureBestCameraFormat(device:bestFormatResult:)";
    if (!device.lockForConfiguration()) {
        printWithPrepend("Error locking camera for configuration", function);
        return;
    }
    // The platform requires the configuration lock for this assignment; the chosen frame-rate
    // range is not applied here.
    device.setActiveFormat(bestFormatResult.format);
    device.unlockForConfiguration();
    printWithPrepend("configured camera with dimensions: " + std::to_string(bestFormatResult.dimensions.width) + "x" +
                         std::to_string(bestFormatResult.dimensions.height),
                     function);
}
