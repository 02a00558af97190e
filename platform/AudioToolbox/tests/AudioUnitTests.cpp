/*
 * Drives output audio units against simulated devices and checks what they render, capture,
 * resample and refuse. Each test starts from the devices in kWorld under a manual clock, so time
 * moves as the test runs cycles and frame counts can be predicted. Samples flow from toneRender
 * through a unit into a device's record of played frames, or from the loopback device through a
 * unit into captureInput, and rms and frequency then measure them. A unit is configured,
 * initialized, started and finally disposed, and the Tone or Capture its callback points to must
 * outlive it.
 */
#include <AudioToolbox/AudioUnit.h>
#include <AudioToolbox/AudioUnitTesting.h>
#include <CoreAudio/AudioWorld.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The loopback device is the default output, so a tone from a started app ends up there for the
// capture tests. Headphones runs at 48000 but also lists 44100, which lets one test resample to it
// and another switch its rate while units run.
const char* kWorld = R"({
  "devices": [
    {"uid": "Speaker", "name": "Built-in Output", "manufacturer": "Apple Inc.", "output": [2], "sampleRate": 44100},
    {"uid": "Headphones", "name": "Headphones", "manufacturer": "Other", "output": [2], "sampleRate": 48000,
     "sampleRates": [44100, 48000]},
    {"uid": "Mic", "name": "Built-in Microphone", "input": [1], "sampleRate": 44100,
     "signal": {"type": "tone", "frequency": 440, "amplitude": 0.05}},
    {"uid": "OvrelBGMDevice", "kind": "loopback", "version": 4, "canBeDefault": true}
  ],
  "defaultOutput": "OvrelBGMDevice",
  "clock": "manual"
})";

// Non-interleaved means one buffer per channel, so the byte counts describe a single channel: 4
// bytes per frame even though there are 2 channels.
constexpr AudioStreamBasicDescription kPlayThroughFormat{44100.0,
                                                         kAudioFormatLinearPCM,
                                                         kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked |
                                                             kAudioFormatFlagIsNonInterleaved,
                                                         4,
                                                         1,
                                                         4,
                                                         2,
                                                         32,
                                                         0};

// Uses EXPECT rather than ASSERT because gtest's fatal assertions need a function that returns
// void. After a failure the caller still gets u, which may be null.
AudioUnit newUnit(OSType subtype) {
    AudioComponentDescription d{kAudioUnitType_Output, subtype, kAudioUnitManufacturer_Apple, 0, 0};
    AudioComponent c = AudioComponentFindNext(nullptr, &d);
    EXPECT_NE(c, nullptr);
    AudioUnit u = nullptr;
    EXPECT_EQ(AudioComponentInstanceNew(c, &u), noErr);
    return u;
}

template <typename T>
OSStatus set(AudioUnit u, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element, const T& value) {
    return AudioUnitSetProperty(u, id, scope, element, &value, sizeof value);
}

// A render callback that plays a tone and counts the frames it was asked for.
struct Tone {
    double frequency = 1000;
    double rate = 44100;
    // Doubles as the running sample position: toneRender takes its phase from it and expects the
    // next timestamp to equal it. Atomic because the IO thread writes it while the test thread may
    // read.
    std::atomic<UInt64> frames{0};
    std::atomic<int> calls{0};
    // A plain vector filled by the callback, so read it only when no callback can be running, for
    // example after a stop.
    std::vector<UInt32> sizes;
    AudioUnit stopFrom = nullptr; // stops its own unit from the IO thread after the first call
};

OSStatus toneRender(void* ref, AudioUnitRenderActionFlags*, const AudioTimeStamp* ts, UInt32 bus, UInt32 n,
                    AudioBufferList* io) {
    auto* t = static_cast<Tone*>(ref);
    EXPECT_EQ(bus, 0u);
    // The client timeline starts at 0 and has no gaps: after two calls of 512 frames the third
    // must be stamped 1024. This also holds across a change of device rate.
    EXPECT_EQ(ts->mSampleTime, double(t->frames.load()));
    for (UInt32 b = 0; b < io->mNumberBuffers; ++b) {
        auto* samples = static_cast<float*>(io->mBuffers[b].mData);
        EXPECT_EQ(io->mBuffers[b].mDataByteSize, n * 4);
        for (UInt32 i = 0; i < n; ++i) {
            // The phase comes from the total frame position, not from i alone, so the sine
            // continues smoothly over slice boundaries. A restart at each slice would spoil the
            // pitch measurements.
            samples[i] = float(0.5 * std::sin(2 * std::numbers::pi * t->frequency * double(t->frames + i) / t->rate));
        }
    }
    // Advanced only after all buffers are filled, so that every channel gets the same samples.
    t->frames += n;
    t->sizes.push_back(n);
    ++t->calls;
    if (t->stopFrom) {
        EXPECT_EQ(AudioOutputUnitStop(t->stopFrom), noErr);
    }
    return noErr;
}

