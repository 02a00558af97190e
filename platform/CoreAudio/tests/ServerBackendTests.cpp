// The audio platform on a private sound server: the device list and its changes, the property writes the
// server owns, the loopback device, and IO through the IO procs.

#include "HALTestSupport.h"
#include "ServerTestSupport.h"

#include <CoreAudio/AudioHardware.h>
#include <CoreAudio/AudioWorld.h>
#include <CoreAudio/HostTime.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace haltest;
using servertest::frequency;
using servertest::PrivateSoundServer;
using servertest::recordMonitor;
using servertest::rms;
using servertest::run;
using servertest::trimmed;
using servertest::writeTone;

namespace {

constexpr const char* kLoopbackUID = "OvrelBGMDevice";

// Waits for a condition that the server's events make true; a generous bound only for a broken backend.
template <typename Predicate> bool eventually(Predicate p) {
    // The loop polls up to 400 times with a 25 ms sleep after each failed poll, so it gives up
    // after about 10 s plus the time the predicate itself takes. A predicate that runs pactl on
    // each poll stretches that bound.
    for (int i = 0; i < 400; ++i) {
        if (p()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // One more look after the last sleep, so that a change which arrived during it still counts.
    return p();
}

// Collects what property listeners are told, as pairs of object and selector. A test passes the
// log's address as the user pointer, so the log has to outlive the registration: the tests remove
// their listeners before the log leaves scope.
struct ListenerLog {
    std::mutex mutex;
    std::vector<std::pair<AudioObjectID, AudioObjectPropertySelector>> calls;
    std::atomic<bool> wrongThread{false};

    // One notification can carry several addresses, and each becomes its own entry: a call with
    // three addresses adds three pairs. The lock is needed because a listener may run on another
    // thread while the test searches the list.
    static OSStatus proc(AudioObjectID object, UInt32 count, const AudioObjectPropertyAddress* addresses, void* user) {
        auto* log = static_cast<ListenerLog*>(user);
        std::lock_guard lock(log->mutex);
        for (UInt32 i = 0; i < count; ++i) {
            log->calls.emplace_back(object, addresses[i].mSelector);
        }
        return noErr;
    }
    // Entries stay until a test clears them, so this keeps answering true after the first match.
    // To wait for a second event of the same kind, clear the calls before causing it.
    bool saw(AudioObjectID object, AudioObjectPropertySelector selector) {
        std::lock_guard lock(mutex);
        return std::find(calls.begin(), calls.end(), std::make_pair(object, selector)) != calls.end();
    }
};

// Polled while devices come and go: a device listed a moment ago may be gone when its UID is read.
bool hasUID(const std::string& uid) {
    const auto a = addr(kAudioDevicePropertyDeviceUID);
    // The device list is read afresh on each call, so polling this function follows the devices as
    // they come and go.
    for (UInt32 id : u32s(kAudioObjectSystemObject, kAudioHardwarePropertyDevices)) {
        CFStringRef value = nullptr;
        UInt32 size = sizeof value;
        // The status is tested first, so the value counts only after a successful read. A device
        // that went between the listing and this read is passed over and the search goes on with
        // the next one.
        if (AudioObjectGetPropertyData(id, &a, 0, nullptr, &size, &value) == noErr && value && value->string() == uid)
            return true;
    }
    return false;
}

Float32 volume(AudioObjectID id) {
    const auto a = addr(kAudioHardwareServiceDeviceProperty_VirtualMainVolume, kAudioObjectPropertyScopeOutput);
    // A volume lies between 0 and 1, so -1 cannot be mistaken for one when the read fails. The
    // expectation below records a failed read as a test failure but still returns, also when this
    // is called from a polled condition.
    Float32 v = -1;
    UInt32 size = sizeof v;
    EXPECT_EQ(AudioObjectGetPropertyData(id, &a, 0, nullptr, &size, &v), noErr);
    return v;
}

// Hands the status back instead of checking it, because one test needs this write to fail while
// the server is stopped.
OSStatus setVolume(AudioObjectID id, Float32 v) {
    const auto a = addr(kAudioHardwareServiceDeviceProperty_VirtualMainVolume, kAudioObjectPropertyScopeOutput);
    return AudioObjectSetPropertyData(id, &a, 0, nullptr, sizeof v, &v);
}

// The loopback device's clients doing IO.
std::vector<std::string> clients(AudioObjectID loopback) {
    const auto a = addr(kOvrelDevicePropertyClientsDoingIO);
    CFArrayRef list;
    UInt32 size = sizeof list;
    std::vector<std::string> out;
    // A failed read gives the same empty list as a device without clients, so isClient answers
    // false for both. Entries that are not strings are left out.
    if (AudioObjectGetPropertyData(loopback, &a, 0, nullptr, &size, &list) == noErr && list) {
        for (CFIndex i = 0; i < CFArrayGetCount(list); ++i) {
            if (auto s = CFCast<CFString>(CFArrayGetValueAtIndex(list, i))) {
                out.push_back(s->string());
            }
        }
    }
    return out;
}

bool isClient(AudioObjectID loopback, const std::string& name) {
    const auto list = clients(loopback);
    return std::find(list.begin(), list.end(), name) != list.end();
}

std::string serverDefaultSink() {
    // Asks the server itself through pactl, not the property API under test. Comparing the two
    // views shows whether a property write really reached the server.
    return trimmed(run("pactl get-default-sink 2>/dev/null"));
}

// The sink index a playing stream of the given application is connected to, or "" when none plays.
std::string sinkOfStream(const std::string& mediaName) {
    // The awk program forgets the sink at each "Sink Input" heading, remembers the number on the
    // "Sink:" line and prints it when the media name matches, which relies on the sink line coming
    // before the properties. If several streams carry the name, head keeps the first.
    return trimmed(run("pactl list sink-inputs 2>/dev/null | awk '/^Sink Input/{s=\"\"} /^\\tSink: /{s=$2} "
                       "/media.name = \"" +
                       mediaName + "\"/{print s}' | head -n1"));
}

std::string sinkName(const std::string& index) {
    // The short listing has the index in its first column and the name in its second. An index is
    // given by the server at run time, so tests translate it into a name they can compare.
    return trimmed(run("pactl list short sinks 2>/dev/null | awk '$1==" + index + "{print $2}'"));
}

// The devices (sink or source names) that this process's own streams are connected to, one per stream.
std::vector<std::string> ourStreams() {
    std::vector<std::string> out;
    // The process id separates this process's streams from those of the pacat players, which are
    // processes of their own on the same server.
    const std::string pid = std::to_string(getpid());
    for (const char* kind : {"sink-inputs", "source-outputs"}) {
        const std::string devices = std::string(kind) == "sink-inputs" ? "sinks" : "sources";
        // LC_ALL=C keeps pactl's headings in English, which the awk patterns depend on. As in
        // sinkOfStream, the remembered device is reset at each stream heading, so one stream
        // cannot inherit the device of the stream before it.
        const std::string indices =
            run(std::string("LC_ALL=C pactl list ") + kind +
                " 2>/dev/null | awk '/^(Sink Input|Source Output) #/{d=\"\"} /^\t(Sink|Source): /{d=$2} "
                "/application.process.id = \"" +
                pid + "\"/{print d}'");
        std::istringstream lines(indices);
        // Each line stands for one stream, so two streams on the same device give two equal
        // entries. Tests that compare the whole vector therefore check the number of streams as
        // well as where they are connected.
        for (std::string index; std::getline(lines, index);) {
            out.push_back(
                trimmed(run("pactl list short " + devices + " 2>/dev/null | awk '$1==" + index + "{print $2}'")));
        }
    }
    return out;
}

// What an IO proc captured, by stream: the first channel of each, after a settling time.
struct Capture {
    // Guards the fields below while the proc is running. Once the proc has been stopped, some
    // tests read them without the lock, relying on the stop to have ended all calls.
    std::mutex mutex;
    std::vector<std::vector<float>> streams;
    std::vector<UInt32> channels;
    std::size_t cycles = 0;
    // With cycles of 512 frames at 44100 Hz, 20 cycles are about 230 ms of sound left out.
    std::size_t skip = 20; // the first cycles hold what the streams did while starting

    static OSStatus proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp*,
                         AudioBufferList*, const AudioTimeStamp*, void* user) {
        auto* c = static_cast<Capture*>(user);
        std::unique_lock lock(c->mutex, std::try_to_lock); // the test's own proc: never waits on the IO thread
        // When the test holds the lock, this call's sound is dropped and the cycle is not counted.
        // The recording then has a small gap, which the loose tolerances on frequency and level
        // leave room for.
        if (!lock.owns_lock()) {
            return noErr;
        }
        // The count is raised before the comparison, so calls 1 to 20 are left out and call 21 is
        // the first one recorded.
        if (++c->cycles <= c->skip) {
            return noErr;
        }
        // The number of streams is known only from the buffers delivered, one per stream, so
        // storage grows at the first recorded cycle and is not shrunk later.
        if (c->streams.size() < in->mNumberBuffers) {
            c->streams.resize(in->mNumberBuffers);
            c->channels.resize(in->mNumberBuffers);
        }
        for (UInt32 b = 0; b < in->mNumberBuffers; ++b) {
            const auto& buffer = in->mBuffers[b];
            c->channels[b] = buffer.mNumberChannels;
            const auto* data = static_cast<const float*>(buffer.mData);
            // Samples are 4-byte floats: a stereo buffer of 4096 bytes holds 1024 samples, so 512
            // frames. The maximum with 1 avoids a division by zero for a buffer that reports no
            // channels.
            const UInt32 frames = buffer.mDataByteSize / 4 / std::max<UInt32>(buffer.mNumberChannels, 1);
            // Each stream stops growing at 176400 samples, 4 s at 44100 Hz, however long the proc
            // runs. The channels are interleaved, so stepping by the channel count picks the first
            // channel of each frame.
            for (UInt32 f = 0; f < frames && c->streams[b].size() < 44100 * 4; ++f) {
                c->streams[b].push_back(data[f * buffer.mNumberChannels]);
            }
        }
        return noErr;
    }
    std::size_t frames(std::size_t stream) {
        std::lock_guard lock(mutex);
        // A stream that has not been delivered yet counts as 0 frames, so a test can poll this
        // from the moment the proc starts.
        return stream < streams.size() ? streams[stream].size() : 0;
    }
};

// An application (pacat) playing a tone file to a sink; its process id.
std::string playInto(const std::string& sink, const std::string& tone, const std::string& mediaName) {
    // The shell starts pacat in the background and prints its process id, which the caller needs
    // to kill it. Sending pacat's own output to /dev/null keeps it out of that answer and keeps
    // the player from holding the command's output open. Raw data has no header, so format, rate
    // and channels are spelled out.
    return trimmed(run("pacat --raw --format=float32le --rate=44100 --channels=2 --property=media.name=" + mediaName +
                       " --device=" + sink + " '" + tone + "' >/dev/null 2>&1 & echo $!"));
}

// Loads a module of the server (another application plugging a device in); its index once the device it makes
// is listed, else "".
std::string plugIn(const std::string& module, const std::string& uid) {
    // On success pactl prints the index of the module, which is what unload-module takes later. An
    // empty answer means the load failed, and then the wait for the device is skipped.
    const std::string index = trimmed(run("pactl load-module " + module));
    return !index.empty() && eventually([&] { return hasUID(uid); }) ? index : std::string();
}

// The recording's aggregate: the loopback device, its clock, and a microphone; 0 when it cannot be made.
AudioObjectID recordingAggregate(const std::string& microphone) {
    auto description = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, nullptr, nullptr);
    CFDictionarySetValue(description, CFStringCreate(kAudioAggregateDeviceUIDKey), CFStringCreate("rec-aggregate"));
    auto subs = CFArrayCreateMutable(kCFAllocatorDefault, 0, nullptr);
    // The order in this list decides the order of the buffers an IO proc gets: the loopback
    // device's stream comes first and the microphone's last. Calls reads the last buffer and so
    // depends on it.
    CFArrayAppendValue(subs, CFStringCreate(kLoopbackUID));
    CFArrayAppendValue(subs, CFStringCreate(microphone));
    CFDictionarySetValue(description, CFStringCreate(kAudioAggregateDeviceSubDeviceListKey), subs);
    // Names the loopback device as the clock, so the aggregate keeps its cycles when the
    // microphone disappears.
    CFDictionarySetValue(description, CFStringCreate(kAudioAggregateDeviceMasterSubDeviceKey),
                         CFStringCreate(kLoopbackUID));
    AudioObjectID aggregate = 0;
    return AudioHardwareCreateAggregateDevice(description, &aggregate) == noErr ? aggregate : 0;
}

// One private server is shared by all tests of the suite, so what a test changes on it is still
// there for the next. Tests put back the default sink and the volumes and kill their players;
// otherwise later tests would start from other values than they expect.
class SoundServer : public ::testing::Test {
protected:
    // Runs once before the first test. Without the sound tools the pointer stays null, and SetUp
    // then skips each test. The plug-in folder lies inside the server's own folder, and the
    // environment names it before a test looks at the devices.
    static void SetUpTestSuite() {
        if (PrivateSoundServer::available()) {
            server_ = new PrivateSoundServer();
            plugins_ = server_->folder() + "/plugins";
            setenv("OVREL_SIM_AUDIO_PLUGINS", plugins_.c_str(), 1);
        }
    }
    static void TearDownTestSuite() {
        // Deleting a null pointer does nothing, so this also holds when no server was started.
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        if (!server_) {
            GTEST_SKIP() << "no pulseaudio, pactl or pacat on this machine: the sound-server backend is not tested";
        }
    }

