/*
 * Switches the notification centre's Do Not Disturb state for the current user on this host. Both
 * switches return early if the state already matches; otherwise they write the preferences,
 * synchronise, announce the change and end the running notification centre, in that order.
 * Switching off then also blocks while the menu-bar icon is redrawn.
 */
#include "recorder/DoNotDisturb.h"

#include <AppKit/NSRunningApplication.h>
#include <CoreFoundation/CFDate.h>
#include <CoreFoundation/CFNumber.h>
#include <CoreFoundation/CFPreferences.h>
#include <Foundation/DistributedNotificationCenter.h>

#include <chrono>
#include <thread>

namespace {

const char* const dndPrefsChanged = "com.apple.notificationcenterui.dndprefs_changed";

CFStringRef key(const char* name) {
    return CFStringCreate(name);
}

// A null value removes the key instead of storing something under it, which is how the date and
// the schedule are cleared.
void set(const char* name, const CFPropertyListRef& value) {
    CFPreferencesSetValue(key(name), value, DoNotDisturb::appId(), kCFPreferencesCurrentUser,
                          kCFPreferencesCurrentHost);
}

void synchronize() {
    CFPreferencesSynchronize(DoNotDisturb::appId(), kCFPreferencesCurrentUser, kCFPreferencesCurrentHost);
}

void postChange() {
    ns::DistributedNotificationCenter::defaultCenter().postNotificationName(dndPrefsChanged, std::nullopt, {}, true);
}

CFNumberRef minutes(SInt32 value) {
    return CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &value);
}

} // namespace

const CFStringRef& DoNotDisturb::appId() {
    static const CFStringRef id = CFStringCreate("com.apple.notificationcenterui");
    return id;
}

bool DoNotDisturb::isOn() {
    return CFPreferencesGetAppBooleanValue(key("doNotDisturb"), appId(), nullptr);
}

void DoNotDisturb::enable() {
    if (isOn())
        return;
    set("doNotDisturb", kCFBooleanTrue);
    set("doNotDisturbDate", CFDateCreate(kCFAllocatorDefault, CFAbsoluteTimeGetCurrent()));
    // Flushed before the announcement, so that a process that reads the preferences on hearing it
    // finds the new values.
    synchronize();
    postChange();
    restartNotificationCenter();
}

void DoNotDisturb::disable() {
    if (!isOn())
        return;
    set("doNotDisturb", kCFBooleanFalse);
    set("doNotDisturbDate", nullptr);
    synchronize();
    postChange();
    restartNotificationCenter();
    restoreMenubarIcon();
}

void DoNotDisturb::restartNotificationCenter() {
    // With no instance running the list is empty and there is nothing to end.
    const auto apps = ns::RunningApplication::runningApplicationsWithBundleIdentifier(appId()->string());
    if (!apps.empty())
        apps.front()->forceTerminate();
}

void DoNotDisturb::restoreMenubarIcon() {
    // A whole-day schedule, dropped a moment later, makes the icon redraw in its normal state.
    set("dndStart", minutes(0));
    set("dndEnd", minutes(1440));
    std::this_thread::sleep_for(menubarIconPause);
    set("dndStart", nullptr);
    set("dndEnd", nullptr);
    synchronize();
    postChange();
}
