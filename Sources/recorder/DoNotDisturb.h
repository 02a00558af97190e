#pragma once
// Do Not Disturb for the length of a recording. It is switched by writing the notification centre's own
// preferences, announcing the change to other processes and terminating the notification-centre
// application, which takes the new state when it comes back.

#include <CoreFoundation/CFString.h>
#include <Foundation/QueueRole.h>

#include <chrono>

class DoNotDisturb {
public:
    // The notification centre's preference domain, also its application's bundle identifier.
    static const CFStringRef& appId();

    // This process switched Do Not Disturb on and has not switched it off yet.
    static bool ovrelEnabledDND() OVREL_REQUIRES(dispatch::mainThread) { return ovrelEnabledDND_; }
    static void setOvrelEnabledDND(bool enabled) OVREL_REQUIRES(dispatch::mainThread) { ovrelEnabledDND_ = enabled; }

    // The current state: "doNotDisturb" of appId(); missing or unreadable counts as off.
    static bool isOn();

    // Both do nothing when the state already is the one asked for.
    static void enable();
    // Blocks the caller for a second while the menu-bar icon is brought back.
    static void disable();

    // The pause that brings the menu-bar icon back (one second); tests that switch often shorten it.
    inline static std::chrono::milliseconds menubarIconPause{1000};

    DoNotDisturb() = delete;

private:
    inline static bool ovrelEnabledDND_ OVREL_GUARDED_BY(dispatch::mainThread) = false;

    static void restartNotificationCenter();
    static void restoreMenubarIcon();
};
