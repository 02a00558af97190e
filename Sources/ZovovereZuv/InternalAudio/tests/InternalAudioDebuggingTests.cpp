/*
 * Checks the internal-audio diagnostics by comparing the exact text and files they produce. The
 * environment switch is tested in child processes, because this process reads it once and needs it
 * on for the other tests. The device and buffer tests run against a simulated audio world, capture
 * standard output or the system log, and use message() to cut off the source location that varies.
 * The dump tests point HOME at a temporary folder and read the raw files back. Several tests
 * destroy the diagnostics object and then trigger another event, to show that nothing is followed
 * any longer.
 */
#include "AudioWorldFixture.h"
#include <TestSupport/AudioBuffers.h>
#include <TestSupport/ChildProcess.h>
#include <TestSupport/SystemLogCapture.h>
#include <TestSupport/TextLines.h>

#include "ZovovereZuv/InternalAudioDebugCMSampleBufferDumper.h"
#include "ZovovereZuv/InternalAudioDebugging.h"

#include <AVFoundation/AVCaptureSession.h>
#include <Foundation/NotificationCenter.h>
#include <Foundation/RunLoop.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using namespace audiotest;
namespace fs = std::filesystem;

// Diagnostics are read from the environment once, before any test runs.
const bool kDebugOn = [] { return ::setenv("INTERNAL_AUDIO_DEBUG", "1", 1) == 0; }();

std::vector<std::string> lines(const std::string& text) {
    return testsupport::splitLines(text);
}

// The part after the "🍎 mac binary: File.cpp:N : function: " prefix (std::regex trips a compiler warning
// under the sanitizers).
std::string message(const std::string& line) {
    // The results can be checked together at the end: a search that starts at npos finds nothing,
    // so a missing first marker also makes `function` npos. The search for the text starts 3
    // characters on, behind " : ", so that the separator's own colon is not taken for the one that
    // ends the function name.
    const auto file = line.find(" mac binary: ");
    const auto function = line.find(" : ", file);
    const auto text = line.find(": ", function + 3);
    if (file == std::string::npos || function == std::string::npos || text == std::string::npos) {
        return "<no prefix> " + line;
    }
    return line.substr(text + 2);
}

