/*
 * Exercises a watcher that reports whether a running Zoom client in a meeting plays through the
 * loopback device. A fake window server supplies window titles, a simulated audio world supplies
 * the device's clients, and a fake application list supplies launches and quits. Reports arrive
 * through a callback and collect in a vector, mostly while a test runs the main run loop, so each
 * test changes the world, runs the loop and then looks at the vector. The window server must be
 * installed before a watcher is created.
 */
#include "AudioWorldFixture.h"

#include "ZovovereZuv/ZoomWatcher.h"

#include <AppKit/NSRunningApplication.h>
#include <CoreGraphics/CGWindowServer.h>
#include <Foundation/RunLoop.h>

#include <gmock/gmock.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using dispatch::RunLoop;
using Kind = ZoomConfiguration::Kind;

// The window number is fixed at 1, so windows in the same list share it; the tests here tell them
// apart by owner and name only.
nlohmann::json window(const std::string& owner, const std::string& name) {
    return {{kCGWindowOwnerName, owner}, {kCGWindowName, name}, {kCGWindowNumber, 1}};
}

TEST(ZoomMeetingWindow, RecognisesMeetingTitlesOfTheClientOnly) {
    struct Case {
        CGWindowInfoList windows;
        bool meeting;
    };
    // The accepted titles contain either a long number, nine digits with or without hyphens in the
    // shortest case, or end in a space and a single bracketed digit. Near misses sit beside them:
    // eight digits, two bracketed digits, a trailing space, no space before the bracket, and the
    // right title under another owner.
    const std::vector<Case> cases = {
        {{window("zoom.us", "Zoom")}, false},
        {{window("zoom.us", "Zoom Meeting ID: 123-456-789")}, true},
        {{window("zoom.us", "Meeting 12345678901")}, true},
        {{window("zoom.us", "Meeting 1234-5678")}, false}, // eight digits
        {{window("zoom.us", "Participants (3)")}, true},
        {{window("zoom.us", "Participants (12)")}, false},
        {{window("zoom.us", "Participants (3) ")}, false},
        {{window("zoom.us", " (7)")}, true},
        {{window("zoom.us", "Participants(3)")}, false},
        {{window("zoom.us", "Call 123456789012")}, true},
        {{window("Browser", "Zoom Meeting ID: 123-456-789")}, false},
        {{window("zoom.us", "Zoom"), window("zoom.us", "Chat (1)")}, true},
        {{{{kCGWindowOwnerName, "zoom.us"}}, window("zoom.us", "123456789")}, true}, // unnamed window skipped
        {{{{kCGWindowOwnerName, "zoom.us"}, {kCGWindowName, 123456789}}}, false},
        {{}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(nlohmann::json(c.windows).dump());
        EXPECT_EQ(ZoomWatcher::meetingWindowIn(c.windows), c.meeting);
    }
    // No list at all is a different input from the empty list in the table, and also means no
    // meeting.
    EXPECT_FALSE(ZoomWatcher::meetingWindowIn(std::nullopt));
    // An entry that is not an object makes the whole answer false, even though the second window
    // alone would count as a meeting. An object without a name, as in the table above, is merely
    // skipped.
    EXPECT_FALSE(
        ZoomWatcher::meetingWindowIn(CGWindowInfoList{nlohmann::json::array({1}), window("zoom.us", "123456789")}));
}

class ZoomWatcherTest : public AudioWorldTest {
protected:
    // The base fixture is set up first. The starting window belongs to another application, so no
    // meeting is open until a test asks for one.
    void SetUp() override {
        AudioWorldTest::SetUp();
        ns::testing::resetRunningApplications();
        server = std::make_shared<cg::FakeWindowServer>();
        server->setWindows(CGWindowInfoList{window("Finder", "Desktop")});
        cg::setWindowServer(server);
    }
    // The timer stops before the watcher is released, and the short loop run then drains work
    // already queued while the fixture, which the report callback points to, is still alive. The
    // base class is torn down last, mirroring SetUp.
    void TearDown() override {
        if (watcher) {
            watcher->stopTimer();
            watcher.reset();
        }
        RunLoop::runMainFor(0.05);
        ns::testing::terminateApplications(Zoom::K::zoomBundleID);
        cg::setWindowServer(nullptr);
        AudioWorldTest::TearDown();
    }

    // Replaces the whole window list. The nine digits in the title are what make it count as a
    // meeting.
    void openMeetingWindow() { server->setWindows(CGWindowInfoList{window("zoom.us", "Zoom Meeting 987-654-321")}); }
    // The default output is switched before the client starts, so that the client opens its audio
    // on the loopback device.
    void zoomPlaysThroughLoopback() {
        world().setDefaultOutput("OvrelBGMDevice");
        world().startApp(Zoom::K::zoomBundleID, halsim::SignalSpec::silence());
        world().flushNotifications();
    }
    // The callback captures this, so the watcher must not outlive the fixture. A failed assertion
    // here only leaves this helper; the calling test carries on.
    void startWatching() {
        watcher = ZoomWatcher::create(loopback, [this](ZoomConfiguration c) { reports.push_back(c); });
        ASSERT_TRUE(watcher);
    }
    // Returns as soon as enough reports are in, or false at the timeout. There may be more than
    // count by then, so callers should not assume an exact number.
    bool waitForReports(std::size_t count, double timeout = 20.0) {
        return RunLoop::runMainUntil([&] { return reports.size() >= count; }, timeout);
    }

    std::shared_ptr<cg::FakeWindowServer> server;
    std::shared_ptr<ZoomWatcher> watcher;
    std::vector<ZoomConfiguration> reports;
};

TEST_F(ZoomWatcherTest, ClientNotRunningReportsNothingUntilLaunchedIntoAMeeting) {
    openMeetingWindow();
    startWatching();
    // Nothing signals the absence of a report, so the loop simply runs for a while to give a wrong
    // one time to arrive.
    RunLoop::runMainFor(1.6);
    EXPECT_TRUE(reports.empty());

    ns::testing::launchApplication(Zoom::K::zoomBundleID);
    ASSERT_TRUE(waitForReports(1));
    EXPECT_EQ(reports[0].kind, Kind::unknown);
    EXPECT_GE(reports[0].seconds, 0.0);
}

TEST_F(ZoomWatcherTest, OpenMeetingOffTheLoopbackIsReportedEveryTickWithGrowingDuration) {
    ns::testing::launchApplication(Zoom::K::zoomBundleID);
    openMeetingWindow();
    startWatching();
    EXPECT_TRUE(reports.empty()) << "no report during creation";
    ASSERT_TRUE(waitForReports(3));
    // Covers every report received, which may be more than the three waited for. Durations must
    // grow strictly, so a repeated value fails too.
    for (std::size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i].kind, Kind::unknown);
        if (i > 0) {
            EXPECT_GT(reports[i].seconds, reports[i - 1].seconds);
        }
    }
}

