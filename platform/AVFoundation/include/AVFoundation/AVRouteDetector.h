#pragma once
// The name of the route detector's notification that the detection of multiple playback routes changed, on
// the default notification centre. This platform has no route detection, so it is never posted.

namespace avf {

inline constexpr const char* AVRouteDetectorMultipleRoutesDetectedDidChangeNotification =
    "AVRouteDetectorMultipleRoutesDetectedDidChangeNotification";

} // namespace avf
