/*
 * Checks that the simulated audio world survives in its JSON file from one process to the next,
 * that the installer adds the loopback driver to it, and that loading and writing JSON round-trips
 * or is refused as a whole. The file tests write a world.json into a scratch folder and name it in
 * an environment variable. They then start this same binary again for single steps, whose exit
 * codes carry the verdict back. The other tests work in this process on the one shared world, so
 * each of them loads the state it needs before it looks at anything.
 */
#include "HALTestSupport.h"

#include <TestSupport/Wav.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

// Declared at global scope because inside the unnamed namespace it would name a different variable
// than the C library's.
extern char** environ;

namespace {

using namespace haltest;

// Must stay above the two paths below: they are built from it during static initialization, which
// runs from top to bottom within one source file.
const std::string kBin = OVREL_TEST_BIN_DIR;
const std::string kBundle = kBin + "/Ovrel Background Music Device.driver";
const std::string kInstaller = kBin + "/install_ovrel_bgm.sh";

// A file that cannot be opened gives an empty string, so a search in the result simply finds
// nothing.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A scratch folder that lives as long as its scope; its whole content goes with it, including what
// child processes and the installer wrote there.
class TempDir {
public:
    TempDir() {
        // A writable array and not a literal, since mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/halworldXXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempDir() {
        // The overload with an error code does not throw for a file system error, which a
        // destructor must not let out.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string path;
};

// Runs one step of this test program in a new process, as a second run of a program would be.
int runChild(const std::string& step, const std::vector<std::string>& env) {
    // In the child this link resolves to the child's own executable, which is again this binary,
    // so no install path is needed.
    const std::string self = "/proc/self/exe";
    // The filter has to match the suite and name of the child test below. With a filter that
    // matches nothing, no step would run.
    std::vector<std::string> args = {self, "--gtest_filter=WorldFileChild.Step", "--gtest_also_run_disabled_tests"};
    std::vector<std::string> environment = env;
    environment.push_back("HAL_TEST_STEP=" + step);
    // The parent's own world and step settings are dropped, so the child sees just the ones passed
    // in and no name appears twice. The rest, such as PATH, is inherited.
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (entry.rfind("OVREL_SIM_AUDIO", 0) != 0 && entry.rfind("HAL_TEST_STEP", 0) != 0) {
            environment.push_back(entry);
        }
    }
    // These hold pointers into the strings of args and environment, so neither vector may change
    // from here until the spawn. Both lists must end in a null pointer.
    std::vector<char*> argv, envp;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    for (auto& e : environment) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) {
        return -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal gives -1, like a failed spawn. Exit codes are 0 to 255, so -1
    // cannot be mistaken for a step's own verdict.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Returns the status from std::system, which is 0 only when the installer exits with 0. The values
// and the bundle path are put between single quotes and must not contain one; the test with the
// odd path builds its own command for that reason.
int runInstaller(const std::string& bundle, const std::vector<std::string>& env) {
    std::string command;
    for (const auto& e : env) {
        // Turns NAME=value into NAME='value' before the command, so the setting holds for the
        // installer alone and this process's environment stays as it is.
        command += e.substr(0, e.find('=') + 1) + "'" + e.substr(e.find('=') + 1) + "' ";
    }
    command += "'" + kInstaller + "' '" + bundle + "' >/dev/null";
    return std::system(command.c_str());
}

const char* kLoopbackWorld = R"({
  "devices": [
    {"uid": "BuiltInSpeakerDevice", "name": "Built-in Output", "manufacturer": "Apple Inc.", "output": [2]},
    {"uid": "BuiltInMicrophoneDevice", "name": "Built-in Microphone", "manufacturer": "Apple Inc.", "input": [1]},
    {"uid": "OvrelBGMDevice", "kind": "loopback", "version": 4}
  ],
  "defaultOutput": "BuiltInSpeakerDevice"
})";

