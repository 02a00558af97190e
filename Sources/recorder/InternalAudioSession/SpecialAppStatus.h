#pragma once
// What the conferencing-client watcher reports to the UI during an internal-audio recording.

#include "ZovovereZuv/ZoomWatcher.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

inline constexpr std::string_view specialAppStatusMessageType = "internal-audio-special-app-status";

// {"app": "Zoom", "configuration": {"type": "correct"}} or
// {"app": "Zoom", "configuration": {"type": "unknown", "duration": <seconds>}}
nlohmann::json specialAppStatusPayload(const ZoomConfiguration& configuration);

// The case name, with the duration for the unknown case: "correct", "unknown(12.5)".
std::string describeZoomConfiguration(const ZoomConfiguration& configuration);
