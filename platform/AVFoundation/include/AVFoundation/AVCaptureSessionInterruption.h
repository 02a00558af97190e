#pragma once
// Names of the capture session's interruption notifications, on the default notification centre (object:
// the session). Nothing on this platform interrupts a session, so they are never posted; observers may still
// register for them.

namespace avf {

inline constexpr const char* AVCaptureSessionWasInterruptedNotification = "AVCaptureSessionWasInterruptedNotification";
inline constexpr const char* AVCaptureSessionInterruptionEndedNotification =
    "AVCaptureSessionInterruptionEndedNotification";

} // namespace avf