// The child side: what one run of a program does with the world it finds.
TEST(WorldFileChild, Step) {
    const char* step = std::getenv("HAL_TEST_STEP");
    if (!step) {
        GTEST_SKIP() << "runs only as a child of the world-file tests";
    }
    auto& world = halsim::AudioWorld::shared();
    const std::string s = step;
    // Looked up once for all steps; 0 means the world has no loopback device, which is the result
    // "absent" wants.
    const AudioObjectID loopback = deviceForUID("OvrelBGMDevice");
    if (s == "record") {
        ASSERT_NE(loopback, 0u);
        ASSERT_EQ(setCanBeDefault(loopback, true), noErr);
        ASSERT_EQ(setU32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, loopback), noErr);
        auto d = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, nullptr, nullptr);
        CFDictionarySetValue(d, CFStringCreate("uid"), CFStringCreate("com.ovrel.aggregate,left-behind"));
        // The order matters: "repair" expects the aggregate's input channels in this order, two of
        // the loopback device and then the microphone's one.
        const CFTypeRef subs[] = {CFStringCreate("OvrelBGMDevice"), CFStringCreate("BuiltInMicrophoneDevice")};
        CFDictionarySetValue(d, CFStringCreate("subdevices"), CFArrayCreate(kCFAllocatorDefault, subs, 2, nullptr));
        AudioObjectID agg = 0;
        ASSERT_EQ(AudioHardwareCreateAggregateDevice(d, &agg), noErr);
        const auto vmvc =
            addr(kAudioHardwareServiceDeviceProperty_VirtualMasterVolume, kAudioObjectPropertyScopeOutput);
        Float32 v = 0.25f;
        ASSERT_EQ(AudioObjectSetPropertyData(loopback, &vmvc, 0, nullptr, 4, &v), noErr);
        // Skips destructors and exit handlers, so what the next process finds must have reached
        // the file during the calls above. A failed ASSERT returns before this line and leaves the
        // verdict to gtest.
        std::_Exit(0); // a crash: nothing is undone
    }
    if (s == "repair") {
        // The next run finds what the first left behind.
        ASSERT_EQ(u32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice), loopback);
        const AudioObjectID agg = deviceForUID("com.ovrel.aggregate,left-behind");
        ASSERT_NE(agg, 0u);
        EXPECT_EQ(streamChannels(agg, kAudioObjectPropertyScopeInput), (std::vector<UInt32>{2, 1}));
        // 0.25 is exact in binary, so the volume set as a Float32 is written without stray digits
        // and the text search can match.
        EXPECT_EQ(world.toJSON().find("\"volume\": 0.25") != std::string::npos, true);
        // The default output moves away first, and only then does the loopback device lose its
        // permission to be the default.
        ASSERT_EQ(setU32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice,
                         deviceForUID("BuiltInSpeakerDevice")),
                  noErr);
        ASSERT_EQ(AudioHardwareDestroyAggregateDevice(agg), noErr);
        ASSERT_EQ(setCanBeDefault(loopback, false), noErr);
        // _Exit passes by gtest's own result, and a failed EXPECT does not leave the test, so the
        // failures have to be turned into the exit code here.
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    if (s == "repaired") {
        EXPECT_EQ(u32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice),
                  deviceForUID("BuiltInSpeakerDevice"));
        EXPECT_EQ(deviceForUID("com.ovrel.aggregate,left-behind"), 0u);
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    if (s == "installed") {
        ASSERT_NE(loopback, 0u);
        const auto ovve = addr(kOvrelDevicePropertyDriverVersion);
        CFNumberRef version;
        UInt32 size = sizeof version;
        ASSERT_EQ(AudioObjectGetPropertyData(loopback, &ovve, 0, nullptr, &size, &version), noErr);
        SInt32 v = 0;
        CFNumberGetValue(version, kCFNumberSInt32Type, &v);
        std::_Exit(v == 4 ? 0 : 1);
    }
    if (s == "absent") {
        std::_Exit(loopback == 0 ? 0 : 1);
    }
    // A misspelt step name fails the child instead of passing without having checked anything.
    FAIL() << "unknown step " << s;
}

