/*
 * Checks what PermissionsManager answers and logs about camera, microphone, accessibility and
 * screen recording under simulated system versions, authorization states and window lists. A test
 * sets the version and state, calls the manager with standard output captured, and compares the
 * JSON answer and the log text. The request test waits for a callback instead, and checks its
 * thread and that it comes once. The simulated settings belong to the process, so the fixture
 * installs a fake window server before a test and resets the overrides after it.
 */
#include "recorder/PermissionsManager.h"

#include <AVFoundation/AVCaptureTesting.h>
#include <ApplicationServices/AXTrust.h>
#include <Availability/Availability.h>
#include <CoreGraphics/CGWindowServer.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace {

using nlohmann::json;

class Permissions : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_shared<cg::FakeWindowServer>();
        cg::DisplayInfo main;
        // The id comes back in the expected call createDisplayImage(7) of the screen recording
        // request.
        main.id = 7;
        main.isMain = true;
        main.pixelWidth = main.pixelHeight = 100;
        server_->setDisplays({main});
        cg::setWindowServer(server_);
    }
    void TearDown() override {
        cg::setWindowServer(nullptr);
        ns::testing::setOperatingSystemVersion(std::nullopt);
        ax::testing::setProcessTrusted(std::nullopt);
        avf::testing::reset();
        // The request test removes these itself, but a failed ASSERT there returns early and would
        // leave the answer set for later tests.
        unsetenv("OVREL_SIM_CAMERA_REQUEST");
        unsetenv("OVREL_SIM_MIC_REQUEST");
    }
    static void version(int major, int minor) {
        ns::testing::setOperatingSystemVersion(ns::OperatingSystemVersion{major, minor, 0});
    }
    std::shared_ptr<cg::FakeWindowServer> server_;
};

TEST_F(Permissions, CameraAndMicrophoneStatus) {
    using S = avf::AVAuthorizationStatus;
    struct Case {
        int minor;
        S platform;
        const char* status;
        bool granted;
        const char* camLine; // nothing logged for null
        const char* micLine;
    };
    // In the first row the platform says denied and the answer is still authorized: below 10.14
    // the version decides and the state is not used. From 10.14 the state decides, and "granted"
    // is true for authorized alone.
    const Case cases[] = {
        {13, S::denied, "authorized", true, nullptr, nullptr}, // before capture permissions existed
        {14, S::notDetermined, "notDetermined", false, "📹 Cam permissions not determined",
         "🎤 Mic permissions not determined"},
        {14, S::restricted, "restricted", false, "📹 Cam permissions restricted", "🎤 Mic permissions restricted"},
        {15, S::denied, "denied", false, "📹 Denied cam permissions", "🎤 Denied mic permissions"},
        {15, S::authorized, "authorized", true, "📹 Cam permissions already authorized",
         "🎤 Mic permissions already authorized"},
    };
    for (const auto& c : cases) {
        version(10, c.minor);
        avf::testing::setAuthorizationStatus(avf::AVMediaTypeVideo, c.platform);
        // Both media types get the same state, so one expected JSON value serves both calls.
        avf::testing::setAuthorizationStatus(avf::AVMediaTypeAudio, c.platform);
        const json expected = {{"status", c.status}, {"granted", c.granted}};

        ::testing::internal::CaptureStdout();
        EXPECT_EQ(PermissionsManager::hasCameraPermission(), expected) << c.minor << " " << c.status;
        // gtest holds one capture of standard output at a time, so this one is collected before
        // the microphone call starts another. Separate logs also keep a camera line from
        // satisfying the microphone check.
        std::string camLog = ::testing::internal::GetCapturedStdout();
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(PermissionsManager::hasMicrophonePermission(), expected) << c.minor << " " << c.status;
        std::string micLog = ::testing::internal::GetCapturedStdout();

        if (c.camLine) {
            // The match runs from the function name to the line break, so extra words after the
            // message would fail.
            EXPECT_NE(camLog.find(std::string("hasCameraPermission(): ") + c.camLine + "\n"), std::string::npos)
                << camLog;
            EXPECT_NE(micLog.find(std::string("hasMicrophonePermission(): ") + c.micLine + "\n"), std::string::npos)
                << micLog;
        } else {
            EXPECT_EQ(camLog + micLog, "");
        }
    }
}