bool allDigits(std::string_view s) {
    // An empty text is refused explicitly, because all_of is true for an empty range.
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

using testsupport::SystemLogCapture;

// Each case starts a new child, which reads the variable afresh. With diagnostics off the child
// prints only its enabled line, which shows that both log functions stay silent. The variable is
// set back to "1" at the end for whatever runs later in this process.
TEST(InternalAudioDebugGate, OnlyTheExactValueOneTurnsDiagnosticsOn) {
    const struct {
        const char* value; // null: unset
        bool on;
    } cases[] = {{"1", true}, {"true", false}, {"01", false}, {"", false}, {nullptr, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value) {
            ::setenv("INTERNAL_AUDIO_DEBUG", c.value, 1);
        } else {
            ::unsetenv("INTERNAL_AUDIO_DEBUG");
        }
        // The child is expected to inherit the variable just set or removed; it gets no arguments.
        const auto r = runChild(AUDIO_CHILD, {});
        ASSERT_EQ(r.status, 0) << r.err;
        if (c.on) {
            // The text is logged as it is, never used as a format.
            EXPECT_EQ(r.out, "log: probe %s %n\nlog: AudioUnitRender: -10863\nenabled=1\n");
        } else {
            EXPECT_EQ(r.out, "enabled=0\n");
        }
    }
    ::setenv("INTERNAL_AUDIO_DEBUG", "1", 1);
}

class InternalAudioDiagnostics : public AudioWorldTest {
protected:
    // Without these checks a switch that is off would show up only as missing output in each test.
    void SetUp() override {
        ASSERT_TRUE(kDebugOn);
        ASSERT_TRUE(InternalAudioDebugging::enabled());
        AudioWorldTest::SetUp();
    }

    // Builds an aggregate of the loopback device followed by the microphone, with the loopback
    // device as master. The order matters: the dump test expects the channels as "(2, 1) = 3", two
    // from the first and one from the second. The creation result is checked with EXPECT because
    // ASSERT cannot be used in a function that returns a value; callers that need the device test
    // the id for 0.
    AudioObjectID makeAggregate() {
        auto sub = [](const char* uid) {
            auto d = CFDictionaryCreateMutable(nullptr, 0, nullptr, nullptr);
            CFDictionarySetValue(d, CFStringCreate("uid"), CFStringCreate(uid));
            return CFTypeRef(d);
        };
        auto subs = CFArrayCreateMutable(nullptr, 0, nullptr);
        CFArrayAppendValue(subs, sub("OvrelBGMDevice"));
        CFArrayAppendValue(subs, sub("BuiltInMicrophoneDevice"));
        auto description = CFDictionaryCreateMutable(nullptr, 0, nullptr, nullptr);
        CFDictionarySetValue(description, CFStringCreate("uid"), CFStringCreate("TestAggregate"));
        CFDictionarySetValue(description, CFStringCreate("subdevices"), subs);
        CFDictionarySetValue(description, CFStringCreate("master"), CFStringCreate("OvrelBGMDevice"));
        AudioObjectID aggregate = 0;
        EXPECT_EQ(AudioHardwareCreateAggregateDevice(description, &aggregate), noErr);
        return aggregate;
    }
};

TEST_F(InternalAudioDiagnostics, BufferLineIsPrintedOncePerRunOf301) {
    const std::vector<float> samples(2 * 512, 0.0f);
    // 1024 floats of 4 bytes make 4096 bytes, which is 512 frames of 8 bytes.
    const auto stereo = makeBuffer(interleavedFloat(2), samples.data(), samples.size() * 4, 512, kCMTimeZero);
    const auto planar = makePlanar(rampPlanes(3, 256));
    auto debug = std::make_shared<InternalAudioDebugging>();
    testing::internal::CaptureStdout();
    // The first call prints and the next 301 with the same format stay silent up to the 302nd,
    // which prints again. That makes two lines from 302 calls.
    for (int i = 0; i < 302; ++i) {
        debug->logCaptureSessionAudioSampleBuffer(stereo);
    }
    // A changed format prints at once, without waiting for the run to fill. Going back to stereo
    // is another change, so it prints too, giving four lines in all.
    debug->logCaptureSessionAudioSampleBuffer(planar);
    debug->logCaptureSessionAudioSampleBuffer(stereo);
    const auto out = lines(testing::internal::GetCapturedStdout());
    // Flags 0x09 are float (1) and packed (8); the planar line adds non-interleaved (0x20).
    // Interleaved stereo has 2 * 4 = 8 bytes per frame, while a planar frame counts one channel
    // only, so it has 4 whatever the number of channels.
    const std::string stereoLine = "AudioBuffer: N: 512, SR: 48000.0, flags: 0x09, CH: 2, BPP: 8, BPF: 8, BPC: 32";
    const std::string planarLine = "AudioBuffer: N: 256, SR: 48000.0, flags: 0x29, CH: 3, BPP: 4, BPF: 4, BPC: 32";
    ASSERT_EQ(out.size(), 4u);
    // The function name is looked for in the raw line, since message() cuts it away.
    EXPECT_NE(out[0].find("logCaptureSessionAudioSampleBuffer(_:): "), std::string::npos) << out[0];
    EXPECT_EQ(message(out[0]), stereoLine); // the 1st
    EXPECT_EQ(message(out[1]), stereoLine); // the 302nd
    EXPECT_EQ(message(out[2]), planarLine);
    EXPECT_EQ(message(out[3]), stereoLine);
}

TEST_F(InternalAudioDiagnostics, InputDevicesAreDumpedWithTheirRoles) {
    const AudioObjectID aggregate = makeAggregate();
    ASSERT_NE(aggregate, 0u);
    auto debug = std::make_shared<InternalAudioDebugging>();
    testing::internal::CaptureStdout();
    // The microphone is the first argument, yet the aggregate's two lines are expected first.
    EXPECT_EQ(debug->logInputDeviceInfo(mic, aggregate), noErr);
    // This device was not passed to logInputDeviceInfo(), so its role is printed as "?". The sum
    // after "=" is expected only where there is more than one entry; the microphone shows a plain
    // 1.
    debug->dumpStreamConfig(studio);
    const auto out = lines(testing::internal::GetCapturedStdout());
    const auto agg = std::to_string(aggregate), m = std::to_string(mic);
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(message(out[0]), "StreamConfig " + agg + " (agg):  (2, 1) = 3");
    EXPECT_EQ(message(out[1]), "SampleRate " + agg + " (agg): 44100.0Hz");
    EXPECT_EQ(message(out[2]), "StreamConfig " + m + " (mic):  1");
    EXPECT_EQ(message(out[3]), "SampleRate " + m + " (mic): 44100.0Hz");
    EXPECT_EQ(message(out[4]), "StreamConfig " + std::to_string(studio) + " (?):  (1, 2) = 3");
}

TEST_F(InternalAudioDiagnostics, SampleRateChangesAreFollowedUntilRelease) {
    const AudioObjectID aggregate = makeAggregate();
    auto debug = std::make_shared<InternalAudioDebugging>();
    testing::internal::CaptureStdout();
    EXPECT_EQ(debug->logInputDeviceInfo(mic, aggregate), noErr);
    EXPECT_TRUE(world().setNominalSampleRate("BuiltInMicrophoneDevice", 48000));
    // Flushing delivers the simulated notification, and the short run of the main loop lets work
    // queued there finish.
    world().flushNotifications();
    dispatch::RunLoop::runMainFor(0.05);
    debug.reset();
    // The second change comes after the release and must print nothing. The wait that follows is
    // needed here too, or a late line would be missed and the test would pass wrongly.
    EXPECT_TRUE(world().setNominalSampleRate("BuiltInMicrophoneDevice", 44100));
    world().flushNotifications();
    dispatch::RunLoop::runMainFor(0.05);
    const auto out = lines(testing::internal::GetCapturedStdout());
    const auto m = std::to_string(mic);
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(message(out[4]), "!!!SAMPLE RATE CHANGE (" + m + ")!!!");
    EXPECT_EQ(message(out[5]), "SampleRate " + m + " (mic): 48000.0Hz");
}

TEST_F(InternalAudioDiagnostics, EveryDeviceFollowedIsLetGoOnReleaseAndDeviceZeroIsSkipped) {
    const AudioObjectID devices[] = {mic, loopback, studio};
    // Counts are compared with those taken beforehand, so listeners that others hold on these
    // devices do not matter.
    std::vector<std::size_t> before;
    for (AudioObjectID device : devices) {
        before.push_back(world().listenerCount(device));
    }
    auto debug = std::make_shared<InternalAudioDebugging>();
    testing::internal::CaptureStdout();
    // A session without microphone has no aggregate either.
    EXPECT_EQ(debug->logInputDeviceInfo(0, 0), noErr);
    EXPECT_EQ(debug->logInputDeviceInfo(mic, loopback), noErr);
    // The second call must add to what is followed, not replace it: all three devices then have
    // two more listeners, and the release must take back those of both calls. The lines add up as
    // 0 + 4 + 2 = 6.
    EXPECT_EQ(debug->logInputDeviceInfo(0, studio), noErr); // called again on the same object
    const auto out = lines(testing::internal::GetCapturedStdout());
    EXPECT_EQ(out.size(), 6u); // two lines per device, none for device 0
    for (std::size_t i = 0; i < std::size(devices); ++i) {
        EXPECT_EQ(world().listenerCount(devices[i]), before[i] + 2) << devices[i];
    }
    debug.reset();
    for (std::size_t i = 0; i < std::size(devices); ++i) {
        EXPECT_EQ(world().listenerCount(devices[i]), before[i]) << devices[i];
    }
}

TEST_F(InternalAudioDiagnostics, RefusalsAreReported) {
    auto debug = std::make_shared<InternalAudioDebugging>();
    // The failure is armed just before the call it is meant for. The stream configuration line
    // still appears, but no sample rate line follows, so the refused listener ends the call and
    // its status is returned.
    world().failNext(speaker, kAudioDevicePropertyStreamConfiguration, halsim::Operation::addListener, -1234);
    testing::internal::CaptureStdout();
    EXPECT_EQ(debug->logInputDeviceInfo(0, speaker), -1234);
    world().failNext(mic, kAudioDevicePropertyNominalSampleRate, halsim::Operation::get, -99);
    debug->dumpSampleRate(mic);
    const auto out = lines(testing::internal::GetCapturedStdout());
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(message(out[0]), "StreamConfig " + std::to_string(speaker) + " (agg):  0");
    // Compared as a whole, without message(), because this line carries no source location prefix.
    EXPECT_EQ(out[1], "SampleRate AudioObjectGetPropertyData" + std::to_string(mic) + " fail: -99");
}

TEST_F(InternalAudioDiagnostics, CaptureNotificationsAreLoggedOncePerRegistration) {
    SystemLogCapture log;
    auto debug = std::make_shared<InternalAudioDebugging>();
    debug->logAVFoundationNotifications();
    // Registering twice is deliberate: one posted notification must then be logged twice, with
    // identical text.
    debug->logAVFoundationNotifications();
    int session = 0;
    auto& center = ns::NotificationCenter::defaultCenter();
    // The address of a local variable serves as the object, so that the text has a non-null
    // pointer to print.
    center.post(avf::AVCaptureSessionDidStartRunningNotification, &session);
    center.post("SomeOtherNotification");
    debug.reset();
    // Posted after the release, so it must leave no line; the deinit line has to be the last of
    // the three.
    center.post(avf::AVCaptureDeviceWasConnectedNotification);
    const auto logged = log.lines();
    ASSERT_EQ(logged.size(), 3u);
    // Only the text up to "0x" is compared, because the address differs from run to run.
    const std::string head = "AVNotification: AVCaptureSessionDidStartRunningNotification NSConcreteNotification "
                             "{name = AVCaptureSessionDidStartRunningNotification; object = 0x";
    EXPECT_EQ(logged[0].rfind(head, 0), 0u) << logged[0];
    EXPECT_EQ(logged[0].back(), '}') << logged[0];
    EXPECT_EQ(logged[1], logged[0]);
    EXPECT_EQ(logged[2], "InternalAudioDebugging deinit");
}

// Gives each test a home folder of its own with an empty Desktop, where the dumper makes its
// folder. The process id and test name in the path keep tests that run in parallel apart.
class BufferDumps : public ::testing::Test {
protected:
    void SetUp() override {
        home = fs::temp_directory_path() / ("ovrel-dumps-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(home);
        fs::create_directories(home / "Desktop");
        const char* old = std::getenv("HOME");
        // Copied into a string before HOME is changed, since setenv may invalidate the pointer
        // that getenv returned.
        oldHome = old ? old : "";
        ::setenv("HOME", home.c_str(), 1);
    }
    void TearDown() override {
        ::setenv("HOME", oldHome.c_str(), 1);
        fs::remove_all(home);
    }
    // Reads a whole file as raw 32-bit floats in the machine's byte order. The size is divided by
    // 4, so a file of 640 bytes gives 160 samples.
    static std::vector<float> floats(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        std::vector<float> v(fs::file_size(file) / 4);
        in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * 4));
        return v;
    }
    fs::path home;
    std::string oldHome;
};