    static void installDriver() {
        const std::string bin = OVREL_TEST_BIN_DIR;
        // The quotes are needed because the driver's name contains spaces. Error output is merged
        // into the result so that the message of the assertion below shows why an installation
        // failed.
        const std::string out =
            run("sh '" + bin + "/install_ovrel_bgm.sh' '" + bin + "/Ovrel Background Music Device.driver' 2>&1");
        // A failed assertion here leaves this helper but not the test that called it. The callers
        // therefore assert next that the loopback device is listed.
        ASSERT_NE(out.find("installed"), std::string::npos) << out;
    }

    // Static because the suite-level set-up is static and a new fixture object is made for each
    // test.
    static PrivateSoundServer* server_;
    static std::string plugins_;
};

PrivateSoundServer* SoundServer::server_ = nullptr;
std::string SoundServer::plugins_;

TEST_F(SoundServer, SinksAreOutputsAndSourcesOtherThanMonitorsAreInputs) {
    // The lookup gives 0 for a UID that is not listed, which is why the results are compared with
    // 0 before they are used.
    const auto speakers = deviceForUID("speakers");
    const auto headphones = deviceForUID("headphones");
    const auto microphone = deviceForUID("microphone");
    ASSERT_NE(speakers, 0u);
    ASSERT_NE(headphones, 0u);
    ASSERT_NE(microphone, 0u);
    // The server makes a monitor source for each sink. Listing those as microphones would add two
    // inputs here, for five devices instead of three.
    EXPECT_EQ(deviceForUID("speakers.monitor"), 0u);
    // Two sinks and one source. The count holds while the loopback driver is not installed; the
    // tests that install it come later and do not remove it, so this test depends on running
    // before them.
    EXPECT_EQ(u32s(kAudioObjectSystemObject, kAudioHardwarePropertyDevices).size(), 3u);

    struct Case {
        AudioObjectID id;
        const char* name;
        UInt32 inputs, outputs;
    };
    // A null name means that the name is not checked for that device. The remaining columns are
    // the expected numbers of input and output streams.
    for (const Case& c :
         {Case{speakers, "Speakers", 0, 1}, Case{headphones, "Headphones", 0, 1}, Case{microphone, nullptr, 1, 0}}) {
        SCOPED_TRACE(string(c.id, kAudioDevicePropertyDeviceUID));
        if (c.name) {
            EXPECT_EQ(string(c.id, kAudioObjectPropertyName), c.name);
        }
        EXPECT_EQ(u32s(c.id, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput).size(), c.inputs);
        EXPECT_EQ(u32s(c.id, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput).size(), c.outputs);
        EXPECT_EQ(rate(c.id), 44100.0);
        EXPECT_EQ(u32(c.id, kAudioDevicePropertyTransportType), kAudioDeviceTransportTypeVirtual);
    }
    EXPECT_FLOAT_EQ(volume(speakers), 1.0f);
    const auto a = addr(kAudioHardwareServiceDeviceProperty_VirtualMainVolume, kAudioObjectPropertyScopeOutput);
    // The volume belongs to the output scope, so a device that has inputs alone must not offer it.
    EXPECT_FALSE(AudioObjectHasProperty(microphone, &a));
    EXPECT_EQ(u32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice), speakers);
    EXPECT_EQ(u32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice), microphone);

    // The same question asked of the audio world directly, past the property functions: both views
    // must agree, and no monitor may show up here either.
    const auto inputs = halsim::AudioWorld::shared().inputDevices();
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0].uid, "microphone");
}

