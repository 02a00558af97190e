#include "recorder/utils/BestCameraFormat.h"
#include "recorder/utils/BitRate.h"
#include "recorder/utils/CaptureDeviceForElectronId.h"

#include <AVFoundation/AVCaptureTesting.h>
#include <AVFoundation/AVFoundation.h>
#include <CoreAudio/AudioWorld.h>
#include <CoreVideo/CVPixelBuffer.h>
#include <Foundation/NSRegularExpression.h>
#include <Foundation/StringCharacters.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

namespace {

using avf::AVCaptureDevice;
using avf::AVMediaTypeAudio;
using avf::AVMediaTypeMuxed;
using avf::AVMediaTypeVideo;

// Microphones (the audio system's input devices) and cameras, in the platform's order.
constexpr const char* kWorld = R"json({
  "devices": [
    {"uid": "impostor", "name": "Desk Microphone (Built-in)", "modelUID": "Other", "transport": "usb ",
     "input": [1], "signal": {"type": "silence"}},
    {"uid": "desk", "name": "Desk Microphone", "modelUID": "Desk", "transport": "bltn", "input": [1],
     "signal": {"type": "silence"}},
    {"uid": "builtin", "name": "Built-in Microphone", "modelUID": "Built-in", "transport": "bltn", "input": [1],
     "dataSources": [{"id": "imic", "name": "Internal Microphone"}, {"id": "emic", "name": "External Microphone"}],
     "signal": {"type": "silence"}},
    {"uid": "studio", "name": "Studio", "modelUID": "Interface 2x2:1235:8016", "transport": "usb ",
     "input": [1, 2], "signal": {"type": "silence"}},
    {"uid": "xyz", "name": "XYZ Pro", "modelUID": "XYZ", "transport": "blue", "input": [2],
     "signal": {"type": "silence"}},
    {"uid": "speaker", "name": "Speaker", "transport": "bltn", "output": [2]}
  ],
  "clock": "manual"
})json";

// The last eight hex digits of a unique ID appear in the camera's label: 0x8020000005ac8514 gives
// "HD Camera (05ac:8514)". The order of the formats matters too, since tests address them by
// index: [0] is 1280x720 at 30 and [2] is 1920x1080 at 30.
constexpr const char* kCameras = R"({
  "cameras": [
    {"name": "Wide Camera", "uid": "0x14200000046d0825", "transport": "usb ",
     "formats": [{"width": 1280, "height": 720, "fps": 30}]},
    {"name": "HD Camera", "uid": "0x8020000005ac8514", "transport": "bltn",
     "formats": [{"width": 1280, "height": 720, "fps": 30}, {"width": 1280, "height": 720, "fps": 60},
                 {"width": 1920, "height": 1080, "fps": 30}]}
  ]
})";

class CaptureDevices : public ::testing::Test {
protected:
    void SetUp() override {
        halsim::AudioWorld::shared().resetFromJSON(kWorld);
        // The process ID in the name keeps test processes that run at the same time from
        // overwriting each other's camera list.
        cameras_ = std::filesystem::temp_directory_path() / ("cameras-" + std::to_string(::getpid()) + ".json");
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the environment variable points to it.
        std::ofstream(cameras_) << kCameras;
        setenv("OVREL_CAPTURE_DEVICES", cameras_.c_str(), 1);
        avf::testing::reset();
    }
    // Runs after a failed fatal assertion as well, so a broken test does not leave its devices to
    // the next one. The variable goes before the file it names, and both before the reset.
    void TearDown() override {
        unsetenv("OVREL_CAPTURE_DEVICES");
        std::filesystem::remove(cameras_);
        avf::testing::reset();
        halsim::AudioWorld::shared().resetToBuiltInDefault();
    }

