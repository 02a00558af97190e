// Recorder creation: what the options turn into, what is logged, and the ways it refuses.

#include "SessionTestSupport.h"

#include "recorder/DoNotDisturb.h"
#include "recorder/utils/CaptureDeviceForElectronId.h"

#include <CoreFoundation/CFPreferences.h>
#include <TestSupport/TextLines.h>

#include <gmock/gmock.h>

#include <cmath>
#include <limits>

namespace sessiontest {
namespace {

using ::testing::ElementsAre;
using V = std::vector<std::string>;

// Fixture for the creation tests: a test changes RecordingOptions, sends them through init(), and
// compares the recorded parameters, the captured log lines or the event list. Indexes such as
// made_.at(0) and stop#0 count from the last SetUp(), so the table tests call TearDown() and
// SetUp() themselves after each case; the last SetUp() pairs with the framework's own TearDown().
class CreateRecorder : public SessionFixture {
protected:
    // The parameters of the one recorder the options made; fails the test when none was made.
    std::optional<RecorderParameters> made(const RecordingOptions& o) {
        init(o);
        // One entry since the last SetUp() is required: a second init without a reset gives two
        // and returns nothing, so callers reset the fixture first and check the result with
        // ASSERT_TRUE.
        if (params_.size() != 1)
            return std::nullopt;
        return params_.front();
    }

    // The messages of the lines a function logged, in order.
    static std::vector<std::string> logged(const std::string& out, const std::string& function) {
        std::vector<std::string> lines;
        // The marker may stand anywhere in the line, and whatever precedes the function name is
        // dropped: a line that ends in the marker and "fps: 30" yields "fps: 30".
        const std::string marker = function + ": ";
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);)
            if (auto at = line.find(marker); at != std::string::npos)
                lines.push_back(line.substr(at + marker.size()));
        return lines;
    }
};

// Default stream formatting drops a zero fraction, so whole coordinates read as "100,550,640,480"
// and the infinite origin of CGRectNull as "inf,inf,0,0". A missing crop can then be compared as
// text like any other.
std::string rect(const CGRect& r) {
    std::ostringstream s;
    s << r.origin.x << "," << r.origin.y << "," << r.size.width << "," << r.size.height;
    return s.str();
}