TEST_F(SoundServer, ChangesOnTheServerReachTheListeners) {
    ListenerLog log;
    const auto devicesAddress = addr(kAudioHardwarePropertyDevices);
    const auto defaultAddress = addr(kAudioHardwarePropertyDefaultOutputDevice);
    const auto volumeAddress =
        addr(kAudioHardwareServiceDeviceProperty_VirtualMainVolume, kAudioObjectPropertyScopeOutput);
    const auto headphones = deviceForUID("headphones");
    // Three listeners write to the same log. The object and selector in each entry tell them
    // apart, so the tests below can wait for each one separately.
    ASSERT_EQ(AudioObjectAddPropertyListener(kAudioObjectSystemObject, &devicesAddress, ListenerLog::proc, &log),
              noErr);
    ASSERT_EQ(AudioObjectAddPropertyListener(kAudioObjectSystemObject, &defaultAddress, ListenerLog::proc, &log),
              noErr);
    ASSERT_EQ(AudioObjectAddPropertyListener(headphones, &volumeAddress, ListenerLog::proc, &log), noErr);

    // Another application (pactl) changes the server.
    const std::string module =
        trimmed(run("pactl load-module module-null-sink sink_name=usb-dac sink_properties=device.description=DAC"));
    ASSERT_FALSE(module.empty());
    EXPECT_TRUE(eventually([&] { return log.saw(kAudioObjectSystemObject, kAudioHardwarePropertyDevices); }));
    EXPECT_TRUE(eventually([] { return hasUID("usb-dac"); }));

    run("pactl set-default-sink headphones");
    // The notification and the new value are required in the same poll. The log alone would not
    // prove that the property had changed by the time it is read.
    EXPECT_TRUE(eventually([&] {
        return log.saw(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice) &&
               u32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice) == headphones;
    }));

    run("pactl set-sink-volume headphones 50%");
    EXPECT_TRUE(eventually([&] {
        return log.saw(headphones, kAudioHardwareServiceDeviceProperty_VirtualMainVolume) &&
               std::fabs(volume(headphones) - 0.5f) < 0.01f;
    }));

    {
        // The plug-in above already left a device-list entry in the log. Without clearing it, the
        // wait after the unload would be satisfied by that old entry and not show that the removal
        // was announced.
        std::lock_guard lock(log.mutex);
        log.calls.clear();
    }
    run("pactl unload-module " + module);
    EXPECT_TRUE(eventually(
        [&] { return log.saw(kAudioObjectSystemObject, kAudioHardwarePropertyDevices) && !hasUID("usb-dac"); }));

    // A listener is removed with the same object, address, function and user pointer it was added
    // with. This comes before the log on this stack frame ends.
    AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &devicesAddress, ListenerLog::proc, &log);
    AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &defaultAddress, ListenerLog::proc, &log);
    AudioObjectRemovePropertyListener(headphones, &volumeAddress, ListenerLog::proc, &log);
    // The server outlives this test, so its default and the volume go back to what the other tests
    // start from.
    run("pactl set-default-sink speakers; pactl set-sink-volume headphones 100%");
}

TEST_F(SoundServer, DefaultOutputAndVolumeWritesGoToTheServer) {
    const auto speakers = deviceForUID("speakers");
    const auto headphones = deviceForUID("headphones");
    const auto microphone = deviceForUID("microphone");
    EXPECT_EQ(setU32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, headphones), noErr);
    // Read at once, without polling: the write has to be complete on the server by the time the
    // property call returns.
    EXPECT_EQ(serverDefaultSink(), "headphones");
    EXPECT_EQ(u32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice), headphones);
    // What the server has no place for is refused, and the server keeps its default.
    EXPECT_NE(setU32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, microphone), noErr);
    // The microphone above is a real device without outputs, while 9999 stands for an object that
    // does not exist. Both kinds of refusal must leave the server's default alone.
    EXPECT_NE(setU32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, 9999), noErr);
    EXPECT_EQ(serverDefaultSink(), "headphones");

    EXPECT_EQ(setVolume(headphones, 0.25f), noErr);
    // The property's scale matches pactl's percentages, so 0.25 becomes 25%. The blanks in the
    // search text keep a number such as 125% from matching.
    EXPECT_NE(run("pactl get-sink-volume headphones").find(" 25% "), std::string::npos);
    EXPECT_FLOAT_EQ(volume(headphones), 0.25f);
    EXPECT_EQ(setVolume(headphones, 1.0f), noErr);

    EXPECT_EQ(setU32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, speakers), noErr);
    EXPECT_EQ(serverDefaultSink(), "speakers");
}

