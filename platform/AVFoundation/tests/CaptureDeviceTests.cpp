/*
 * Checks how capture devices are listed, looked up, configured, disconnected and authorized, with
 * the devices and permission answers driven by environment variables and test hooks. The fixture
 * resets the capture state before and after each test, clearing the variables before the final
 * reset. Tests that describe cameras in a JSON file must write it, point the variable at it and
 * reset before they ask for devices. The authorization variables, by contrast, are changed in the
 * middle of a test and are expected to count at once.
 */
#include <AVFoundation/AVCaptureTesting.h>
#include <AVFoundation/AVFoundation.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace {

using namespace avf;

class CaptureDevices : public ::testing::Test {
protected:
    void SetUp() override { avf::testing::reset(); }
    void TearDown() override {
        // The environment outlives a test, so a variable left set would reach the next one.
        // Clearing comes before the reset so that the state starts over without them; unsetting a
        // variable that was never set does no harm.
        for (const char* v : {"OVREL_CAPTURE_DEVICES", "OVREL_SIM_CAMERA_AUTH", "OVREL_SIM_MIC_AUTH",
                              "OVREL_SIM_CAMERA_REQUEST", "OVREL_SIM_JOURNAL"})
            unsetenv(v);
        avf::testing::reset();
    }
};

TEST_F(CaptureDevices, BuiltInDevicesAndLookups) {
    auto mics = AVCaptureDevice::devicesWithMediaType(AVMediaTypeAudio);
    auto cams = AVCaptureDevice::devicesWithMediaType(AVMediaTypeVideo);
    ASSERT_EQ(mics.size(), 1u);
    ASSERT_EQ(cams.size(), 1u);
    EXPECT_TRUE(AVCaptureDevice::devicesWithMediaType(AVMediaTypeMuxed).empty());
    // The audio system's built-in microphone.
    EXPECT_EQ(describe(mics), "[Built-in Microphone (BuiltInMicrophoneDevice)]");
    EXPECT_EQ(mics[0]->transportType(), kAVCaptureDeviceTransportTypeBuiltIn);
    EXPECT_EQ(cams[0]->localizedName(), "Synthetic Camera");
    EXPECT_EQ(cams[0]->transportType(), kAVCaptureDeviceTransportTypeUSB);
    // Smart pointers compare by identity, so the lookups must return the very object that the list
    // holds, not an equal copy.
    EXPECT_EQ(AVCaptureDevice::deviceWithUniqueID(cams[0]->uniqueID()), cams[0]);
    EXPECT_EQ(AVCaptureDevice::defaultDeviceWithMediaType(AVMediaTypeAudio), mics[0]);
    EXPECT_FALSE(AVCaptureDevice::deviceWithUniqueID("nope"));

    // The rows follow the order of the camera's formats. 1280x720 is there twice and differs only
    // in its rate, so size alone doesn't identify a format.
    struct Want {
        int w, h;
        double fps;
    } formats[] = {{640, 480, 30}, {1280, 720, 30}, {1280, 720, 60}, {1920, 1080, 30}};
    ASSERT_EQ(cams[0]->formats().size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        auto d = CMVideoFormatDescriptionGetDimensions(cams[0]->formats()[i]->formatDescription());
        EXPECT_EQ(d.width, formats[i].w);
        EXPECT_EQ(d.height, formats[i].h);
        EXPECT_EQ(cams[0]->formats()[i]->videoSupportedFrameRateRanges().at(0).maxFrameRate, formats[i].fps);
    }
    // Index 1, 1280x720 at 30 frames a second, is active by default rather than the first format.
    EXPECT_EQ(cams[0]->activeFormat(), cams[0]->formats()[1]);
}

TEST_F(CaptureDevices, ActiveFormatNeedsTheConfigurationLock) {
    auto cam = AVCaptureDevice::defaultDeviceWithMediaType(AVMediaTypeVideo);
    // Index 3 isn't the default active format, so the last check can tell a real change from no
    // change.
    auto f = cam->formats()[3];
    EXPECT_FALSE(cam->setActiveFormat(f)) << "not locked";
    ASSERT_TRUE(cam->lockForConfiguration());
    ns::ErrorPtr error;
    // The lock doesn't nest: a second call fails and fills in the error, even from the code that
    // already holds it.
    EXPECT_FALSE(cam->lockForConfiguration(&error)) << "already locked";
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "AVFoundationErrorDomain");
    EXPECT_TRUE(cam->setActiveFormat(f));
    // Since f is at index 3, the condition is false and a copy of f is passed. It has the same
    // contents but is another object, so it is refused: membership goes by identity.
    EXPECT_FALSE(cam->setActiveFormat(cam->formats()[0] == f ? nullptr : std::make_shared<AVCaptureDeviceFormat>(*f)))
        << "not one of its formats";
    cam->unlockForConfiguration();
    // Neither the refused copy nor the unlocking undoes the accepted change.
    EXPECT_EQ(cam->activeFormat(), f);
}