TEST_F(Permissions, AccessibilityNeverPrompts) {
    // The count is process-wide, so it starts from zero here to cover just the two calls below.
    ax::testing::resetPrompts();
    for (bool trusted : {true, false}) {
        ax::testing::setProcessTrusted(trusted);
        ::testing::internal::CaptureStdout();
        // The extra parentheses keep the comma inside the braces from splitting the macro's
        // arguments.
        EXPECT_EQ(PermissionsManager::hasAccessibilityPermission(), (json{{"granted", trusted}}));
        std::string log = ::testing::internal::GetCapturedStdout();
        EXPECT_NE(log.find(std::string("🕹 Accessibility permissions enabled: ") + (trusted ? "true" : "false")),
                  std::string::npos)
            << log;
    }
    EXPECT_EQ(ax::testing::promptCount(), 0);
}

// An empty argument leaves the key out entirely, which is how a withheld name looks. The
// parameters are JSON values and not strings, so a row can also supply a number or an array.
json window(std::optional<json> name, std::optional<json> owner) {
    json w = {{"kCGWindowNumber", 1}, {"kCGWindowLayer", 0}};
    if (name)
        w["kCGWindowName"] = *name;
    if (owner)
        w["kCGWindowOwnerName"] = *owner;
    return w;
}

TEST_F(Permissions, ScreenRecordingReadsTheCursorWindowName) {
    struct Case {
        const char* what;
        std::optional<CGWindowInfoList> windows;
        bool granted;
    };
    const json cursor = window("Cursor", "Window Server");
    // One record must have both the name Cursor and the owner Window Server, at any position in
    // the list. The other rows break one condition each, or use a wrong type, and must give false
    // without throwing.
    const Case cases[] = {
        {"cursor readable behind other windows", CGWindowInfoList{window("Doc", "Editor"), cursor}, true},
        {"cursor name withheld", CGWindowInfoList{window(std::nullopt, "Window Server")}, false},
        {"another owner's cursor", CGWindowInfoList{window("Cursor", "Editor")}, false},
        {"name not text", CGWindowInfoList{window(json(1), "Window Server")}, false},
        {"owner not text", CGWindowInfoList{window("Cursor", json::array({"Window Server"}))}, false},
        {"record not a dictionary", CGWindowInfoList{json("Cursor")}, false},
        {"no windows", CGWindowInfoList{}, false},
    };
    // The window list is consulted from 10.15 on; under 10.14 the answer would be true without it.
    version(10, 15);
    for (const auto& c : cases) {
        server_->setWindows(c.windows);
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(PermissionsManager::hasScreenRecordingPermission(), (json{{"granted", c.granted}})) << c.what;
        std::string log = ::testing::internal::GetCapturedStdout();
        // Success means that a list was obtained, so it is logged for an empty list and for a
        // refusal too.
        EXPECT_NE(log.find("action: getWindowInformation, status: success\n"), std::string::npos) << log;
        EXPECT_NE(log.find(std::string("📺 Screen Recording permissions enabled: ") + (c.granted ? "true" : "false")),
                  std::string::npos)
            << log;
    }
    // Every window counts, on screen or not; desktop elements are left out.
    for (const auto& call : server_->calls())
        if (call.rfind("copyWindowInfo", 0) == 0) {
            // 16 is the option that excludes desktop elements, and 0 names no reference window.
            // Adding the on-screen-only option, which is 1, would make it 17.
            EXPECT_EQ(call, "copyWindowInfo(16, 0)");
        }
}

TEST_F(Permissions, ScreenRecordingWithoutWindowListOrBeforeItExisted) {
    version(10, 15);
    // No list at all is different from the empty list of the test above: the status becomes failed
    // and the permission unknown, though the answer is false in both cases.
    server_->setWindows(std::nullopt);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(PermissionsManager::hasScreenRecordingPermission(), (json{{"granted", false}}));
    std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("getWindowInformation, status: failed\n"), std::string::npos) << log;
    EXPECT_NE(log.find("📺 Screen Recording permissions unknown. Assuming false\n"), std::string::npos) << log;

    version(10, 14);
    // The call under 10.15 has already been recorded, so the number of calls is compared and not
    // checked against zero.
    auto before = server_->calls().size();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(PermissionsManager::hasScreenRecordingPermission(), (json{{"granted", true}}));
    log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("📺 Screen Recording permissions are enabled by default\n"), std::string::npos) << log;
    EXPECT_EQ(server_->calls().size(), before); // no listing
}

