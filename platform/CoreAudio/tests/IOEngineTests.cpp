/*
 * Checks when the engine calls IO procs, how it stamps each cycle, and which samples pass between
 * devices, applications and files. A typical test starts a Probe on a device, moves the manual
 * clock with runCycles or advance, calls finish and then inspects what the probe recorded. The
 * expectations share one timing model: a cycle is 512 frames, input is stamped one cycle before
 * now, and output is stamped at now. The tests that use WAV files also need the sox command on the
 * machine.
 */
#include "HALTestSupport.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <unistd.h>

namespace {

using namespace haltest;

// Records every call of an IO proc and optionally writes a pattern to the output.
struct Probe {
    // One entry per call in each list, so index k describes the same cycle in all three.
    std::vector<AudioTimeStamp> now, inputTime, outputTime;
    std::vector<float> input; // first channel of the first input buffer
    std::vector<UInt32> frames;
    // When empty, probeProc leaves the output buffers as it received them.
    std::function<float(SInt64 frame)> output; // by output sample time
    // A negative value means the proc never stops itself. Otherwise it stops during the call that
    // brings the count to this number.
    int stopAfter = -1;
    AudioObjectID device = 0;
    // Filled in by start before IO begins, because probeProc needs it to stop itself.
    AudioDeviceIOProcID id = nullptr;
};

// Copies the stamps and samples into the Probe, so the test can examine them after the call has
// returned.
OSStatus probeProc(AudioObjectID device, const AudioTimeStamp* now, const AudioBufferList* in,
                   const AudioTimeStamp* inTime, AudioBufferList* out, const AudioTimeStamp* outTime, void* data) {
    auto* p = static_cast<Probe*>(data);
    p->now.push_back(*now);
    p->inputTime.push_back(*inTime);
    p->outputTime.push_back(*outTime);
    // An output-only device such as the speaker has no input buffers, so buffer 0 can't be
    // assumed.
    if (in->mNumberBuffers > 0) {
        const auto& b = in->mBuffers[0];
        const UInt32 n = b.mDataByteSize / 4 / b.mNumberChannels;
        p->frames.push_back(n);
        for (UInt32 i = 0; i < n; ++i) {
            // Steps over whole frames in the interleaved data, which picks the first channel.
            p->input.push_back(static_cast<const float*>(b.mData)[i * b.mNumberChannels]);
        }
    }
    if (p->output) {
        for (UInt32 k = 0; k < out->mNumberBuffers; ++k) {
            auto& b = out->mBuffers[k];
            const UInt32 n = b.mDataByteSize / 4 / b.mNumberChannels;
            for (UInt32 i = 0; i < n; ++i) {
                for (UInt32 c = 0; c < b.mNumberChannels; ++c) {
                    // Each channel of a frame gets the same value. The argument is an absolute
                    // sample time, so the pattern runs on across cycles: with an output time of
                    // 1024, frame 3 asks for output(1027).
                    static_cast<float*>(b.mData)[i * b.mNumberChannels + c] =
                        p->output(static_cast<SInt64>(outTime->mSampleTime) + i);
                }
            }
        }
        if (out->mNumberBuffers > 0) {
            const auto& b = out->mBuffers[0];
            p->frames.push_back(b.mDataByteSize / 4 / b.mNumberChannels);
        }
    }
    // The current call is already recorded here, so it counts towards the limit.
    if (p->stopAfter >= 0 && static_cast<int>(p->now.size()) >= p->stopAfter) {
        EXPECT_EQ(AudioDeviceStop(device, p->id), noErr); // from the IO thread itself: no wait
    }
    return noErr;
}

// The probe's address becomes the client data, so the probe must stay in place until the proc is
// destroyed. A failed ASSERT leaves only this function, not the calling test.
void start(Probe& p, AudioObjectID device) {
    p.device = device;
    ASSERT_EQ(AudioDeviceCreateIOProcID(device, probeProc, &p, &p.id), noErr);
    ASSERT_EQ(AudioDeviceStart(device, p.id), noErr);
}

// EXPECT is used so that the proc is still destroyed when stopping it fails.
void finish(Probe& p) {
    EXPECT_EQ(AudioDeviceStop(p.device, p.id), noErr);
    EXPECT_EQ(AudioDeviceDestroyIOProcID(p.device, p.id), noErr);
}

class IOEngine : public HALTest {};

TEST_F(IOEngine, ManualCyclesDeliverEveryFrameWithConsistentStamps) {
    Probe p;
    start(p, mic);
    ASSERT_TRUE(world().runCycles(mic, 10));
    finish(p);
    ASSERT_EQ(p.now.size(), 10u);
    EXPECT_EQ(p.input.size(), 10u * 512);
    // The sample clock's start value is not assumed to be 0; later stamps are compared relative to
    // this one.
    const double first = p.inputTime[0].mSampleTime;
    for (std::size_t k = 0; k < p.now.size(); ++k) {
        const auto& in = p.inputTime[k];
        EXPECT_EQ(in.mFlags & kAudioTimeStampSampleHostTimeValid, kAudioTimeStampSampleHostTimeValid);
        EXPECT_EQ(in.mSampleTime, first + 512.0 * double(k)); // no gap, no overlap
        EXPECT_EQ(p.now[k].mSampleTime, in.mSampleTime + 512);
        const double hostDelta = double(p.now[k].mHostTime) - double(in.mHostTime);
        // Host time is compared in nanoseconds: 512 frames at 44100 Hz last about 11,609,977 ns.
        // The tolerance of 1 absorbs rounding to whole ticks.
        EXPECT_NEAR(hostDelta, 512 / 44100.0 * 1e9, 1.0);
        EXPECT_EQ(p.outputTime[k].mSampleTime, p.now[k].mSampleTime);
        if (k > 0) {
            EXPECT_NEAR(double(in.mHostTime) - double(p.inputTime[k - 1].mHostTime), 512 / 44100.0 * 1e9, 1.0);
        }
    }
    // The microphone's tone: 440 Hz at 0.05, sampled at the stamps' times.
    float peak = 0;
    for (float v : p.input) {
        peak = std::max(peak, std::abs(v));
    }
    // At 440 Hz there are about 100 samples per period, so one of them falls close enough to the
    // crest for this tolerance.
    EXPECT_NEAR(peak, 0.05f, 0.001f);
    EXPECT_EQ(world().runCycles(mic, 1), false); // stopped: nothing runs any more
}

TEST_F(IOEngine, ProcStoppingItselfGetsNoFurtherCalls) {
    Probe p;
    p.stopAfter = 3;
    start(p, mic);
    // One second holds about 86 cycles at 44100 Hz, so a stop that didn't take effect would show
    // clearly.
    world().advance(std::chrono::seconds(1));
    EXPECT_EQ(p.now.size(), 3u);
    // The proc has already stopped itself, so it is only destroyed here and finish isn't used.
    EXPECT_EQ(AudioDeviceDestroyIOProcID(mic, p.id), noErr);
}

TEST_F(IOEngine, OutputDeviceRecordsWhatWasRenderedOneCycleLater) {
    Probe p;
    // The ramp repeats every 1000 frames, which is not a multiple of 512, so output shifted by a
    // whole cycle would not match.
    p.output = [](SInt64 frame) { return float(frame % 1000) / 1000.0f; };
    start(p, speaker);
    world().runCycles(speaker, 5);
    finish(p);
    const auto played = world().playedFrames("BuiltInSpeakerDevice");
    // The recording is interleaved stereo: 5 cycles of 512 frames give 5120 values.
    ASSERT_EQ(played.size(), 5u * 512 * 2);
    // Recorded frame i belongs to sample time base + i. The first output stamp is base + 512,
    // which is why rendered data starts at frame 512.
    const auto base = static_cast<SInt64>(p.inputTime[0].mSampleTime);
    for (SInt64 i = 0; i < 5 * 512; ++i) {
        const float expected = i < 512 ? 0.0f : float((base + i) % 1000) / 1000.0f; // the first cycle: not rendered yet
        ASSERT_EQ(played[std::size_t(i) * 2], expected) << i;
        ASSERT_EQ(played[std::size_t(i) * 2 + 1], expected) << i;
    }
}

TEST_F(IOEngine, LoopbackInputIsWhatItsClientsPlayed) {
    Probe writer, reader;
    // Fractions of 512 are exact in a float, so the samples can be compared without a tolerance.
    writer.output = [](SInt64 frame) { return float(frame % 512) / 512.0f; };
    start(writer, loopback);
    start(reader, loopback);
    world().startApp("com.example.player", halsim::SignalSpec::tone(1000, 0.0)); // silent, but a client
    world().runCycles(loopback, 4);
    finish(writer);
    finish(reader);
    const auto base = static_cast<SInt64>(reader.inputTime[0].mSampleTime);
    ASSERT_EQ(reader.input.size(), 4u * 512);
    // The first cycle is skipped, since the writer's first output is stamped one cycle after the
    // reader's first input.
    for (SInt64 i = 512; i < 4 * 512; ++i) {
        ASSERT_EQ(reader.input[std::size_t(i)], float((base + i) % 512) / 512.0f) << i;
    }
}

TEST_F(IOEngine, MicrophoneHearsADelayedScaledEchoOfAnOutput) {
    // Silences the microphone's own tone, so that the echo is all that remains in its input.
    ASSERT_TRUE(world().setSignal("BuiltInMicrophoneDevice", halsim::SignalSpec::silence()));
    // A delay of 0.01 s is 441 frames at 44100 Hz, and a gain of 0.5 turns 0.8 into 0.4.
    ASSERT_TRUE(world().setEcho("BuiltInMicrophoneDevice", halsim::EchoSpec{"BuiltInSpeakerDevice", 0.01, 0.5}));
    Probe speakerProbe, micProbe;
    speakerProbe.output = [](SInt64) { return 0.8f; };
    start(speakerProbe, speaker);
    start(micProbe, mic);
    // The microphone is the device named here, but the speaker's proc must be served as well for
    // an echo to be heard.
    world().runCycles(mic, 6);
    finish(speakerProbe);
    finish(micProbe);
    // The speaker plays 0.8 from its second cycle on; the microphone hears half of it 441 frames later.
    const std::size_t onset = 512 + 441;
    ASSERT_GT(micProbe.input.size(), onset + 100);
    for (std::size_t i = 0; i < micProbe.input.size(); ++i) {
        ASSERT_FLOAT_EQ(micProbe.input[i], i < onset ? 0.0f : 0.4f) << i;
    }
}

TEST_F(IOEngine, ApplicationsFollowTheDefaultOutput) {
    const auto app = world().startApp("com.example.player", halsim::SignalSpec::tone(440, 0.25));
    EXPECT_EQ(world().appDevice(app), speaker);
    world().advance(std::chrono::milliseconds(100));
    ASSERT_EQ(setU32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, headset), noErr);
    EXPECT_EQ(world().appDevice(app), headset);
    world().advance(std::chrono::milliseconds(100));
    world().stopApp(app);
    const auto onSpeaker = world().playedFrames("BuiltInSpeakerDevice");
    const auto onHeadset = world().playedFrames("USBHeadset");
    // Halving the interleaved size gives frames. 0.1 s is 4410 frames, which is not a whole number
    // of cycles, so up to one cycle of difference is allowed.
    EXPECT_NEAR(double(onSpeaker.size()) / 2, 0.1 * 44100, 512);
    EXPECT_NEAR(double(onHeadset.size()) / 2, 0.1 * 48000, 512);
    float peak = 0;
    for (float v : onHeadset) {
        peak = std::max(peak, std::abs(v));
    }
    // The peak is the application's own amplitude: the headset's volume of 0.8 doesn't scale the
    // played frames.
    EXPECT_NEAR(peak, 0.25f, 0.001f);
}