TEST(WorldFile, StateLeftByOneRunIsSeenByTheNext) {
    TempDir dir;
    const std::string path = dir.path + "/world.json";
    // The unnamed stream is destroyed at the end of this statement, so the text is flushed and the
    // file closed before a child opens it.
    std::ofstream(path) << kLoopbackWorld;
    const std::vector<std::string> env = {"OVREL_SIM_AUDIO_WORLD=" + path};
    // Three processes in a row share nothing but the file. Each step builds on the one before,
    // hence ASSERT: "repair" has no meaning when "record" did not finish.
    ASSERT_EQ(runChild("record", env), 0);
    EXPECT_NE(readFile(path).find("com.ovrel.aggregate,left-behind"), std::string::npos);
    ASSERT_EQ(runChild("repair", env), 0);
    ASSERT_EQ(runChild("repaired", env), 0);
}

TEST(WorldFile, InstallerAddsTheDriverForLaterRunsAndThisOne) {
    TempDir dir;
    const std::string path = dir.path + "/world.json";
    std::ofstream(path) << R"({"devices": [{"uid": "BuiltInSpeakerDevice", "output": [2]}]})";
    const std::vector<std::string> env = {"OVREL_SIM_AUDIO_WORLD=" + path};
    // Shows that the device is missing beforehand, so that "installed" further down can be
    // credited to the installer.
    ASSERT_EQ(runChild("absent", env), 0);

    // A path with quotes and a backslash installs like any other.
    const std::string odd = dir.path + "/it's \"a\" \\dir";
    ASSERT_EQ(std::system(("mkdir -p " + std::string("\"") + dir.path + "/it's \\\"a\\\" \\\\dir\"").c_str()), 0);
    ASSERT_EQ(std::system(("cp -R '" + kBundle + "' \"" + dir.path + "/it's \\\"a\\\" \\\\dir/\"").c_str()), 0);
    const std::string bundle = odd + "/Ovrel Background Music Device.driver";
    std::string quoted = "'";
    for (char c : bundle) {
        // A single quote cannot be escaped inside single quotes, so the string is closed, an
        // escaped quote added and the string opened again: it's becomes 'it'\''s'. Other
        // characters, double quotes and backslashes included, stand for themselves.
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    quoted += "'";
    const std::string command = "OVREL_SIM_AUDIO_WORLD='" + path + "' '" + kInstaller + "' " + quoted + " >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    ASSERT_EQ(runChild("installed", env), 0);
    EXPECT_NE(readFile(path).find("\"uid\": \"OvrelBGMDevice\""), std::string::npos);

    // This process sees a driver installed while it runs, at its next look at the devices.
    auto& world = halsim::AudioWorld::shared();
    world.resetFromFile(path);
    // Takes the installed driver away again, so that this process starts without the device and
    // the second install is what brings it back.
    ASSERT_EQ(std::system(("rm -rf '" + path + ".plugins'").c_str()), 0);
    world.rescanPlugIns();
    EXPECT_EQ(deviceForUID("OvrelBGMDevice"), 0u);
    ASSERT_EQ(runInstaller(kBundle, env), 0);
    // No rescan is called between the install and this line: the lookup itself has to notice the
    // new driver.
    EXPECT_NE(deviceForUID("OvrelBGMDevice"), 0u);
    ASSERT_EQ(runChild("installed", env), 0);
}

TEST(WorldFile, InstallerRefusesWithoutAWorldOrABundle) {
    TempDir dir;
    // The command inherits this process's environment, so this case relies on
    // OVREL_SIM_AUDIO_WORLD not being set for the test program itself.
    EXPECT_NE(runInstaller(kBundle, {}), 0);
    // The scratch folder exists but is empty, so it is a valid path that holds no driver.
    EXPECT_NE(runInstaller(dir.path, {"OVREL_SIM_AUDIO_WORLD=" + dir.path + "/w.json"}), 0);
    EXPECT_NE(std::system(("'" + kInstaller + "' 2>/dev/null").c_str()), 0);
}

TEST(WorldFile, MalformedWorldKeepsTheOldOne) {
    auto& world = halsim::AudioWorld::shared();
    world.resetFromJSON(kLoopbackWorld);
    // Taken once before the first refusal. A load that failed halfway and kept some of its parts
    // would show up as a difference from this text.
    const std::string before = world.toJSON();
    EXPECT_THROW(world.resetFromJSON("{\"devices\": [{\"name\": \"no uid\"}]}"), std::runtime_error);
    EXPECT_THROW(world.resetFromJSON("{not json"), std::runtime_error);
    EXPECT_THROW(world.resetFromJSON(R"({"devices": [{"uid": "x", "transport": "toolong"}]})"), std::runtime_error);
    // Parts after the devices and values the engine cannot run with are refused as a whole too.
    const char* refused[] = {
        R"(5)",
        R"({"apps": [{"bundleID": "a", "signal": {"type": "toneA"}}]})",
        R"({"apps": [5]})",
        R"({"aggregates": [1]})",
        R"({"aggregates": [{"uid": "a", "subdevices": [1]}]})",
        R"({"clock": 5})",
        R"({"defaultOutput": 5})",
        R"({"processBundleID": []})",
        R"({"devices": [{"uid": "m", "input": [4294967295]}]})",
        R"({"devices": [{"uid": "m", "input": [-1]}]})",
        R"({"devices": [{"uid": "m", "input": [1.5]}]})",
        R"({"devices": [{"uid": "m", "output": [2], "bufferFrames": 4294967295}]})",
        R"({"devices": [{"uid": "m", "output": [2], "bufferFrames": 1e10}]})",
        R"({"devices": [{"uid": "m", "output": [2], "record": {"seconds": 1e30}}]})",
        R"({"devices": [{"uid": "m", "output": [2], "record": {"seconds": -5}}]})",
        R"({"devices": [{"uid": "m", "output": [2], "sampleRate": 1e308}]})",
        R"({"devices": [{"uid": "m", "output": [2], "sampleRate": 1e-300}]})",
        R"({"devices": [{"uid": "m", "output": [2], "sampleRates": [44100, 0]}]})",
        R"({"devices": [{"uid": "m", "input": [1], "signal": {"type": "tone", "frequency": "high"}}]})",
        R"({"devices": [{"uid": "m", "input": [1], "signal": {"type": "wav", "path": "a.wav", "clock": "wall"}}]})",
        R"({"devices": [{"uid": "m", "input": [1], "signal": {"type": "tone", "clock": 1}}]})",
        R"({"apps": [{"bundleID": "a", "signal": {"type": "tone", "clock": "start"}}]})",
        R"({"devices": [{"uid": "m", "input": [1], "echo": {"from": "x", "delay": 1e9}}]})",
        R"({"devices": [{"uid": "m", "kind": "loopback", "version": 1.5}]})",
        R"({"devices": [{"uid": "m", "transport": 1e12}]})",
    };
    // The world is not reset between the texts, so the one comparison after the loop covers them
    // all. Several numbers would fit their type, such as 4294967295 in a UInt32 or 1e308 in a
    // double, so they have to be refused by range.
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        EXPECT_THROW(world.resetFromJSON(text), std::runtime_error);
    }
    EXPECT_EQ(world.toJSON(), before);
    // And what it writes reads back as the same world.
    world.resetFromJSON(before);
    EXPECT_EQ(world.toJSON(), before);
}

