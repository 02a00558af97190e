#include "recorder/DoNotDisturb.h"

#include <AppKit/NSRunningApplication.h>
#include <CoreFoundation/CoreFoundation.h>
#include <Foundation/DistributedNotificationCenter.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

const std::string center = "com.apple.notificationcenterui";

class DoNotDisturbTest : public ::testing::Test {
protected:
    void SetUp() override {
        journal_ =
            std::filesystem::temp_directory_path() / ("dnd-journal-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove(journal_);
        setenv("OVREL_SIM_JOURNAL", journal_.c_str(), 1);
        unsetenv("OVREL_SIM_RUNNING_APPS");
        unsetenv("OVREL_SIM_PREFERENCES");
        cftesting::resetPreferences();
        ns::testing::resetRunningApplications();
        ns::DistributedNotificationCenter::defaultCenter().clearPosted();
    }
    void TearDown() override {
        unsetenv("OVREL_SIM_JOURNAL");
        std::filesystem::remove(journal_);
        cftesting::resetPreferences();
        ns::testing::resetRunningApplications();
    }

    // The journal's lines, dates cut to their key so that runs compare equal.
    std::vector<std::string> journal() const {
        std::vector<std::string> lines;
        std::ifstream in(journal_);
        for (std::string line; std::getline(in, line);) {
            const std::string date = "preferences set " + center + " doNotDisturbDate ";
            if (line.rfind(date, 0) == 0 && line != date + "(none)")
                line = date + "<date>";
            lines.push_back(line);
        }
        return lines;
    }

    static CFPropertyListRef stored(const char* key) {
        return CFPreferencesCopyValue(CFStringCreate(key), DoNotDisturb::appId(), kCFPreferencesCurrentUser,
                                      kCFPreferencesCurrentHost);
    }

    std::filesystem::path journal_;
};

TEST_F(DoNotDisturbTest, SwitchingOnAndOffWritesPostsAndRestartsInOrder) {
    const auto first = ns::testing::launchApplication(center, 101);
    const auto second = ns::testing::launchApplication(center, 102);
    ASSERT_FALSE(DoNotDisturb::isOn());

    DoNotDisturb::enable();
    EXPECT_TRUE(DoNotDisturb::isOn());
    EXPECT_TRUE(CFCast<CFDate>(stored("doNotDisturbDate")));
    EXPECT_TRUE(first->isTerminated());
    EXPECT_FALSE(second->isTerminated()); // only the first one reported

    const auto started = std::chrono::steady_clock::now();
    DoNotDisturb::disable();
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    EXPECT_FALSE(DoNotDisturb::isOn());
    Boolean valid = false;
    CFPreferencesGetAppBooleanValue(CFStringCreate("doNotDisturb"), DoNotDisturb::appId(), &valid);
    EXPECT_TRUE(valid); // written false, not removed
    for (const char* key : {"doNotDisturbDate", "dndStart", "dndEnd"})
        EXPECT_FALSE(stored(key)) << key;
    EXPECT_TRUE(second->isTerminated());

    const std::string set = "preferences set " + center + " ";
    const std::string sync = "preferences synchronize " + center;
    const std::string posted = "distributed com.apple.notificationcenterui.dndprefs_changed";
    const std::string terminated = "forceTerminate " + center;
    EXPECT_EQ(journal(), (std::vector<std::string>{
                             // on
                             set + "doNotDisturb true", set + "doNotDisturbDate <date>", sync, posted, terminated,
                             // off
                             set + "doNotDisturb false", set + "doNotDisturbDate (none)", sync, posted, terminated,
                             // the menu-bar icon: the schedule is neither synchronised nor announced before it goes
                             set + "dndStart 0", set + "dndEnd 1440", set + "dndStart (none)", set + "dndEnd (none)",
                             sync, posted}));

    const auto notes = ns::DistributedNotificationCenter::defaultCenter().posted();
    ASSERT_EQ(notes.size(), 3u);
    for (const auto& n : notes) {
        EXPECT_FALSE(n.object);
        EXPECT_TRUE(n.userInfo.empty());
        EXPECT_TRUE(n.deliverImmediately);
    }
}

TEST_F(DoNotDisturbTest, NothingHappensWhenTheStateIsAlreadyTheOneAsked) {
    ns::testing::launchApplication(center, 101);
    DoNotDisturb::disable(); // off already
    EXPECT_TRUE(journal().empty());

    // Switched on by the user, in the domain of any host.
    CFPreferencesSetValue(CFStringCreate("doNotDisturb"), kCFBooleanTrue, DoNotDisturb::appId(),
                          kCFPreferencesCurrentUser, kCFPreferencesAnyHost);
    std::filesystem::remove(journal_);
    DoNotDisturb::enable();
    EXPECT_TRUE(journal().empty());
    EXPECT_TRUE(ns::DistributedNotificationCenter::defaultCenter().posted().empty());
    EXPECT_TRUE(ns::testing::forceTerminated().empty());
}

TEST_F(DoNotDisturbTest, WithoutANotificationCentreNothingIsTerminated) {
    DoNotDisturb::enable();
    EXPECT_TRUE(DoNotDisturb::isOn());
    EXPECT_EQ(ns::DistributedNotificationCenter::defaultCenter().posted().size(), 1u);
    EXPECT_TRUE(ns::testing::forceTerminated().empty());
}

} // namespace