// Each case changes fresh options and lists what a 1920x1080 main display should lead to. A screen
// size is limited to the display, a working camera's size is not. The bit rate goes with the final
// size: 1280x720 here and 1920x480 in LogsEachDecisionInOrder both have 921600 pixels and both get
// 4000000.
TEST_F(CreateRecorder, OptionsBecomeTheRecordersParameters) {
    struct Case {
        const char* name;
        std::function<void(RecordingOptions&)> set;
        std::int64_t width, height, bitRate;
        std::string crop;   // "inf,inf,0,0" for none
        const char* camera; // unique ID, nullptr for none
        // Last, so that a case can leave it out and expect the default rate of 30.
        std::int64_t fps = 30;
    } cases[] = {
        {"only the output path: the whole main display", [](RecordingOptions&) {}, 1920, 1080, 7000000, "inf,inf,0,0",
         nullptr},
        {"a crop: flipped to the display's bottom-left origin",
         [](RecordingOptions& o) {
             // The members are height, width, X, Y. The message counts Y from the top, the
             // recorder from the bottom: 1080 - 50 - 480 = 550.
             o.cropRect = CropRectFromMessage{480, 640, 100, 50};
         },
         640, 480, 2500000, "100,550,640,480", nullptr},
        {"a crop at the bottom edge",
         [](RecordingOptions& o) {
             // 1080 - 1000 - 80 = 0: a crop that ends exactly at the bottom edge is accepted.
             o.cropRect = CropRectFromMessage{80, 1920, 0, 1000};
         },
         1920, 80, 1000000, "0,0,1920,80", nullptr},
        {"wider and taller than the display: scaled back",
         [](RecordingOptions& o) {
             // Each side is limited on its own, 5000 to 1920 and 1200 to 1080; the aspect ratio is
             // not kept.
             o.width = 5000;
             o.height = 1200;
         },
         1920, 1080, 7000000, "inf,inf,0,0", nullptr},
        {"a bit rate of 0 stays 0", [](RecordingOptions& o) { o.avgBitRate = 0; }, 1920, 1080, 0, "inf,inf,0,0",
         nullptr},
        {"the frame rate", [](RecordingOptions& o) { o.fps = 24; }, 1920, 1080, 7000000, "inf,inf,0,0", nullptr, 24},
        {"a frame rate above the ceiling: the ceiling", [](RecordingOptions& o) { o.fps = 2000000000; }, 1920, 1080,
         7000000, "inf,inf,0,0", nullptr, HLSCapture::maxFrameRate},
        {"camera only: the camera's active format",
         [](RecordingOptions& o) {
             o.camOnly = true;
             // The camera is asked for by its name, while the parameters are checked by its unique
             // ID.
             o.videoDeviceId = "Desk Camera";
         },
         1280, 720, 4000000, "inf,inf,0,0", "cam-1"},
        {"camera only, an unknown camera: the first one",
         [](RecordingOptions& o) {
             o.camOnly = true;
             // A name that matches nothing is no error for a camera; when no microphone matches,
             // the life-cycle tests expect E2.
             o.videoDeviceId = "Nothing Like It";
         },
         1280, 720, 4000000, "inf,inf,0,0", "cam-1"},
        {"camera only with a size: kept, not scaled back",
         [](RecordingOptions& o) {
             o.camOnly = true;
             o.videoDeviceId = "Desk Camera";
             o.width = 4000;
             o.height = 3000;
         },
         4000, 3000, 15000000, "inf,inf,0,0", "cam-1"},
        {"camera only without camera: the screen at the display's size", [](RecordingOptions& o) { o.camOnly = true; },
         1920, 1080, 7000000, "inf,inf,0,0", nullptr},
        {"camera only without camera, wider than the display: the screen, scaled back",
         [](RecordingOptions& o) {
             o.camOnly = true;
             // Not refused in spite of its size: with no camera the screen's limit applies, and
             // the width is cut to 1920 before the size checks. The height of 2 is below the
             // display's and stays.
             o.width = 1000000000000000;
             o.height = 2;
         },
         1920, 2, 1000000, "inf,inf,0,0", nullptr},
        {"camera only with a suspended camera: the screen, scaled back",
         [](RecordingOptions& o) {
             o.camOnly = true;
             o.videoDeviceId = "Desk Camera";
             o.width = 5000;
             o.height = 1200;
             // The camera still goes into the parameters, but the size is treated as a screen's:
             // 5000x1200 is cut to the display.
             avf::testing::setDeviceSuspended("cam-1", true);
         },
         1920, 1080, 7000000, "inf,inf,0,0", "cam-1"},
        {"a camera without camera only: the screen", [](RecordingOptions& o) { o.videoDeviceId = "Desk Camera"; }, 1920,
         1080, 7000000, "inf,inf,0,0", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = options();
        c.set(o);
        const auto p = made(o);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->width, c.width);
        EXPECT_EQ(p->height, c.height);
        EXPECT_EQ(p->avgBitRate, c.bitRate);
        EXPECT_EQ(rect(p->cropRect), c.crop);
        // Both sides become text, so a missing device compares as "none" and a null camera never
        // reaches the string comparison.
        EXPECT_EQ(p->videoDevice ? p->videoDevice->uniqueID() : "none", c.camera ? c.camera : "none");
        EXPECT_EQ(p->fps, c.fps);
        // The session's global rate must equal what the recorder got, with the ceiling already
        // applied.
        EXPECT_EQ(fps, c.fps);
        EXPECT_EQ(p->displayID, CGMainDisplayID());
        EXPECT_EQ(p->outputPath, *o.outputPath);
        EXPECT_EQ(recorder, made_.at(0));
        // The next case needs params_ and made_ empty, since made() accepts one entry only.
        TearDown();
        SetUp();
    }
}

// Makes one recorder from untouched options and one with the flags turned over, so a flag tied to
// a constant shows in one of the two.
TEST_F(CreateRecorder, FlagsAndTheMicrophone) {
    auto o = options();
    auto p = made(o);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->showCursor);
    EXPECT_FALSE(p->highlightClicks);
    EXPECT_FALSE(p->doNativeHls);
    EXPECT_FALSE(p->audioDevice);
    // Mono is the value without a microphone; with one, shouldRecordInMono() decides from the
    // device.
    EXPECT_TRUE(p->recordInMono);
    TearDown();
    SetUp();

    o = options();
    o.showCursor = false;
    o.highlightClicks = true;
    o.doNativeHls = true;
    o.hdEnabled = true;
    const auto mic = avf::AVCaptureDevice::defaultDeviceWithMediaType(avf::AVMediaTypeAudio);
    ASSERT_TRUE(mic);
    o.audioDeviceId = mic->localizedName();
    p = made(o);
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->showCursor);
    EXPECT_TRUE(p->highlightClicks);
    EXPECT_TRUE(p->doNativeHls);
    ASSERT_TRUE(p->audioDevice);
    EXPECT_EQ(p->audioDevice->uniqueID(), mic->uniqueID());
    EXPECT_EQ(p->recordInMono, shouldRecordInMono(mic));
}

