#include "recorder/DoNotDisturb.h"

#include <AppKit/NSRunningApplication.h>
#include <AppKit/NSWorkspace.h>
#include <CoreFoundation/CFDate.h>
#include <CoreFoundation/CFNumber.h>
#include <CoreFoundation/CFPreferences.h>
#include <Foundation/DistributedNotificationCenter.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

const std::string center = "com.apple.notificationcenterui";
const char* const changed = "com.apple.notificationcenterui.dndprefs_changed";
const char* const keys[] = {"doNotDisturb", "doNotDisturbDate", "dndStart", "dndEnd"};

CFPropertyListRef stored(const char* key, const CFStringRef& host = kCFPreferencesCurrentHost) {
    return CFPreferencesCopyValue(CFStringCreate(key), DoNotDisturb::appId(), kCFPreferencesCurrentUser, host);
}

// What the notification centre would see at each announcement and termination, in order.
std::string snapshot(const std::string& event) {
    std::string s = event;
    for (const char* key : keys)
        if (auto v = stored(key))
            s += std::string(" ") + key + (CFCast<CFDate>(v) ? std::string("=<date>") : "=" + CFCopyDescription(v));
    return s;
}

class DoNotDisturbTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Preferences go to a folder of this run, never to the user's own.
        dir() = std::filesystem::temp_directory_path() / ("dnd-prefs-" + std::to_string(::getpid()));
        setenv("OVREL_PREFERENCES_DIR", dir().c_str(), 1);
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(dir()); }
    static std::filesystem::path& dir() {
        static std::filesystem::path d;
        return d;
    }

    void SetUp() override {
        for (const auto& host : {kCFPreferencesCurrentHost, kCFPreferencesAnyHost}) {
            for (const char* key : keys)
                CFPreferencesSetValue(CFStringCreate(key), nullptr, DoNotDisturb::appId(), kCFPreferencesCurrentUser,
                                      host);
            CFPreferencesSynchronize(DoNotDisturb::appId(), kCFPreferencesCurrentUser, host);
        }
        ns::testing::resetRunningApplications();
        ns::DistributedNotificationCenter::defaultCenter().clearPosted();
        posts_ = ns::DistributedNotificationCenter::defaultCenter().addObserver(
            changed, [this](const ns::Notification&) { events_.push_back(snapshot("posted")); });
        terminations_ = ns::Workspace::sharedWorkspace().notificationCenter().addObserver(
            ns::NSWorkspaceDidTerminateApplicationNotification, nullptr, nullptr,
            [this](const ns::Notification&) { events_.push_back("terminated"); });
    }
    void TearDown() override {
        ns::DistributedNotificationCenter::defaultCenter().removeObserver(posts_);
        ns::Workspace::sharedWorkspace().notificationCenter().removeObserver(terminations_);
        ns::testing::resetRunningApplications();
    }

    std::vector<std::string> events_;
    ns::NotificationCenter::ObserverToken posts_, terminations_;
};

TEST_F(DoNotDisturbTest, SwitchingOnAndOffWritesAnnouncesAndRestartsInOrder) {
    const auto first = ns::testing::launchApplication(center, 101);
    const auto second = ns::testing::launchApplication(center, 102);
    ASSERT_FALSE(DoNotDisturb::isOn());

    DoNotDisturb::enable();
    EXPECT_TRUE(DoNotDisturb::isOn());
    EXPECT_TRUE(first->isTerminated());
    EXPECT_FALSE(second->isTerminated()); // only the first one reported

    const auto started = std::chrono::steady_clock::now();
    DoNotDisturb::disable();
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    EXPECT_FALSE(DoNotDisturb::isOn());
    EXPECT_TRUE(second->isTerminated());

    EXPECT_EQ(events_, (std::vector<std::string>{
                           "posted doNotDisturb=true doNotDisturbDate=<date>", "terminated",
                           "posted doNotDisturb=false", "terminated",
                           "posted doNotDisturb=false", // the whole-day schedule is gone again
                       }));
    for (const auto& n : ns::DistributedNotificationCenter::defaultCenter().posted()) {
        EXPECT_FALSE(n.object);
        EXPECT_TRUE(n.userInfo.empty());
        EXPECT_TRUE(n.deliverImmediately);
    }
    for (const char* key : {"doNotDisturbDate", "dndStart", "dndEnd"})
        EXPECT_FALSE(stored(key)) << key;
}

TEST_F(DoNotDisturbTest, NothingHappensWhenTheStateIsAlreadyTheOneAsked) {
    ns::testing::launchApplication(center, 101);
    DoNotDisturb::disable(); // off already
    EXPECT_FALSE(stored("doNotDisturb"));

    // Switched on by the user, in the domain of any host.
    CFPreferencesSetValue(CFStringCreate("doNotDisturb"), kCFBooleanTrue, DoNotDisturb::appId(),
                          kCFPreferencesCurrentUser, kCFPreferencesAnyHost);
    DoNotDisturb::enable();
    EXPECT_TRUE(DoNotDisturb::isOn());
    EXPECT_FALSE(stored("doNotDisturb"));
    EXPECT_FALSE(stored("doNotDisturbDate"));
    EXPECT_TRUE(events_.empty());
    EXPECT_TRUE(ns::DistributedNotificationCenter::defaultCenter().posted().empty());
    EXPECT_TRUE(ns::testing::forceTerminated().empty());
}

TEST_F(DoNotDisturbTest, WithoutANotificationCentreNothingIsTerminated) {
    DoNotDisturb::enable();
    EXPECT_TRUE(DoNotDisturb::isOn());
    EXPECT_EQ(events_, std::vector<std::string>{"posted doNotDisturb=true doNotDisturbDate=<date>"});
    EXPECT_TRUE(ns::testing::forceTerminated().empty());
}

} // namespace