// An input callback that renders the captured slice into the unit's own buffers.
struct Capture {
    AudioUnit unit = nullptr;
    std::vector<float> left, right;
    OSStatus lastStatus = noErr;
};

OSStatus captureInput(void* ref, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* ts, UInt32 bus, UInt32 n,
                      AudioBufferList*) {
    auto* c = static_cast<Capture*>(ref);
    // AudioBufferList declares room for one buffer, so this struct lays out a count followed by
    // two buffers, one per channel of the non-interleaved format, and is passed as such a list.
    struct {
        UInt32 count = 2;
        AudioBuffer buffers[2];
    } list;
    auto* abl = reinterpret_cast<AudioBufferList*>(&list);
    c->lastStatus = AudioUnitRender(c->unit, flags, ts, bus, n, abl);
    if (c->lastStatus == noErr) {
        // The sample pointers are read back from the list after the render, and the samples are
        // copied before the callback returns, so nothing here holds on to the unit's memory.
        const auto* l = static_cast<const float*>(abl->mBuffers[0].mData);
        const auto* r = static_cast<const float*>(abl->mBuffers[1].mData);
        c->left.insert(c->left.end(), l, l + n);
        c->right.insert(c->right.end(), r, r + n);
    }
    return c->lastStatus;
}

// Here n counts the samples to visit, not the elements of v. For one channel of interleaved stereo
// pass half the vector's size with a stride of 2. An n of 0 yields 0 instead of a division by
// zero.
double rms(const float* v, std::size_t n, std::size_t stride = 1) {
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        sum += double(v[i * stride]) * v[i * stride];
    }
    return n ? std::sqrt(sum / double(n)) : 0;
}

// Frequency from the upward zero crossings.
double frequency(const std::vector<float>& v, std::size_t stride, double rate) {
    std::vector<std::size_t> ups;
    for (std::size_t i = stride; i < v.size(); i += stride) {
        if (v[i - stride] < 0 && v[i] >= 0) {
            ups.push_back(i / stride);
        }
    }
    // The first and last crossing of k crossings span k - 1 periods. Crossings at frames 10, 58
    // and 106 at 48000 Hz give 2 * 48000 / 96 = 1000 Hz. Fewer than two crossings span no period,
    // so the result is 0.
    return ups.size() < 2 ? 0 : double(ups.size() - 1) * rate / double(ups.back() - ups.front());
}

class AudioUnits : public ::testing::Test {
protected:
    void SetUp() override {
        audiounitsim::clearFaults();
        // Device IDs are looked up after the reset because they belong to the freshly built world.
        world().resetFromJSON(kWorld);
        speaker = world().deviceID("Speaker");
        headphones = world().deviceID("Headphones");
        mic = world().deviceID("Mic");
        loopback = world().deviceID("OvrelBGMDevice");
        // Baseline for the leak check in TearDown: a test that leaves a unit undisposed fails
        // there.
        live = audiounitsim::liveInstances();
    }
    void TearDown() override {
        EXPECT_EQ(audiounitsim::liveInstances(), live);
        // Drops a fault that was armed but not consumed, so it cannot hit a later test.
        audiounitsim::clearFaults();
    }
    static halsim::AudioWorld& world() { return halsim::AudioWorld::shared(); }

    // The play-through output unit: input off, client format on element 0, render callback, device.
    AudioUnit playUnit(OSType subtype, AudioObjectID device, Tone& tone) {
        AudioUnit u = newUnit(subtype);
        const AURenderCallbackStruct cb{toneRender, &tone};
        EXPECT_EQ(set(u, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, cb), noErr);
        const OSStatus io = set(u, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, UInt32(0));
        // A voice-processing unit refuses to have its input switched off, so that refusal counts
        // as success here too.
        EXPECT_TRUE(io == noErr || io == kAudioUnitErr_PropertyNotWritable);
        EXPECT_EQ(set(u, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, kPlayThroughFormat), noErr);
        EXPECT_EQ(set(u, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, device), noErr);
        return u;
    }

