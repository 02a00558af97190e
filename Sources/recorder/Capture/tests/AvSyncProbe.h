#pragma once
// Audio-video sync measured end to end: on an Xvfb of its own, a white window is mapped over the black screen
// at the same host-clock moments as the simulated microphone starts a tone, and unmapped as the tone stops.
// The recording (transport-stream form) is then read back by ffmpeg: every flash starts where blackdetect ends
// a black stretch, every tone where silencedetect ends a silence, both on the file's own timeline. An offset
// is flash start minus tone start, so audio ahead of video is positive.

#include "recorder/Capture/HLSRecorder.h"

#include <AVFoundation/AVFoundation.h>
#include <CoreAudio/AudioWorld.h>
#include <TestSupport/CommandOutput.h>
#include <x11fixture/X11TestSupport.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace avsync {

struct Measurement {
    std::vector<double> flashes; // starts on the file's timeline, seconds
    std::vector<double> tones;
    std::vector<double> offsets; // per flash: flash start minus the nearest tone start
    std::string ffmpegErrors;    // what `ffmpeg -v error` said while decoding
};

// The values after `tag` on each line of ffmpeg's filter log ("silence_end: 1.23 | ...", "black_end:1.23 ...").
inline std::vector<double> valuesAfter(const std::string& log, const std::string& tag) {
    std::vector<double> values;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        for (auto at = line.find(tag); at != std::string::npos; at = line.find(tag, at + tag.size()))
            values.push_back(std::strtod(line.c_str() + at + tag.size(), nullptr));
    return values;
}

inline Measurement analyse(const std::filesystem::path& playlist) {
    Measurement m;
    m.ffmpegErrors =
        testsupport::commandOutput("ffmpeg -nostdin -v error -i '" + playlist.string() + "' -f null - 2>&1");
    const std::string log = testsupport::commandOutput(
        "ffmpeg -nostdin -v info -i '" + playlist.string() +
        "' -af silencedetect=noise=-30dB:d=0.05 -vf blackdetect=d=0.05:pix_th=0.2 -f null - 2>&1");
    m.flashes = valuesAfter(log, "black_end:");
    m.tones = valuesAfter(log, "silence_end: ");
    for (double flash : m.flashes) {
        double best = NAN;
        for (double tone : m.tones)
            if (std::isnan(best) || std::abs(flash - tone) < std::abs(best))
                best = flash - tone;
        m.offsets.push_back(best);
    }
    return m;
}

// Records `count` flashes, `period` apart, each `length` long, into directory (which must exist and be empty),
// and measures them. Needs ffmpeg and Xvfb; throws std::runtime_error when the recording cannot be made.
// The period is no whole number of frames, so that the flashes fall at every point between two screen grabs
// (as real content does) rather than always just after one.
inline Measurement record(const std::filesystem::path& directory, int count,
                          std::chrono::milliseconds period = std::chrono::milliseconds(810),
                          std::chrono::milliseconds length = std::chrono::milliseconds(150)) {
    using namespace std::chrono_literals;
    x11test::XvfbServer server({"320x240x24"});
    x11test::Fixture flash({"--size", "320x240", "--pos", "0,0", "--color", "ffffff", "--unmapped"});
    auto microphone = avf::AVCaptureDevice::defaultDeviceWithMediaType(avf::AVMediaTypeAudio);
    if (!microphone)
        throw std::runtime_error("no microphone");
    auto& world = halsim::AudioWorld::shared();
    const halsim::SignalSpec tone = halsim::SignalSpec::tone(1000, 0.5);
    world.setSignal(microphone->uniqueID(), halsim::SignalSpec::silence());

    auto recorder = HLSRecorder::create(directory.string(), 500000, 30, CGRectNull, 240, 320, false, false,
                                        CGMainDisplayID(), microphone, nullptr, 5.0, false, true);
    std::mutex mutex;
    std::condition_variable cv;
    bool started = false, finished = false;
    recorder->onStart = [&] {
        std::lock_guard lock(mutex);
        started = true;
        cv.notify_all();
    };
    recorder->onFinish = [&] {
        std::lock_guard lock(mutex);
        finished = true;
        cv.notify_all();
    };
    recorder->captureAVStream->start(true);
    recorder->resume();
    {
        std::unique_lock lock(mutex);
        if (!cv.wait_for(lock, 20s, [&] { return started; }))
            throw std::runtime_error("the recording did not start");
    }
    std::this_thread::sleep_for(500ms);
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        std::this_thread::sleep_until(next);
        // Both start at the same moment of the host clock: the window is on screen once the X server has
        // processed the map (the fixture answers after a sync), the tone from the microphone's next cycle.
        flash.command("map");
        world.setSignal(microphone->uniqueID(), tone);
        std::this_thread::sleep_until(next + length);
        flash.command("unmap");
        world.setSignal(microphone->uniqueID(), halsim::SignalSpec::silence());
        next += period;
    }
    std::this_thread::sleep_until(next);
    recorder->stop();
    {
        std::unique_lock lock(mutex);
        if (!cv.wait_for(lock, 30s, [&] { return finished; }))
            throw std::runtime_error("the recording did not finish");
    }
    recorder.reset();
    Measurement m = analyse(directory / "playlist.m3u8");
    // A black stretch that runs to the end of the file ends there too; that is no flash.
    if (m.flashes.size() > std::size_t(count)) {
        m.flashes.resize(std::size_t(count));
        m.offsets.resize(std::size_t(count));
    }
    return m;
}

} // namespace avsync
