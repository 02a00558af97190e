#include <CoreFoundation/CoreFoundation.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

const CFStringRef app = CFStringCreate("org.example.prefs");
const CFStringRef key = CFStringCreate("flag");

class Preferences : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ =
            std::filesystem::temp_directory_path() / ("cfprefs-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        cftesting::resetPreferences();
    }
    void TearDown() override {
        unsetenv("OVREL_SIM_PREFERENCES");
        unsetenv("OVREL_SIM_JOURNAL");
        cftesting::resetPreferences();
        std::filesystem::remove_all(dir_);
    }
    std::filesystem::path dir_;
};

void set(const CFPropertyListRef& value, const CFStringRef& user, const CFStringRef& host) {
    CFPreferencesSetValue(key, value, app, user, host);
}

TEST_F(Preferences, AppValueFollowsTheSearchList) {
    EXPECT_FALSE(CFPreferencesCopyAppValue(key, app));
    set(CFStringCreate("any user, any host"), kCFPreferencesAnyUser, kCFPreferencesAnyHost);
    CFPreferencesSetValue(key, CFStringCreate("any application"), kCFPreferencesAnyApplication,
                          kCFPreferencesCurrentUser, kCFPreferencesAnyHost);
    EXPECT_EQ(CFCopyDescription(CFPreferencesCopyAppValue(key, app)), "any application");
    set(CFStringCreate("user, any host"), kCFPreferencesCurrentUser, kCFPreferencesAnyHost);
    EXPECT_EQ(CFCopyDescription(CFPreferencesCopyAppValue(key, app)), "user, any host");
    set(CFStringCreate("user, this host"), kCFPreferencesCurrentUser, kCFPreferencesCurrentHost);
    EXPECT_EQ(CFCopyDescription(CFPreferencesCopyAppValue(key, app)), "user, this host");

    // Removing the most specific value uncovers the next one; another application sees only the shared one.
    set(nullptr, kCFPreferencesCurrentUser, kCFPreferencesCurrentHost);
    EXPECT_FALSE(CFPreferencesCopyValue(key, app, kCFPreferencesCurrentUser, kCFPreferencesCurrentHost));
    EXPECT_EQ(CFCopyDescription(CFPreferencesCopyAppValue(key, app)), "user, any host");
    EXPECT_EQ(CFCopyDescription(CFPreferencesCopyAppValue(key, CFStringCreate("org.example.other"))),
              "any application");
}

TEST_F(Preferences, BooleanValueOfEachKind) {
    const SInt32 zero = 0, two = 2;
    struct Case {
        CFPropertyListRef value;
        Boolean result, valid;
    } cases[] = {
        {nullptr, false, false},
        {kCFBooleanTrue, true, true},
        {kCFBooleanFalse, false, true},
        {CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &two), true, true},
        {CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &zero), false, true},
        {CFStringCreate("YES"), true, true},
        {CFStringCreate("true"), true, true},
        {CFStringCreate("No"), false, true},
        {CFStringCreate("maybe"), false, false},
        {CFDateCreate(kCFAllocatorDefault, 0), false, false},
    };
    for (const auto& c : cases) {
        set(c.value, kCFPreferencesCurrentUser, kCFPreferencesCurrentHost);
        Boolean valid = 2;
        EXPECT_EQ(CFPreferencesGetAppBooleanValue(key, app, &valid), c.result) << CFCopyDescription(c.value);
        EXPECT_EQ(valid, c.valid) << CFCopyDescription(c.value);
    }
    EXPECT_FALSE(CFPreferencesGetAppBooleanValue(key, app, nullptr));
}

TEST_F(Preferences, SynchronizeWritesTheDomainForTheNextProcess) {
    setenv("OVREL_SIM_PREFERENCES", dir_.c_str(), 1);
    const SInt64 minutes = 1440;
    const CFStringRef user = kCFPreferencesCurrentUser, host = kCFPreferencesCurrentHost;
    CFPreferencesSetValue(CFStringCreate("on"), kCFBooleanTrue, app, user, host);
    CFPreferencesSetValue(CFStringCreate("end"), CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &minutes),
                          app, user, host);
    CFPreferencesSetValue(CFStringCreate("when"), CFDateCreate(kCFAllocatorDefault, 700000000.5), app, user, host);
    CFPreferencesSetValue(CFStringCreate("name"), CFStringCreate("x"), app, user, host);
    CFPreferencesSetValue(CFStringCreate("name"), nullptr, app, user, host);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "org.example.prefs.CurrentUser.CurrentHost.json"));
    EXPECT_TRUE(CFPreferencesSynchronize(app, user, host));
    EXPECT_TRUE(std::filesystem::exists(dir_ / "org.example.prefs.CurrentUser.CurrentHost.json"));

    cftesting::resetPreferences(); // as a fresh process would start
    EXPECT_TRUE(CFPreferencesGetAppBooleanValue(CFStringCreate("on"), app, nullptr));
    SInt64 end = 0;
    CFNumberGetValue(CFCast<CFNumber>(CFPreferencesCopyValue(CFStringCreate("end"), app, user, host)),
                     kCFNumberSInt64Type, &end);
    EXPECT_EQ(end, 1440);
    EXPECT_EQ(CFDateGetAbsoluteTime(CFCast<CFDate>(CFPreferencesCopyAppValue(CFStringCreate("when"), app))),
              700000000.5);
    EXPECT_FALSE(CFPreferencesCopyAppValue(CFStringCreate("name"), app));

    // An application name cannot place the file outside the folder.
    EXPECT_TRUE(CFPreferencesSynchronize(CFStringCreate("../escape"), user, host));
    EXPECT_TRUE(std::filesystem::exists(dir_ / ".._escape.CurrentUser.CurrentHost.json"));
}

TEST_F(Preferences, JournalRecordsSetsAndSynchronisations) {
    const auto journal = dir_ / "journal";
    setenv("OVREL_SIM_JOURNAL", journal.c_str(), 1);
    set(kCFBooleanTrue, kCFPreferencesCurrentUser, kCFPreferencesCurrentHost);
    set(nullptr, kCFPreferencesCurrentUser, kCFPreferencesCurrentHost);
    CFPreferencesSynchronize(app, kCFPreferencesCurrentUser, kCFPreferencesCurrentHost);
    std::ifstream in(journal);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "preferences set org.example.prefs flag true\n"
                          "preferences set org.example.prefs flag (none)\n"
                          "preferences synchronize org.example.prefs\n");
}

TEST(Dates, AbsoluteTimeCountsFrom2001) {
    EXPECT_EQ(CFDateCreate(kCFAllocatorDefault, 0)->description(), "2001-01-01 00:00:00 +0000");
    EXPECT_EQ(CFDateCreate(kCFAllocatorDefault, 86400.75)->description(), "2001-01-02 00:00:00 +0000");
    // Today lies well after 2020-01-01 (599616000 s after the reference date).
    EXPECT_GT(CFAbsoluteTimeGetCurrent(), 599616000.0);
    EXPECT_TRUE(CFEqual(CFDateCreate(kCFAllocatorDefault, 5), CFDateCreate(kCFAllocatorDefault, 5)));
    EXPECT_FALSE(CFEqual(CFDateCreate(kCFAllocatorDefault, 5), CFDateCreate(kCFAllocatorDefault, 6)));
}

} // namespace
