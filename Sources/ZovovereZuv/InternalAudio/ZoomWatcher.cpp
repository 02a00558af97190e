/*
 * Tracks whether the client does IO on the loopback device and whether one of its meeting windows
 * is open, and turns the two into configuration reports. Workspace notifications and a repeating
 * timer drive the run state, while a property listener on the device drives the loopback state.
 * Both paths meet in reportStep(), which calls the callback with the seconds waited so far, or
 * with correct, after which the timer is stopped. Listener calls and notifications are moved to
 * the main thread before they touch the states. The loopback state only goes from unknown to
 * started, never back.
 */
#include "ZovovereZuv/ZoomWatcher.h"

#include "ZovovereZuv/AudioObjectIDExtension.h"
#include "ZovovereZuv/AudioObjectListenerUtil.h"
#include "ZovovereZuv/InternalAudioDebugging.h"
#include "ZovovereZuv/PrintPlainLine.h"

#include <AppKit/NSWorkspace.h>
#include <CoreFoundation/CoreFoundation.h>
#include <Foundation/DispatchQueue.h>
#include <Foundation/QueueRole.h>
#include <Foundation/SystemLog.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr AudioObjectPropertyAddress kClientsDoingIOAddress{
    kOvrelDevicePropertyClientsDoingIO, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};

using Listener = AudioObjectListenerUtil<ZoomWatcher>;

bool zoomIsRunning() {
    const auto apps = ns::Workspace::sharedWorkspace().runningApplications();
    return std::any_of(apps.begin(), apps.end(),
                       [](const auto& app) { return app && app->bundleIdentifier() == Zoom::K::zoomBundleID; });
}

// The bundle identifiers doing IO on the device; none when the value is not a list of texts.
std::vector<std::string> clientsOf(const CFArrayRef& list) {
    std::vector<std::string> clients;
    for (CFIndex i = 0; i < CFArrayGetCount(list); ++i) {
        const auto text = CFCast<CFString>(CFArrayGetValueAtIndex(list, i));
        // One entry of another type also discards the names gathered so far, so callers never act
        // on part of a list.
        if (!text) {
            return {};
        }
        clients.push_back(text->string());
    }
    return clients;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// ".* \(\d\)$": the title ends in a blank and one digit in parentheses.
bool endsInNumberedParenthesis(std::string_view title) {
    // The length test comes first because n is unsigned and n - 4 would wrap for a shorter title.
    // For "Zoom (4)" n is 8, positions 4 and 5 hold " (", 6 the digit and 7 the closing
    // parenthesis. "Zoom (12)" fails, since its position n - 4 = 5 starts "(1".
    const std::size_t n = title.size();
    return n >= 4 && title.substr(n - 4, 2) == " (" && isDigit(title[n - 2]) && title[n - 1] == ')';
}

// "\d{9,11}" searched: somewhere nine digits in a row (a meeting number).
bool holdsMeetingNumber(std::string_view title) {
    // A longer run already contains nine digits, so the upper bound of 11 needs no test. Any other
    // character sets the count back to 0.
    std::size_t run = 0;
    for (char c : title) {
        run = isDigit(c) ? run + 1 : 0;
        if (run >= 9) {
            return true;
        }
    }
    return false;
}

} // namespace

ZoomWatcher::ZoomWatcher(Key, AudioObjectID loopbackDevice, ConfigurationCallback configurationCallback)
    : loopbackDevice(loopbackDevice), configurationCallback(std::move(configurationCallback)) {}