TEST_F(SoundServer, TheLoopbackDriverIsANullSinkWhoseDefaultMovesTheApplications) {
    installDriver();
    ASSERT_TRUE(hasUID(kLoopbackUID)); // the first look at the devices after the install loads it
    const auto loopback = deviceForUID(kLoopbackUID);
    EXPECT_EQ(string(loopback, kAudioObjectPropertyName), "Ovrel Background Music Device");
    EXPECT_EQ(u32s(loopback, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput).size(), 1u);
    EXPECT_NE(run("pactl list short sinks").find(kLoopbackUID), std::string::npos);
    // Its version comes back from the server's sink.
    {
        const auto a = addr(kOvrelDevicePropertyDriverVersion);
        CFNumberRef version;
        UInt32 size = sizeof version;
        ASSERT_EQ(AudioObjectGetPropertyData(loopback, &a, 0, nullptr, &size, &version), noErr);
        EXPECT_EQ(version->integerValue(), 4);
    }
    // A second look loads nothing more.
    hasUID(kLoopbackUID);
    // Counts the matching lines of the sink list. Loading the driver's module a second time would
    // make this 2.
    EXPECT_EQ(trimmed(run("pactl list short sinks | grep -c OvrelBGMDevice")), "1");

    // An application plays to the default output.
    const std::string tone = writeTone(server_->folder(), 1000, 0.1, 30);
    // No device is named, so the stream goes to the server's default and can follow when the
    // default changes. A player started with playInto is given its sink explicitly.
    const std::string player =
        run("pacat --raw --format=float32le --rate=44100 --channels=2 --property=media.name=app-tone '" + tone +
            "' >/dev/null 2>&1 & echo $!");
    // The player starts in the background, so its stream takes a moment to appear; the sink is
    // checked once it has.
    ASSERT_TRUE(eventually([] { return !sinkOfStream("app-tone").empty(); }));
    EXPECT_EQ(sinkName(sinkOfStream("app-tone")), "speakers");

    const auto speakers = deviceForUID("speakers");
    // The order matters: the write is refused first, then the device is allowed to be the default,
    // and then the same write succeeds. Allowing it earlier would leave the refusal untested.
    EXPECT_NE(setU32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, loopback), noErr)
        << "the driver refuses until it may be the default";
    ASSERT_EQ(setCanBeDefault(loopback, true), noErr);
    ASSERT_EQ(setU32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, loopback), noErr);
    EXPECT_EQ(serverDefaultSink(), kLoopbackUID);
    EXPECT_TRUE(eventually([] { return sinkName(sinkOfStream("app-tone")) == kLoopbackUID; }));
    // The client list is checked in both directions: pacat appears while its stream plays into the
    // loopback device and has to disappear after the default moves back to the speakers.
    EXPECT_TRUE(eventually([&] { return isClient(loopback, "pacat"); })) << "the application plays into it";

    ASSERT_EQ(setU32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, speakers), noErr);
    EXPECT_EQ(serverDefaultSink(), "speakers");
    EXPECT_TRUE(eventually([] { return sinkName(sinkOfStream("app-tone")) == "speakers"; }));
    EXPECT_TRUE(eventually([&] { return !isClient(loopback, "pacat"); }));
    run("kill " + trimmed(player));
}

TEST_F(SoundServer, AnIOProcCapturesTheMicrophone) {
    const auto microphone = deviceForUID("microphone");
    Capture capture;
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(microphone, Capture::proc, &capture, &proc), noErr);
    ASSERT_EQ(AudioDeviceStart(microphone, proc), noErr);
    // 44100 frames are one second of sound, enough periods of the tone for a steady frequency
    // estimate.
    EXPECT_TRUE(eventually([&] { return capture.frames(0) >= 44100; }));
    ASSERT_EQ(AudioDeviceStop(microphone, proc), noErr);
    // Read without the lock after the stop has returned. The comparison 100 ms later, about eight
    // cycles of 512 frames, would expose a call that still came in.
    const std::size_t cycles = capture.cycles;
    ASSERT_EQ(AudioDeviceDestroyIOProcID(microphone, proc), noErr);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(capture.cycles, cycles) << "a stopped proc is not called again";

    ASSERT_EQ(capture.channels.size(), 1u);
    EXPECT_EQ(capture.channels[0], 1u);
    // The frequency identifies the test microphone's 440 Hz tone, and the level below makes sure
    // it was measured on real sound instead of near silence.
    EXPECT_NEAR(frequency(capture.streams[0], 44100), 440.0, 15.0);
    EXPECT_GT(rms(capture.streams[0]), 0.01);
}

TEST_F(SoundServer, TheAggregateOfLoopbackAndMicrophoneDeliversBothInSubDeviceOrder) {
    installDriver();
    ASSERT_TRUE(hasUID(kLoopbackUID));
    const std::string tone = writeTone(server_->folder(), 1000, 0.5, 30);
    const std::string player = playInto(kLoopbackUID, tone, "loop-tone");
    // The tone has to be playing into the loopback device before the aggregate starts, so that its
    // first stream carries sound when the recording begins.
    ASSERT_TRUE(eventually([] { return sinkName(sinkOfStream("loop-tone")) == kLoopbackUID; }));

    const AudioObjectID aggregate = recordingAggregate("microphone");
    ASSERT_NE(aggregate, 0u);

    Capture capture;
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(aggregate, Capture::proc, &capture, &proc), noErr);
    ASSERT_EQ(AudioDeviceStart(aggregate, proc), noErr);
    // Both streams must reach one second; waiting for the first alone would not show that the
    // microphone delivers.
    EXPECT_TRUE(eventually([&] { return capture.frames(0) >= 44100 && capture.frames(1) >= 44100; }));
    AudioDeviceStop(aggregate, proc);
    AudioDeviceDestroyIOProcID(aggregate, proc);
    AudioHardwareDestroyAggregateDevice(aggregate);
    run("kill " + trimmed(player));

    ASSERT_EQ(capture.channels.size(), 2u);
    EXPECT_EQ(capture.channels[0], 2u); // the loopback device first, as listed
    EXPECT_EQ(capture.channels[1], 1u);
    // Capture appends to both streams within the same call, so equal lengths mean that each
    // recorded cycle brought as many frames from the microphone as from the loopback device.
    EXPECT_EQ(capture.streams[0].size(), capture.streams[1].size()) << "one cycle carries both";
    EXPECT_NEAR(frequency(capture.streams[0], 44100), 1000.0, 20.0);
    // A sine has a root mean square of its amplitude divided by the square root of 2: 0.5 gives
    // about 0.354. The 1000 Hz here and the 440 Hz below would trade places if the sub-devices
    // were delivered in the wrong order.
    EXPECT_NEAR(rms(capture.streams[0]), 0.5 / std::sqrt(2.0), 0.05);
    EXPECT_NEAR(frequency(capture.streams[1], 44100), 440.0, 15.0);
}