TEST_F(Permissions, ScreenRecordingRequestCapturesTheMainDisplayFrom1015) {
    version(10, 14);
    PermissionsManager::requestScreenRecordingPermission();
    // SetUp made a new server, so an empty record proves that nothing was captured under 10.14.
    EXPECT_TRUE(server_->calls().empty());
    version(10, 15);
    PermissionsManager::requestScreenRecordingPermission();
    auto calls = server_->calls();
    // Searching the record allows other calls around the capture; the test requires just that the
    // main display was captured.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "createDisplayImage(7)"), calls.end());
}

TEST_F(Permissions, CaptureRequestsAnswerOnceWithTheUsersChoice) {
    using Request = void (*)(std::function<void(bool)>);
    struct Case {
        const char* what;
        int minor;
        Request request;
        // Points at the platform's constant, so setting the state below affects the same media
        // type that the row requests.
        const avf::AVMediaType* mediaType;
        avf::AVAuthorizationStatus before;
        const char* answerVariable;
        const char* answer;
        bool granted;
        const char* line;
    };
    using S = avf::AVAuthorizationStatus;
    // A null line marks the versions before 10.14, where the answer is true at once even though
    // the state is denied. From 10.14 on, notDetermined takes the answer from the environment
    // variable: "deny" gives false, "grant" gives true.
    const Case cases[] = {
        {"camera before 10.14", 13, PermissionsManager::requestCameraPermission, &avf::AVMediaTypeVideo, S::denied,
         nullptr, nullptr, true, nullptr},
        {"mic before 10.14", 13, PermissionsManager::requestMicPermission, &avf::AVMediaTypeAudio, S::denied, nullptr,
         nullptr, true, nullptr},
        {"camera already granted", 15, PermissionsManager::requestCameraPermission, &avf::AVMediaTypeVideo,
         S::authorized, nullptr, nullptr, true, "📹 granted cam permissions"},
        {"camera prompt denied", 14, PermissionsManager::requestCameraPermission, &avf::AVMediaTypeVideo,
         S::notDetermined, "OVREL_SIM_CAMERA_REQUEST", "deny", false, "📹 failed to grant cam permissions"},
        {"mic prompt granted", 15, PermissionsManager::requestMicPermission, &avf::AVMediaTypeAudio, S::notDetermined,
         "OVREL_SIM_MIC_REQUEST", "grant", true, "🎤 Granted mic permissions"},
        {"mic denied", 15, PermissionsManager::requestMicPermission, &avf::AVMediaTypeAudio, S::denied, nullptr,
         nullptr, false, "🎤 Failed to grant mic permissions"},
    };
    for (const auto& c : cases) {
        version(10, c.minor);
        avf::testing::setAuthorizationStatus(*c.mediaType, c.before);
        // The answer has to be in place before the request starts, because the reply may come from
        // another thread.
        if (c.answerVariable)
            setenv(c.answerVariable, c.answer, 1);
        // The callback shares ownership of the counter, so a late second call still finds it after
        // this iteration has ended.
        auto answers = std::make_shared<std::atomic<int>>(0);
        std::promise<std::pair<bool, std::thread::id>> answered;
        auto future = answered.get_future();
        ::testing::internal::CaptureStdout();
        c.request([answers, &answered](bool granted) {
            // Just the first call touches the promise. A second set_value would throw on the
            // platform's thread, whereas the counter reports the repetition as a plain test
            // failure.
            if (answers->fetch_add(1) == 0)
                answered.set_value({granted, std::this_thread::get_id()});
        });
        // The limit turns a callback that does not arrive into a failure instead of a test that
        // hangs.
        ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready) << c.what;
        // The log line comes before the callback, on the same thread.
        std::string log = ::testing::internal::GetCapturedStdout();
        auto [granted, thread] = future.get();
        EXPECT_EQ(granted, c.granted) << c.what;
        if (c.line) {
            // A row with a log line must be answered away from the caller, so callers cannot
            // assume that their own thread runs the callback.
            EXPECT_NE(thread, std::this_thread::get_id()) << c.what; // the platform's queue
            EXPECT_NE(log.find(c.line), std::string::npos) << c.what << ": " << log;
        } else {
            EXPECT_EQ(thread, std::this_thread::get_id()) << c.what; // at once, on the caller's thread
        }
        // Leaves time for a wrong second answer to arrive before the count is read; without the
        // pause it could go unnoticed.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(answers->load(), 1) << c.what;
        // The next row may expect no simulated answer, so this one must not carry over.
        if (c.answerVariable)
            unsetenv(c.answerVariable);
    }
}

} // namespace