// The crop gives 640x480, but a separate width replaces the crop's: 3000 is compared with the
// display's 1920, not with 640, and the height stays 480. ElementsAre fixes the order as well as
// the text, so an added, dropped or moved log line fails.
TEST_F(CreateRecorder, LogsEachDecisionInOrder) {
    auto o = options();
    o.cropRect = CropRectFromMessage{480, 640, 100, 50};
    o.width = 3000;
    const auto mic = avf::AVCaptureDevice::defaultDeviceWithMediaType(avf::AVMediaTypeAudio);
    ASSERT_TRUE(mic);
    o.audioDeviceId = mic->localizedName();
    ::testing::internal::CaptureStdout();
    init(o);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(logged(out, "createRecorder(_:inputAudioCaptureDevice:)"),
                ElementsAre("START createRecorder", "fps: 30", "displayId: 1", "cropRect: (100.0, 550.0, 640.0, 480.0)",
                            "camOnly: false", "supplied width > screen bounds 3000 > 1920 - scaling back",
                            "showCursor: true", "highlightClicks: false", "audioDevice: " + mic->localizedName(),
                            "hdEnabled: false", "doNativeHls: false", "video dimensions: 1920x480",
                            "average bit rate: 4000000", "FINISH createRecorder"));
    const auto formats = logged(out, "logAVAudioInputDeviceCaptureFormats(inputAudioDevice:)");
    // One line for the active format, then one for each available format.
    ASSERT_EQ(formats.size(), 1 + mic->formats().size());
    EXPECT_THAT(formats[0], ::testing::StartsWith("inputAudioDevice.activeFormat: <CMAudioFormatDescription"));
    EXPECT_THAT(formats[1], ::testing::StartsWith("inputAudioDevice: avail <CMAudioFormatDescription"));
    EXPECT_THAT(logged(out, "handleRecorderInitMessage(message:)"), ElementsAre("initialized recorder..."));

    // Without a crop the null rectangle is printed as the platform prints it.
    ::testing::internal::CaptureStdout();
    // A folder of its own: in the folder of the first recorder, which is still unfinished, this
    // init would wait and log no creation yet.
    init(options("b"));
    EXPECT_THAT(logged(::testing::internal::GetCapturedStdout(), "createRecorder(_:inputAudioCaptureDevice:)"),
                ::testing::Contains("cropRect: (inf, inf, 0.0, 0.0)"));
}

