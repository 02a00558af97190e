/*
 * Holds the strings that name messages on the control channel, and the four status words of a
 * camera or microphone permission reply. CommandDispatcher::route compares an incoming type with
 * them by exact text, and its replies are built from the same constants, so changing a value
 * changes the wire format. Some requests are answered under their own type, while others have a
 * separate reply type: get-windows is answered by windows-info.
 */
#pragma once

#include <string_view>

// The message types of the control channel and the values of a permission "status".
namespace MessageConstants {

inline constexpr std::string_view DAEMON_START = "daemon-start";
inline constexpr std::string_view PROVIDE_SECRET = "provide-secret";
inline constexpr std::string_view CHECK_CAMERA_PERMISSIONS = "check-camera-permissions";
inline constexpr std::string_view REQUEST_CAMERA_PERMISSIONS = "request-camera-permissions";
inline constexpr std::string_view CHECK_MIC_PERMISSIONS = "check-mic-permissions";
inline constexpr std::string_view REQUEST_MIC_PERMISSIONS = "request-mic-permissions";
// Answered under CAMERA_BOUNDS_INFO, with width and height, and not under its own type.
inline constexpr std::string_view GET_CAMERA_BOUNDS = "get-camera-bounds";
inline constexpr std::string_view CAMERA_BOUNDS_INFO = "camera-bounds-info";
inline constexpr std::string_view GET_WINDOWS = "get-windows";
inline constexpr std::string_view WINDOWS_INFO = "windows-info";
inline constexpr std::string_view GET_DISPLAY_SCREENSHOTS = "get-display-screenshots";
inline constexpr std::string_view DISPLAY_INFO = "display-info";
// CANCEL, PAUSE, RESUME and RECORDER_START are handed by the dispatcher to the session's handlers
// together with the channel; the dispatcher itself builds no reply to them.
inline constexpr std::string_view CANCEL = "cancel";
inline constexpr std::string_view CHANGE_ACTIVE_WINDOW = "change-active-window";
inline constexpr std::string_view CHECK_ALL_PERMISSIONS = "check-all-permissions";
inline constexpr std::string_view CHECK_SCREEN_RECORDING_PERMISSION = "check-screen-recording-permission";
inline constexpr std::string_view REQUEST_SCREEN_RECORDING_PERMISSION = "request-screen-recording-permission";
inline constexpr std::string_view REQUEST_ACCESSIBILITY_PERMISSIONS = "request-accessibility-permissions";
inline constexpr std::string_view CHECK_ACCESSIBILITY_PERMISSIONS = "check-accessibility-permissions";
// The four launch types open a privacy pane and get no reply, so the UI cannot wait for one.
inline constexpr std::string_view LAUNCH_SCREEN_RECORDING_PRIVACY_MENU = "launch-screen-recording-privacy-menu";
inline constexpr std::string_view LAUNCH_ACCESSIBILITY_MENU = "launch-accessibility-menu";
inline constexpr std::string_view LAUNCH_CAMERA_PRIVACY_MENU = "launch-camera-privacy-menu";
inline constexpr std::string_view LAUNCH_MIC_PRIVACY_MENU = "launch-mic-privacy-menu";
inline constexpr std::string_view FINISH = "finish";
inline constexpr std::string_view PAUSE = "pause";
inline constexpr std::string_view RESUME = "resume";
inline constexpr std::string_view RECORDER_INIT = "recorder-init";
inline constexpr std::string_view RECORDER_START = "recorder-start";
// The wire value has no "and"; the UI matches on it.
inline constexpr std::string_view CHECK_AND_INSTALL_INTERNAL_AUDIO = "check-install-internal-audio";
inline constexpr std::string_view RECORDER_INITIALIZED = "recorder-initialized";
inline constexpr std::string_view RECORDER_STARTED = "recorder-started";
inline constexpr std::string_view RECORDER_PAUSED = "recorder-paused";
inline constexpr std::string_view RECORDER_RESUMED = "recorder-resumed";
inline constexpr std::string_view RECORDER_FINISHED = "recorder-finished";
inline constexpr std::string_view HLS_PART_WRITTEN = "hls-part-written";
inline constexpr std::string_view WILL_CLOSE_EXPECTEDLY = "will-close-expectedly";
inline constexpr std::string_view INTERNAL_AUDIO_SPECIAL_APP_STATUS = "internal-audio-special-app-status";
inline constexpr std::string_view ERROR = "error";

// PermissionsManager pairs each of these with a "granted" flag, which is true for authorized
// alone. The spelling matters: notDetermined is in camel case, unlike the hyphenated message
// types.
inline constexpr std::string_view PERMISSION_AUTHORIZED = "authorized";
inline constexpr std::string_view PERMISSION_NOT_DETERMINED = "notDetermined";
inline constexpr std::string_view PERMISSION_DENIED = "denied";
inline constexpr std::string_view PERMISSION_RESTRICTED = "restricted";

} // namespace MessageConstants
