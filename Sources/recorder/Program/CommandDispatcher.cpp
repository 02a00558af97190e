/*
 * Takes one decoded message at a time from dispatch() through route() to a handler, all on the
 * main thread. Handlers answer with reply(), with sendError() on the channel, or by passing the
 * channel on to a session callback. A handler that finds a required field missing throws, and
 * dispatch() turns whatever escapes into a log entry, so the UI gets no answer in that case.
 * stopDispatching() ends the flow for every later message.
 */
#include "recorder/Program/CommandDispatcher.h"

#include "recorder/InternalAudioSession/OvrelInternalAudio.h"
#include "recorder/LoggedText.h"
#include "recorder/MessageConstants.h"
#include "recorder/NativeLayerError.h"
#include "recorder/PermissionsManager.h"
#include "recorder/utils/BestCameraFormat.h"
#include "recorder/utils/CaptureDeviceForElectronId.h"

#include "ZovovereZuv/InternalAudio.h"
#include "ZovovereZuv/InternalAudioDebugging.h"
#include "ZovovereZuv/PrintWithPrepend.h"

#include <AVFoundation/AVMediaFormat.h>
#include <AppKit/NSWorkspace.h>
#include <ApplicationServices/AXTrust.h>
#include <CoreFoundation/CFNumber.h>
#include <Foundation/DispatchQueue.h>
#include <Foundation/NSError.h>

#include <exception>
#include <string>
#include <utility>

namespace M = MessageConstants;

// The members of session are called without a check for empty. An unset one throws
// std::bad_function_call when its command arrives, which dispatch() would log while the command
// has no effect.
CommandDispatcher::CommandDispatcher(SessionChannelPtr channel, std::shared_ptr<WindowManager> windowManager,
                                     RecordingHandlers session)
    : channel_(std::move(channel)), windowManager_(std::move(windowManager)), session_(std::move(session)) {}

// One-way: nothing sets the flag back to true. A plain bool is enough because it is written and
// read on the main thread alone.
void CommandDispatcher::stopDispatching() {
    dispatch::mainThread.assertCurrent();
    dispatching_ = false;
}

void CommandDispatcher::dispatch(const MessageWithPayload& message) {
    dispatch::mainThread.assertCurrent();
    if (!dispatching_)
        return;
    // An absent type is kept apart from an unknown one, which route() reports with the offending
    // text. Neither is answered.
    if (!message.type) {
        printErr(NativeLayerError::badSocketMessageType("missing type"));
        return;
    }
    const std::string& type = *message.type;
    // The type is outside text, so it is escaped for the log: an "a", a newline and a "b" appear
    // as a\nb on one line. Matching in route() uses the unescaped string.
    printWithPrepend("mac binary received message " + loggedText(type), "setupSocketCallbacks()");
    try {
        route(type, message);
    } catch (const ns::Error& error) {
        // Errors that already carry a domain and code are logged as they are. The two handlers
        // below have neither to work with and wrap what they caught in an NSError with code 0.
        printErr(error);
    } catch (const std::exception& error) {
        printErr(ns::NSError("recorder.HandlerException", 0, {{ns::NSLocalizedDescriptionKey, error.what()}}));
    } catch (...) {
        // Catches thrown values that are not derived from std::exception. Without it they would
        // leave dispatch(), which promises not to throw.
        printErr(ns::NSError("recorder.HandlerException", 0, {{ns::NSLocalizedDescriptionKey, "unknown exception"}}));
    }
}

// In the table's own order; the types are distinct, so the first match is the only one.
void CommandDispatcher::route(const std::string& type, const MessageWithPayload& message) {
    // Permission checks answer at once under the type that asked. Start, pause, resume and cancel
    // pass channel_ to the session and send nothing from here. A type that matches no branch
    // reaches the final else, which only logs it.
    if (type == M::CHECK_CAMERA_PERMISSIONS)
        reply(type, PermissionsManager::hasCameraPermission());
    else if (type == M::REQUEST_CAMERA_PERMISSIONS)
        handleRequestCameraPermissionsMessage();
    else if (type == M::CHECK_MIC_PERMISSIONS)
        reply(type, PermissionsManager::hasMicrophonePermission());
    else if (type == M::REQUEST_MIC_PERMISSIONS)
        handleRequestMicPermissionsMessage();
    else if (type == M::GET_CAMERA_BOUNDS)
        handleGetCameraBoundsMessage(message);
    else if (type == M::GET_WINDOWS)
        handleGetWindowsMessage(message);
    else if (type == M::GET_DISPLAY_SCREENSHOTS)
        handleGetDisplayScreenshotsMessage(message);
    else if (type == M::CANCEL)
        session_.cancel(channel_);
    else if (type == M::CHANGE_ACTIVE_WINDOW)
        handleChangeActiveWindowMessage(message);
    else if (type == M::CHECK_ALL_PERMISSIONS)
        handleCheckAllPermissionsMessage();
    else if (type == M::CHECK_SCREEN_RECORDING_PERMISSION)
        reply(type, PermissionsManager::hasScreenRecordingPermission());
    else if (type == M::REQUEST_SCREEN_RECORDING_PERMISSION)
        handleRequetScreenRecordingPersmissionMessage();
    else if (type == M::REQUEST_ACCESSIBILITY_PERMISSIONS)
        handleRequestAccessibilityPermissionsMessage();
    else if (type == M::CHECK_ACCESSIBILITY_PERMISSIONS)
        reply(type, PermissionsManager::hasAccessibilityPermission());
    else if (type == M::LAUNCH_SCREEN_RECORDING_PRIVACY_MENU)
        openPane(screenRecordingPrivacyPane);
    else if (type == M::LAUNCH_ACCESSIBILITY_MENU)
        openPane(accessibilityPrivacyPane);
    else if (type == M::LAUNCH_CAMERA_PRIVACY_MENU)
        openPane(cameraPrivacyPane);
    else if (type == M::LAUNCH_MIC_PRIVACY_MENU)
        openPane(micPrivacyPane);
    else if (type == M::FINISH)
        handleFinish();
    else if (type == M::PAUSE)
        session_.pause(channel_);
    else if (type == M::RECORDER_START)
        session_.recorderStart(channel_);
    else if (type == M::RECORDER_INIT)
        handleRecorderInit(message);
    else if (type == M::RESUME)
        session_.resume(channel_);
    else if (type == M::CHECK_AND_INSTALL_INTERNAL_AUDIO)
        handleCheckAndInstallInternalAudioMessage();
    else
        printErr(NativeLayerError::badSocketMessageType(loggedText(type)));
}

