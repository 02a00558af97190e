// A stand-in for the program on the control channel for the permission, window and display services: it
// starts an Xvfb of its own with one window ("Probe window", class "ProbeApp", instance "probe-instance",
// owner PID 1), connects like start-up does and answers
//   check-camera-permissions, check-mic-permissions, check-accessibility-permissions,
//   check-screen-recording-permission   with the check's dictionary
//   request-camera-permissions          {"granted"} from the permission's completion
//   get-windows                         {"windowsInfoArrayString"}
//   get-display-screenshots             {"displays"}
//   change-active-window                {"success"}
// SIGTERM cleans the thumbnails up and ends it with status 0.
#include "ProbeSupport.h"
#include "recorder/EncodableMessageWithPayload.h"
#include "recorder/MessageConstants.h"
#include "recorder/PermissionsManager.h"
#include "recorder/UICommunication.h"
#include "recorder/WindowManager.h"

#include <Foundation/DispatchQueue.h>
#include <Foundation/RunLoop.h>

#include <x11fixture/X11TestSupport.h>

#include <signal.h>

#include <cstdio>
#include <memory>
#include <thread>

namespace {

std::unique_ptr<x11test::XvfbServer> server;
std::unique_ptr<x11test::Fixture> probeWindow, coverWindow;
std::unique_ptr<WindowManager> windowManager;

void reply(std::string_view type, nlohmann::json payload) {
    uiCommunication->sendPayload(EncodableMessageWithPayload(type, std::move(payload)));
}

void handle(const MessageWithPayload& message) {
    namespace M = MessageConstants;
    const std::string type = message.type.value_or("");
    const Payload payload = message.payload.value_or(Payload{});
    try {
        if (type == M::CHECK_CAMERA_PERMISSIONS)
            reply(type, PermissionsManager::hasCameraPermission());
        else if (type == M::CHECK_MIC_PERMISSIONS)
            reply(type, PermissionsManager::hasMicrophonePermission());
        else if (type == M::CHECK_ACCESSIBILITY_PERMISSIONS)
            reply(type, PermissionsManager::hasAccessibilityPermission());
        else if (type == M::CHECK_SCREEN_RECORDING_PERMISSION)
            reply(type, PermissionsManager::hasScreenRecordingPermission());
        else if (type == M::REQUEST_CAMERA_PERMISSIONS)
            PermissionsManager::requestCameraPermission([](bool granted) {
                reply(M::REQUEST_CAMERA_PERMISSIONS, {{"granted", granted}});
            });
        else if (type == M::GET_WINDOWS)
            reply(M::WINDOWS_INFO, {{"windowsInfoArrayString", payload.takeScreenshots.value_or(false)
                                                                   ? windowManager->getScreenshotsOfWindows()
                                                                   : windowManager->getWindows()}});
        else if (type == M::GET_DISPLAY_SCREENSHOTS)
            reply(M::DISPLAY_INFO,
                  {{"displays", windowManager->getDisplaysInfoAndTakeScreensShots(
                                    payload.displayIdsFromElectron.value_or(std::vector<std::int64_t>{}))}});
        else if (type == M::CHANGE_ACTIVE_WINDOW)
            reply(type, {{"success", windowManager->changeActiveWindow(payload.kCGWindowOwnerName.value_or(""),
                                                                       payload.kCGWindowName.value_or(""),
                                                                       payload.kCGWindowOwnerPID.value_or(0))}});
    } catch (const ns::Error& error) {
        std::fprintf(stderr, "probe: %s\n", error.description().c_str());
    }
}

} // namespace

int main(int argc, char** argv) {

    const auto start = probeStartMessage(argc, argv);
    if (!start) {
        return 2;
    }
    server = std::make_unique<x11test::XvfbServer>(std::vector<std::string>{"800x600x24"});
    probeWindow = std::make_unique<x11test::Fixture>(
        std::vector<std::string>{"--title", "Probe window", "--class", "ProbeApp", "--instance", "probe-instance",
                                 "--size", "300x200", "--pid", "1"});
    coverWindow = std::make_unique<x11test::Fixture>(
        std::vector<std::string>{"--title", "Cover", "--class", "CoverApp", "--size", "300x200"});

    // Blocked only now: the X server and windows started above must keep the default signal actions.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    windowManager = std::make_unique<WindowManager>();
    windowManager->setup();
    std::printf("probe folder: %s\n", windowManager->tempOutputPath().path().c_str());
    std::fflush(stdout);

    std::thread([signals] {
        int signal = 0;
        sigwait(&signals, &signal);
        dispatch::DispatchQueue::main()->async([] {
            windowManager->cleanup();
            // exit() runs no destructor of ours: end the X server and its windows here.
            coverWindow.reset();
            probeWindow.reset();
            server.reset();
            std::exit(0);
        });
    }).detach();

    return serveUIPeer(uiCommunication, *start->payload->daemonOptions, handle);
}