    // The device found and the log lines written while finding it.
    static std::pair<avf::AVCaptureDeviceRef, std::vector<std::string>> find(const std::string& id,
                                                                             const avf::AVMediaType& type) {
        ::testing::internal::CaptureStdout();
        // Standard output is being captured during this call. GoogleTest allows one capture at a
        // time, so a test must not have its own open when it calls this helper.
        auto device = getCaptureDeviceForElectronId(id, type);
        std::stringstream out(::testing::internal::GetCapturedStdout());
        std::vector<std::string> lines;
        for (std::string line; std::getline(out, line);)
            lines.push_back(line);
        return {device, lines};
    }

    // Looks for a substring in each line, so an expected text can leave out the log prefix and the
    // end of the line. No lines at all gives false.
    static bool has(const std::vector<std::string>& lines, const std::string& text) {
        for (const auto& l : lines)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }

    std::filesystem::path cameras_;
};

// Each row gives an identifier, a media type, the expected device and the log text of the step
// that must decide. The device alone would not tell the steps apart: "Studio" and "Studio Monitor"
// both give studio, the first by an exact match and the second by a partial one.
TEST_F(CaptureDevices, FindsByLabelThenNameThenParentheses) {
    struct Case {
        const char* id;
        // The row with "text" binds this reference to a temporary. Brace initialization of the
        // aggregate extends its life to that of the array; building the row through a constructor
        // would leave the reference dangling.
        const avf::AVMediaType& type;
        const char* uid; // nullptr: none
        const char* step;
    } cases[] = {
        // The label wins over a device whose own name is the identifier, listed first.
        {"Desk Microphone (Built-in)", AVMediaTypeAudio, "desk",
         "Electron device match found. Returning device Desk Microphone"},
        {"Internal Microphone (Built-in)", AVMediaTypeAudio, "builtin", "Electron device match found"},
        {"Studio (1235:8016)", AVMediaTypeAudio, "studio", "Electron device match found"},
        {"Studio", AVMediaTypeAudio, "studio", "Exact match found. Returning device Optional(\"Studio\")"},
        {"Studio Monitor", AVMediaTypeAudio, "studio", "Partial match found. Returning device Optional(\"Studio\")"},
        {"External Mic (XYZ)", AVMediaTypeAudio, "xyz",
         "Parentheses match found. Returning device Optional(\"XYZ Pro\")"},
        {"Gone (Away)", AVMediaTypeAudio, "impostor",
         "Unable to match. Returning first device in list Optional(\"impostor\")"},
        {"HD Camera (05ac:8514)", AVMediaTypeVideo, "0x8020000005ac8514", "Electron device match found"},
        {"HD Camera (046d:0825)", AVMediaTypeMuxed, nullptr, "No devices availible to match on ❌"},
        {"HD Camera", AVMediaTypeVideo, "0x8020000005ac8514", "Exact match found"},
        {"HD Camera (Front)", AVMediaTypeVideo, "0x8020000005ac8514", "Partial match found"},
        {"Studio", "text", nullptr, "Devices for text: []"},
    };
    for (const auto& c : cases) {
        auto [device, lines] = find(c.id, c.type);
        if (c.uid) {
            // Fatal, because the next line dereferences the device.
            ASSERT_TRUE(device) << c.id;
            EXPECT_EQ(device->uniqueID(), c.uid) << c.id;
        } else {
            EXPECT_FALSE(device) << c.id;
        }
        EXPECT_TRUE(has(lines, c.step)) << c.id;
        ASSERT_FALSE(lines.empty());
        // Checked for rows with and without a device, so a search that ends early must still log
        // both its START and its FINISH line.
        EXPECT_NE(
            lines.front().find("START getCaptureDeviceForElectronId: " + std::string(c.id) + ", MediaType: " + c.type),
            std::string::npos);
        EXPECT_NE(lines.back().find("getCaptureDeviceForElectronId(deviceId:mediaType:): FINISH "
                                    "getCaptureDeviceForElectronId"),
                  std::string::npos)
            << c.id;
    }
}

