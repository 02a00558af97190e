// The audio units on the sound-server backend: a capture unit on the loopback device and a playing unit on
// an output device, against a private server.

#include "../../CoreAudio/tests/ServerTestSupport.h"

#include <AudioToolbox/AudioUnit.h>
#include <CoreAudio/AudioHardware.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

namespace {

using servertest::frequency;
using servertest::PrivateSoundServer;
using servertest::recordMonitor;
using servertest::rms;
using servertest::run;
using servertest::trimmed;
using servertest::writeTone;

// Planar stereo float: the 4 bytes per frame and per packet describe one channel's buffer, so two
// channels arrive as two buffers. The callbacks below depend on that layout.
constexpr AudioStreamBasicDescription kFormat{44100.0,
                                              kAudioFormatLinearPCM,
                                              kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked |
                                                  kAudioFormatFlagIsNonInterleaved,
                                              4,
                                              1,
                                              4,
                                              2,
                                              32,
                                              0};

// The size passed on is that of T, so the argument must have the property's exact type; that is
// why the flags are written as UInt32(1) and not as plain numbers.
template <typename T>
OSStatus set(AudioUnit u, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element, const T& value) {
    return AudioUnitSetProperty(u, id, scope, element, &value, sizeof value);
}

AudioUnit newUnit() {
    AudioComponentDescription d{kAudioUnitType_Output, kAudioUnitSubType_HALOutput, kAudioUnitManufacturer_Apple, 0, 0};
    AudioUnit u = nullptr;
    EXPECT_EQ(AudioComponentInstanceNew(AudioComponentFindNext(nullptr, &d), &u), noErr);
    return u;
}

// The UID travels as the qualifier and the device id comes back as the data. The id starts at 0,
// which the test treats as "no such device".
AudioObjectID deviceFor(const char* uid) {
    const AudioObjectPropertyAddress a{kAudioHardwarePropertyTranslateUIDToDevice, kAudioObjectPropertyScopeGlobal,
                                       kAudioObjectPropertyElementMain};
    CFStringRef q = CFStringCreate(uid);
    AudioObjectID id = 0;
    UInt32 size = sizeof id;
    EXPECT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, sizeof q, &q, &size, &id), noErr);
    return id;
}

// The audio callback appends to left while the test polls its size, so both take the mutex. unit
// is set before the callback is installed and does not change afterwards.
struct Capture {
    AudioUnit unit = nullptr;
    std::mutex mutex;
    std::vector<float> left;
};

// An input callback is only told that audio is ready; it has to fetch the samples itself by
// calling AudioUnitRender with the same flags, time, bus and frame count.
OSStatus captureInput(void* ref, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* ts, UInt32 bus, UInt32 n,
                      AudioBufferList*) {
    auto* c = static_cast<Capture*>(ref);
    // AudioBufferList declares room for a single buffer. This struct lays out the count followed
    // by two buffers, one for each channel of kFormat.
    struct {
        UInt32 count = 2;
        AudioBuffer buffers[2];
    } list;
    auto* abl = reinterpret_cast<AudioBufferList*>(&list);
    const OSStatus status = AudioUnitRender(c->unit, flags, ts, bus, n, abl);
    // The audio thread must not wait for the test, so a block is dropped from the record if the
    // lock is taken. The cap is tested before appending, so left can end up to one block over 3
    // seconds.
    std::unique_lock lock(c->mutex, std::try_to_lock);
    if (status == noErr && lock.owns_lock() && c->left.size() < 44100 * 3) {
        const auto* l = static_cast<const float*>(abl->mBuffers[0].mData);
        c->left.insert(c->left.end(), l, l + n);
    }
    return status;
}

// Carries the phase from one callback to the next; restarting at zero for each block would put
// jumps into the tone.
struct Tone {
    double phase = 0;
};

OSStatus toneRender(void* ref, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32, UInt32 n,
                    AudioBufferList* io) {
    auto* t = static_cast<Tone*>(ref);
    for (UInt32 i = 0; i < n; ++i) {
        const float v = float(0.2 * std::sin(t->phase));
        // One step of a 500 Hz sine, about 88 samples per cycle. It advances once per frame,
        // outside the buffer loop, so both channels stay in phase.
        t->phase += 2 * std::numbers::pi * 500 / 44100;
        for (UInt32 b = 0; b < io->mNumberBuffers; ++b) {
            static_cast<float*>(io->mBuffers[b].mData)[i] = v;
        }
    }
    return noErr;
}

// Drops the first quarter of a second so that start-up does not colour the measured pitch and
// level. Shorter input becomes empty, which the size checks catch.
std::vector<float> skipStart(std::vector<float> v) {
    v.erase(v.begin(), v.begin() + static_cast<long>(std::min<std::size_t>(v.size(), 11025)));
    return v;
}