// The type is that of the answer, which can differ from the request's: a camera-bounds query is
// answered with CAMERA_BOUNDS_INFO. Braced pairs with string keys become a JSON object, so
// {{"width", 1280}, {"height", 720}} is sent as {"width":1280,"height":720}.
void CommandDispatcher::reply(std::string_view type, nlohmann::json payload) {
    channel_->sendPayload(EncodableMessageWithPayload(type, std::move(payload)));
}

void CommandDispatcher::handleRequestCameraPermissionsMessage() {
    // The completion may run on the platform's queue; the channel sends from any thread.
    PermissionsManager::requestCameraPermission([channel = channel_](bool granted) {
        // Uses the captured channel and not the dispatcher, which may be gone when the user
        // answers. Other commands can be handled in the meantime, so this reply may come after
        // theirs.
        channel->sendPayload(
            EncodableMessageWithPayload(M::REQUEST_CAMERA_PERMISSIONS, nlohmann::json{{"granted", granted}}));
    });
}

void CommandDispatcher::handleRequestMicPermissionsMessage() {
    // Captures the channel by value for the same reason as the camera request: the lambda must not
    // depend on this object's lifetime.
    PermissionsManager::requestMicPermission([channel = channel_](bool granted) {
        channel->sendPayload(
            EncodableMessageWithPayload(M::REQUEST_MIC_PERMISSIONS, nlohmann::json{{"granted", granted}}));
    });
}

void CommandDispatcher::handleGetCameraBoundsMessage(const MessageWithPayload& message) {
    constexpr std::string_view function = "handleGetCameraBoundsMessage(message:)";
    // The payload is tested first, since reading cameraId through an empty optional is undefined
    // behaviour. The other handlers with required fields keep the same order.
    if (!message.payload || !message.payload->cameraId)
        throw NativeLayerError::badMessageParameters("No cameraId field");
    const std::string& cameraId = *message.payload->cameraId;
    const std::string logged = loggedText(cameraId);
    printWithPrepend("getting bounds for " + logged, function);
    auto device = getCaptureDeviceForElectronId(cameraId, avf::AVMediaTypeVideo);
    if (!device) {
        printWithPrepend("couldn't grab camera device " + logged, function);
        // Unlike a missing field, an unknown camera is reported to the UI. It is the second case
        // of the enum, so the code is 1.
        channel_->sendError(NativeLayerError::cameraNotFound(cameraId));
        return;
    }
    // The frame rate is read from the session for each query, so a changed value counts from the
    // next query on.
    auto best = getBestCameraFormat(*device, session_.fps());
    const std::int32_t width = best.dimensions.width, height = best.dimensions.height;
    printWithPrepend("got bounds for " + logged + ": " + std::to_string(width) + "x" + std::to_string(height),
                     function);
    reply(M::CAMERA_BOUNDS_INFO, {{"width", width}, {"height", height}});
    // Runs after the reply has been handed over, so an exception here is logged but no longer
    // keeps the bounds from the UI.
    configureBestCameraFormat(*device, best);
}

void CommandDispatcher::handleGetWindowsMessage(const MessageWithPayload& message) {
    if (!message.payload || !message.payload->takeScreenshots)
        throw NativeLayerError::badMessageParameters("No takeScreenshots field");
    // The * yields the bool inside the optional. Testing the optional itself would be true for a
    // field that holds false, and screenshots would be taken although the UI declined them.
    auto windows =
        *message.payload->takeScreenshots ? windowManager_->getScreenshotsOfWindows() : windowManager_->getWindows();
    reply(M::WINDOWS_INFO, {{"windowsInfoArrayString", std::move(windows)}});
}