TEST_F(CaptureDevices, LogsTheLabelsItCompares) {
    auto [device, lines] = find("nothing like it", AVMediaTypeAudio);
    // 1651274862 is the transport 'bltn' with its four characters read as one number, 0x626c746e.
    // The camera's line below shows the same transport as characters.
    EXPECT_TRUE(has(lines, "electronAudioInputDeviceLabel: name: Built-in Microphone, modelUID: Built-in, transport: "
                           "1651274862, source: Internal Microphone -> Optional(\"Internal Microphone (Built-in)\")"));
    std::tie(device, lines) = find("nothing like it", AVMediaTypeVideo);
    EXPECT_TRUE(has(lines, "getVideoInputDeviceLabel: HD Camera, modelID: HD Camera, uniqueID: 0x8020000005ac8514, "
                           "transportType: 'bltn' -> HD Camera (05ac:8514)"));
}

TEST_F(CaptureDevices, EmptyIdentifierCapturesNothing) {
    for (const auto* type : {&AVMediaTypeAudio, &AVMediaTypeVideo, &AVMediaTypeMuxed}) {
        auto [device, lines] = find("", *type);
        EXPECT_FALSE(device);
        EXPECT_TRUE(has(lines, "No device ID provided for " + *type + ". This media will not be captured"));
        // An identifier that matches nothing normally falls back to the first device, so the empty
        // one has to be turned away earlier. The missing device list in the log shows that it is.
        EXPECT_FALSE(has(lines, "Devices for"));
    }
}

TEST_F(CaptureDevices, AnUnreadableSourceLeavesTheNameAsTheLabel) {
    auto& world = halsim::AudioWorld::shared();
    // Makes the read of the current data source fail. With the source known the label is "Internal
    // Microphone (Built-in)"; without it the device's own name takes that place, giving "Built-in
    // Microphone (Built-in)", the identifier searched for next.
    world.failNext(world.deviceID("builtin"), FourCC("ssrc"), halsim::Operation::get, OSStatus(FourCC("who?")));
    auto [device, lines] = find("Built-in Microphone (Built-in)", AVMediaTypeAudio);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->uniqueID(), "builtin");
    EXPECT_TRUE(has(lines, "Electron device match found"));
}

TEST_F(CaptureDevices, MonoWhenAtMostOneInputChannel) {
    EXPECT_TRUE(shouldRecordInMono(nullptr));
    EXPECT_TRUE(shouldRecordInMono(AVCaptureDevice::deviceWithUniqueID("desk")));
    // This check and the next rule out two shortcuts: reading just the first stream of studio
    // would find one channel, and counting the streams of xyz instead of their channels would find
    // one too.
    EXPECT_FALSE(shouldRecordInMono(AVCaptureDevice::deviceWithUniqueID("studio"))); // streams of 1 and 2
    EXPECT_FALSE(shouldRecordInMono(AVCaptureDevice::deviceWithUniqueID("xyz")));
    // A device the audio system does not know.
    EXPECT_TRUE(shouldRecordInMono(AVCaptureDevice::deviceWithUniqueID("0x8020000005ac8514")));
    // One whose stream configuration cannot be read.
    auto& world = halsim::AudioWorld::shared();
    // The failure hits the size query for the stream list. The same device gave false above, so
    // true here comes from the failed read and not from its channels.
    world.failNext(world.deviceID("studio"), FourCC("slay"), halsim::Operation::size, OSStatus(FourCC("who?")));
    EXPECT_TRUE(shouldRecordInMono(AVCaptureDevice::deviceWithUniqueID("studio")));
}