TEST_F(CaptureDevices, ConfigurationFileDefinesTheCameras) {
    // The process ID in the name keeps test processes running side by side from overwriting each
    // other's file.
    auto path = std::filesystem::temp_directory_path() / ("devices-" + std::to_string(getpid()) + ".json");
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // reset and the lookup below.
    std::ofstream(path) << R"({"cameras": [
        {"name": "HD Camera", "uid": "cam-1", "formats": [{"width": 320, "height": 240, "fps": 15}], "active": 0},
        {"name": "Desk Camera", "uid": "cam-2", "transport": "virt", "formats": [], "active": 7}]})";
    setenv("OVREL_CAPTURE_DEVICES", path.c_str(), 1);
    avf::testing::reset();
    auto cams = AVCaptureDevice::devicesWithMediaType(AVMediaTypeVideo);
    // The cameras in the file replace the built-in one and keep the file's order.
    EXPECT_EQ(describe(cams), "[HD Camera (cam-1), Desk Camera (cam-2)]");
    auto cam = AVCaptureDevice::deviceWithUniqueID("cam-1");
    ASSERT_TRUE(cam);
    // This entry names no transport, and USB is the default.
    EXPECT_EQ(cam->transportType(), kAVCaptureDeviceTransportTypeUSB);
    EXPECT_EQ(CMVideoFormatDescriptionGetDimensions(cam->activeFormat()->formatDescription()).width, 320);
    EXPECT_EQ(cam->activeFormat()->videoSupportedFrameRateRanges().at(0).maxFrameRate, 15);
    // No formats and an active index past them: one 1280x720 format, active.
    auto desk = AVCaptureDevice::deviceWithUniqueID("cam-2");
    ASSERT_TRUE(desk);
    EXPECT_EQ(desk->transportType(), kAVCaptureDeviceTransportTypeVirtual);
    EXPECT_EQ(CMVideoFormatDescriptionGetDimensions(desk->activeFormat()->formatDescription()).width, 1280);
    std::filesystem::remove(path);
}

// A file whose entries are of the wrong kind or out of range is refused as a whole, with one line that says why,
// and the built-in camera stands in: no exception escapes a device lookup and no number is cast out of range.
TEST_F(CaptureDevices, AMalformedConfigurationFileGivesTheBuiltInCamera) {
    // Each row pairs a file with the reason expected for it. 1e10 and 99999999999 fail
    // differently: the first is written as a floating-point number and isn't taken as whole, while
    // the second is whole but too large.
    const struct {
        const char* file;
        const char* why;
    } cases[] = {
        {R"({"cameras": 5})", "\"cameras\" is not a list"},
        {R"({"cameras": [5]})", "a camera is not an object"},
        {R"({"cameras": [{"name": 5}]})", "\"name\" is not a text"},
        {R"({"cameras": [{"transport": 5}]})", "\"transport\" is not a text"},
        {R"({"cameras": [{"formats": [5]}]})", "a format is not an object"},
        {R"({"cameras": [{"formats": [{"width": 1e10, "height": 2}]}]})", "\"width\" is not a whole number"},
        {R"({"cameras": [{"formats": [{"width": 99999999999, "height": 2}]}]})", "\"width\" is out of range"},
        {R"({"cameras": [{"formats": [{"width": 2, "height": -2}]}]})", "\"height\" is out of range"},
        {R"({"cameras": [{"active": -1}]})", "\"active\" is out of range"},
    };
    const auto path = std::filesystem::temp_directory_path() / ("devices-" + std::to_string(getpid()) + ".json");
    setenv("OVREL_CAPTURE_DEVICES", path.c_str(), 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // Opening the file truncates it, so nothing of the previous case remains. The path stays
        // the same, which is why the variable is set just once.
        std::ofstream(path) << c.file;
        // Makes the next lookup read the new file. Capturing starts only after this call, so the
        // message is expected from the lookup itself.
        avf::testing::reset();
        ::testing::internal::CaptureStderr();
        const auto cams = AVCaptureDevice::devicesWithMediaType(AVMediaTypeVideo);
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_EQ(cams.size(), 1u);
        EXPECT_EQ(cams[0]->localizedName(), "Synthetic Camera");
        EXPECT_NE(err.find(std::string(c.why) + "; using the built-in devices"), std::string::npos) << err;
    }
    std::filesystem::remove(path);
}