TEST_F(BufferDumps, EachStageKeepsTheFilesOfItsFirstBuffer) {
    const auto dumper = InternalAudioDebugCMSampleBufferDumper::create();
    ASSERT_TRUE(dumper);
    const fs::path dir = dumper->outputDir().path();
    EXPECT_EQ(dir.parent_path(), home / "Desktop");
    const std::string name = dir.filename();
    const auto dot = name.find('.');
    // Must hold before the name is cut at position 14, the length of "InternalAudio-". In
    // "InternalAudio-1.5" the dot is at 15, so the parts checked for digits are "1" and "5".
    ASSERT_EQ(name.rfind("InternalAudio-", 0), 0u) << name;
    EXPECT_TRUE(dot != std::string::npos && allDigits(std::string_view(name).substr(14, dot - 14)) &&
                allDigits(std::string_view(name).substr(dot + 1)))
        << name;

    const Planes first = rampPlanes(2, 100), second = rampPlanes(2, 60, 0.5f);
    dumper->dump(makePlanar(first), "final");
    // The file name keeps the 48000 of the stage's first buffer, and the samples are appended:
    // each channel ends up with 100 + 60 = 160 values.
    dumper->dump(makePlanar(second, kCMTimeZero, 44100), "final"); // a new rate still goes to the same files
    dumper->dump(makePlanar(rampPlanes(3, 10)), "aggregate");

    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        names.push_back(e.path().filename());
    }
    // A directory is listed in no particular order, so the names are sorted before the comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"aggregate_channel0_48000.raw", "aggregate_channel1_48000.raw",
                                               "aggregate_channel2_48000.raw", "final_channel0_48000.raw",
                                               "final_channel1_48000.raw"}));
    for (int k = 0; k < 2; ++k) {
        auto expected = first[k];
        expected.insert(expected.end(), second[k].begin(), second[k].end());
        EXPECT_EQ(floats(dir / ("final_channel" + std::to_string(k) + "_48000.raw")), expected);
    }
}

TEST_F(BufferDumps, FolderOfTheSameNameIsReplaced) {
    const auto first = InternalAudioDebugCMSampleBufferDumper::createFolder("InternalAudio-1.5");
    ASSERT_TRUE(first);
    // The temporary stream is closed at the end of this statement, so the file exists before the
    // folder is asked for again.
    std::ofstream(fs::path(first->path()) / "old.raw") << "x";
    const auto second = InternalAudioDebugCMSampleBufferDumper::createFolder("InternalAudio-1.5");
    ASSERT_TRUE(second);
    EXPECT_TRUE(fs::is_empty(second->path()));

    fs::remove_all(home / "Desktop"); // the folder is made without intermediate folders
    EXPECT_FALSE(InternalAudioDebugCMSampleBufferDumper::createFolder("InternalAudio-2.5"));
    // With Desktop gone, create() has no place for its folder and must give null as well.
    EXPECT_FALSE(InternalAudioDebugCMSampleBufferDumper::create());
}

} // namespace