TEST_F(CaptureDevices, ConfigureAppliesTheFormatUnlessTheCameraIsLocked) {
    auto camera = AVCaptureDevice::deviceWithUniqueID("0x8020000005ac8514");
    ASSERT_TRUE(camera);
    // With a limit of 30 the 1280x720 format at 60 drops out, and of the two formats at 30 the
    // wider one, at index 2, is expected.
    const auto best = getBestCameraFormat(*camera, 30);
    EXPECT_EQ(best.format, camera->formats()[2]);

    ASSERT_TRUE(camera->lockForConfiguration()); // someone else holds it
    ::testing::internal::CaptureStdout();
    configureBestCameraFormat(*camera, best);
    EXPECT_NE(::testing::internal::GetCapturedStdout().find(
                  "configureBestCameraFormat(device:bestFormatResult:): Error locking camera for configuration"),
              std::string::npos);
    // The best format is at index 2, so a change made in spite of the failed lock would show here.
    EXPECT_EQ(camera->activeFormat(), camera->formats()[0]);
    // Has to come before the second attempt, which would otherwise fail on the same lock.
    camera->unlockForConfiguration();

    ::testing::internal::CaptureStdout();
    configureBestCameraFormat(*camera, best);
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("configured camera with dimensions: 1920x1080"),
              std::string::npos);
    EXPECT_EQ(camera->activeFormat(), best.format);
    EXPECT_TRUE(camera->lockForConfiguration()); // and unlocked again
    camera->unlockForConfiguration();
}

// Builds a format with one range, from 1 to the given maximum, for each entry; an empty list gives
// a format without ranges. Each call makes a new object and the tests compare pointers, so two
// formats with equal numbers are still told apart.
avf::AVCaptureDeviceFormatRef format(int width, int height, std::vector<double> maxRates) {
    CMVideoFormatDescriptionRef desc;
    CMVideoFormatDescriptionCreate(kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, width, height, &desc);
    std::vector<avf::AVFrameRateRange> ranges;
    for (double r : maxRates)
        ranges.push_back({1, r, kCMTimeInvalid, kCMTimeInvalid});
    return std::make_shared<avf::AVCaptureDeviceFormat>(AVMediaTypeVideo, desc, ranges);
}

TEST(BestCameraFormat, HighestFittingRateWithoutGettingNarrower) {
    const auto hd30 = format(1280, 720, {30}), hd60 = format(1280, 720, {60}), fhd30 = format(1920, 1080, {30});
    // Whatever the order, 1920x1080 at 30 wins; the range up to 60 never fits.
    for (const auto& formats :
         {std::vector{hd30, hd60, fhd30}, std::vector{fhd30, hd60, hd30}, std::vector{hd60, fhd30, hd30}}) {
        // The first argument is the active format, the one to beat. In the order fhd30, hd60, hd30
        // the last has the same rate as the first but is narrower, 1280 against 1920, so it must
        // not take over.
        const auto best = getBestCameraFormat(hd30, formats, 30);
        EXPECT_EQ(best.format, fhd30);
        ASSERT_TRUE(best.frameRateRange);
        EXPECT_EQ(best.frameRateRange->maxFrameRate, 30);
        EXPECT_EQ(best.dimensions.width, 1920);
        EXPECT_EQ(best.dimensions.height, 1080);
    }
    // With the 60 fps format active nothing that fits reaches its rate, so it stays, above the limit.
    const auto stays = getBestCameraFormat(hd60, {hd30, hd60, fhd30}, 30);
    EXPECT_EQ(stays.format, hd60);
    // The range is the active format's own and is not cut to the limit: a caller that asks for 30
    // can get 60 back.
    EXPECT_EQ(stays.frameRateRange->maxFrameRate, 60);
}

// The limit is the process-wide 64-bit frame rate itself: one beyond 32 bits is a high limit, not the few
// frames per second that its low bits would be.
TEST(BestCameraFormat, ALimitBeyond32BitsIsNotCutDown) {
    const auto hd30 = format(1280, 720, {30}), hd60 = format(1280, 720, {60});
    for (const std::int64_t limit : {(std::int64_t(1) << 32) + 30, std::int64_t(1) << 32, std::int64_t(1) << 53}) {
        const auto best = getBestCameraFormat(hd30, {hd30, hd60}, limit);
        EXPECT_EQ(best.format, hd60) << limit;
    }
}