// Play-through in the test: what the loopback device captured, handed to the output device's proc.
struct PlayThrough {
    // Guards the queue alone; the capture has its own lock. The input proc is done with the
    // capture's lock before it takes this one, so the two are not held together.
    std::mutex mutex;
    std::vector<float> queue; // interleaved stereo
    Capture captured;

    static OSStatus input(AudioObjectID device, const AudioTimeStamp* now, const AudioBufferList* in,
                          const AudioTimeStamp* inTime, AudioBufferList* out, const AudioTimeStamp* outTime,
                          void* user) {
        auto* p = static_cast<PlayThrough*>(user);
        Capture::proc(device, now, in, inTime, out, outTime, &p->captured);
        std::unique_lock lock(p->mutex, std::try_to_lock);
        // The queue takes new sound while it holds fewer than 88200 samples, one second of stereo.
        // The size is tested before the append, so it can end up to one buffer above that. A cycle
        // that finds the lock taken or the queue full is dropped.
        if (lock.owns_lock() && in->mNumberBuffers == 1 && p->queue.size() < 44100 * 2) {
            const auto* data = static_cast<const float*>(in->mBuffers[0].mData);
            p->queue.insert(p->queue.end(), data, data + in->mBuffers[0].mDataByteSize / 4);
        }
        return noErr;
    }
    static OSStatus output(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                           AudioBufferList* out, const AudioTimeStamp*, void* user) {
        auto* p = static_cast<PlayThrough*>(user);
        std::unique_lock lock(p->mutex, std::try_to_lock);
        // On these early returns the output buffer is left as it was handed in.
        if (!lock.owns_lock() || out->mNumberBuffers != 1) {
            return noErr;
        }
        auto* data = static_cast<float*>(out->mBuffers[0].mData);
        // Copies what both sides allow: with room for 1024 samples and 600 queued, 600 are copied
        // and the other 424 keep what the buffer held at the call. An empty queue gives 0 and
        // copies nothing.
        const std::size_t n = std::min<std::size_t>(out->mBuffers[0].mDataByteSize / 4, p->queue.size());
        std::copy(p->queue.begin(), p->queue.begin() + static_cast<long>(n), data);
        // Removing the played samples from the front keeps the rest in order for the next cycle.
        // The input proc's limit on the queue bounds how much has to be moved.
        p->queue.erase(p->queue.begin(), p->queue.begin() + static_cast<long>(n));
        return noErr;
    }
};

TEST_F(SoundServer, ATonePlayedToTheDefaultOutputIsCapturedByTheLoopbackAndPlayedThroughToTheSpeakers) {
    installDriver();
    ASSERT_TRUE(hasUID(kLoopbackUID));
    const auto loopback = deviceForUID(kLoopbackUID);
    const auto speakers = deviceForUID("speakers");
    ASSERT_EQ(setCanBeDefault(loopback, true), noErr);
    ASSERT_EQ(setU32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, loopback), noErr);

    // An application plays to whatever the default output is.
    const std::string tone = writeTone(server_->folder(), 1000, 0.3, 30);
    const std::string player =
        run("pacat --raw --format=float32le --rate=44100 --channels=2 --property=media.name=app-tone '" + tone +
            "' >/dev/null 2>&1 & echo $!");
    ASSERT_TRUE(eventually([] { return sinkName(sinkOfStream("app-tone")) == kLoopbackUID; }));

    // Both procs work on this object through its address, so it is declared before them and both
    // are destroyed before it leaves scope.
    PlayThrough through;
    AudioDeviceIOProcID in = nullptr;
    AudioDeviceIOProcID out = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(loopback, PlayThrough::input, &through, &in), noErr);
    ASSERT_EQ(AudioDeviceCreateIOProcID(speakers, PlayThrough::output, &through, &out), noErr);
    ASSERT_EQ(AudioDeviceStart(loopback, in), noErr);
    ASSERT_EQ(AudioDeviceStart(speakers, out), noErr);
    EXPECT_TRUE(eventually([&] { return through.captured.frames(0) >= 44100; }));
    // The first half second holds what played before the play-through ran.
    const auto heard = recordMonitor(server_->folder(), "speakers", 4.0, 22050);
    // Both devices are stopped and their procs destroyed before the default is put back and the
    // results are read.
    AudioDeviceStop(loopback, in);
    AudioDeviceStop(speakers, out);
    AudioDeviceDestroyIOProcID(loopback, in);
    AudioDeviceDestroyIOProcID(speakers, out);

    ASSERT_EQ(setU32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, speakers), noErr);
    EXPECT_EQ(serverDefaultSink(), "speakers");
    run("kill " + trimmed(player));

    {
        std::lock_guard lock(through.captured.mutex);
        ASSERT_EQ(through.captured.streams.size(), 1u);
        EXPECT_NEAR(frequency(through.captured.streams[0], 44100), 1000.0, 20.0);
        EXPECT_NEAR(rms(through.captured.streams[0]), 0.3 / std::sqrt(2.0), 0.03);
    }
    // More than half a second at 44100 Hz must be left, so that the frequency and level below rest
    // on enough sound.
    ASSERT_GT(heard.size(), 22050u);
    EXPECT_NEAR(frequency(heard, 44100), 1000.0, 20.0);
    // 0.3 divided by the square root of 2 is about 0.212. The same level at the speakers as in the
    // capture shows that the sound passed through once and unscaled; a tone reaching them by two
    // paths would miss it.
    EXPECT_NEAR(rms(heard), 0.3 / std::sqrt(2.0), 0.03);
}

TEST_F(SoundServer, AnOutputUnpluggedWhileItPlaysGoesAndItsProcStopsCleanly) {
    const std::string module = plugIn("module-null-sink sink_name=usb-dac", "usb-dac");
    ASSERT_FALSE(module.empty());
    const auto dac = deviceForUID("usb-dac");
    ListenerLog log;
    const auto alive = addr(kAudioDevicePropertyDeviceIsAlive);
    // Registered on the device itself, not on the system object: the notification has to arrive
    // although the device is on its way out of the list.
    ASSERT_EQ(AudioObjectAddPropertyListener(dac, &alive, ListenerLog::proc, &log), noErr);

    // The block captures this counter by reference and raises it on the IO thread, hence the
    // atomic. It has to stay alive until the proc is destroyed below.
    std::atomic<int> cycles{0};
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(
        AudioDeviceCreateIOProcIDWithBlock(&proc, dac,
                                           [&](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                                               AudioBufferList* out, const AudioTimeStamp*) {
                                               EXPECT_EQ(out->mNumberBuffers, 1u);
                                               ++cycles;
                                           }),
        noErr);
    ASSERT_EQ(AudioDeviceStart(dac, proc), noErr);
    EXPECT_TRUE(eventually([&] { return cycles.load() > 10; }));

    run("pactl unload-module " + module);
    EXPECT_TRUE(eventually([] { return !hasUID("usb-dac"); }));
    EXPECT_TRUE(eventually([&] { return log.saw(dac, kAudioDevicePropertyDeviceIsAlive); }));
    AudioDeviceStop(dac, proc); // returns although the server ended the stream
    AudioDeviceDestroyIOProcID(dac, proc);
    // Taken after the stop and the destruction, so any further increase in the next 100 ms would
    // be a call to a destroyed proc.
    const int after = cycles.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(cycles.load(), after);
    AudioObjectRemovePropertyListener(dac, &alive, ListenerLog::proc, &log);
}

