/*
 * Carries the settings of one recording as optional values, so that createRecorder can tell a
 * setting that was left out from one given as 0 or false.
 */
#pragma once

#include "recorder/CropRectFromMessage.h"

#include <cstdint>
#include <optional>
#include <string>

// The options of "recorder-init". Every field may be absent; the defaults belong to the readers.
struct RecordingOptions {
    std::optional<std::int64_t> avgBitRate;
    // createRecorder refuses 0 or less; when absent, it uses the current global rate.
    std::optional<std::int64_t> fps;
    std::optional<bool> camOnly;
    std::optional<CropRectFromMessage> cropRect;
    std::optional<std::int64_t> width;
    std::optional<std::int64_t> height;
    std::optional<bool> showCursor;
    std::optional<bool> hdEnabled;
    std::optional<bool> highlightClicks;
    std::optional<std::uint32_t> displayId;
    std::optional<std::string> audioDeviceId;
    std::optional<std::string> videoDeviceId;
    std::optional<std::string> outputPath;
    std::optional<bool> recordInMono;
    std::optional<bool> recordInternalAudio;
    std::optional<bool> enableDND;
    std::optional<bool> doNativeHls;
};
