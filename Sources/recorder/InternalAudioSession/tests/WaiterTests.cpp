// A capture device the platform notices late: the set-up waits for its connection notification, hands the
// device over on the main queue once, and gives up after its bound.
#include "SessionFixture.h"

#include "ZovovereZuv/InternalAudio.h"

#include <AVFoundation/AVCaptureSession.h>
#include <Foundation/NotificationCenter.h>

#include <Foundation/SystemLog.h>
#include <TestSupport/SystemLogCapture.h>

#include <barrier>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The diagnostics lines are part of what is checked here; the switch is read once, at first use.
const bool diagnosticsOn = [] { return ::setenv("INTERNAL_AUDIO_DEBUG", "1", 1) == 0; }();

TEST_F(SessionTest, TheAggregateIsRecordedWhenTheRegistryNoticesItAtOnceLateOrNever) {
    struct Case {
        const char* name;
        std::optional<std::chrono::milliseconds> noticeDelay;
        bool late;
        const char* error; // none: success with the aggregate
    };
    const Case cases[] = {
        {"at once", 0ms, false, nullptr},
        {"after a while", 150ms, true, nullptr},
        {"never", std::nullopt, true, "internal audio capture device did not appear"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        load(kWorld);
        avf::testing::setNewMicrophoneNoticeDelay(c.noticeDelay);
        OvrelInternalAudio::setCaptureDeviceWaitBound(c.noticeDelay ? 10s : 200ms);
        auto session = std::make_shared<OvrelInternalAudio>();
        std::optional<testsupport::SystemLogCapture> diagnostics(std::in_place);
        const auto outcome = createCaptureDevice(session, "Built-in Microphone");
        ASSERT_EQ(outcome.calls, 1);
        const std::string uid = session->aggregateRecorder()->getInputDeviceUID();
        const auto lines = diagnostics->startingWith({"AVCapture", "Playing through to "});
        diagnostics.reset();
        std::vector<std::string> expected;
        if (c.late) {
            expected.push_back("AVCaptureDevice possibly hasn't noticed new device, waiting...");
            if (c.noticeDelay) {
                expected.push_back(
                    "AVCaptureDeviceConnectionWaiter: capture device connected NSConcreteNotification {name "
                    "= AVCaptureDeviceWasConnectedNotification; object = <AVCaptureDevice Ovrel "
                    "Recording Device (" +
                    uid + ")>}");
                expected.push_back("AVCaptureDeviceConnectionWaiter found " + uid);
            } else {
                expected.push_back("AVCaptureDeviceConnectionWaiter gave up on " + uid);
            }
            expected.push_back("AVCaptureDeviceConnectionWaiter deinit");
        }
        if (!c.error) {
            expected.push_back("Playing through to " + std::to_string(world().deviceID("BuiltInSpeakerDevice")) +
                               ", input device " + std::to_string(world().deviceID("BuiltInMicrophoneDevice")));
        }
        // The waiter is released once its callback has returned, after the play-through started.
        if (c.late && !c.error) {
            std::swap(expected[expected.size() - 1], expected[expected.size() - 2]);
        }
        EXPECT_EQ(lines, expected);
        const int completion = outcome.lineIndex(kCompletionLine);
        const int finish = outcome.lineIndex("FINISH createInternalAudioRecorder");
        EXPECT_EQ(completion > finish, c.late) << completion << " " << finish;
        EXPECT_TRUE(waiters.empty());
        if (c.error) {
            EXPECT_FALSE(outcome.result->isSuccess());
            EXPECT_EQ(outcome.errorText(), c.error);
            EXPECT_EQ(outcome.result->error()->code(), 5);
            // Nothing was switched yet; the aggregate stays for the teardown.
            EXPECT_EQ(defaultOutput(), "BuiltInSpeakerDevice");
            EXPECT_FALSE(session->audioPlayThru());
        } else {
            ASSERT_TRUE(outcome.result->isSuccess()) << outcome.errorText();
            EXPECT_EQ(outcome.result->device()->uniqueID(), session->aggregateRecorder()->getInputDeviceUID());
            EXPECT_EQ(defaultOutput(), "OvrelBGMDevice");
            EXPECT_TRUE(session->defaultOutputPolicy.load());
        }
        EXPECT_EQ(aggregateCount(), 1u);
        session->cleanupInternalAudio();
        EXPECT_EQ(defaultOutput(), "BuiltInSpeakerDevice");
        EXPECT_EQ(aggregateCount(), 0u);
    }
}

// A device the registry lists but a test holds disconnected, so that its notifications can be sent at will.
class WaiterTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        device = avf::AVCaptureDevice::deviceWithUniqueID("BuiltInMicrophoneDevice");
        ASSERT_TRUE(device);
        ASSERT_TRUE(avf::testing::setDeviceConnected("BuiltInMicrophoneDevice", false));
    }
    std::shared_ptr<avf::AVCaptureDevice> device;
};