TEST_F(IOEngine, RateChangeKeepsSampleTimeContinuous) {
    Probe p;
    start(p, speaker);
    world().runCycles(speaker, 2);
    ASSERT_TRUE(world().setNominalSampleRate("BuiltInSpeakerDevice", 48000.0));
    world().runCycles(speaker, 2);
    finish(p);
    ASSERT_EQ(p.now.size(), 4u);
    for (std::size_t k = 1; k < 4; ++k) {
        // Sample time counts frames, so a cycle advances it by 512 at either rate.
        EXPECT_EQ(p.inputTime[k].mSampleTime, p.inputTime[k - 1].mSampleTime + 512);
    }
    // The last cycle lies wholly after the change, so its 512 frames last about 10,666,667 ns
    // instead of 11,609,977.
    EXPECT_NEAR(double(p.now[3].mHostTime - p.inputTime[3].mHostTime), 512 / 48000.0 * 1e9, 1.0);
}

TEST_F(IOEngine, UnpluggedDeviceStopsItsProcs) {
    Probe p;
    start(p, headset);
    world().runCycles(headset, 2);
    ASSERT_TRUE(world().removeDevice("USBHeadset"));
    world().advance(std::chrono::seconds(1));
    // The second that passed after the removal must add no calls.
    EXPECT_EQ(p.now.size(), 2u);
    EXPECT_EQ(AudioDeviceStart(headset, p.id), kAudioHardwareBadDeviceError);
    // Starting on the removed device fails, but the proc registration can still be released.
    EXPECT_EQ(AudioDeviceDestroyIOProcID(headset, p.id), noErr);
}