    // The capture unit of the loopback device: input on, output off, client format on element 1, input callback.
    void captureLoopback(Capture& capture) {
        AudioUnit u = capture.unit;
        ASSERT_EQ(set(u, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, UInt32(1)), noErr);
        ASSERT_EQ(set(u, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output, 0, UInt32(0)), noErr);
        ASSERT_EQ(set(u, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 1, loopback), noErr);
        ASSERT_EQ(set(u, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1, kPlayThroughFormat), noErr);
        const AURenderCallbackStruct cb{captureInput, &capture};
        ASSERT_EQ(set(u, kAudioOutputUnitProperty_SetInputCallback, kAudioUnitScope_Global, 1, cb), noErr);
    }

    AudioObjectID speaker = 0, headphones = 0, mic = 0, loopback = 0;
    int live = 0;
};

TEST_F(AudioUnits, ComponentsAndTheirFaults) {
    // Subtype 0 acts as a wildcard, and passing the previous result continues the search. Exactly
    // two output components match, the second being the voice-processing one.
    AudioComponentDescription any{kAudioUnitType_Output, 0, kAudioUnitManufacturer_Apple, 0, 0};
    AudioComponent first = AudioComponentFindNext(nullptr, &any);
    AudioComponent second = AudioComponentFindNext(first, &any);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(AudioComponentFindNext(second, &any), nullptr);
    AudioComponentDescription d;
    ASSERT_EQ(AudioComponentGetDescription(second, &d), noErr);
    EXPECT_EQ(d.componentSubType, kAudioUnitSubType_VoiceProcessingIO);

    AudioComponentDescription other{FourCC("aumu"), 0, 0, 0, 0};
    EXPECT_EQ(AudioComponentFindNext(nullptr, &other), nullptr);
    audiounitsim::setComponentMissing(kAudioUnitSubType_VoiceProcessingIO, true);
    AudioComponentDescription vpio{kAudioUnitType_Output, kAudioUnitSubType_VoiceProcessingIO,
                                   kAudioUnitManufacturer_Apple, 0, 0};
    EXPECT_EQ(AudioComponentFindNext(nullptr, &vpio), nullptr);
    audiounitsim::setComponentMissing(kAudioUnitSubType_VoiceProcessingIO, false);
    ASSERT_NE(AudioComponentFindNext(nullptr, &vpio), nullptr);

    // The injected failure must leave u null, so there is nothing to dispose.
    audiounitsim::failNext(audiounitsim::UnitOperation::instanceNew, memFullErr);
    AudioUnit u = nullptr;
    EXPECT_EQ(AudioComponentInstanceNew(first, &u), memFullErr);
    EXPECT_EQ(u, nullptr);
}

TEST_F(AudioUnits, PlayThroughUnitPlaysEveryRenderedFrame) {
    Tone tone;
    AudioUnit u = playUnit(kAudioUnitSubType_HALOutput, speaker, tone);
    ASSERT_EQ(AudioUnitInitialize(u), noErr);
    ASSERT_EQ(AudioOutputUnitStart(u), noErr);
    EXPECT_TRUE(world().runCycles(speaker, 21));
    ASSERT_EQ(AudioOutputUnitStop(u), noErr);
    EXPECT_EQ(tone.frames, 21u * 512); // equal rates: exactly what the device asked for
    for (UInt32 n : tone.sizes) {
        EXPECT_EQ(n, 512u);
    }
    // Played one cycle after it was rendered: the record is silence, then the tone from its first sample.
    const auto played = world().playedFrames("Speaker");
    ASSERT_EQ(played.size(), 21u * 512 * 2);
    // The frames rendered in the last cycle have not been played yet, so 20 of the 21 cycles can
    // be compared. Frame 512 + i of the record holds tone sample i, and the record is interleaved
    // stereo, hence the factor 2.
    for (std::size_t i = 0; i < 20 * 512; ++i) {
        const float expected = float(0.5 * std::sin(2 * std::numbers::pi * 1000 * double(i) / 44100));
        ASSERT_FLOAT_EQ(played[(512 + i) * 2], expected) << i;
        ASSERT_FLOAT_EQ(played[(512 + i) * 2 + 1], expected) << i;
    }
    world().advance(1s);
    EXPECT_EQ(tone.frames, 21u * 512); // stopped for good
    EXPECT_EQ(AudioComponentInstanceDispose(u), noErr);
}