std::shared_ptr<ZoomWatcher> ZoomWatcher::create(AudioObjectID loopbackDevice,
                                                 ConfigurationCallback configurationCallback) {
    dispatch::mainThread.assertCurrent();
    auto watcher = std::make_shared<ZoomWatcher>(Key{}, loopbackDevice, std::move(configurationCallback));
    // The first state is taken as it is, without a report.
    watcher->zoomRunState = zoomIsRunning() ? RunState::running : RunState::notRunning;
    // Must precede adding the listener, which copies this pointer and may be called before
    // create() returns.
    watcher->weakSelf = watcher;

    if (Listener::updateListener(loopbackDevice, kClientsDoingIOAddress, &loopbackDeviceClientsDoingIOListener,
                                 watcher.get(), AudioObjectListenerAction::add) != noErr) {
        // `listening` is still false here, so the destructor does not try to remove a listener
        // that was never added.
        return nullptr;
    }
    watcher->listening = true;

    // Catches a client that was already doing IO before the listener existed. If a meeting window
    // is open too, the callback runs right here, inside create().
    watcher->updateLoopbackState();

    // The timer keeps the watcher alive until it is invalidated.
    watcher->stateCheckTimer = dispatch::Timer::scheduledTimer(K::checkInterval, true, [watcher](dispatch::Timer&) {
        dispatch::mainThread.assertCurrent();
        watcher->timeDependentStateCheck();
    });

    auto& center = ns::Workspace::sharedWorkspace().notificationCenter();
    // The observers stay registered until the destructor removes them, so a strong capture would
    // keep the destructor from ever running.
    const std::weak_ptr<ZoomWatcher> weak = watcher;
    watcher->launchObserver = center.addObserver(ns::NSWorkspaceDidLaunchApplicationNotification, nullptr,
                                                 dispatch::DispatchQueue::main(), [weak](const ns::Notification& n) {
                                                     dispatch::mainThread.assertCurrent();
                                                     if (auto self = weak.lock()) {
                                                         self->appLaunched(n);
                                                     }
                                                 });
    watcher->terminateObserver = center.addObserver(ns::NSWorkspaceDidTerminateApplicationNotification, nullptr,
                                                    dispatch::DispatchQueue::main(), [weak](const ns::Notification& n) {
                                                        dispatch::mainThread.assertCurrent();
                                                        if (auto self = weak.lock()) {
                                                            self->appTerminated(n);
                                                        }
                                                    });
    return watcher;
}

ZoomWatcher::~ZoomWatcher() {
    auto& center = ns::Workspace::sharedWorkspace().notificationCenter();
    // The tokens are empty when create() gave up before registering the observers.
    if (launchObserver) {
        center.removeObserver(launchObserver);
    }
    if (terminateObserver) {
        center.removeObserver(terminateObserver);
    }
    // Returns once no call of the listener runs, so none can touch this object afterwards.
    if (listening) {
        Listener::updateListener(loopbackDevice, kClientsDoingIOAddress, &loopbackDeviceClientsDoingIOListener, this,
                                 AudioObjectListenerAction::remove);
    }
    invalidateTimer();
}

void ZoomWatcher::stopTimer() {
    dispatch::mainThread.assertCurrent();
    invalidateTimer();
}

// Does nothing when there is no timer, so it can be called repeatedly. The member is emptied
// before invalidate(), which may release the last reference to this watcher; no member is touched
// after that call.
void ZoomWatcher::invalidateTimer() {
    if (auto timer = std::move(stateCheckTimer)) {
        stateCheckTimer = nullptr;
        timer->invalidate();
    }
}

// Does no work on the calling thread beyond copying the weak pointer. The queued block may run
// after the watcher is gone, in which case lock() yields null and the change is dropped.
OSStatus ZoomWatcher::loopbackDeviceClientsDoingIOListener(AudioObjectID, UInt32, const AudioObjectPropertyAddress*,
                                                           void* clientData) {
    std::weak_ptr<ZoomWatcher> weak = Listener::cast(clientData).weakSelf;
    dispatch::DispatchQueue::main()->async([weak] {
        dispatch::mainThread.assertCurrent();
        if (auto self = weak.lock()) {
            self->updateLoopbackState();
        }
    });
    return noErr;
}

// Enters a state and makes the report that belongs to it. For running, the windows are checked at
// once: if a meeting is already open, the state is raised to runningWithMeetingOpen, its start is
// set to now and the case falls through to the report. `since` therefore matters only to callers
// that pass runningWithMeetingOpen themselves.
void ZoomWatcher::setRunState(RunState state, Clock::time_point since) {
    zoomRunState = state;
    meetingOpenSince = since;
    switch (state) {
    case RunState::notRunning:
        return;
    case RunState::running:
        if (!zoomMeetingWindowOpen()) {
            return;
        }
        zoomRunState = RunState::runningWithMeetingOpen;
        meetingOpenSince = Clock::now();
        [[fallthrough]];
    case RunState::runningWithMeetingOpen:
        reportStep();
        return;
    }
}