// Only a missing field is an error; an empty id list passes the check and is handed on to the
// window manager.
void CommandDispatcher::handleGetDisplayScreenshotsMessage(const MessageWithPayload& message) {
    if (!message.payload || !message.payload->displayIdsFromElectron)
        throw NativeLayerError::badMessageParameters("No displayIdsFromElectron field");
    auto displays = windowManager_->getDisplaysInfoAndTakeScreensShots(*message.payload->displayIdsFromElectron);
    // An empty list still goes out as an array.
    reply(M::DISPLAY_INFO, {{"displays", nlohmann::json(std::move(displays))}});
}

void CommandDispatcher::handleChangeActiveWindowMessage(const MessageWithPayload& message) {
    if (!message.payload || !message.payload->kCGWindowOwnerName || !message.payload->kCGWindowOwnerPID)
        throw NativeLayerError::badMessageParameters("No ownerName or ownerPID fields");
    const auto& p = *message.payload;
    // The owner's name and PID are required, but the window name is optional: when absent, an
    // empty string is passed in its place.
    const bool success =
        windowManager_->changeActiveWindow(*p.kCGWindowOwnerName, p.kCGWindowName.value_or(""), *p.kCGWindowOwnerPID);
    reply(M::CHANGE_ACTIVE_WINDOW, {{"success", success}});
}

void CommandDispatcher::handleCheckAllPermissionsMessage() {
    // One call after the other, in this order: each may log.
    auto camera = PermissionsManager::hasCameraPermission();
    auto mic = PermissionsManager::hasMicrophonePermission();
    auto accessibility = PermissionsManager::hasAccessibilityPermission();
    auto screenRecording = PermissionsManager::hasScreenRecordingPermission();
    // Each check's dictionary is nested whole under its key, so "camera" and "mic" hold "status"
    // and "granted", while the other two hold "granted" alone.
    reply(M::CHECK_ALL_PERMISSIONS, {{"camera", std::move(camera)},
                                     {"mic", std::move(mic)},
                                     {"accessibility", std::move(accessibility)},
                                     {"screenRecording", std::move(screenRecording)}});
}

void CommandDispatcher::handleRequetScreenRecordingPersmissionMessage() {
    PermissionsManager::requestScreenRecordingPermission();
    // The empty array only acknowledges the request. Whether permission was granted has to be
    // asked with the matching check command.
    reply(M::REQUEST_SCREEN_RECORDING_PERMISSION, nlohmann::json::array());
}

void CommandDispatcher::handleRequestAccessibilityPermissionsMessage() {
    printWithPrepend("\U0001F579 Requesting to open accessibility privacy menu",
                     "handleRequestAccessibilityPermissionsMessage()");
    auto options = CFDictionaryCreateMutable(kCFAllocatorDefault, 1, &kCFTypeDictionaryKeyCallBacks,
                                             &kCFTypeDictionaryValueCallBacks);
    // Without this option set to true the call below would only report the trust state and show no
    // prompt.
    CFDictionarySetValue(options, kAXTrustedCheckOptionPrompt, kCFBooleanTrue);
    // The answer does not matter here: an untrusted process gets the system's prompt.
    (void)AXIsProcessTrustedWithOptions(options);
    reply(M::REQUEST_ACCESSIBILITY_PERMISSIONS, nlohmann::json::array());
}

// Installation is tried only when the device is not found, and its result then becomes the answer.
// Both calls run on the main thread, so other commands wait until they return.
void CommandDispatcher::handleCheckAndInstallInternalAudioMessage() {
    bool installed = InternalAudio::ovrelPassThruDeviceInstalled();
    if (!installed)
        installed = OvrelInternalAudio::sudoInstallOvrelAudioDriver();
    reply(M::CHECK_AND_INSTALL_INTERNAL_AUDIO, {{"installed", installed}});
}

void CommandDispatcher::handleFinish() {
    // Tested before hasRecorder() so that a second "finish" during a stop does nothing. Otherwise
    // it would stop the recorder again or, with the recorder already gone, send
    // recorderNotInitialized.
    if (session_.isStopping())
        return;
    if (session_.hasRecorder())
        session_.stopRecorder();
    else
        channel_->sendError(NativeLayerError::recorderNotInitialized("on stop"));
}

void CommandDispatcher::handleRecorderInit(const MessageWithPayload& message) {
    // The callback keeps its own copy of the message and of the channel.
    auto recorderInit = [init = session_.recorderInit, channel = channel_, message] { init(channel, message); };
    if (auto session = ovrelInternalAudio.load()) {
        // The previous recording's session is still finishing: run once it is torn down. A later request
        // replaces this one.
        InternalAudioDebugging::log("Previous recording finishing, deferring recorderInit");
        session->setPostRecordingHook(std::move(recorderInit));
        // Needed because the callback has been moved into the hook. Falling through would also
        // start the new recording while the old session is still being torn down.
        return;
    }
    recorderInit();
}

void CommandDispatcher::openPane(std::string_view address) {
    // Whether it opened is not reported anywhere.
    (void)ns::Workspace::sharedWorkspace().openURL(std::string(address));
}
