/*
 * Checks the preferences calls from outside: typed boolean reads, fallback between hosts, sharing
 * through saved files, and where those files land. A fixture gives each test its own directory,
 * through an environment variable, and its own application id. Tests then set values, synchronize
 * where disk matters, and read back, one of them with a forked child as the second process.
 */
#include <CoreFoundation/CFDate.h>
#include <CoreFoundation/CFNumber.h>
#include <CoreFoundation/CFPreferences.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace {

class Preferences : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name together keep parallel runs and neighbouring tests in separate
        // directories.
        dir =
            std::filesystem::temp_directory_path() / ("prefs-" + std::to_string(getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A leftover from an earlier run with the same process id would otherwise feed old values
        // in. The directory is not recreated here, so saving has to create it.
        std::filesystem::remove_all(dir);
        setenv("OVREL_PREFERENCES_DIR", dir.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("OVREL_PREFERENCES_DIR");
        std::filesystem::remove_all(dir);
    }
    std::filesystem::path dir;
    // The id differs per test as well, so values held in memory under one test's id do not show up
    // in the next.
    CFStringRef app = CFStringCreate("com.example.center." + std::to_string(getpid()) + "." +
                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
};

CFStringRef key(const char* k) {
    return CFStringCreate(k);
}

TEST_F(Preferences, BooleanReadsFollowWritesAndRemovals) {
    // A null value stands for removal. The result and its validity are separate: "maybe" reads as
    // false and invalid, while a stored false reads as false but valid.
    struct Case {
        const char* name;
        CFTypeRef value;
        bool result;
        bool valid;
    } cases[] = {
        {"missing", nullptr, false, false},
        {"true", kCFBooleanTrue, true, true},
        {"false", kCFBooleanFalse, false, true},
        {"number", std::make_shared<CFNumber>(SInt64(2)), true, true},
        {"text yes", CFStringCreate("YES"), true, true},
        {"text other", CFStringCreate("maybe"), false, false},
        {"date", CFDateCreate(nullptr, 1.0), false, false},
    };
    for (const auto& c : cases) {
        // Every row overwrites the same key, so a row also shows that the previous row's value no
        // longer counts.
        CFPreferencesSetValue(key("flag"), c.value, app, kCFPreferencesCurrentUser, kCFPreferencesCurrentHost);
        // Starts nonzero, so a read that leaves it untouched fails the rows expecting invalid.
        Boolean valid = 99;
        EXPECT_EQ(bool(CFPreferencesGetAppBooleanValue(key("flag"), app, &valid)), c.result) << c.name;
        EXPECT_EQ(bool(valid), c.valid) << c.name;
    }
    // The any-host value is found when the current host has none.
    CFPreferencesSetValue(key("flag"), nullptr, app, kCFPreferencesCurrentUser, kCFPreferencesCurrentHost);
    CFPreferencesSetValue(key("flag"), kCFBooleanTrue, app, kCFPreferencesCurrentUser, kCFPreferencesAnyHost);
    EXPECT_TRUE(CFPreferencesGetAppBooleanValue(key("flag"), app, nullptr));
    // The exact-host copy stays empty, which shows that the fallback belongs to the
    // application-level read and that nothing was copied across hosts.
    EXPECT_FALSE(CFPreferencesCopyValue(key("flag"), app, kCFPreferencesCurrentUser, kCFPreferencesCurrentHost));
}

TEST_F(Preferences, SynchronizeSharesValuesBetweenProcesses) {
    double now = CFAbsoluteTimeGetCurrent();
    CFPreferencesSetValue(key("doNotDisturb"), kCFBooleanTrue, app, kCFPreferencesCurrentUser,
                          kCFPreferencesCurrentHost);
    CFPreferencesSetValue(key("when"), CFDateCreate(nullptr, now), app, kCFPreferencesCurrentUser,
                          kCFPreferencesCurrentHost);
    // Tab, newline and backslash must survive saving unchanged, in the key as well as in the
    // value.
    CFPreferencesSetValue(key("odd\tkey\n"), CFStringCreate("tab\there\\"), app, kCFPreferencesCurrentUser,
                          kCFPreferencesCurrentHost);
    ASSERT_TRUE(CFPreferencesSynchronize(app, kCFPreferencesCurrentUser, kCFPreferencesCurrentHost));

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Another process: it reads what was saved, removes one key, adds another.
        CFPreferencesSynchronize(app, kCFPreferencesCurrentUser, kCFPreferencesCurrentHost);
        bool ok = CFPreferencesGetAppBooleanValue(key("doNotDisturb"), app, nullptr);
        CFPreferencesSetValue(key("when"), nullptr, app, kCFPreferencesCurrentUser, kCFPreferencesCurrentHost);
        CFPreferencesSetValue(key("dndStart"), std::make_shared<CFNumber>(SInt64(1440)), app, kCFPreferencesCurrentUser,
                              kCFPreferencesCurrentHost);
        // If the flag was read wrongly, the synchronize is skipped and the child exits with 1.
        ok = ok && CFPreferencesSynchronize(app, kCFPreferencesCurrentUser, kCFPreferencesCurrentHost);
        // Returning instead would run the parent's assertions and TearDown in the child, deleting
        // the directory the parent still needs. The exit status is the child's only report.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A child killed by a signal fails here too, since its status is not a normal exit.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    auto date = CFCast<CFDate>(CFPreferencesCopyAppValue(key("when"), app));
    ASSERT_TRUE(date) << "not yet synchronized here";
    EXPECT_DOUBLE_EQ(date->absoluteTime(), now);
    // This second synchronize must bring in both of the child's changes, the removal and the new
    // key, while keeping the untouched odd key.
    ASSERT_TRUE(CFPreferencesSynchronize(app, kCFPreferencesCurrentUser, kCFPreferencesCurrentHost));
    EXPECT_FALSE(CFPreferencesCopyAppValue(key("when"), app));
    auto start = CFCast<CFNumber>(CFPreferencesCopyAppValue(key("dndStart"), app));
    ASSERT_TRUE(start);
    EXPECT_EQ(start->integerValue(), 1440);
    auto odd = CFCast<CFString>(CFPreferencesCopyAppValue(key("odd\tkey\n"), app));
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->string(), "tab\there\\");
}

TEST_F(Preferences, ApplicationIdsCannotLeaveTheFolder) {
    auto evil = CFStringCreate("../../escape");
    CFPreferencesSetValue(key("k"), kCFBooleanTrue, evil, kCFPreferencesCurrentUser, kCFPreferencesCurrentHost);
    // The id is accepted, not refused; the checks below are about where its file goes.
    ASSERT_TRUE(CFPreferencesSynchronize(evil, kCFPreferencesCurrentUser, kCFPreferencesCurrentHost));
    size_t inside = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        inside += entry.is_regular_file();
    EXPECT_EQ(inside, 1u);
    // Joined unchanged to a directory such as /tmp/prefs-1-T, the id would climb two levels and
    // name this file in the root.
    EXPECT_FALSE(std::filesystem::exists(dir.parent_path().parent_path() / "escape.currenthost.prefs"));
}

} // namespace
