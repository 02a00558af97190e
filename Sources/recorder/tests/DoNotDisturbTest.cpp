/*
 * Runs DoNotDisturb::enable() and disable() against preferences kept in a folder of this run and
 * simulated running applications, then checks what was stored, announced and terminated. The
 * fixture clears the keys and registers two observers that append to events_, so one vector holds
 * announcements and terminations in the order they arrived. The tests compare that vector, the
 * values read back in the process and the preference file on disk. The folder has to be chosen
 * before the first preference access, and the observers have to be removed before the fixture
 * dies.
 */
#include "recorder/DoNotDisturb.h"

#include <AppKit/NSRunningApplication.h>
#include <AppKit/NSWorkspace.h>
#include <CoreFoundation/CFDate.h>
#include <CoreFoundation/CFNumber.h>
#include <CoreFoundation/CFPreferences.h>
#include <Foundation/DistributedNotificationCenter.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string center = "com.apple.notificationcenterui";
const char* const changed = "com.apple.notificationcenterui.dndprefs_changed";
const char* const keys[] = {"doNotDisturb", "doNotDisturbDate", "dndStart", "dndEnd"};

// By default this reads the current-host domain alone. A value set for any host does not show
// here, although isOn() may still report it.
CFPropertyListRef stored(const char* key, const CFStringRef& host = kCFPreferencesCurrentHost) {
    return CFPreferencesCopyValue(CFStringCreate(key), DoNotDisturb::appId(), kCFPreferencesCurrentUser, host);
}

// What the notification centre would see at each announcement and termination, in order.
std::string snapshot(const std::string& event) {
    std::string s = event;
    // The fixed key order lets the tests compare the whole text. A key without a value adds
    // nothing, and a date becomes <date> because its moment differs from run to run.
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
        // The process id in the folder name keeps simultaneous runs apart; the final 1 replaces a
        // value already in the environment.
        setenv("OVREL_PREFERENCES_DIR", dir().c_str(), 1);
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(dir()); }
    static std::filesystem::path& dir() {
        static std::filesystem::path d;
        return d;
    }

    void SetUp() override {
        // Both domains are cleared because one test stores a value for any host, and left behind
        // it would make isOn() true in the next test. A null value removes the key.
        for (const auto& host : {kCFPreferencesCurrentHost, kCFPreferencesAnyHost}) {
            for (const char* key : keys)
                CFPreferencesSetValue(CFStringCreate(key), nullptr, DoNotDisturb::appId(), kCFPreferencesCurrentUser,
                                      host);
            // Writes the removals out, since onDisk() reads the file and not the values held in
            // the process.
            CFPreferencesSynchronize(DoNotDisturb::appId(), kCFPreferencesCurrentUser, host);
        }
        ns::testing::resetRunningApplications();
        ns::DistributedNotificationCenter::defaultCenter().clearPosted();
        // The snapshot is taken inside the callback, so it shows the preferences as they stand on
        // arrival. A value written after the announcement would be missing from the text.
        posts_ = ns::DistributedNotificationCenter::defaultCenter().addObserver(
            changed, [this](const ns::Notification&) { events_.push_back(snapshot("posted")); });
        terminations_ = ns::Workspace::sharedWorkspace().notificationCenter().addObserver(
            ns::NSWorkspaceDidTerminateApplicationNotification, nullptr, nullptr,
            [this](const ns::Notification&) { events_.push_back("terminated"); });
    }
    void TearDown() override {
        // Both callbacks capture this and the centres outlive the test; a callback left registered
        // would append to a destroyed vector.
        ns::DistributedNotificationCenter::defaultCenter().removeObserver(posts_);
        ns::Workspace::sharedWorkspace().notificationCenter().removeObserver(terminations_);
        ns::testing::resetRunningApplications();
    }

    std::vector<std::string> events_;
    ns::NotificationCenter::ObserverToken posts_, terminations_;
};

TEST_F(DoNotDisturbTest, SwitchingOnAndOffWritesAnnouncesAndRestartsInOrder) {
    // Two applications share the identifier, so the test can tell ending the first one from ending
    // both: enable() ends 101, disable() ends 102.
    const auto first = ns::testing::launchApplication(center, 101);
    const auto second = ns::testing::launchApplication(center, 102);
    ASSERT_FALSE(DoNotDisturb::isOn());

    DoNotDisturb::enable();
    EXPECT_TRUE(DoNotDisturb::isOn());
    EXPECT_TRUE(first->isTerminated());
    EXPECT_FALSE(second->isTerminated()); // only the first one reported

    const auto started = std::chrono::steady_clock::now();
    DoNotDisturb::disable();
    // A lower bound only: disable() blocks for at least a second, and a slow machine may take
    // longer.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    EXPECT_FALSE(DoNotDisturb::isOn());
    EXPECT_TRUE(second->isTerminated());

    // Values are stored before each announcement, and termination follows it. disable() announces
    // twice, and neither text has dndStart or dndEnd, so the schedule is absent at both moments.
    EXPECT_EQ(events_, (std::vector<std::string>{
                           "posted doNotDisturb=true doNotDisturbDate=<date>", "terminated",
                           "posted doNotDisturb=false", "terminated",
                           "posted doNotDisturb=false", // the whole-day schedule is gone again
                       }));
    // The announcement carries nothing but its name, so a receiver has to read the preferences to
    // learn the new state.
    for (const auto& n : ns::DistributedNotificationCenter::defaultCenter().posted()) {
        EXPECT_FALSE(n.object);
        EXPECT_TRUE(n.userInfo.empty());
        EXPECT_TRUE(n.deliverImmediately);
    }
    for (const char* key : {"doNotDisturbDate", "dndStart", "dndEnd"})
        EXPECT_FALSE(stored(key)) << key;
}