TEST_F(AudioUnits, OutputToADeviceOfAnotherRateIsResampled) {
    Tone tone;
    AudioUnit u = playUnit(kAudioUnitSubType_HALOutput, headphones, tone);
    ASSERT_EQ(AudioUnitInitialize(u), noErr);
    ASSERT_EQ(AudioOutputUnitStart(u), noErr);
    world().runCycles(headphones, 94); // about a second at 48 kHz
    AudioComponentInstanceDispose(u);
    // 94 cycles are 48128 device frames, which need 48128 * 44100 / 48000 = 44217.6 client frames;
    // the tolerance allows for the converter's rounding and buffering.
    EXPECT_NEAR(double(tone.frames), 94 * 512 * 44100.0 / 48000.0, 3);
    const auto played = world().playedFrames("Headphones");
    // Skips 1024 stereo frames, two cycles, so that the start-up does not distort the figures.
    // Measured at the device rate, a tone passed on without resampling would show about 1088 Hz
    // instead of 1000.
    const std::vector<float> tail(played.begin() + 2 * 1024, played.end());
    EXPECT_NEAR(frequency(tail, 2, 48000), 1000, 2); // pitch kept
    EXPECT_NEAR(rms(tail.data(), tail.size() / 2, 2), 0.5 / std::sqrt(2.0), 0.01);
}

TEST_F(AudioUnits, CaptureUnitDeliversTheLoopbackInputInTheClientFormat) {
    world().startApp("com.example.player", halsim::SignalSpec::tone(500, 0.25));
    AudioUnit u = newUnit(kAudioUnitSubType_HALOutput);
    Capture capture{u};
    ASSERT_NO_FATAL_FAILURE(captureLoopback(capture));
    ASSERT_EQ(AudioUnitInitialize(u), noErr);
    ASSERT_EQ(AudioOutputUnitStart(u), noErr);
    world().runCycles(loopback, 10);
    ASSERT_EQ(AudioOutputUnitStop(u), noErr);
    EXPECT_EQ(capture.lastStatus, noErr);
    ASSERT_EQ(capture.left.size(), 10u * 512);
    EXPECT_EQ(capture.left, capture.right);
    // A sine's RMS is its amplitude divided by the square root of 2, about 0.177 for 0.25.
    EXPECT_NEAR(rms(capture.left.data(), capture.left.size()), 0.25 / std::sqrt(2.0), 0.01);
    EXPECT_NEAR(frequency(capture.left, 1, 44100), 500, 2);
    AudioComponentInstanceDispose(u);
}

// As a real unit reconfigures: the play-through pins the loopback device to 44.1 kHz after its capture unit
// started there at 48 kHz.
TEST_F(AudioUnits, UnitsFollowARateChangeOfTheirDevice) {
    // Both devices run at 48000 here while the client format stays at 44100, so both units begin
    // by converting and must stop doing so after the change.
    ASSERT_TRUE(world().setNominalSampleRate("OvrelBGMDevice", 48000));
    world().startApp("com.example.player", halsim::SignalSpec::tone(500, 0.25));
    AudioUnit capturing = newUnit(kAudioUnitSubType_HALOutput);
    Capture capture{capturing};
    ASSERT_NO_FATAL_FAILURE(captureLoopback(capture));
    Tone tone;
    AudioUnit playing = playUnit(kAudioUnitSubType_HALOutput, headphones, tone);
    for (AudioUnit u : {capturing, playing}) {
        ASSERT_EQ(AudioUnitInitialize(u), noErr);
        ASSERT_EQ(AudioOutputUnitStart(u), noErr);
    }
    world().advance(200ms);
    ASSERT_TRUE(world().setNominalSampleRate("OvrelBGMDevice", 44100));
    ASSERT_TRUE(world().setNominalSampleRate("Headphones", 44100));
    world().flushNotifications();
    world().advance(20ms); // the cycle in which the change lands
    // The transition is discarded: the captured samples are cleared and the rendered count is
    // noted, so the checks cover only the second that follows.
    capture.left.clear();
    const UInt64 rendered = tone.frames;
    world().advance(1s);

    // One client frame per device frame again, at the tone's own pitch.
    EXPECT_NEAR(double(capture.left.size()), 44100, 2 * 512);
    EXPECT_NEAR(frequency(capture.left, 1, 44100), 500, 2);
    EXPECT_NEAR(double(tone.frames - rendered), 44100, 2 * 512);
    const auto played = world().playedFrames("Headphones");
    // The last 22050 stereo frames are half a second at the new rate, well clear of the audio
    // played before the switch.
    const std::vector<float> lastHalf(played.end() - 2 * 22050, played.end());
    EXPECT_NEAR(frequency(lastHalf, 2, 44100), 1000, 2);
    for (AudioUnit u : {capturing, playing}) {
        ASSERT_EQ(AudioComponentInstanceDispose(u), noErr);
    }
}