// A proc that stops another proc while its own stop waits for its call to end: neither waits for the other.
TEST_F(SoundServer, AProcMayStopAnotherWhileItsOwnStopWaits) {
    const auto microphone = deviceForUID("microphone");
    // A handshake between the test and the third call of the first proc: that call is held inside
    // the proc until the test is about to stop it.
    std::atomic<bool> stopping{false};
    std::atomic<int> calls{0};
    AudioDeviceIOProcID other = nullptr;
    AudioDeviceIOProcID first = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(&other, microphone,
                                                 [](const AudioTimeStamp*, const AudioBufferList*,
                                                    const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*) {}),
              noErr);
    ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(&first, microphone,
                                                 [&](const AudioTimeStamp*, const AudioBufferList*,
                                                     const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*) {
                                                     // Exactly the third call blocks; later ones return
                                                     // at once. The yield loop waits for the test to
                                                     // announce its stop, and the sleep gives that stop
                                                     // time to be waiting for this very call. A stop that
                                                     // waited while holding a lock needed by the other
                                                     // stop would hang here.
                                                     if (++calls == 3) {
                                                         while (!stopping.load()) {
                                                             std::this_thread::yield();
                                                         }
                                                         std::this_thread::sleep_for(
                                                             std::chrono::milliseconds(50)); // the stop waits now
                                                         AudioDeviceStop(microphone, other);
                                                     }
                                                 }),
              noErr);
    // The other proc is started first, so it is running by the time the first one stops it.
    ASSERT_EQ(AudioDeviceStart(microphone, other), noErr);
    ASSERT_EQ(AudioDeviceStart(microphone, first), noErr);
    ASSERT_TRUE(eventually([&] { return calls.load() >= 3; }));
    stopping = true;
    EXPECT_EQ(AudioDeviceStop(microphone, first), noErr);
    // The first proc has already stopped this one from inside its call. Stopping it again must
    // still succeed.
    EXPECT_EQ(AudioDeviceStop(microphone, other), noErr);
    EXPECT_EQ(AudioDeviceDestroyIOProcID(microphone, first), noErr);
    EXPECT_EQ(AudioDeviceDestroyIOProcID(microphone, other), noErr);
}

// When each call of an IO proc came, on the host clock, and what its input carried.
struct Calls {
    // A fixed array lets the proc store its times without allocating or locking. At 11.6 ms a
    // cycle, 4096 entries last about 47 s; later calls are still counted, but their times are not
    // kept.
    static constexpr std::size_t kMax = 4096;
    std::array<UInt64, kMax> hostTimes{};
    std::atomic<std::size_t> count{0};
    std::atomic<double> lastLevel{0}; // the root mean square of the call's last input stream
    std::atomic<UInt64> firstSound{0}; // when the first input that was not silent was captured, on the host clock

    static OSStatus proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in,
                         const AudioTimeStamp* inTime, AudioBufferList*, const AudioTimeStamp*, void* user) {
        auto* c = static_cast<Calls*>(user);
        // One proc writes here and raises the count at the very end of the call. A reader that
        // sees a count of n therefore finds the first n times already stored, up to the size of
        // the array.
        const std::size_t n = c->count.load();
        if (n < kMax) {
            c->hostTimes[n] = AudioGetCurrentHostTime();
        }
        if (in && in->mNumberBuffers > 0) {
            // The last buffer is the microphone in the recording's aggregate, and the single
            // stream on a device that has one.
            const AudioBuffer& b = in->mBuffers[in->mNumberBuffers - 1];
            const auto* data = static_cast<const float*>(b.mData);
            double sum = 0;
            const std::size_t samples = b.mDataByteSize / 4;
            for (std::size_t i = 0; i < samples; ++i) {
                sum += double(data[i]) * data[i];
            }
            // The root mean square over the whole buffer: samples that are all 0.5 or -0.5 give
            // 0.5. A buffer without samples gives 0 instead of a division by zero.
            c->lastLevel = samples ? std::sqrt(sum / double(samples)) : 0.0;
            // Zero stands for no sound so far, so the time is set once. It is the capture time
            // from the input's time stamp, not the time of the call, which comes later.
            if (c->lastLevel.load() > 0.01 && c->firstSound.load() == 0 && inTime) {
                c->firstSound = inTime->mHostTime;
            }
        }
        c->count = n + 1;
        return noErr;
    }
    // Creates and starts a proc on the device that records into this; whether it was called often enough.
    bool startOn(AudioObjectID device, AudioDeviceIOProcID& proc, std::size_t atLeast = 20) {
        // The steps run in order and the first failure ends them. The count must exceed the limit,
        // so the default of 20 waits for at least 21 calls. The proc's identifier goes back
        // through the reference, and the caller stops and destroys it.
        return AudioDeviceCreateIOProcID(device, Calls::proc, this, &proc) == noErr &&
               AudioDeviceStart(device, proc) == noErr && eventually([&] { return count.load() > atLeast; });
    }
    // Milliseconds between successive calls.
    std::vector<double> gaps() const {
        std::vector<double> out;
        // The count can pass the size of the array, so it is capped before indexing. A list of n
        // times gives n - 1 gaps, and fewer than two calls give none.
        const std::size_t n = std::min(count.load(), kMax);
        for (std::size_t i = 1; i < n; ++i) {
            // Dividing by a million takes host time as nanoseconds.
            out.push_back(double(hostTimes[i] - hostTimes[i - 1]) / 1e6);
        }
        return out;
    }
};

// Takes a copy because the selection reorders the values. For an even count it gives the upper of
// the two middle ones: 1, 2, 3, 4 gives 3. An empty list gives 0, which fails a test that asks for
// a minimum gap.
double median(std::vector<double> v) {
    if (v.empty()) {
        return 0;
    }
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// The server's null sink renders at the latency its streams ask for; a stream of ours into the loopback sink
// (even a silent one) made it run 0.2 % fast, and every application playing into it with it.
TEST_F(SoundServer, TheLoopbackDeviceIsRecordedWithoutAStreamOfOursPlayingIntoIt) {
    installDriver();
    ASSERT_TRUE(hasUID(kLoopbackUID));
    const auto loopback = deviceForUID(kLoopbackUID);
    Calls calls;
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(loopback, Calls::proc, &calls, &proc), noErr);
    ASSERT_EQ(AudioDeviceStart(loopback, proc), noErr);
    EXPECT_TRUE(eventually([&] { return calls.count.load() > 100; })) << "its monitor keeps it running";
    // Asked while the proc is still running, because its streams would be gone after the stop. The
    // result is judged after the clean-up.
    const auto streams = ourStreams();
    AudioDeviceStop(loopback, proc);
    AudioDeviceDestroyIOProcID(loopback, proc);
    // The whole vector is compared, so a second stream fails the test, and so does one connected
    // to the sink itself.
    EXPECT_EQ(streams, std::vector<std::string>{kLoopbackUID + std::string(".monitor")})
        << "one stream of ours: the one that records its monitor";
}