TEST_F(ZoomWatcherTest, PlayingThroughTheLoopbackDuringAMeetingIsReportedOnceAndEndsTheChecks) {
    ns::testing::launchApplication(Zoom::K::zoomBundleID);
    openMeetingWindow();
    startWatching();
    ASSERT_TRUE(waitForReports(1));
    zoomPlaysThroughLoopback();
    // back() needs a non-empty vector, which the wait for a first report above guarantees.
    ASSERT_TRUE(RunLoop::runMainUntil([&] { return reports.back().kind == Kind::correct; }, 20.0));
    const auto count = reports.size();
    RunLoop::runMainFor(2.5);
    EXPECT_EQ(reports.size(), count) << "the timer must be stopped after the correct report";
    // Together with the last report being correct, this shows that exactly one correct report was
    // made. Writing i + 1 < count leaves that last one out without subtracting from an unsigned
    // value.
    for (std::size_t i = 0; i + 1 < count; ++i) {
        EXPECT_EQ(reports[i].kind, Kind::unknown);
    }
}

TEST_F(ZoomWatcherTest, ClientAlreadyOnTheLoopbackIsCorrectAtCreationAndOnceMoreAtTheFirstTick) {
    ns::testing::launchApplication(Zoom::K::zoomBundleID);
    openMeetingWindow();
    zoomPlaysThroughLoopback();
    startWatching();
    // The run loop has not run since the watcher was created, so this report must have been made
    // inside create itself.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].kind, Kind::correct);
    ASSERT_TRUE(waitForReports(2));
    EXPECT_EQ(reports[1].kind, Kind::correct);
    RunLoop::runMainFor(2.5);
    EXPECT_EQ(reports.size(), 2u);

    // Another client on the loopback device changes the list once more: only the plain line follows.
    testing::internal::CaptureStdout();
    world().startApp("com.example.player", halsim::SignalSpec::silence());
    world().flushNotifications();
    RunLoop::runMainFor(0.3);
    EXPECT_THAT(testing::internal::GetCapturedStdout(), ::testing::HasSubstr("Looback already started\n"));
    EXPECT_EQ(reports.size(), 2u);
}

