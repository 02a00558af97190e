#pragma once
// The window server's list of windows and images of single windows.
// Each window record is a dictionary keyed by text (a JSON object): the keys below, bounds as
// {"X", "Y", "Width", "Height"} in global display coordinates. Texts are valid UTF-8.

#include <CoreGraphics/CGGeometry.h>
#include <CoreGraphics/CGImage.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <vector>

using CGWindowID = std::uint32_t;
constexpr CGWindowID kCGNullWindowID = 0;

using CGWindowListOption = std::uint32_t;
constexpr CGWindowListOption kCGWindowListOptionAll = 0;
constexpr CGWindowListOption kCGWindowListOptionOnScreenOnly = 1u << 0;
constexpr CGWindowListOption kCGWindowListOptionOnScreenAboveWindow = 1u << 1;
constexpr CGWindowListOption kCGWindowListOptionOnScreenBelowWindow = 1u << 2;
constexpr CGWindowListOption kCGWindowListOptionIncludingWindow = 1u << 3;
constexpr CGWindowListOption kCGWindowListExcludeDesktopElements = 1u << 4;

using CGWindowImageOption = std::uint32_t;
constexpr CGWindowImageOption kCGWindowImageDefault = 0;
constexpr CGWindowImageOption kCGWindowImageBoundsIgnoreFraming = 1u << 0;
constexpr CGWindowImageOption kCGWindowImageShouldBeOpaque = 1u << 1;
constexpr CGWindowImageOption kCGWindowImageNominalResolution = 1u << 4;

inline constexpr char kCGWindowNumber[] = "kCGWindowNumber";
inline constexpr char kCGWindowStoreType[] = "kCGWindowStoreType";
inline constexpr char kCGWindowLayer[] = "kCGWindowLayer";
inline constexpr char kCGWindowBounds[] = "kCGWindowBounds";
inline constexpr char kCGWindowSharingState[] = "kCGWindowSharingState";
inline constexpr char kCGWindowAlpha[] = "kCGWindowAlpha";
inline constexpr char kCGWindowOwnerPID[] = "kCGWindowOwnerPID";
inline constexpr char kCGWindowMemoryUsage[] = "kCGWindowMemoryUsage";
inline constexpr char kCGWindowOwnerName[] = "kCGWindowOwnerName";
inline constexpr char kCGWindowName[] = "kCGWindowName";
inline constexpr char kCGWindowIsOnscreen[] = "kCGWindowIsOnscreen";

using CGWindowInfoList = std::vector<nlohmann::json>;

// Front to back. Nothing when the window server cannot be reached.
std::optional<CGWindowInfoList> CGWindowListCopyWindowInfo(CGWindowListOption option, CGWindowID relativeToWindow);

// With kCGWindowListOptionIncludingWindow and CGRectNull: the window's own bounds at its pixel size.
// Null when the window does not exist (also when it vanished since it was listed).
CGImageRef CGWindowListCreateImage(CGRect screenBounds, CGWindowListOption listOption, CGWindowID windowID,
                                   CGWindowImageOption imageOption);