TEST_F(WaiterTest, TheCallbackRunsOnceOnMainWithNotificationsInFlight) {
    auto calls = std::make_shared<std::vector<std::shared_ptr<avf::AVCaptureDevice>>>();
    AVCaptureDeviceConnectionWaiter::start(
        "BuiltInMicrophoneDevice",
        [calls](std::shared_ptr<avf::AVCaptureDevice> found) {
            EXPECT_TRUE(dispatch::DispatchQueue::main()->isCurrent());
            calls->push_back(std::move(found));
        },
        10s);
    ASSERT_EQ(waiters.size(), 1u);
    // Another device's notification is no match.
    ns::NotificationCenter::defaultCenter().post(avf::AVCaptureDeviceWasConnectedNotification,
                                                 avf::AVCaptureDevice::deviceWithUniqueID("OvrelBGMDevice").get());
    dispatch::RunLoop::runMainFor(0.05);
    EXPECT_TRUE(calls->empty());

    // The registry's own notification, then more from other threads before the main queue has run the first.
    ASSERT_TRUE(avf::testing::setDeviceConnected("BuiltInMicrophoneDevice", true));
    std::barrier together(4);
    std::vector<std::thread> posters;
    for (int i = 0; i < 4; ++i) {
        posters.emplace_back([&] {
            together.arrive_and_wait();
            ns::NotificationCenter::defaultCenter().post(avf::AVCaptureDeviceWasConnectedNotification, device.get());
        });
    }
    for (auto& t : posters) {
        t.join();
    }
    EXPECT_TRUE(calls->empty()); // handed to the main queue, not run on the posting threads
    EXPECT_TRUE(dispatch::RunLoop::runMainUntil([&] { return !calls->empty(); }, 10.0));
    dispatch::RunLoop::runMainFor(0.05);
    ASSERT_EQ(calls->size(), 1u);
    EXPECT_EQ(calls->front(), device);
    EXPECT_TRUE(waiters.empty());
}

TEST_F(WaiterTest, AfterTheBoundANotificationFindsNoWaiter) {
    auto calls = std::make_shared<std::vector<std::shared_ptr<avf::AVCaptureDevice>>>();
    std::weak_ptr<AVCaptureDeviceConnectionWaiter> weak = AVCaptureDeviceConnectionWaiter::start(
        "BuiltInMicrophoneDevice", [calls](std::shared_ptr<avf::AVCaptureDevice> found) { calls->push_back(found); },
        100ms);
    EXPECT_TRUE(dispatch::RunLoop::runMainUntil([&] { return !calls->empty(); }, 10.0));
    ASSERT_EQ(calls->size(), 1u);
    EXPECT_FALSE(calls->front());
    EXPECT_TRUE(waiters.empty());
    // Released with the list's reference: no observer is left to answer.
    EXPECT_TRUE(weak.expired());
    ASSERT_TRUE(avf::testing::setDeviceConnected("BuiltInMicrophoneDevice", true));
    dispatch::RunLoop::runMainFor(0.1);
    EXPECT_EQ(calls->size(), 1u);
}

TEST_F(WaiterTest, ADeviceNoticedJustBeforeTheWaiterStartsIsStillHandedOver) {
    ASSERT_TRUE(avf::testing::setDeviceConnected("BuiltInMicrophoneDevice", true));
    auto calls = std::make_shared<int>(0);
    AVCaptureDeviceConnectionWaiter::start(
        "BuiltInMicrophoneDevice", [calls](std::shared_ptr<avf::AVCaptureDevice> found) { *calls += found ? 1 : 100; },
        10s);
    EXPECT_EQ(*calls, 0); // still on the main queue's turn
    EXPECT_TRUE(dispatch::RunLoop::runMainUntil([&] { return *calls > 0; }, 10.0));
    dispatch::RunLoop::runMainFor(0.05);
    EXPECT_EQ(*calls, 1);
    EXPECT_TRUE(waiters.empty());
}

} // namespace
