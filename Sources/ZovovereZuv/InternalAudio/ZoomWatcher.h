#pragma once
// Watches, during one internal-audio session, whether the conferencing client plays its sound through the
// loopback device while one of its meeting windows is open, and reports what it finds. It only observes the
// client. Everything runs on the main thread.

#include <CoreAudio/AudioHardware.h>
#include <CoreGraphics/CGWindow.h>
#include <Foundation/NotificationCenter.h>
#include <Foundation/QueueRole.h>
#include <Foundation/Timer.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class Zoom {
public:
    struct K {
        static constexpr const char* zoomBundleID = "us.zoom.xos";
    };
};

// What the watcher knows: a meeting window has been open for `seconds` without the client on the loopback
// device, or the client plays through the loopback device during a meeting.
struct ZoomConfiguration {
    enum class Kind { unknown, correct };
    Kind kind = Kind::unknown;
    double seconds = 0.0; // unknown only

    static ZoomConfiguration unknown(double seconds) { return {Kind::unknown, seconds}; }
    static ZoomConfiguration correct() { return {Kind::correct, 0.0}; }
};

class ZoomWatcher : public std::enable_shared_from_this<ZoomWatcher> {
public:
    using ConfigurationCallback = std::function<void(ZoomConfiguration)>;

    struct K {
        static constexpr const char* bundleIDKey = "NSApplicationBundleIdentifier";
        static constexpr const char* windowOwnerName = "zoom.us";
        static constexpr double checkInterval = 1.0;
    };

    // None when the listener on the loopback device's clients cannot be added. Call on the main thread.
    static std::shared_ptr<ZoomWatcher> create(AudioObjectID loopbackDevice,
                                               ConfigurationCallback configurationCallback);
    ZoomWatcher(const ZoomWatcher&) = delete;
    ZoomWatcher& operator=(const ZoomWatcher&) = delete;
    ~ZoomWatcher();

    // The timer holds the watcher; stop it before letting the watcher go.
    void stopTimer();

    // Whether the listed windows hold one of the client's meeting windows.
    static bool meetingWindowIn(const std::optional<CGWindowInfoList>& windows);

private:
    struct Key {};

public:
    ZoomWatcher(Key, AudioObjectID loopbackDevice, ConfigurationCallback configurationCallback);

private:
    enum class RunState { runningWithMeetingOpen, running, notRunning };
    enum class LoopbackIOState { unknown, started };
    using Clock = std::chrono::steady_clock;

    static OSStatus loopbackDeviceClientsDoingIOListener(AudioObjectID objectID, UInt32 numberAddresses,
                                                         const AudioObjectPropertyAddress* addresses, void* clientData);

    void setRunState(RunState state, Clock::time_point since = {}) OVREL_REQUIRES(dispatch::mainThread);
    void reportStep() OVREL_REQUIRES(dispatch::mainThread);
    void updateLoopbackState() OVREL_REQUIRES(dispatch::mainThread);
    void zoomLoopbackIOStarted() OVREL_REQUIRES(dispatch::mainThread);
    void timeDependentStateCheck() OVREL_REQUIRES(dispatch::mainThread);
    void appLaunched(const ns::Notification& notification) OVREL_REQUIRES(dispatch::mainThread);
    void appTerminated(const ns::Notification& notification) OVREL_REQUIRES(dispatch::mainThread);
    static bool isZoom(const ns::Notification& notification);
    bool zoomMeetingWindowOpen() const;
    void invalidateTimer() OVREL_REQUIRES(dispatch::mainThread);

    const AudioObjectID loopbackDevice;
    std::shared_ptr<dispatch::Timer> stateCheckTimer OVREL_GUARDED_BY(dispatch::mainThread);
    ConfigurationCallback configurationCallback OVREL_GUARDED_BY(dispatch::mainThread);
    RunState zoomRunState OVREL_GUARDED_BY(dispatch::mainThread) = RunState::notRunning;
    Clock::time_point meetingOpenSince OVREL_GUARDED_BY(dispatch::mainThread);
    LoopbackIOState zoomLoopbackState OVREL_GUARDED_BY(dispatch::mainThread) = LoopbackIOState::unknown;

    // Set once at creation, before the listener is added, and only read afterwards.
    std::weak_ptr<ZoomWatcher> weakSelf;
    bool listening = false;
    ns::NotificationCenter::ObserverToken launchObserver;
    ns::NotificationCenter::ObserverToken terminateObserver;
};
