#pragma once
// The dispatcher of the control channel's commands: every decoded message goes through dispatch(), which
// logs its type and runs the handler of the first type of a fixed table that matches. Replies go back on the
// channel the dispatcher was made with. Main thread only.

#include "recorder/MessageWithPayload.h"
#include "recorder/Program/RecordingHandlers.h"
#include "recorder/Session/RecordingSession.h"
#include "recorder/WindowManager.h"

#include <Foundation/QueueRole.h>

#include <memory>
#include <string_view>

class CommandDispatcher {
public:
    CommandDispatcher(SessionChannelPtr channel, std::shared_ptr<WindowManager> windowManager,
                      RecordingHandlers session);
    CommandDispatcher(const CommandDispatcher&) = delete;
    CommandDispatcher& operator=(const CommandDispatcher&) = delete;

    // Never throws: a handler's error is logged and nothing is sent.
    void dispatch(const MessageWithPayload& message);

    // Once shutdown has begun, messages are only logged (by the channel) and dropped: a "recorder-init" must
    // not start a recording while the process ends.
    void stopDispatching();
    bool isDispatching() const OVREL_REQUIRES(dispatch::mainThread) { return dispatching_; }

    // The System Preferences panes the four "launch-...-menu" commands open.
    static constexpr std::string_view screenRecordingPrivacyPane =
        "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";
    static constexpr std::string_view accessibilityPrivacyPane =
        "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
    static constexpr std::string_view cameraPrivacyPane =
        "x-apple.systempreferences:com.apple.preference.security?Privacy_Camera";
    static constexpr std::string_view micPrivacyPane =
        "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone";

private:
    void route(const std::string& type, const MessageWithPayload& message) OVREL_REQUIRES(dispatch::mainThread);
    void reply(std::string_view type, nlohmann::json payload);

    void handleRequestCameraPermissionsMessage();
    void handleRequestMicPermissionsMessage();
    void handleGetCameraBoundsMessage(const MessageWithPayload& message);
    void handleGetWindowsMessage(const MessageWithPayload& message);
    void handleGetDisplayScreenshotsMessage(const MessageWithPayload& message);
    void handleChangeActiveWindowMessage(const MessageWithPayload& message);
    void handleCheckAllPermissionsMessage();
    // (sic) the name the rest of the system knows it by
    void handleRequetScreenRecordingPersmissionMessage();
    void handleRequestAccessibilityPermissionsMessage();
    void handleCheckAndInstallInternalAudioMessage();
    void handleFinish();
    void handleRecorderInit(const MessageWithPayload& message) OVREL_REQUIRES(dispatch::mainThread);
    static void openPane(std::string_view address);

    SessionChannelPtr channel_;
    std::shared_ptr<WindowManager> windowManager_;
    RecordingHandlers session_;
    bool dispatching_ OVREL_GUARDED_BY(dispatch::mainThread) = true;
};