// Needs meetingOpenSince to be set, so it is called only in runningWithMeetingOpen. With a tick
// each second, a window first seen at second 0 gives reports of about 0, 1, 2 and so on until the
// loopback starts.
void ZoomWatcher::reportStep() {
    if (zoomLoopbackState == LoopbackIOState::unknown) {
        const double seconds = std::chrono::duration<double>(Clock::now() - meetingOpenSince).count();
        configurationCallback(ZoomConfiguration::unknown(seconds));
        return;
    }
    configurationCallback(ZoomConfiguration::correct());
    invalidateTimer();
}

// Runs on each timer tick and once when the loopback starts. The window list is read only in the
// running state; once a meeting has been seen, the state changes only when the client quits or
// launches.
void ZoomWatcher::timeDependentStateCheck() {
    switch (zoomRunState) {
    case RunState::runningWithMeetingOpen:
        reportStep();
        return;
    case RunState::running:
        if (zoomMeetingWindowOpen()) {
            setRunState(RunState::runningWithMeetingOpen, Clock::now());
        }
        return;
    case RunState::notRunning:
        return;
    }
}

bool ZoomWatcher::isZoom(const ns::Notification& notification) {
    const auto it = notification.userInfo.find(K::bundleIDKey);
    return it != notification.userInfo.end() && it->second == Zoom::K::zoomBundleID;
}

void ZoomWatcher::appLaunched(const ns::Notification& notification) {
    if (!isZoom(notification)) {
        return;
    }
    if (InternalAudioDebugging::enabled()) {
        ns::systemLog("Zoom launched");
    }
    setRunState(RunState::running);
}

void ZoomWatcher::appTerminated(const ns::Notification& notification) {
    if (!isZoom(notification)) {
        return;
    }
    if (InternalAudioDebugging::enabled()) {
        ns::systemLog("Zoom quit");
    }
    setRunState(RunState::notRunning);
}

// Only the client's presence matters. If it is missing from the list the state is left alone, so a
// started loopback stays started when the client stops its IO.
void ZoomWatcher::updateLoopbackState() {
    std::vector<std::string> clients;
    try {
        clients = clientsOf(audioObject::ovrelDriverClientsDoingIO(loopbackDevice));
    } catch (...) {
        return; // a later change notification tries again
    }
    if (std::find(clients.begin(), clients.end(), Zoom::K::zoomBundleID) != clients.end()) {
        zoomLoopbackIOStarted();
    }
}

// Later notifications that still list the client end at the first test and cause no further
// report. If no meeting window is open yet, the started state is just kept, and a later timer tick
// reports correct once a window appears.
void ZoomWatcher::zoomLoopbackIOStarted() {
    if (zoomLoopbackState == LoopbackIOState::started) {
        printPlainLine("Looback already started");
        return;
    }
    zoomLoopbackState = LoopbackIOState::started;
    // With the loopback started, the step reports the configuration as correct and stops the timer.
    timeDependentStateCheck();
}

// The all-windows option includes windows that are off screen, so a minimised meeting counts as
// open.
bool ZoomWatcher::zoomMeetingWindowOpen() const {
    return meetingWindowIn(
        CGWindowListCopyWindowInfo(kCGWindowListOptionAll | kCGWindowListExcludeDesktopElements, kCGNullWindowID));
}

bool ZoomWatcher::meetingWindowIn(const std::optional<CGWindowInfoList>& windows) {
    if (!windows) {
        return false;
    }
    // The whole list is checked before a title is looked at, so one malformed entry rejects the
    // list even if a meeting window precedes it.
    for (const auto& window : *windows) {
        if (!window.is_object()) {
            return false; // not a list of dictionaries
        }
    }
    for (const auto& window : *windows) {
        const auto owner = window.find(kCGWindowOwnerName);
        if (owner == window.end() || !owner->is_string() || owner->get<std::string>() != K::windowOwnerName) {
            continue;
        }
        const auto name = window.find(kCGWindowName);
        if (name == window.end() || !name->is_string()) {
            continue;
        }
        std::string title = name->get<std::string>();
        if (endsInNumberedParenthesis(title)) {
            return true;
        }
        // Numbers may be grouped with dashes: "123-456-789" becomes "123456789", a run of nine.
        // This comes after the parenthesis test, which sees the title unchanged.
        title.erase(std::remove(title.begin(), title.end(), '-'), title.end());
        if (holdsMeetingNumber(title)) {
            return true;
        }
    }
    return false;
}
