// How late the simulated audio hardware calls IO procs in real time: for each cycle, the time between the
// cycle's due host time (the proc's inNow) and the moment the proc runs. Several devices run at once, at
// their usual buffer sizes and at a small one.
//
//   audiohal_jitter [seconds per configuration, default 10]

#include <CoreAudio/AudioHardware.h>
#include <CoreAudio/AudioWorld.h>
#include <CoreAudio/HostTime.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// Written by one device's IO proc and read by run. The count tells how many leading entries of
// micros hold a measurement.
struct Lateness {
    std::vector<double> micros; // reserved up front: the proc only stores
    std::atomic<std::size_t> count{0};
};

// Runs once per IO cycle of a device, with that device's Lateness as its client data.
OSStatus measure(AudioObjectID, const AudioTimeStamp* now, const AudioBufferList*, const AudioTimeStamp*,
                 AudioBufferList*, const AudioTimeStamp*, void* data) {
    // The clock is read before anything else, so the proc's own work does not add to the lateness.
    const UInt64 t = AudioGetCurrentHostTime();
    auto* l = static_cast<Lateness*>(data);
    const std::size_t i = l->count.load(std::memory_order_relaxed);
    // Cycles beyond the prepared slots are dropped, because growing the vector would allocate
    // inside the callback.
    if (i < l->micros.size()) {
        // Both times become doubles before the subtraction, so a call ahead of its due time gives
        // a negative value instead of wrapping around.
        l->micros[i] = (double(t) - double(now->mHostTime)) / 1000.0;
        // Published after the entry is stored; the release pairs with the acquire load in run,
        // which then sees each entry it counts.
        l->count.store(i + 1, std::memory_order_release);
    }
    return noErr;
}

// The uids here must match the names run looks up. Only the buffer size varies between worlds.
std::string world(UInt32 frames) {
    const std::string f = std::to_string(frames);
    return R"({"devices": [
      {"uid": "Out", "output": [2], "sampleRate": 44100, "bufferFrames": )" +
           f + R"(},
      {"uid": "Mic", "input": [1], "sampleRate": 48000, "bufferFrames": )" +
           f + R"(,
       "signal": {"type": "tone", "frequency": 440, "amplitude": 0.05},
       "echo": {"from": "Out", "delay": 0.03, "gain": 0.3}},
      {"uid": "OvrelBGMDevice", "kind": "loopback", "version": 4, "bufferFrames": )" +
           f + R"(},
      {"uid": "Usb", "input": [2], "output": [2], "sampleRate": 48000, "bufferFrames": )" +
           f + R"(}
    ], "apps": [{"bundleID": "com.example.player", "signal": {"type": "tone", "frequency": 1000, "amplitude": 0.2}}]})";
}

void run(UInt32 frames, double seconds, bool alone) {
    auto& w = halsim::AudioWorld::shared();
    w.resetFromJSON(world(frames));
    w.useRealTimeClock();
    const std::vector<std::string> uids =
        alone ? std::vector<std::string>{"Usb"} : std::vector<std::string>{"Out", "Mic", "OvrelBGMDevice", "Usb"};
    // The single-device case replaces the whole world just set up, then selects the real-time
    // clock for the new one.
    if (alone) {
        w.resetFromJSON(R"({"devices": [{"uid": "Usb", "input": [2], "output": [2], "sampleRate": 48000,
                             "signal": {"type": "silence"}, "bufferFrames": )" +
                        std::to_string(frames) + "}]}");
        w.useRealTimeClock();
    }
    // Sized once and never resized, since the running procs hold pointers to these elements.
    std::vector<Lateness> lateness(uids.size());
    std::vector<AudioDeviceIOProcID> procs(uids.size());
    for (std::size_t i = 0; i < uids.size(); ++i) {
        // Slots must exist before the device starts. For 10 seconds at 512 frames this gives 937 +
        // 64 = 1001, the 64 being slack for extra cycles.
        lateness[i].micros.resize(static_cast<std::size_t>(seconds * 48000 / frames) + 64);
        const AudioObjectID d = w.deviceID(uids[i]);
        AudioDeviceCreateIOProcID(d, measure, &lateness[i], &procs[i]);
        AudioDeviceStart(d, procs[i]);
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    std::vector<double> all;
    for (std::size_t i = 0; i < uids.size(); ++i) {
        const AudioObjectID d = w.deviceID(uids[i]);
        // Each proc is stopped and destroyed before its measurements are collected, and before the
        // vector it writes to goes away.
        AudioDeviceStop(d, procs[i]);
        AudioDeviceDestroyIOProcID(d, procs[i]);
        const std::size_t n = lateness[i].count.load(std::memory_order_acquire);
        all.insert(all.end(), lateness[i].micros.begin(), lateness[i].micros.begin() + static_cast<long>(n));
    }
    std::sort(all.begin(), all.end());
    // Takes the sorted value at index p times the size, so p50 of 1000 values is entry 500. The
    // clamp keeps the index inside the list, and an empty list gives 0.
    auto pct = [&](double p) { return all.empty() ? 0.0 : all[std::min(all.size() - 1, std::size_t(p * all.size()))]; };
    double sum = 0;
    for (double v : all) {
        sum += v;
    }
    std::printf("%4u frames, %zu device(s): %6zu cycles  lateness µs: mean %7.1f  p50 %7.1f  p99 %7.1f  p99.9 %7.1f  "
                "max %8.1f\n",
                frames, uids.size(), all.size(), all.empty() ? 0 : sum / double(all.size()), pct(0.5), pct(0.99),
                pct(0.999), all.empty() ? 0.0 : all.back());
}

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    // One device at 512 frames comes first, as a baseline for the four-device runs.
    run(512, seconds, true);
    for (UInt32 frames : {512u, 128u}) {
        run(frames, seconds, false);
    }
    return 0;
}