TEST(BestCameraFormat, RatesRoundedAndOddRangesHandled) {
    const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
    // Slow and small on purpose: a candidate that is accepted beats 15 fps at width 640, and one
    // that is rejected shows as this format coming back.
    const auto active = format(640, 480, {15});
    // Converting infinity, NaN or 1e300 to an integer is undefined behaviour in C++, which is why
    // the rounding of rates has rows for all three.
    struct Case {
        const char* what;
        avf::AVCaptureDeviceFormatRef candidate;
        bool chosen;
    } cases[] = {
        {"29.97 rounds to 30", format(1280, 720, {29.97}), true},
        {"30.5 rounds to 31", format(1280, 720, {30.5}), false},
        {"infinite rate skipped", format(1280, 720, {inf}), false},
        {"NaN rate skipped", format(1280, 720, {nan}), false},
        {"huge finite rate", format(1280, 720, {1e300}), false},
        {"narrower loses, however tall", format(320, 2000, {30}), false},
        {"a later fitting range of the same format", format(1280, 720, {60, 24}), true},
    };
    // Two rows need a closer look. 320x2000 has more pixels than 640x480, 640000 against 307200,
    // and still loses, so width decides and not area. In {60, 24} the first range is over the
    // limit but 24 beats 15, so giving up on a format at its first unsuitable range would fail.
    for (const auto& c : cases) {
        const auto best = getBestCameraFormat(active, {c.candidate}, 30);
        EXPECT_EQ(best.format == c.candidate, c.chosen) << c.what;
    }
    // Ties go to the later candidate.
    const auto first = format(1280, 720, {30}), second = format(1280, 720, {30});
    // Rate and width are equal, so a strict "greater than" in the comparison would return first
    // instead.
    EXPECT_EQ(getBestCameraFormat(active, {first, second}, 30).format, second);
}

// Without ranges there is no rate to report: frameRateRange stays empty and has to be tested
// before use, while the format and its dimensions are still filled in.
TEST(BestCameraFormat, ActiveFormatWithoutRanges) {
    const auto bare = format(1280, 720, {});
    const auto none = getBestCameraFormat(bare, {bare}, 30);
    EXPECT_EQ(none.format, bare);
    EXPECT_FALSE(none.frameRateRange);
    EXPECT_EQ(none.dimensions.width, 1280);
    // Its rate counts as 0, so any fitting range of a format at least as wide replaces it.
    const auto slow = format(1280, 720, {5});
    const auto replaced = getBestCameraFormat(bare, {bare, slow}, 30);
    EXPECT_EQ(replaced.format, slow);
    EXPECT_EQ(replaced.frameRateRange->maxFrameRate, 5);
    // No active format at all gives an empty answer rather than a crash.
    EXPECT_FALSE(getBestCameraFormat(nullptr, {}, 30).format);
}

// A value needs at least one character before its opening parenthesis and one inside, all on one
// line. The closing parenthesis is the last one possible, so "A (b) c)" gives "b) c", while
// "(USB)" has nothing in front and "Mic ()" nothing inside.
TEST(ValueWithinParens, LastPairAfterSomething) {
    struct Case {
        const char* input;
        std::optional<std::string> value;
    } cases[] = {
        {"Mic (A) (B)", "B"},     {"x(y)z", "y"},        {"A (b) c)", "b) c"},     {"(USB)", std::nullopt},
        {"Mic ()", std::nullopt}, {"Mic", std::nullopt}, {"Mikró (Bélá)", "Bélá"}, {"a(b\n)", std::nullopt},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(getValWithinParens(c.input), c.value) << c.input;
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, c.value ? *c.value + "\n" : "") << c.input; // printed bare, on a line of its own
    }
}

// The platform's regular expression for the same meaning, as the reference on short texts.
std::optional<std::string> parensByRegex(const std::string& input) {
    // The greedy first part pushes the match to the last opening parenthesis that still leaves a
    // character for the group. Being static, the expression is compiled once for the thousands of
    // calls below.
    static const auto regex = ns::NSRegularExpression::create(".+\\((.+)\\)", ns::NSRegularExpression::caseInsensitive);
    // The expression counts in UTF-16 units but the string holds UTF-8 bytes: "é" is one unit and
    // two bytes. The length is therefore converted on the way in and the found range on the way
    // out.
    const auto match = regex->firstMatch(input, ns::NSRegularExpression::none, ns::NSRange{0, ns::utf16Length(input)});
    if (!match)
        return std::nullopt;
    const auto bytes = ns::byteRange(match->rangeAtIndex(1), input);
    // The pair holds start and end offsets, while substr takes a length.
    return input.substr(bytes->first, bytes->second - bytes->first);
}