// An application already plays into the loopback device (its null sink then renders in blocks of seconds):
// the sound a proc started on it gets was captured from the moment it started, not from the sink's next block.
TEST_F(SoundServer, SystemSoundReachesAProcFromTheMomentItStarts) {
    installDriver();
    ASSERT_TRUE(hasUID(kLoopbackUID));
    const auto loopback = deviceForUID(kLoopbackUID);
    const std::string tone = writeTone(server_->folder(), 1000, 0.5, 30);
    const std::string player = playInto(kLoopbackUID, tone, "start-tone");
    ASSERT_TRUE(eventually([] { return sinkName(sinkOfStream("start-tone")) == kLoopbackUID; }));
    std::vector<double> delays; // from the start to the capture of the first sound, milliseconds, by round
    for (int round = 0; round < 3; ++round) {
        // Waits of 700, 1150 and 1600 ms, so that the three starts do not all fall on the same
        // point of the sink's long render block.
        std::this_thread::sleep_for(std::chrono::milliseconds(700 + 450 * round)); // at another point of a block
        Calls calls;
        AudioDeviceIOProcID proc = nullptr;
        ASSERT_EQ(AudioDeviceCreateIOProcID(loopback, Calls::proc, &calls, &proc), noErr);
        // Taken just before the start, so the measured delay includes the time the start itself
        // needs.
        const UInt64 start = AudioGetCurrentHostTime();
        ASSERT_EQ(AudioDeviceStart(loopback, proc), noErr);
        EXPECT_TRUE(eventually([&] { return calls.firstSound.load() != 0; }));
        AudioDeviceStop(loopback, proc);
        AudioDeviceDestroyIOProcID(loopback, proc);
        delays.push_back((double(calls.firstSound.load()) - double(start)) / 1e6);
    }
    run("kill " + player);
    for (std::size_t i = 0; i < delays.size(); ++i) {
        std::printf("[ends] round %zu: the first sound was captured %.0f ms after the start\n", i, delays[i]);
        // A proc that had to wait for the sink's next block would miss this limit by far in at
        // least some rounds, since those blocks last seconds.
        EXPECT_LT(delays[i], 100.0) << "round " << i;
    }
}

// A device with inputs only is called as its sound arrives, a cycle at a time, not in bursts at a timeout.
// (The server's null source delivers at the latency asked for; its sine source in blocks of seconds.)
TEST_F(SoundServer, AnInputOnlyDeviceIsCalledAsItsSoundArrives) {
    const std::string module = plugIn("module-null-source source_name=line-in", "line-in");
    ASSERT_FALSE(module.empty());
    const auto microphone = deviceForUID("line-in");
    Calls calls;
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(microphone, Calls::proc, &calls, &proc), noErr);
    ASSERT_EQ(AudioDeviceStart(microphone, proc), noErr);
    // 250 cycles are about 2.9 s, which leaves some 200 gaps to judge after the first 50 are
    // dropped.
    EXPECT_TRUE(eventually([&] { return calls.count.load() > 250; }));
    AudioDeviceStop(microphone, proc);
    AudioDeviceDestroyIOProcID(microphone, proc);
    run("pactl unload-module " + module);
    // A cycle is 512 frames, 11.6 ms; calls that come back to back (woken only by a 100 ms timeout) have gaps
    // of almost nothing between them.
    auto gaps = calls.gaps();
    // The minimum keeps the range valid when fewer than 50 gaps were recorded; the list is then
    // empty and its median is 0.
    gaps.erase(gaps.begin(), gaps.begin() + std::min<long>(50, static_cast<long>(gaps.size()))); // the start
    // The median tells bursts from a steady flow where the mean would not. Eight calls back to
    // back every 100 ms average about 12 ms, but most of their gaps are near 0; steady calls have
    // a median near 11.6 ms.
    EXPECT_GT(median(gaps), 4.0) << "median milliseconds between calls";
}

// Unplugged while our streams run on it: the device goes from the world as unplugged ones do, our streams end
// with it instead of moving to the server's default (while recording, the loopback device itself), and its
// procs are not called again.
TEST_F(SoundServer, AnUnpluggedDeviceEndsOurStreamsInsteadOfMovingThem) {
    struct Case {
        const char* what;
        const char* load;
        const char* uid;
    };
    // One case for each direction, since playing and recording use different kinds of stream and
    // either could be moved by the server.
    for (const Case& c : {Case{"an output", "module-null-sink sink_name=usb-dac", "usb-dac"},
                          Case{"a microphone", "module-sine-source source_name=usb-mic frequency=880", "usb-mic"}}) {
        SCOPED_TRACE(c.what);
        const std::string module = plugIn(c.load, c.uid);
        ASSERT_FALSE(module.empty());
        const auto device = deviceForUID(c.uid);
        ListenerLog log;
        const auto alive = addr(kAudioDevicePropertyDeviceIsAlive);
        ASSERT_EQ(AudioObjectAddPropertyListener(device, &alive, ListenerLog::proc, &log), noErr);
        Calls calls;
        AudioDeviceIOProcID proc = nullptr;
        ASSERT_TRUE(calls.startOn(device, proc));
        // Shows that exactly one stream is on the device before it goes. Without this, finding no
        // streams afterwards would prove nothing.
        ASSERT_EQ(ourStreams(), std::vector<std::string>{c.uid});

        run("pactl unload-module " + module);
        EXPECT_TRUE(eventually([&] { return !hasUID(c.uid) && log.saw(device, kAudioDevicePropertyDeviceIsAlive); }));
        // Calls already under way get 200 ms to end before the count is taken. The next 300 ms
        // would hold about 25 cycles if the proc were still being called.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const std::size_t after = calls.count.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(calls.count.load(), after) << "the removed device's proc is not called again";
        EXPECT_TRUE(ourStreams().empty()) << "moved to " << (ourStreams().empty() ? "" : ourStreams()[0]);
        // Starting on the vanished device has to fail, while stopping and destroying still
        // succeed, so that the owner of a proc can clean up in the usual way.
        EXPECT_NE(AudioDeviceStart(device, proc), noErr) << "a device that went does not start again";
        EXPECT_EQ(AudioDeviceStop(device, proc), noErr);
        EXPECT_EQ(AudioDeviceDestroyIOProcID(device, proc), noErr);
        AudioObjectRemovePropertyListener(device, &alive, ListenerLog::proc, &log);
    }
}

