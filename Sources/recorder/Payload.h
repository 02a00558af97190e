#pragma once

#include "recorder/DaemonOptions.h"
#include "recorder/RecordingOptions.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// One payload record for every incoming message type; each message fills only what its handler reads.
struct Payload {
    std::optional<std::string> cameraId;
    std::optional<DaemonOptions> daemonOptions;
    std::optional<RecordingOptions> recordingOptions;
    std::optional<bool> takeScreenshots;
    std::optional<std::string> kCGWindowOwnerName;
    std::optional<std::string> kCGWindowName;
    std::optional<std::int64_t> kCGWindowNumber;
    std::optional<std::vector<std::int64_t>> displayIdsFromElectron;
    std::optional<std::int64_t> kCGWindowOwnerPID;
};