TEST_F(AudioUnits, RenderOnlyFromTheInputCallbackAndWithinItsFrames) {
    AudioUnit u = newUnit(kAudioUnitSubType_HALOutput);
    struct {
        UInt32 count = 2;
        AudioBuffer buffers[2];
    } list;
    AudioUnitRenderActionFlags flags = 0;
    AudioTimeStamp ts{};
    auto* abl = reinterpret_cast<AudioBufferList*>(&list);
    EXPECT_EQ(AudioUnitRender(u, &flags, &ts, 1, 512, abl), kAudioUnitErr_CannotDoInCurrentContext);
    // Element 0 is rejected as such even outside a callback, so the element check wins over the
    // context check.
    EXPECT_EQ(AudioUnitRender(u, &flags, &ts, 0, 512, abl), kAudioUnitErr_InvalidElement);
    audiounitsim::failNext(audiounitsim::UnitOperation::render, kAudioUnitErr_NoConnection);
    // The same call as the first one, now with a fault armed: the injected status replaces the
    // context error.
    EXPECT_EQ(AudioUnitRender(u, &flags, &ts, 1, 512, abl), kAudioUnitErr_NoConnection);
    AudioComponentInstanceDispose(u);
}

TEST_F(AudioUnits, RefusedFormatsAndBadConfigurations) {
    AudioUnit u = newUnit(kAudioUnitSubType_HALOutput);
    AudioStreamBasicDescription int16 = kPlayThroughFormat;
    int16.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
    int16.mBitsPerChannel = 16;
    // Interleaved 16-bit stereo: 2 channels of 2 bytes make 4 bytes per frame.
    int16.mBytesPerFrame = int16.mBytesPerPacket = 4;
    EXPECT_EQ(set(u, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, int16),
              kAudioUnitErr_FormatNotSupported);
    EXPECT_EQ(set(u, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 0, kPlayThroughFormat),
              kAudioUnitErr_PropertyNotWritable); // the device side
    // The fault is tied to the stream format property, and the write it hits is one that other
    // tests make successfully.
    audiounitsim::failNext(audiounitsim::UnitOperation::setProperty, kAudioUnitErr_FormatNotSupported,
                           kAudioUnitProperty_StreamFormat);
    EXPECT_EQ(set(u, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1, kPlayThroughFormat),
              kAudioUnitErr_FormatNotSupported);
    EXPECT_EQ(set(u, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, AudioObjectID(4242)),
              kAudioUnitErr_InvalidPropertyValue);
    EXPECT_EQ(AudioOutputUnitStart(u), kAudioUnitErr_Uninitialized);
    ASSERT_EQ(set(u, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, mic), noErr);
    // Selecting the microphone is accepted as a property write; the missing output shows up only
    // when the unit initializes.
    EXPECT_EQ(AudioUnitInitialize(u), kAudioUnitErr_FailedInitialization); // a microphone cannot play

    const auto writes = audiounitsim::propertyWrites(u);
    // Refused writes are recorded as well. In order they are the 16-bit format, the device-side
    // format, the injected fault at index 2, device 4242, and the microphone at index 4. The
    // failed start and initialization add nothing.
    ASSERT_EQ(writes.size(), 5u);
    EXPECT_EQ(writes[2].status, kAudioUnitErr_FormatNotSupported);
    EXPECT_EQ(writes[4].property, kAudioOutputUnitProperty_CurrentDevice);
    EXPECT_EQ(writes[4].value, mic);
    AudioComponentInstanceDispose(u);

    // Armed before the unit exists, the fault survives its creation and property writes because it
    // waits for an initialize. It fires once, so the second attempt succeeds.
    audiounitsim::failNext(audiounitsim::UnitOperation::initialize, kAudioUnitErr_FailedInitialization);
    Tone tone;
    AudioUnit v = playUnit(kAudioUnitSubType_HALOutput, speaker, tone);
    EXPECT_EQ(AudioUnitInitialize(v), kAudioUnitErr_FailedInitialization);
    ASSERT_EQ(AudioUnitInitialize(v), noErr);
    audiounitsim::failNext(audiounitsim::UnitOperation::start, kAudioHardwareNotRunningError);
    EXPECT_EQ(AudioOutputUnitStart(v), kAudioHardwareNotRunningError);
    EXPECT_FALSE(audiounitsim::isRunning(v));
    // Running the device after the failed start shows that no callback was left attached to it.
    world().runCycles(speaker, 2);
    EXPECT_EQ(tone.calls, 0);
    AudioComponentInstanceDispose(v);
}