TEST_F(IOEngine, StartFaultAndBadArguments) {
    Probe p;
    ASSERT_EQ(AudioDeviceCreateIOProcID(mic, probeProc, &p, &p.id), noErr);
    world().failNext(mic, FourCC("strt"), halsim::Operation::any, kAudioHardwareNotRunningError);
    EXPECT_EQ(AudioDeviceStart(mic, p.id), kAudioHardwareNotRunningError);
    EXPECT_EQ(AudioDeviceStart(speaker, p.id), kAudioHardwareIllegalOperationError); // another device's proc
    AudioDeviceIOProcID none = nullptr;
    EXPECT_EQ(AudioDeviceCreateIOProcID(4242, probeProc, &p, &none), kAudioHardwareBadDeviceError);
    // The failed starts leave the proc registered, so it still has to be destroyed.
    EXPECT_EQ(AudioDeviceDestroyIOProcID(mic, p.id), noErr);
}

TEST_F(IOEngine, WavRecordOfAnOutputDeviceMeasuresAsPlayed) {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/halwavXXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string wav = std::string(dir) + "/speaker.wav";
    halsim::DeviceSpec spec;
    spec.uid = "RecordedOutput";
    spec.name = "Recorded Output";
    spec.outputStreams = {2};
    spec.sampleRate = 48000;
    spec.recordWavPath = wav;
    ASSERT_NE(world().addDevice(spec), 0u);
    ASSERT_TRUE(world().setDefaultOutput("RecordedOutput"));
    const auto app = world().startApp("com.example.player", halsim::SignalSpec::tone(1000, 0.5));
    world().advance(std::chrono::seconds(1));
    world().stopApp(app);

    // sox prints the stat report on its error stream, so that is merged into the output the pipe
    // reads.
    const std::string command = "sox '" + wav + "' -n remix 1 stat 2>&1"; // stat's frequency is per channel
    // The deleter is pclose, which closes the pipe and waits for the command to end.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    ASSERT_TRUE(pipe);
    std::string report;
    char line[256];
    while (fgets(line, sizeof line, pipe.get())) {
        report += line;
    }
    // Finds a label and parses the number after the next colon. The names must match the report's
    // spacing exactly. A missing label fails the test, prints the report and yields 0.
    auto field = [&](const std::string& name) {
        const auto at = report.find(name);
        EXPECT_NE(at, std::string::npos) << report;
        return at == std::string::npos ? 0.0 : std::atof(report.c_str() + report.find(':', at) + 1);
    };
    EXPECT_NEAR(field("Length (seconds)"), 1.0, 0.02);
    EXPECT_NEAR(field("RMS     amplitude"), 0.5 / std::sqrt(2.0), 0.01);
    EXPECT_NEAR(field("Rough   frequency"), 1000, 20);
    std::remove(wav.c_str());
    // rmdir removes only an empty directory, so the file has to be deleted first.
    rmdir(dir);
}

} // namespace

