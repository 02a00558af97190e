/*
 * Reads and requests the macOS permissions for camera, microphone, accessibility and screen
 * recording, and turns the answers into the JSON that goes to the UI. The camera and microphone
 * checks share captureStatus and differ in media type and log wording. Where a permission is newer
 * than the running system, the check counts it as granted and the request asks nothing. Screen
 * recording is inferred from what the window list reveals. No result is cached, so each check asks
 * the platform again and a request has no stored state to update.
 */
#include "recorder/PermissionsManager.h"

#include "ZovovereZuv/PrintWithPrepend.h"
#include "recorder/MessageConstants.h"

#include <AVFoundation/AVCaptureDevice.h>
#include <ApplicationServices/AXTrust.h>
#include <Availability/Availability.h>
#include <CoreGraphics/CGDirectDisplay.h>
#include <CoreGraphics/CGWindow.h>

#include <string>

namespace {

using nlohmann::json;

// Capture permissions exist from 10.14, screen recording from 10.15.
bool hasCapturePermissions() {
    // Below this version the camera and microphone checks answer authorized, and the requests call
    // back with true at once.
    return ns::isOperatingSystemAtLeast({10, 14, 0});
}
bool hasScreenRecordingPermissions() {
    return ns::isOperatingSystemAtLeast({10, 15, 0});
}

// The log texts for one kind of device, which let a single switch serve both camera and
// microphone. They are printed, not sent. The fields share one type, so two texts swapped in an
// initializer would still compile.
struct Wording {
    const char* notDetermined;
    const char* restricted;
    const char* denied;
    const char* authorized;
};

constexpr Wording kCameraWording{"\U0001F4F9 Cam permissions not determined", "\U0001F4F9 Cam permissions restricted",
                                 "\U0001F4F9 Denied cam permissions", "\U0001F4F9 Cam permissions already authorized"};
constexpr Wording kMicWording{"\U0001F3A4 Mic permissions not determined", "\U0001F3A4 Mic permissions restricted",
                              "\U0001F3A4 Denied mic permissions", "\U0001F3A4 Mic permissions already authorized"};

json status(std::string_view value, bool granted) {
    return json{{"status", value}, {"granted", granted}};
}

// Maps the platform's status to the reply and logs the matching text. Below 10.14 it returns
// before the switch, without a log line.
json captureStatus(const avf::AVMediaType& mediaType, const Wording& wording, std::string_view function) {
    if (!hasCapturePermissions())
        return status(MessageConstants::PERMISSION_AUTHORIZED, true);
    // Reading the status does not prompt the user; that is left to requestAccessForMediaType in
    // the request methods.
    switch (avf::AVCaptureDevice::authorizationStatusForMediaType(mediaType)) {
    case avf::AVAuthorizationStatus::notDetermined:
        printWithPrepend(wording.notDetermined, function);
        return status(MessageConstants::PERMISSION_NOT_DETERMINED, false);
    case avf::AVAuthorizationStatus::restricted:
        printWithPrepend(wording.restricted, function);
        return status(MessageConstants::PERMISSION_RESTRICTED, false);
    case avf::AVAuthorizationStatus::denied:
        printWithPrepend(wording.denied, function);
        return status(MessageConstants::PERMISSION_DENIED, false);
    case avf::AVAuthorizationStatus::authorized:
        printWithPrepend(wording.authorized, function);
        return status(MessageConstants::PERMISSION_AUTHORIZED, true);
    }
    // A status newer than these: nothing is granted until the user has decided.
    return status(MessageConstants::PERMISSION_NOT_DETERMINED, false);
}

const char* boolText(bool value) {
    return value ? "true" : "false";
}

// A missing key or a value that is not a string simply does not match, as with a window whose name
// is withheld. The is_string test has to come first, because get_ref throws on another type.
bool isText(const json& record, const char* key, std::string_view value) {
    auto it = record.find(key);
    return it != record.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

} // namespace

json PermissionsManager::hasCameraPermission() {
    return captureStatus(avf::AVMediaTypeVideo, kCameraWording, "hasCameraPermission()");
}

json PermissionsManager::hasMicrophonePermission() {
    return captureStatus(avf::AVMediaTypeAudio, kMicWording, "hasMicrophonePermission()");
}

json PermissionsManager::hasAccessibilityPermission() {
    auto options = CFDictionaryCreateMutable(kCFAllocatorDefault, 1, &kCFTypeDictionaryKeyCallBacks,
                                             &kCFTypeDictionaryValueCallBacks);
    // With the prompt option false the call only reads the trust state. CommandDispatcher makes
    // the same call with true when the UI asks for the prompt.
    CFDictionarySetValue(options, kAXTrustedCheckOptionPrompt, kCFBooleanFalse);
    bool trusted = AXIsProcessTrustedWithOptions(options);
    printWithPrepend(std::string("\U0001F579 Accessibility permissions enabled: ") + boolText(trusted),
                     "hasAccessibilityPermission()");
    // The platform answers yes or no here, so there is no "status" word as in the camera reply.
    return json{{"granted", trusted}};
}

json PermissionsManager::hasScreenRecordingPermission() {
    constexpr std::string_view function = "hasScreenRecordingPermission()";
    if (!hasScreenRecordingPermissions()) {
        printWithPrepend("\U0001F4FA Screen Recording permissions are enabled by default", function);
        return json{{"granted", true}};
    }
    printWithPrepend("action: getWindowInformation, status: attempt", function);
    // Without the permission the window server withholds other processes' window names, its own cursor
    // window's among them; so a readable cursor name means the permission is there.
    auto windows = CGWindowListCopyWindowInfo(kCGWindowListExcludeDesktopElements, kCGNullWindowID);
    // Without a list nothing can be concluded, so the answer is false. A list that holds no
    // matching window takes the success path below and also ends as false.
    if (!windows) {
        printWithPrepend("action: getWindowInformation, status: failed", function);
        printWithPrepend("\U0001F4FA Screen Recording permissions unknown. Assuming false", function);
        return json{{"granted", false}};
    }
    printWithPrepend("action: getWindowInformation, status: success", function);
    bool granted = false;
    // Both names must match in the same record: a window titled Cursor that belongs to another
    // owner does not count. One match settles the answer, so the loop stops there.
    for (const auto& window : *windows) {
        if (window.is_object() && isText(window, kCGWindowName, "Cursor") &&
            isText(window, kCGWindowOwnerName, "Window Server")) {
            granted = true;
            break;
        }
    }
    printWithPrepend(std::string("\U0001F4FA Screen Recording permissions enabled: ") + boolText(granted), function);
    return json{{"granted", granted}};
}

// The return after the early callback keeps the request below from running too, which would call
// the handler a second time.
void PermissionsManager::requestCameraPermission(std::function<void(bool)> completionHandler) {
    constexpr std::string_view function = "requestCameraPermission(completionHandler:)";
    printWithPrepend("\U0001F4F9 Requesting camera permissions", function);
    if (!hasCapturePermissions()) {
        completionHandler(true);
        return;
    }
    // The handler is moved into the lambda because the user's answer can arrive after this method
    // has returned. The captured function name is a view of a string literal, so it stays valid
    // that long.
    avf::AVCaptureDevice::requestAccessForMediaType(
        avf::AVMediaTypeVideo, [completionHandler = std::move(completionHandler), function](bool granted) {
            printWithPrepend(granted ? "\U0001F4F9 granted cam permissions"
                                     : "\U0001F4F9 failed to grant cam permissions",
                             function);
            completionHandler(granted);
        });
}

// Follows the same steps as requestCameraPermission, for audio. If the user has already decided,
// the platform calls back with that decision and shows no prompt.
void PermissionsManager::requestMicPermission(std::function<void(bool)> completionHandler) {
    constexpr std::string_view function = "requestMicPermission(completionHandler:)";
    printWithPrepend("\U0001F3A4 Requesting mic permissions", function);
    if (!hasCapturePermissions()) {
        completionHandler(true);
        return;
    }
    avf::AVCaptureDevice::requestAccessForMediaType(
        avf::AVMediaTypeAudio, [completionHandler = std::move(completionHandler), function](bool granted) {
            printWithPrepend(granted ? "\U0001F3A4 Granted mic permissions"
                                     : "\U0001F3A4 Failed to grant mic permissions",
                             function);
            completionHandler(granted);
        });
}

// Nothing is returned and no callback runs; the outcome has to be read later with
// hasScreenRecordingPermission.
void PermissionsManager::requestScreenRecordingPermission() {
    if (!hasScreenRecordingPermissions())
        return;
    printWithPrepend("\U0001F4FA Requesting to open Screen Recording privacy menu",
                     "requestScreenRecordingPermission()");
    // The capture attempt is what makes the system prompt; the image itself is not needed.
    (void)CGDisplayCreateImage(CGMainDisplayID());
}