// Each case starts with a recorder in place. The init stops it first, so stop#0 comes even when
// the new options are refused. Then either the options are rejected early or the construction
// throws; both ways the UI gets E5.
TEST_F(CreateRecorder, RefusalsReportTheExistingErrorAndInstallNothing) {
    struct Case {
        const char* name;
        std::function<void(RecordingOptions&)> set;
        std::function<void()> before;
        bool constructed; // the recorder's construction was reached
    } cases[] = {
        {"a frame rate of 0", [](RecordingOptions& o) { o.fps = 0; }, [] {}, false},
        {"a negative frame rate", [](RecordingOptions& o) { o.fps = -30; }, [] {}, false},
        {"a crop whose sum overflows",
         [](RecordingOptions& o) {
             // Y + height is the largest int64 plus 1.
             o.cropRect = CropRectFromMessage{1, 10, 0, std::numeric_limits<std::int64_t>::max()};
         },
         [] {}, false},
        {"a crop whose flip overflows",
         [](RecordingOptions& o) {
             o.cropRect = CropRectFromMessage{std::numeric_limits<std::int64_t>::max(), 10, 0, 0};
             // This Y is minus the largest int64: Y + height is 0 and fits, while 1080 - Y does
             // not.
             o.cropRect->Y = std::numeric_limits<std::int64_t>::min() + 1;
         },
         [] {}, false},
        {"a camera's size whose pixel count overflows",
         [](RecordingOptions& o) {
             o.camOnly = true;
             o.videoDeviceId = "Desk Camera";
             // 2^40 times 2^40 is 2^80, beyond int64. It takes a camera to get here, since a
             // screen size would be cut to the display first.
             o.width = std::int64_t(1) << 40;
             o.height = std::int64_t(1) << 40;
         },
         [] {}, false},
        {"a width of 0", [](RecordingOptions& o) { o.width = 0; }, [] {}, false},
        {"a negative height", [](RecordingOptions& o) { o.height = -1; }, [] {}, false},
        {"a camera's size wider than the encoder takes",
         [](RecordingOptions& o) {
             o.camOnly = true;
             o.videoDeviceId = "Desk Camera";
             // The first width above the limit; again only a camera's size reaches the check
             // uncut.
             o.width = HLSCapture::maxVideoDimension + 1;
         },
         [] {}, false},
        // With a size of its own: an unknown display has none to take.
        {"a display that cannot be captured",
         [](RecordingOptions& o) {
             o.displayId = 77;
             o.width = 640;
             o.height = 480;
         },
         [] {}, true},
        {"a capture session that cannot take the video", [](RecordingOptions&) {},
         [] { avf::testing::failNextCanAddOutput(); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        init(options("old"));
        takeEvents();
        auto o = options();
        c.set(o);
        // Comes last before the init: the failure is armed for one call and must not hit the
        // recorder made above.
        c.before();
        init(o);
        // make#1 is noted before the construction throws, which tells a late refusal from an early
        // one.
        EXPECT_EQ(takeEvents(), (c.constructed ? V{"stop#0", "make#1", "E5"} : V{"stop#0", "E5"}));
        EXPECT_EQ(fps, 30) << "an invalid rate is not kept";
        // The older recorder stays current and still ends through its finish callback.
        EXPECT_EQ(recorder, made_.at(0));
        fireFinish(0);
        EXPECT_EQ(takeEvents(), V{"recorder-finished"});
        TearDown();
        SetUp();
    }
}

// The process ends when the options have no output path; Do Not Disturb that this process switched on goes
// off first. Run in a child process, with the real process exit.
TEST_F(CreateRecorder, NoOutputPathEndsTheProcessAfterSwitchingDoNotDisturbOff) {
    // This style starts the child as a new process that runs the test afresh, so the two share
    // only the environment and the disk.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs this test again from its start: it takes the parent's folder from the environment.
    std::filesystem::path prefs;
    // Without this the child would make a second folder, and the parent would look into one that
    // stayed empty.
    if (const char* inherited = std::getenv("SESSION_EXIT_TEST_PREFS")) {
        prefs = inherited;
    } else {
        prefs = testsupport::tempDir("session-exit-prefs");
        setenv("SESSION_EXIT_TEST_PREFS", prefs.c_str(), 1);
    }
    setenv("OVREL_PREFERENCES_DIR", prefs.c_str(), 1);
    // Code 1 is the session's own exit for a missing path; 3 would mean that the handler returned.
    EXPECT_EXIT(
        {
            sessionSeams().exitProcess = SessionSeams::real().exitProcess;
            auto o = options();
            o.outputPath.reset();
            o.enableDND = true;
            handleRecorderInitMessage(channel_, initMessage(o));
            std::_Exit(3); // not reached
        },
        ::testing::ExitedWithCode(1), "");
    // What the child left on disk: switched on for the recording, then off again before it ended.
    CFPreferencesSynchronize(DoNotDisturb::appId(), kCFPreferencesCurrentUser, kCFPreferencesCurrentHost);
    auto value = CFCast<CFBoolean>(CFPreferencesCopyValue(CFStringCreate("doNotDisturb"), DoNotDisturb::appId(),
                                                          kCFPreferencesCurrentUser, kCFPreferencesCurrentHost));
    // A missing value would also read as not switched on, so its presence is checked first: it
    // shows that the child wrote the preference at all.
    ASSERT_TRUE(value) << "never switched on";
    EXPECT_FALSE(value->value());
    unsetenv("OVREL_PREFERENCES_DIR");
    unsetenv("SESSION_EXIT_TEST_PREFS");
    std::filesystem::remove_all(prefs);
}

// Uses the fixture's exit, which notes the status and returns. The creation then has to fail by
// itself instead of going on without a path.
TEST_F(CreateRecorder, NoOutputPathStopsBeforeTheRecorderExists) {
    auto o = options();
    o.outputPath.reset();
    ::testing::internal::CaptureStdout();
    init(o);
    const auto lines = logged(::testing::internal::GetCapturedStdout(), "createRecorder(_:inputAudioCaptureDevice:)");
    // Guards the size() - 2 below, which would wrap around for a shorter list.
    ASSERT_GE(lines.size(), 2u);
    // The real exit never returns; this one does, and the creation fails after it.
    EXPECT_EQ(lines[lines.size() - 2], "no required output path supplied");
    EXPECT_EQ(takeEvents(), (V{"exit 1", "E5"})); // the error only because this exit returns
    EXPECT_FALSE(recorder);
}

} // namespace
} // namespace sessiontest
