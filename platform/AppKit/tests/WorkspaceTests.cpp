/*
 * Follows the application registry through a full life cycle: loading from the environment, forced
 * termination, launch and termination by identifier. One observer on the workspace's centre
 * collects the events, whose order is checked at the end together with the journal file. The
 * fixture resets the process-wide registry around each test.
 */
#include <AppKit/NSWorkspace.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

class Workspace : public ::testing::Test {
protected:
    // Forgets what was loaded earlier, so the variable a test sets afterwards is read at its first
    // lookup.
    void SetUp() override { ns::testing::resetRunningApplications(); }
    void TearDown() override {
        unsetenv("OVREL_SIM_RUNNING_APPS");
        unsetenv("OVREL_SIM_JOURNAL");
        ns::testing::resetRunningApplications();
    }
};

TEST_F(Workspace, RegistryStartsFromTheEnvironmentAndTerminatesOnlyWhatRuns) {
    // The repeated identifier stands for two instances of one application. Set this before the
    // first lookup, because the list is loaded only once per reset.
    setenv("OVREL_SIM_RUNNING_APPS", "com.example.center,us.example.meet,com.example.center", 1);
    auto journal = std::filesystem::temp_directory_path() / ("ws-journal-" + std::to_string(getpid()));
    std::filesystem::remove(journal);
    setenv("OVREL_SIM_JOURNAL", journal.c_str(), 1);
    std::vector<std::string> events;
    auto token = ns::Workspace::sharedWorkspace().notificationCenter().addObserver(
        "", nullptr, nullptr, [&](const ns::Notification& n) {
            events.push_back(n.name + " " + n.userInfo.at(ns::NSApplicationBundleIdentifierKey));
        });

    auto centers = ns::RunningApplication::runningApplicationsWithBundleIdentifier("com.example.center");
    ASSERT_EQ(centers.size(), 2u);
    EXPECT_EQ(ns::Workspace::sharedWorkspace().runningApplications().size(), 3u);
    EXPECT_TRUE(centers[0]->forceTerminate());
    // The object is still held here but has left the registry, so the second call returns false
    // and adds neither an event nor a journal line.
    EXPECT_FALSE(centers[0]->forceTerminate()) << "already gone";
    EXPECT_TRUE(centers[0]->isTerminated());
    EXPECT_FALSE(centers[1]->isTerminated());
    EXPECT_EQ(ns::RunningApplication::runningApplicationsWithBundleIdentifier("com.example.center").size(), 1u);

    // Joins the instance loaded from the environment, so the next call ends two applications and
    // posts two terminate events.
    ns::testing::launchApplication("us.example.meet", 42);
    ns::testing::terminateApplications("us.example.meet");
    EXPECT_TRUE(ns::RunningApplication::runningApplicationsWithBundleIdentifier("us.example.meet").empty());
    // The callback refers to the local events vector, so it must be removed before the test
    // returns.
    ns::Workspace::sharedWorkspace().notificationCenter().removeObserver(token);

    EXPECT_EQ(events, (std::vector<std::string>{
                          std::string(ns::NSWorkspaceDidTerminateApplicationNotification) + " com.example.center",
                          std::string(ns::NSWorkspaceDidLaunchApplicationNotification) + " us.example.meet",
                          std::string(ns::NSWorkspaceDidTerminateApplicationNotification) + " us.example.meet",
                          std::string(ns::NSWorkspaceDidTerminateApplicationNotification) + " us.example.meet"}));
    // The two instances ended by identifier do not appear, neither here nor in the journal.
    EXPECT_EQ(ns::testing::forceTerminated(), std::vector<std::string>{"com.example.center"});
    EXPECT_TRUE(ns::Workspace::sharedWorkspace().openURL("x-apple.systempreferences:com.apple.preference.security"));
    EXPECT_FALSE(ns::Workspace::sharedWorkspace().openURL("not a url"));
    std::ifstream in(journal);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "forceTerminate com.example.center\n"
                    "openURL x-apple.systempreferences:com.apple.preference.security\n");
    std::filesystem::remove(journal);
}

} // namespace
