#pragma once
// The workspace: running applications, their launch and terminate notifications, and opening URLs.

#include <AppKit/NSRunningApplication.h>

#include <Foundation/Locks.h>
#include <Foundation/NotificationCenter.h>

#include <string>
#include <vector>

namespace ns {

inline constexpr const char* NSWorkspaceDidLaunchApplicationNotification =
    "NSWorkspaceDidLaunchApplicationNotification";
inline constexpr const char* NSWorkspaceDidTerminateApplicationNotification =
    "NSWorkspaceDidTerminateApplicationNotification";
// User-information key of those notifications: the application's bundle identifier.
inline constexpr const char* NSApplicationBundleIdentifierKey = "NSApplicationBundleIdentifier";

class Workspace {
public:
    static Workspace& sharedWorkspace();

    std::vector<RunningApplicationRef> runningApplications() const;
    // Launch and terminate notifications are posted here (not on the default centre), on the thread that
    // caused them.
    NotificationCenter& notificationCenter() { return center_; }
    // Opening is simulated: the URL is recorded (and appended to the file OVREL_SIM_JOURNAL as
    // "openURL <url>"); true for any absolute URL.
    bool openURL(const std::string& url);
    std::vector<std::string> openedURLs() const;

private:
    Workspace() = default;
    NotificationCenter center_;
    mutable Lock mutex_;
    std::vector<std::string> opened_ OVREL_GUARDED_BY(mutex_);
};

} // namespace ns