// A code read as a number need not be text: one whose bytes are no UTF-8 is written back as its number, so
// that the world can still be written (after every change) and reads back the same.
TEST(WorldFile, CodesThatAreNoTextAreWrittenBackAsTheirNumbers) {
    // 2864434397 is the bytes AA BB CC DD and 44100 the bytes 00 00 AC 44; AA and AC can only
    // continue a UTF-8 character, not begin one. "imic" is plain text and shows that the other
    // form is kept.
    auto& world = halsim::AudioWorld::shared();
    world.resetFromJSON(R"({"devices": [{"uid": "m", "transport": 2864434397, "input": [1],
        "dataSources": [{"id": 44100, "name": "a"}, {"id": "imic", "name": "b"}], "dataSource": 44100}]})");
    std::string written;
    ASSERT_NO_THROW(written = world.toJSON());
    EXPECT_NE(written.find(R"("transport": 2864434397)"), std::string::npos) << written;
    EXPECT_NE(written.find(R"("id": "imic")"), std::string::npos) << "a code that is text stays text: " << written;
    // Loading the written text and writing it again must change nothing. The device is looked up
    // only afterwards, so the properties checked below come from the reloaded world.
    world.resetFromJSON(written);
    EXPECT_EQ(world.toJSON(), written);
    const AudioObjectID device = deviceForUID("m");
    EXPECT_EQ(u32(device, kAudioDevicePropertyTransportType), 2864434397u);
    EXPECT_EQ(u32(device, kAudioDevicePropertyDataSource, kAudioObjectPropertyScopeInput), 44100u);
}