TEST_F(CaptureDevices, DisconnectingADeviceHidesItAndNotifies) {
    auto mic = AVCaptureDevice::defaultDeviceWithMediaType(AVMediaTypeAudio);
    // Holds the notification's object as a bare address, which is enough to check that it is the
    // same device.
    std::vector<std::pair<std::string, const void*>> seen;
    std::mutex m;
    auto record = [&](const ns::Notification& n) {
        std::lock_guard lock(m);
        seen.emplace_back(n.name, n.object);
    };
    auto t1 = ns::NotificationCenter::defaultCenter().addObserver(AVCaptureDeviceWasDisconnectedNotification, nullptr,
                                                                  nullptr, record);
    auto t2 = ns::NotificationCenter::defaultCenter().addObserver(AVCaptureDeviceWasConnectedNotification, nullptr,
                                                                  nullptr, record);
    ASSERT_TRUE(avf::testing::setDeviceConnected(mic->uniqueID(), false));
    EXPECT_FALSE(mic->isConnected());
    EXPECT_TRUE(AVCaptureDevice::devicesWithMediaType(AVMediaTypeAudio).empty());
    ns::ErrorPtr error;
    // Holding a device isn't enough to make an input from it: while it is disconnected the call
    // returns null and sets the error. Once reconnected, the same handle works again.
    EXPECT_FALSE(AVCaptureDeviceInput::deviceInputWithDevice(mic, &error));
    EXPECT_TRUE(error);
    ASSERT_TRUE(avf::testing::setDeviceConnected(mic->uniqueID(), true));
    EXPECT_TRUE(AVCaptureDeviceInput::deviceInputWithDevice(mic));
    // An unknown ID is reported as false. The observers are still registered here, so the count of
    // two below also shows that it notified nobody.
    EXPECT_FALSE(avf::testing::setDeviceConnected("unknown", false));
    ns::NotificationCenter::defaultCenter().removeObserver(t1);
    ns::NotificationCenter::defaultCenter().removeObserver(t2);
    // There is no wait before this, so the test relies on both notifications having been delivered
    // by the time setDeviceConnected returns.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair(std::string(AVCaptureDeviceWasDisconnectedNotification), (const void*)mic.get()));
    EXPECT_EQ(seen[1].first, AVCaptureDeviceWasConnectedNotification);
    avf::testing::setDeviceSuspended(mic->uniqueID(), true);
    EXPECT_TRUE(mic->isSuspended());
}

TEST_F(CaptureDevices, AuthorizationIsSimulated) {
    // A null env stands for the variable being unset, which counts as authorized.
    struct Case {
        const char* env;
        AVAuthorizationStatus status;
    } cases[] = {{nullptr, AVAuthorizationStatus::authorized},
                 {"denied", AVAuthorizationStatus::denied},
                 {"restricted", AVAuthorizationStatus::restricted},
                 {"notDetermined", AVAuthorizationStatus::notDetermined}};
    for (const auto& c : cases) {
        if (c.env)
            setenv("OVREL_SIM_MIC_AUTH", c.env, 1);
        else
            unsetenv("OVREL_SIM_MIC_AUTH");
        // The status follows the variable on each call, with no reset between cases. The empty
        // text replaces a null pointer, which must not be streamed.
        EXPECT_EQ(AVCaptureDevice::authorizationStatusForMediaType(AVMediaTypeAudio), c.status) << (c.env ? c.env : "");
    }
    auto mic = AVCaptureDevice::defaultDeviceWithMediaType(AVMediaTypeAudio);
    // Denied access leaves the device visible; what fails is making an input from it.
    setenv("OVREL_SIM_MIC_AUTH", "denied", 1);
    EXPECT_FALSE(AVCaptureDeviceInput::deviceInputWithDevice(mic)) << "no input without access";

    // A request while undecided prompts once, answers on another thread and is remembered.
    auto journal = std::filesystem::temp_directory_path() / ("journal-" + std::to_string(getpid()));
    // The journal is compared as a whole at the end, so a leftover from an earlier run must not be
    // there.
    std::filesystem::remove(journal);
    setenv("OVREL_SIM_JOURNAL", journal.c_str(), 1);
    setenv("OVREL_SIM_CAMERA_AUTH", "notDetermined", 1);
    setenv("OVREL_SIM_CAMERA_REQUEST", "deny", 1);
    // The second pass asks again after the answer is known: it must get the same refusal without
    // another prompt.
    for (int i = 0; i < 2; ++i) {
        // A promise can be set only once, so each pass has its own. Waiting on its future also
        // keeps it alive until the handler has answered.
        std::promise<std::pair<bool, std::thread::id>> answer;
        AVCaptureDevice::requestAccessForMediaType(AVMediaTypeVideo, [&](bool granted) {
            answer.set_value({granted, std::this_thread::get_id()});
        });
        auto [granted, thread] = answer.get_future().get();
        EXPECT_FALSE(granted);
        EXPECT_NE(thread, std::this_thread::get_id());
    }
    // The variable still says notDetermined, so denied can only come from the remembered answer.
    EXPECT_EQ(AVCaptureDevice::authorizationStatusForMediaType(AVMediaTypeVideo), AVAuthorizationStatus::denied);
    std::ifstream in(journal);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // Two requests but one line: exact equality catches a second prompt.
    EXPECT_EQ(text, "prompt camera: denied\n");
    std::filesystem::remove(journal);
}

} // namespace