TEST(ValueWithinParens, SameAsTheRegularExpressionOnEveryShortText) {
    // Pieces that decide the match: both parentheses, plain and multi-byte characters, every line end.
    const std::vector<std::string> pieces = {"(",  ")",  "a",      " ",      "é",      "\n", "\r",
                                             "\v", "\f", "\u0085", "\u2028", "\u2029", "\t"};
    // The standard fixes the sequence of this generator for a given seed, and the plain remainders
    // below avoid the library's distributions, whose results may differ between implementations. A
    // failing text therefore comes back on each run.
    std::mt19937 random(1234);
    for (int round = 0; round < 20000; ++round) {
        std::string input;
        const int length = static_cast<int>(random() % 12);
        for (int i = 0; i < length; ++i)
            input += pieces[random() % pieces.size()];
        ::testing::internal::CaptureStdout();
        const auto value = getValWithinParens(input);
        ::testing::internal::GetCapturedStdout();
        // Stops at the first difference and prints the text with its line ends as escapes, so the
        // failing input can be copied from the output.
        ASSERT_EQ(value, parensByRegex(input)) << ::testing::PrintToString(input);
    }
}

TEST(ValueWithinParens, LongIdentifiersAreMatchedInLinearTime) {
    // Texts that made the regular expression backtrack for minutes; each must be answered at once.
    std::string pairs;
    for (int i = 0; i < 50000; ++i)
        pairs += "a(";
    // Every line opens a parenthesis and none closes it. Searching from each of the 50000 lines to
    // the end of the 200000 characters would take about 5 billion steps, so a search has to stop
    // at the line end.
    std::string lines;
    for (int i = 0; i < 50000; ++i)
        lines += "a(b\n";
    // In the second row the last opening parenthesis stands directly before the closing one and
    // would leave an empty value. The one before it is used instead, which makes the value "a(".
    struct Case {
        const char* what;
        std::string input;
        std::optional<std::string> value;
    } cases[] = {
        {"open parentheses only", pairs, std::nullopt},
        {"open parentheses, closed at the end", pairs + ")", "a("},
        {"plain characters", std::string(200000, 'x'), std::nullopt},
        {"closing parentheses only", "x" + std::string(200000, ')'), std::nullopt},
        {"many lines without a pair", lines, std::nullopt},
        {"many lines, the pair in the last", lines + "Mic (USB)", "USB"},
        {"long value", "Mic (" + std::string(200000, 'v') + ")", std::string(200000, 'v')},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStdout();
        // No time is measured here: a search that backtracks shows as a test that hangs.
        const auto value = getValWithinParens(c.input);
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(value, c.value) << c.what;
    }
}

TEST_F(CaptureDevices, LongIdentifiersGoThroughEveryStep) {
    // Through the labels, names, partial names and parentheses to the fallback, for each media type.
    std::string pairs;
    for (int i = 0; i < 20000; ++i)
        pairs += "a(";
    for (const auto* type : {&AVMediaTypeAudio, &AVMediaTypeVideo}) {
        // The second identifier does have a value in parentheses, "a(", but no device name
        // contains it, so it reaches the fallback like the other two.
        for (const auto& id : {pairs, pairs + ")", std::string(100000, 'x')}) {
            auto [device, lines] = find(id, *type);
            ASSERT_TRUE(device);
            EXPECT_TRUE(has(lines, "Unable to match. Returning first device in list"));
        }
    }
}