// A 0.1 s mono loop at 44.1 kHz whose every sample tells its own index: sample i is i * 7 (16-bit PCM).
constexpr std::size_t kRampFrames = 4410;

void writeRampWav(const std::string& path) {
    std::vector<std::uint16_t> samples(kRampFrames);
    for (std::size_t i = 0; i < kRampFrames; ++i) {
        // The largest sample is 4409 * 7 = 30863, below 32767, so no value wraps or turns negative
        // as signed 16-bit PCM, and dividing by 7 gives the index back.
        samples[i] = static_cast<std::uint16_t>(i * 7);
    }
    testsupport::writeMonoPcm16Wav(path, 44100, samples);
}

// What the microphone delivered: each sample with the host time it was taken at.
struct Heard {
    // Guards the samples: the device's callback appends to them while the test polls their number.
    std::mutex mutex;
    std::vector<std::pair<double, float>> samples;
};

OSStatus hearProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp* inTime,
                  AudioBufferList*, const AudioTimeStamp*, void* data) {
    auto* heard = static_cast<Heard*>(data);
    const auto& b = in->mBuffers[0];
    // Frames from the byte count of 4-byte floats: 2048 bytes of one channel are 2048 / 4 / 1 =
    // 512.
    const UInt32 n = b.mDataByteSize / 4 / b.mNumberChannels;
    const double rate = 44100.0 * ((inTime->mFlags & kAudioTimeStampRateScalarValid) ? inTime->mRateScalar : 1.0);
    std::lock_guard lock(heard->mutex);
    for (UInt32 i = 0; i < n; ++i) {
        // The stamp belongs to the first frame; each later one lies 1e9 / rate nanoseconds further
        // on, about 22676 at 44100 Hz. The index steps by the channel count, so only the first
        // channel is kept.
        heard->samples.emplace_back(double(inTime->mHostTime) + i * 1e9 / rate,
                                    static_cast<const float*>(b.mData)[i * b.mNumberChannels]);
    }
    return noErr;
}