TEST_F(AudioUnits, VoiceProcessingUnitKeepsItsInputOnAndUsesBothDevices) {
    Tone tone;
    AudioUnit u = newUnit(kAudioUnitSubType_VoiceProcessingIO);
    EXPECT_EQ(set(u, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, UInt32(0)),
              kAudioUnitErr_PropertyNotWritable);
    ASSERT_EQ(set(u, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1, kPlayThroughFormat), noErr);
    ASSERT_EQ(set(u, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 1, mic), noErr);
    const AURenderCallbackStruct cb{toneRender, &tone};
    ASSERT_EQ(set(u, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, cb), noErr);
    ASSERT_EQ(set(u, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, kPlayThroughFormat), noErr);
    ASSERT_EQ(set(u, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, speaker), noErr);
    EXPECT_EQ(audiounitsim::subtype(u), kAudioUnitSubType_VoiceProcessingIO);
    AudioObjectID device = 0;
    UInt32 size = 4;
    // Reading element 1 after element 0 was given the speaker shows that the two elements keep
    // separate devices.
    ASSERT_EQ(
        AudioUnitGetProperty(u, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 1, &device, &size),
        noErr);
    EXPECT_EQ(device, mic);
    ASSERT_EQ(AudioUnitInitialize(u), noErr);
    ASSERT_EQ(AudioOutputUnitStart(u), noErr);
    world().runCycles(speaker, 4);
    EXPECT_EQ(tone.frames, 4u * 512);
    EXPECT_EQ(AudioComponentInstanceDispose(u), noErr); // stops first
}

TEST_F(AudioUnits, StopReturnsOnlyOnceCallbacksHaveStopped) {
    world().useRealTimeClock();
    Tone tone;
    AudioUnit u = playUnit(kAudioUnitSubType_HALOutput, speaker, tone);
    ASSERT_EQ(AudioUnitInitialize(u), noErr);
    ASSERT_EQ(AudioOutputUnitStart(u), noErr);
    // Callbacks now arrive on their own in real time, so the test polls. The deadline, shared by
    // both halves, keeps a silent unit from hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (tone.calls < 10 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_GE(tone.calls, 10);
    ASSERT_EQ(AudioOutputUnitStop(u), noErr);
    const int calls = tone.calls;
    // At 44100 Hz a 512-frame cycle lasts about 11.6 ms, so 50 ms leaves room for roughly four
    // cycles in which a late callback would show.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(tone.calls, calls);
    ASSERT_EQ(AudioUnitUninitialize(u), noErr);
    EXPECT_EQ(AudioComponentInstanceDispose(u), noErr);

    // A callback may stop its own unit.
    Tone self;
    AudioUnit v = playUnit(kAudioUnitSubType_HALOutput, speaker, self);
    // Set before the start, so the first callback already sees it. The stop then runs on the IO
    // thread inside the callback, where waiting for callbacks to finish would mean waiting for
    // itself.
    self.stopFrom = v;
    ASSERT_EQ(AudioUnitInitialize(v), noErr);
    ASSERT_EQ(AudioOutputUnitStart(v), noErr);
    while (self.calls < 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(2ms);
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(self.calls, 1);
    EXPECT_EQ(AudioComponentInstanceDispose(v), noErr);
}

} // namespace