namespace {

using namespace haltest;

TEST_F(IOEngine, MicrophoneCanPlayAWavFile) {
    char dir[] = "/tmp/halwavinXXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string wav = std::string(dir) + "/voice.wav";
    // The file is made at 22050 Hz while the microphone runs at 44100, so playback has to convert
    // the rate too.
    ASSERT_EQ(std::system(("sox -n -r 22050 -c 1 -b 16 '" + wav + "' synth 0.1 sine 300 vol 0.5").c_str()), 0);
    ASSERT_TRUE(world().setSignal("BuiltInMicrophoneDevice", halsim::SignalSpec::wav(wav, false)));
    Probe p;
    start(p, mic);
    world().runCycles(mic, 20); // 0.23 s: the file and then silence
    finish(p);
    const std::size_t fileFrames = std::size_t(0.1 * 44100);
    std::vector<std::size_t> ups;
    float peak = 0;
    for (std::size_t i = 1; i < fileFrames; ++i) {
        // A step from negative to non-negative marks the start of a period, which makes the pitch
        // measurable without knowing the phase.
        if (p.input[i - 1] < 0 && p.input[i] >= 0) {
            ups.push_back(i);
        }
        peak = std::max(peak, std::abs(p.input[i]));
    }
    ASSERT_GE(ups.size(), 10u);
    // n crossings enclose n - 1 periods. At 300 Hz a period is 147 frames, so 30 crossings span 29
    // * 147 = 4263 frames, and 29 * 44100 / 4263 = 300.
    EXPECT_NEAR(double(ups.size() - 1) * 44100 / double(ups.back() - ups.front()), 300, 3);
    EXPECT_NEAR(peak, 0.5f, 0.01f);
    // Ten frames of slack let the converted signal end slightly late before exact silence is
    // required.
    for (std::size_t i = fileFrames + 10; i < p.input.size(); ++i) {
        ASSERT_EQ(p.input[i], 0.0f) << i; // not looped
    }
    std::remove(wav.c_str());
    rmdir(dir);
}

} // namespace