// With "clock": "host" a microphone's looping WAV is where the host clock (the monotonic clock) says, whenever
// the world was made: another process can put events in step with it. On either clock of the world.
TEST(WorldFile, SignalOnTheHostClockPlaysTheWavAtTheHostTime) {
    TempDir dir;
    const std::string wav = dir.path + "/ramp.wav";
    writeRampWav(wav);
    auto& world = halsim::AudioWorld::shared();
    // Two different clock settings are in play: the signal's stays "host" in both rounds, while
    // the world's own is "manual" or left out. Only the tail of the JSON text differs.
    for (const std::string clock : {"manual", "real"}) {
        SCOPED_TRACE(clock);
        const std::string text = R"({"devices": [{"uid": "mic", "input": [1], "sampleRate": 44100,
            "signal": {"type": "wav", "path": ")" +
                                 wav + R"(", "loop": true, "clock": "host"}}])" +
                                 (clock == "manual" ? R"(, "clock": "manual"})" : "}");
        world.resetFromJSON(text);
        // Written back as read.
        EXPECT_NE(world.toJSON().find(R"("clock": "host")"), std::string::npos) << world.toJSON();
        const AudioObjectID mic = deviceForUID("mic");
        ASSERT_NE(mic, 0u);
        Heard heard;
        AudioDeviceIOProcID proc = nullptr;
        ASSERT_EQ(AudioDeviceCreateIOProcID(mic, hearProc, &heard, &proc), noErr);
        ASSERT_EQ(AudioDeviceStart(mic, proc), noErr);
        if (clock == "manual") {
            // On the manual clock the test drives the cycles itself, so no waiting is needed.
            ASSERT_TRUE(world.runCycles(mic, 20));
        } else {
            // On the real clock the cycles come by themselves: up to 500 waits of 10 ms, about 5
            // s. The inner block releases the lock before the sleep, or the callback could not
            // append.
            for (int wait = 0; wait < 500; ++wait) {
                {
                    std::lock_guard lock(heard.mutex);
                    if (heard.samples.size() >= 20 * 512) {
                        break;
                    }
                }
                usleep(10000);
            }
        }
        // The callback holds a pointer to heard, which ends with this round of the loop, so it is
        // stopped and removed first.
        EXPECT_EQ(AudioDeviceStop(mic, proc), noErr);
        EXPECT_EQ(AudioDeviceDestroyIOProcID(mic, proc), noErr);
        std::lock_guard lock(heard.mutex);
        ASSERT_GE(heard.samples.size(), 20u * 512);
        std::size_t wrong = 0;
        for (const auto& [host, value] : heard.samples) {
            // The frame of the loop that belongs to this host time. At 1.05 s it is 46305 % 4410 =
            // 2205; the sample there is 15435 / 32768, which the next line turns back into 2205.
            const auto expected = static_cast<long long>(std::floor(host / 1e9 * 44100)) % long(kRampFrames);
            const auto got = std::llround(value * 32768 / 7);
            // Within one sample of it: the stamps are rounded to whole nanoseconds.
            const long long apart = std::abs(got - expected);
            // The distance is measured around the loop: frame 4409 heard where 0 is expected is
            // 4409 apart one way and 1 the other, and so counts as a neighbour.
            if (std::min<long long>(apart, long(kRampFrames) - apart) > 1) {
                ++wrong;
            }
        }
        EXPECT_EQ(wrong, 0u) << "of " << heard.samples.size();
    }
    // Runs before the scratch folder is deleted, so the shared world no longer names a WAV file
    // that is gone.
    world.resetToBuiltInDefault();
}

TEST(WorldFile, BuiltInDefault) {
    auto& world = halsim::AudioWorld::shared();
    // Earlier tests may have left another world in this process, so the default is loaded
    // explicitly.
    world.resetToBuiltInDefault();
    const auto devices = u32s(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
    // ASSERT and not EXPECT, since the lines below index both entries.
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(string(devices[0], kAudioObjectPropertyName), "Built-in Output");
    EXPECT_EQ(string(devices[1], kAudioObjectPropertyName), "Built-in Microphone");
    EXPECT_EQ(u32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice), devices[0]);
    EXPECT_EQ(deviceForUID("OvrelBGMDevice"), 0u); // not installed
}

} // namespace