TEST(AudioUnitsOnASoundServer, CaptureFromTheLoopbackAndPlayToAnOutput) {
    if (!PrivateSoundServer::available()) {
        GTEST_SKIP() << "no pulseaudio, pactl or pacat on this machine: the sound-server backend is not tested";
    }
    PrivateSoundServer server;
    const std::string plugins = server.folder() + "/plugins";
    // Child processes inherit the environment, so this is set before the install script is run.
    setenv("OVREL_SIM_AUDIO_PLUGINS", plugins.c_str(), 1);
    const std::string bin = OVREL_TEST_BIN_DIR;
    ASSERT_NE(run("sh '" + bin + "/install_ovrel_bgm.sh' '" + bin + "/Ovrel Background Music Device.driver'")
                  .find("installed"),
              std::string::npos);
    const AudioObjectID loopback = deviceFor("OvrelBGMDevice");
    const AudioObjectID headphones = deviceFor("headphones");
    ASSERT_NE(loopback, 0u);
    ASSERT_NE(headphones, 0u);

    // An application plays a 1 kHz tone into the loopback device.
    const std::string tone = writeTone(server.folder(), 1000, 0.4, 30);
    // The shell puts pacat in the background and prints its process id, which is kept for the kill
    // at the end. Its own output is redirected, so the id is all that is captured.
    const std::string player =
        trimmed(run("pacat --raw --format=float32le --rate=44100 --channels=2 --device=OvrelBGMDevice '" + tone +
                    "' >/dev/null 2>&1 & echo $!"));

    AudioUnit capturing = newUnit();
    Capture capture{capturing, {}, {}};
    // On this kind of unit element 1 is the input side and element 0 the output side. Capturing
    // needs input switched on and output switched off, before the device is chosen.
    ASSERT_EQ(set(capturing, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, UInt32(1)), noErr);
    ASSERT_EQ(set(capturing, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output, 0, UInt32(0)), noErr);
    ASSERT_EQ(set(capturing, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 1, loopback), noErr);
    // The output scope of element 1 is the format the unit hands to the callback; for the playing
    // unit the matching side is the input scope of element 0.
    ASSERT_EQ(set(capturing, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1, kFormat), noErr);
    const AURenderCallbackStruct input{captureInput, &capture};
    ASSERT_EQ(set(capturing, kAudioOutputUnitProperty_SetInputCallback, kAudioUnitScope_Global, 1, input), noErr);

    AudioUnit playing = newUnit();
    Tone state;
    const AURenderCallbackStruct render{toneRender, &state};
    ASSERT_EQ(set(playing, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, render), noErr);
    ASSERT_EQ(set(playing, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, kFormat), noErr);
    ASSERT_EQ(set(playing, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, headphones), noErr);

    for (AudioUnit u : {capturing, playing}) {
        ASSERT_EQ(AudioUnitInitialize(u), noErr);
        ASSERT_EQ(AudioOutputUnitStart(u), noErr);
    }
    // Capture runs on in its own callback while this records what the headphones play.
    std::vector<float> heard = recordMonitor(server.folder(), "headphones", 4.0, 0);
    auto captured = [&] {
        std::lock_guard lock(capture.mutex);
        return capture.left.size();
    };
    // Waits at most 5 seconds (200 times 25 ms) for 3 seconds of audio; falling short is left to
    // the size check below.
    for (int i = 0; i < 200 && captured() < 44100 * 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // The units are stopped before capture.left is read without the lock further down.
    for (AudioUnit u : {capturing, playing}) {
        EXPECT_EQ(AudioOutputUnitStop(u), noErr);
        AudioComponentInstanceDispose(u);
    }
    run("kill " + player);

    const auto fromLoopback = skipStart(capture.left);
    ASSERT_GT(fromLoopback.size(), 22050u) << "what the capture unit delivered";
    // The two paths carry different tones, 1000 Hz at 0.4 and 500 Hz at 0.2, so mixed-up streams
    // would fail on pitch as well as level.
    EXPECT_NEAR(frequency(fromLoopback, 44100), 1000, 20);
    // A sine's RMS is its peak divided by the square root of 2: about 0.283 here and 0.141 for the
    // headphones.
    EXPECT_NEAR(rms(fromLoopback), 0.4 / std::sqrt(2.0), 0.03);
    ASSERT_GT(heard.size(), 22050u) << "what parec recorded of the headphones";
    heard = skipStart(heard);
    EXPECT_NEAR(frequency(heard, 44100), 500, 15);
    EXPECT_NEAR(rms(heard), 0.2 / std::sqrt(2.0), 0.03);
}

} // namespace