// The recording's aggregate: when its microphone is unplugged, the microphone's stream ends (instead of moving
// to the server's default source or the loopback's monitor) and its place is silence; the system sound of the
// loopback device, its clock, goes on.
TEST_F(SoundServer, AnAggregateWhoseMicrophoneIsUnpluggedGoesOnWithTheLoopbackAndSilence) {
    installDriver();
    ASSERT_TRUE(hasUID(kLoopbackUID));
    const std::string module = plugIn("module-sine-source source_name=usb-mic frequency=880", "usb-mic");
    ASSERT_FALSE(module.empty());
    const std::string tone = writeTone(server_->folder(), 1000, 0.5, 30);
    const std::string player = playInto(kLoopbackUID, tone, "loop-tone");

    const AudioObjectID aggregate = recordingAggregate("usb-mic");
    ASSERT_NE(aggregate, 0u);
    Calls calls;
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(aggregate, Calls::proc, &calls, &proc), noErr);
    ASSERT_EQ(AudioDeviceStart(aggregate, proc), noErr);
    // The level is that of the last stream, the microphone. A level above 0.1 beforehand makes the
    // silence checked later a real change.
    EXPECT_TRUE(eventually([&] { return calls.count.load() > 50 && calls.lastLevel.load() > 0.1; }))
        << "the microphone's tone";

    run("pactl unload-module " + module);
    EXPECT_TRUE(eventually([] { return !hasUID("usb-mic"); }));
    // Counted from after the device has gone, so the next 100 calls, a good second, all belong to
    // the time without a microphone.
    const std::size_t before = calls.count.load();
    EXPECT_TRUE(eventually([&] { return calls.count.load() > before + 100; })) << "the loopback clocks it on";
    // Stricter than a low volume: had the microphone's stream moved to the loopback's monitor, the
    // 1000 Hz tone would show up here.
    EXPECT_LT(calls.lastLevel.load(), 1e-6) << "the microphone's place is silence";
    // Taken while the aggregate still runs. The loopback's recording stream should be the one left
    // of the two.
    const auto streams = ourStreams();
    AudioDeviceStop(aggregate, proc);
    AudioDeviceDestroyIOProcID(aggregate, proc);
    AudioHardwareDestroyAggregateDevice(aggregate);
    run("kill " + trimmed(player));
    EXPECT_EQ(streams, std::vector<std::string>{kLoopbackUID + std::string(".monitor")})
        << "the microphone's stream has not moved";
}

// A server that hangs (stopped) fails each request after our own deadline instead of the library's 30 s, and
// works again once it goes on.
TEST_F(SoundServer, AStoppedServerFailsEachRequestAfterADeadline) {
    const auto speakers = deviceForUID("speakers");
    const auto headphones = deviceForUID("headphones");
    const auto microphone = deviceForUID("microphone");
    AudioDeviceIOProcID proc = nullptr;
    Calls calls;
    // The proc is created while the server still answers, so that among the requests below it is
    // the start that has to fail.
    ASSERT_EQ(AudioDeviceCreateIOProcID(microphone, Calls::proc, &calls, &proc), noErr);
    // A stopped process keeps its connections open, so requests are neither answered nor refused.
    // That makes this a different case from a server that has died.
    server_->signal(SIGSTOP);
    using Clock = std::chrono::steady_clock;
    auto seconds = [](Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); };
    struct Request {
        const char* what;
        // Wrapping each request in a function lets three different calls share the same checks of
        // result and duration.
        std::function<OSStatus()> call;
    };
    for (const Request& r :
         {Request{
              "the default output",
              [&] { return setU32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, headphones); }},
          Request{"a volume", [&] { return setVolume(speakers, 0.5f); }},
          Request{"a start", [&] { return AudioDeviceStart(microphone, proc); }}}) {
        SCOPED_TRACE(r.what);
        const auto start = Clock::now();
        EXPECT_NE(r.call(), noErr);
        EXPECT_LT(seconds(start), 4.0);
    }
    const auto start = Clock::now();
    // The start above failed, yet stopping the proc must succeed, and quickly: it may not wait for
    // an answer from the stopped server.
    EXPECT_EQ(AudioDeviceStop(microphone, proc), noErr);
    EXPECT_LT(seconds(start), 1.0);
    server_->signal(SIGCONT);

    // Retried because the server needs a moment after it goes on. Requests sent while it was
    // stopped may still be carried out then, so the default is written until the speakers hold it.
    EXPECT_TRUE(eventually([&] {
        return setU32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, speakers) == noErr &&
               serverDefaultSink() == "speakers";
    }));
    // The same proc whose start failed is used again, showing that the failed attempt left it
    // startable.
    ASSERT_EQ(AudioDeviceStart(microphone, proc), noErr);
    EXPECT_TRUE(eventually([&] { return calls.count.load() > 20; }));
    AudioDeviceStop(microphone, proc);
    AudioDeviceDestroyIOProcID(microphone, proc);
    // The half volume requested while the server was stopped may have been applied late, so the
    // volume is set back for the other tests.
    setVolume(speakers, 1.0f);
}

// The server dies: every device goes at once, as unplugged ones do, and our procs are not called again; when it
// is back, so are its devices, and they work.
TEST_F(SoundServer, WhenTheServerDiesItsDevicesGoAndComeBackWithIt) {
    const auto microphone = deviceForUID("microphone");
    ListenerLog log;
    const auto devices = addr(kAudioHardwarePropertyDevices);
    const auto alive = addr(kAudioDevicePropertyDeviceIsAlive);
    ASSERT_EQ(AudioObjectAddPropertyListener(kAudioObjectSystemObject, &devices, ListenerLog::proc, &log), noErr);
    ASSERT_EQ(AudioObjectAddPropertyListener(microphone, &alive, ListenerLog::proc, &log), noErr);
    Calls calls;
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_TRUE(calls.startOn(microphone, proc));

    server_->crash();
    const auto killed = std::chrono::steady_clock::now();
    EXPECT_TRUE(eventually([&] {
        // The whole list has to be empty, not just lack the microphone, because all of these
        // devices live on the server that died.
        return u32s(kAudioObjectSystemObject, kAudioHardwarePropertyDevices).empty() &&
               log.saw(microphone, kAudioDevicePropertyDeviceIsAlive);
    }));
    // The eventually above would allow about 10 s; this holds the removal to one second after the
    // kill.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count(), 1.0);
    EXPECT_TRUE(log.saw(kAudioObjectSystemObject, kAudioHardwarePropertyDevices));
    const std::size_t after = calls.count.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(calls.count.load(), after) << "the gone device's proc is not called again";
    EXPECT_EQ(AudioDeviceStop(microphone, proc), noErr);
    EXPECT_EQ(AudioDeviceDestroyIOProcID(microphone, proc), noErr);

    server_->restart();
    // The devices come back one by one as far as a poll can tell, so all three are awaited before
    // they are looked up.
    EXPECT_TRUE(eventually([] { return hasUID("microphone") && hasUID("speakers") && hasUID("headphones"); }));
    EXPECT_EQ(u32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice), deviceForUID("speakers"));
    EXPECT_EQ(setU32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, deviceForUID("headphones")),
              noErr);
    EXPECT_EQ(serverDefaultSink(), "headphones");
    Calls again;
    // Looked up again by UID, because the identifier from before the crash belongs to a device
    // that went.
    const auto back = deviceForUID("microphone");
    ASSERT_EQ(AudioDeviceCreateIOProcID(back, Calls::proc, &again, &proc), noErr);
    ASSERT_EQ(AudioDeviceStart(back, proc), noErr);
    // The level is checked as well as the count: calls alone could be delivering silence from a
    // stream that did not really reconnect.
    EXPECT_TRUE(eventually([&] { return again.count.load() > 20 && again.lastLevel.load() > 0.1; }));
    AudioDeviceStop(back, proc);
    AudioDeviceDestroyIOProcID(back, proc);
    AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &devices, ListenerLog::proc, &log);
    // Removed with the old identifier, the one the listener was registered on, not the one of the
    // microphone that came back.
    AudioObjectRemovePropertyListener(microphone, &alive, ListenerLog::proc, &log);
    run("pactl set-default-sink speakers");
}

} // namespace
