#pragma once

#include <nlohmann/json.hpp>

#include <functional>

// Answers the UI's permission questions. Each check returns the dictionary its reply carries unchanged.
// Called on the main thread; the checks block it while the platform answers.
class PermissionsManager {
public:
    PermissionsManager() = delete;

    // {"status": "authorized" | "notDetermined" | "denied" | "restricted", "granted": bool}
    static nlohmann::json hasCameraPermission();
    static nlohmann::json hasMicrophonePermission();
    // {"granted": bool}; never prompts.
    static nlohmann::json hasAccessibilityPermission();
    // {"granted": bool}
    static nlohmann::json hasScreenRecordingPermission();

    // The callback runs exactly once: at once on the caller's thread where the system asks nothing, otherwise
    // later on a queue of the platform's choosing once the user has answered.
    static void requestCameraPermission(std::function<void(bool granted)> completionHandler);
    static void requestMicPermission(std::function<void(bool granted)> completionHandler);
    // Makes the system show its screen-recording prompt, where it has one.
    static void requestScreenRecordingPermission();
};