// The loopback device and an aggregate device of ours listed before the microphones, as the audio system
// lists them while an internal-audio recording runs.
constexpr const char* kWorldWithOurDevices = R"json({
  "devices": [
    {"uid": "OvrelBGMDevice", "name": "Ovrel Background Music Device", "transport": "virt", "input": [2],
     "output": [2], "signal": {"type": "silence"}},
    {"uid": "com.ovrel.recorder.aggregate,OvrelBGMDevice,desk", "name": "Ovrel Recording Device",
     "transport": "grup", "input": [2, 1], "signal": {"type": "silence"}},
    {"uid": "output", "name": "Built-in Output", "transport": "bltn", "output": [2]},
    {"uid": "desk", "name": "Desk Microphone", "modelUID": "Desk", "transport": "bltn", "input": [1],
     "signal": {"type": "silence"}}
  ],
  "clock": "manual"
})json";

TEST_F(CaptureDevices, LoopbackAndAggregateDevicesAreNeverTheMicrophone) {
    // Replaces the world that SetUp loaded, followed by the same reset of the capture layer as
    // there.
    halsim::AudioWorld::shared().resetFromJSON(kWorldWithOurDevices);
    avf::testing::reset();
    // Every step of the selection would otherwise pick one of ours.
    for (const char* id : {"nothing like it", "Ovrel Background Music Device", "Ovrel Recording Device", "Ovrel",
                           "Background Music Device (Ovrel)", "Device (Recording)", "OvrelBGMDevice"}) {
        auto [device, lines] = find(id, AVMediaTypeAudio);
        ASSERT_TRUE(device) << id;
        EXPECT_EQ(device->uniqueID(), "desk") << id;
        // The list closes right after desk, so our devices are gone before the matching steps
        // start and are not just passed over by them.
        EXPECT_TRUE(has(lines, "Devices for soun: [Desk Microphone (desk)]")) << id;
    }
    // With only ours left there is no microphone at all.
    halsim::AudioWorld::shared().removeDevice("desk");
    auto [device, lines] = find("Desk Microphone", AVMediaTypeAudio);
    // Were our devices still in the list, the fallback to the first one would return the loopback
    // device here.
    EXPECT_FALSE(device);
    EXPECT_TRUE(has(lines, "No devices availible to match on ❌"));
}

TEST_F(CaptureDevices, AnotherMediaTypeWithDevicesPresentFindsNone) {
    const auto microphones = AVCaptureDevice::devicesWithMediaType(AVMediaTypeAudio);
    // With an empty list the search below would find nothing anyway and the test would prove
    // nothing.
    ASSERT_FALSE(microphones.empty());
    ::testing::internal::CaptureStdout();
    // Passing the list directly gets around the lookup by media type, which finds no devices for
    // "text".
    const auto device = getCaptureDeviceForElectronId("Desk Microphone", "text", microphones);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(device);
    EXPECT_NE(out.find("Devices for text: [Desk Microphone (Built-in) (impostor), "), std::string::npos) << out;
    // The identifier is the exact name of a microphone in the list, yet neither a match nor the
    // fallback may be logged for this type.
    EXPECT_EQ(out.find("match found"), std::string::npos) << out;
    EXPECT_EQ(out.find("Returning first device"), std::string::npos) << out;
    EXPECT_NE(out.find("FINISH getCaptureDeviceForElectronId"), std::string::npos) << out;
}

TEST(BitRate, ByPixelCount) {
    // Neighbouring values such as 307199 and 307200 show that a limit belongs to the higher rate:
    // 640 x 480 = 307200 pixels already get 2500000. Zero and negative counts get the lowest rate.
    // The last row, 2 to the power of 40, would become 0 if the count were cut to 32 bits, and
    // would then give 1000000 instead of 15000000.
    struct Case {
        std::int64_t pixels, rate;
    } cases[] = {
        {-5, 1000000},       {0, 1000000},        {307199, 1000000},   {307200, 2500000},
        {921599, 2500000},   {921600, 4000000},   {2073600, 7000000},  {3686399, 7000000},
        {3686400, 10000000}, {8294399, 10000000}, {8294400, 15000000}, {std::int64_t(1) << 40, 15000000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(getBitRateForNumPixels(c.pixels), c.rate) << c.pixels;
}

} // namespace