TEST_F(ZoomWatcherTest, QuitDuringAMeetingSilencesReportsUntilTheNextLaunch) {
    ns::testing::launchApplication(Zoom::K::zoomBundleID);
    openMeetingWindow();
    startWatching();
    // Waiting for two reports lets the duration grow past the first tick, which gives the
    // comparison after the relaunch something to fall below.
    ASSERT_TRUE(waitForReports(2));
    ns::testing::terminateApplications(Zoom::K::zoomBundleID);
    // Gives the quit time to be handled before the count is taken; a report still on its way would
    // otherwise look like one made after the quit.
    RunLoop::runMainFor(0.2);
    const auto count = reports.size();
    const double lastDuration = reports.back().seconds;
    RunLoop::runMainFor(2.5);
    EXPECT_EQ(reports.size(), count);

    ns::testing::launchApplication(Zoom::K::zoomBundleID);
    ASSERT_TRUE(waitForReports(count + 1));
    EXPECT_EQ(reports[count].kind, Kind::unknown);
    EXPECT_LT(reports[count].seconds, lastDuration) << "the meeting is timed from the new launch";
}

TEST_F(ZoomWatcherTest, LaunchesOfOtherApplicationsAreIgnored) {
    openMeetingWindow();
    startWatching();
    ns::testing::launchApplication("com.example.other");
    RunLoop::runMainFor(1.6);
    EXPECT_TRUE(reports.empty());
    // TearDown ends only the Zoom client, so this test ends its own application.
    ns::testing::terminateApplications("com.example.other");
}

TEST_F(ZoomWatcherTest, ReleasedWatcherIgnoresLaterClientChanges) {
    ns::testing::launchApplication(Zoom::K::zoomBundleID);
    openMeetingWindow();
    startWatching();
    // A change already queued for the main thread finds the watcher gone.
    world().setDefaultOutput("OvrelBGMDevice");
    // The loop is not run between this change and the release below, so work queued for the main
    // thread is still pending when the watcher goes. With a meeting open and the client on the
    // loopback, handling it would have produced a report.
    world().startApp(Zoom::K::zoomBundleID, halsim::SignalSpec::silence());
    world().flushNotifications();
    watcher->stopTimer();
    watcher.reset();
    world().startApp("com.example.player", halsim::SignalSpec::silence());
    world().flushNotifications();
    // Only now can the queued work run, together with whatever the second client's start added.
    RunLoop::runMainFor(1.5);
    EXPECT_TRUE(reports.empty());
}

TEST_F(ZoomWatcherTest, CreationFailsWhenTheListenerCannotBeAdded) {
    // Makes the next attempt to add a listener for this property on the loopback device fail,
    // which has to surface as a null watcher.
    world().failNext(loopback, kOvrelDevicePropertyClientsDoingIO, halsim::Operation::addListener,
                     kAudioHardwareIllegalOperationError);
    EXPECT_EQ(ZoomWatcher::create(loopback, [this](ZoomConfiguration c) { reports.push_back(c); }), nullptr);
    // A failed creation must leave no timer or callback behind that could still report.
    RunLoop::runMainFor(1.5);
    EXPECT_TRUE(reports.empty());
}

} // namespace