// What the current-host domain holds on disk: key -> "<type> <value>".
std::map<std::string, std::string> onDisk(const std::filesystem::path& dir) {
    std::map<std::string, std::string> values;
    std::ifstream in(dir / (center + ".currenthost.prefs"));
    for (std::string line; std::getline(in, line);) {
        // The first tab ends the key and later tabs become blanks: doNotDisturb, tab, b, tab, 1
        // gives the value "b 1" under doNotDisturb. A line without a tab is skipped.
        const auto tab = line.find('\t');
        if (tab == std::string::npos)
            continue;
        std::string rest = line.substr(tab + 1);
        std::replace(rest.begin(), rest.end(), '\t', ' ');
        values[line.substr(0, tab)] = rest;
    }
    return values;
}

std::optional<long long> storedInteger(const char* key) {
    auto n = CFCast<CFNumber>(stored(key));
    if (!n)
        return std::nullopt;
    return n->integerValue();
}

TEST_F(DoNotDisturbTest, StoredPreferencesAfterEnableAndAfterDisable) {
    // Times taken on both sides of the call bracket the stored date, so no fixed clock is needed.
    const CFAbsoluteTime before = CFAbsoluteTimeGetCurrent();
    DoNotDisturb::enable();
    const CFAbsoluteTime after = CFAbsoluteTimeGetCurrent();

    // In the process and on disk: on, since a moment of the call.
    auto on = CFCast<CFBoolean>(stored("doNotDisturb"));
    ASSERT_TRUE(on);
    EXPECT_TRUE(on->value());
    auto date = CFCast<CFDate>(stored("doNotDisturbDate"));
    ASSERT_TRUE(date);
    EXPECT_GE(date->absoluteTime(), before);
    EXPECT_LE(date->absoluteTime(), after);
    auto disk = onDisk(dir());
    EXPECT_EQ(disk["doNotDisturb"], "b 1");
    // Presence is checked first because operator[] would insert an empty entry for a missing key.
    ASSERT_TRUE(disk.count("doNotDisturbDate"));
    EXPECT_EQ(disk["doNotDisturbDate"].substr(0, 2), "d ");
    EXPECT_FALSE(disk.count("dndStart"));
    EXPECT_FALSE(disk.count("dndEnd"));

    // The whole-day schedule exists only while disable() waits; watch for it from another thread.
    std::atomic<bool> done{false};
    // Written by the watcher alone and read here after join(), which makes the plain variables
    // safe to share without a lock.
    std::optional<long long> start, end;
    std::thread watcher([&] {
        while (!done.load()) {
            // An empty reading does not overwrite, so the last value seen survives the removal of
            // the key.
            if (auto s = storedInteger("dndStart"))
                start = s;
            if (auto e = storedInteger("dndEnd"))
                end = e;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    DoNotDisturb::disable();
    done = true;
    watcher.join();
    // An optional that was not filled differs from 0, so this also proves that the schedule was
    // seen. It runs from minute 0 to 1440, which is 24 * 60.
    EXPECT_EQ(start, 0);
    EXPECT_EQ(end, 1440);

    auto off = CFCast<CFBoolean>(stored("doNotDisturb"));
    ASSERT_TRUE(off);
    EXPECT_FALSE(off->value());
    for (const char* key : {"doNotDisturbDate", "dndStart", "dndEnd"})
        EXPECT_FALSE(stored(key)) << key;
    disk = onDisk(dir());
    // Comparing the whole map makes a leftover key fail as well as a wrong value.
    EXPECT_EQ(disk, (std::map<std::string, std::string>{{"doNotDisturb", "b 0"}}));
    EXPECT_FALSE(DoNotDisturb::isOn());
}

TEST_F(DoNotDisturbTest, NothingHappensWhenTheStateIsAlreadyTheOneAsked) {
    // Something must be running, or the empty termination list at the end would prove nothing.
    ns::testing::launchApplication(center, 101);
    DoNotDisturb::disable(); // off already
    EXPECT_FALSE(stored("doNotDisturb"));

    // Switched on by the user, in the domain of any host.
    CFPreferencesSetValue(CFStringCreate("doNotDisturb"), kCFBooleanTrue, DoNotDisturb::appId(),
                          kCFPreferencesCurrentUser, kCFPreferencesAnyHost);
    DoNotDisturb::enable();
    EXPECT_TRUE(DoNotDisturb::isOn());
    // isOn() is true through the any-host value, so enable() leaves the current-host domain
    // untouched.
    EXPECT_FALSE(stored("doNotDisturb"));
    EXPECT_FALSE(stored("doNotDisturbDate"));
    EXPECT_TRUE(events_.empty());
    EXPECT_TRUE(ns::DistributedNotificationCenter::defaultCenter().posted().empty());
    EXPECT_TRUE(ns::testing::forceTerminated().empty());
}

TEST_F(DoNotDisturbTest, WithoutANotificationCentreNothingIsTerminated) {
    // No application was launched, yet the state is still stored and announced; just the
    // termination drops out.
    DoNotDisturb::enable();
    EXPECT_TRUE(DoNotDisturb::isOn());
    EXPECT_EQ(events_, std::vector<std::string>{"posted doNotDisturb=true doNotDisturbDate=<date>"});
    EXPECT_TRUE(ns::testing::forceTerminated().empty());
}

} // namespace
