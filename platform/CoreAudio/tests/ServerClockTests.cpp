// Input stamps on a private sound server: where each cycle's frames were captured on the host clock, measured
// from the server's timing information, however the server delivers them.
#include "HALTestSupport.h"
#include "ServerTestSupport.h"

#include <CoreAudio/AudioHardware.h>
#include <CoreAudio/HostTime.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

using namespace haltest;
using servertest::PrivateSoundServer;

namespace {

struct Stamps {
    struct Cycle {
        double sampleTime, host, scalar, called;
        UInt32 frames;
    };
    std::mutex mutex;
    std::vector<Cycle> cycles;
    static OSStatus proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp* t,
                         AudioBufferList*, const AudioTimeStamp*, void* user) {
        auto* s = static_cast<Stamps*>(user);
        const double called = double(AudioGetCurrentHostTime());
        const UInt32 frames = in->mNumberBuffers ? in->mBuffers[0].mDataByteSize / 4 /
                                                       std::max<UInt32>(in->mBuffers[0].mNumberChannels, 1)
                                                 : 0;
        std::lock_guard lock(s->mutex);
        const double scalar = (t->mFlags & kAudioTimeStampRateScalarValid) ? t->mRateScalar : 0;
        s->cycles.push_back({t->mSampleTime, double(t->mHostTime), scalar, called, frames});
        return noErr;
    }
};

struct Case {
    const char* device;
    double seconds;
    // The spans at the start and the end whose soonest arrival is compared: a whole sweep of the phase between
    // the server's deliveries and our cycles (511 frames against 512 sweep a cycle in 6 s), whose minimum then
    // depends on the stamps alone.
    double window;
};
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.device;
}

// One server for the process: the backend connects once.
class ServerClock : public ::testing::TestWithParam<Case> {
protected:
    static void SetUpTestSuite() {
        if (PrivateSoundServer::available()) {
            server_ = new PrivateSoundServer();
            setenv("OVREL_SIM_AUDIO_PLUGINS", (server_->folder() + "/plugins").c_str(), 1);
        }
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    static PrivateSoundServer* server_;
};
PrivateSoundServer* ServerClock::server_ = nullptr;

// The server's sine source delivers in bursts of two seconds, the loopback device (a null sink's monitor) in
// the sink's blocks; our cycles then come back to back. Their stamps must still step by one cycle's duration
// on the host clock, lie before the call that delivers them, and say how fast the device's clock runs.
TEST_P(ServerClock, InputStampsStepByTheCyclesDurationHoweverTheServerDelivers) {
    if (!server_) {
        GTEST_SKIP() << "no pulseaudio, pactl or pacat on this machine";
    }
    if (std::string(GetParam().device) == "OvrelBGMDevice") {
        const std::string bin = OVREL_TEST_BIN_DIR;
        const std::string out = servertest::run("sh '" + bin + "/install_ovrel_bgm.sh' '" + bin +
                                                "/Ovrel Background Music Device.driver' 2>&1");
        ASSERT_NE(out.find("installed"), std::string::npos) << out;
    }
    const auto microphone = deviceForUID(GetParam().device);
    ASSERT_NE(microphone, 0u);
    Stamps stamps;
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(microphone, Stamps::proc, &stamps, &proc), noErr);
    ASSERT_EQ(AudioDeviceStart(microphone, proc), noErr);
    std::this_thread::sleep_for(std::chrono::duration<double>(GetParam().seconds));
    ASSERT_EQ(AudioDeviceStop(microphone, proc), noErr);
    ASSERT_EQ(AudioDeviceDestroyIOProcID(microphone, proc), noErr);

    std::lock_guard lock(stamps.mutex);
    ASSERT_GT(stamps.cycles.size(), 100u);
    // The null sink's own time line moves by one of its blocks now and then (its frames then come a block
    // early for their count, and the stamps follow): one such step is allowed, no more and no larger.
    const double cycle = 512 * 1e9 / 44100;
    double worstStep = 0, worstAge = 0, earliest = 1e18;
    int blockSteps = 0;
    for (std::size_t i = 1; i < stamps.cycles.size(); ++i) {
        const auto& a = stamps.cycles[i - 1];
        const auto& b = stamps.cycles[i];
        ASSERT_EQ(b.sampleTime, a.sampleTime + a.frames) << "cycle " << i;
        const double step = b.host - a.host - a.frames * 1e9 / 44100;
        if (std::abs(step) >= 5e6 && std::abs(step) < cycle + 1e6 && blockSteps == 0) {
            ++blockSteps;
            continue;
        }
        worstStep = std::max(worstStep, std::abs(step));
        worstAge = std::max(worstAge, b.called - b.host);
        earliest = std::min(earliest, b.called - b.host);
    }
    // How soon after its capture a cycle arrives, at the best, over the first and the last window: the same,
    // when the stamps follow the device's clock (a null sink runs fast while a client plays into it).
    auto soonest = [&](double from, double to) {
        double best = 1e18;
        for (const auto& c : stamps.cycles) {
            if (c.called >= from && c.called < to) {
                best = std::min(best, c.called - c.host);
            }
        }
        return best;
    };
    const double begin = stamps.cycles.front().called, end = stamps.cycles.back().called;
    const double window = GetParam().window * 1e9;
    const double early = soonest(begin, begin + window), late = soonest(end - window, end + 1);
    std::printf("block steps %d, worst step %.3f ms, age %.1f..%.1f ms, soonest %.1f then %.1f ms, scalar %.6f\n",
                blockSteps, worstStep / 1e6, earliest / 1e6, worstAge / 1e6, early / 1e6, late / 1e6, stamps.cycles.back().scalar);
    EXPECT_LT(worstStep, 5e6) << "ns";
    EXPECT_LT(std::abs(late - early), 8e6 + blockSteps * cycle) << "ns";
    EXPECT_GT(earliest, 0) << "a frame is delivered after it was captured";
    EXPECT_GT(stamps.cycles.back().scalar, 0.99);
    EXPECT_LT(stamps.cycles.back().scalar, 1.01);
}

INSTANTIATE_TEST_SUITE_P(Devices, ServerClock, ::testing::Values(Case{"microphone", 6, 3}, Case{"OvrelBGMDevice", 18, 6}),
                         [](const auto& info) { return std::string(info.param.device); });

} // namespace
