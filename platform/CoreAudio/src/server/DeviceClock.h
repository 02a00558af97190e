#pragma once
// Where a server stream's frames lie on the host clock. Each read tells that the frames so far had been
// captured by then (earlier by the source's latency, from the server's timing information). Those
// observations, late by the server's scheduling and its bursts of delivery, are smoothed into a straight line:
// its slope, by least squares over the last 25 s, is the device's clock against the host clock; its offset
// follows the earliest observations (a frame is never delivered before it was captured). The main loop's
// thread observes; the IO thread reads the line without a lock.

#include <CoreAudioTypes/CoreAudioTypes.h>

#include <array>
#include <atomic>
#include <cstddef>

struct pa_stream;

namespace halsim::detail {

class DeviceClock {
public:
    void reset(double nominalRate);
    // Main-loop thread: a chunk of `frames` frames was read from the record stream.
    void read(pa_stream* stream, std::size_t frames);
    // Any thread: a frame's capture time (host nanoseconds), with `observed` false before the first read.
    // The frame counts from the stream's first frame.
    double hostAt(double frame, bool* observed = nullptr) const;
    // Any thread: whether the observations span long enough for the line to stand (a stream's first deliveries
    // may come in a burst, ahead of time or behind it, that the line only finds at its end).
    bool settled() const { return settled_.load(); }
    // Host time per frame against the nominal, as in a time stamp's rate scalar: below 1 for a fast clock.
    double rateScalar() const;

    // The line alone: by host time `host`, the frames before `frame` had been captured.
    void observe(double frame, double host);

private:
    void publish(double frame, double host, double nanosPerFrame);

    double nominalNanos_ = 1e9 / 44100;
    UInt64 framesRead_ = 0;
    // Observations, one per kSpacing at the most, over the last kWindow; the main loop's thread only.
    static constexpr std::size_t kCapacity = 512;
    static constexpr double kSpacingNanos = 50e6;
    static constexpr double kWindowNanos = 25e9;
    struct Point {
        double frame, host;
    };
    std::array<Point, kCapacity> points_{};
    std::size_t first_ = 0, count_ = 0;
    bool haveLine_ = false;
    double firstHost_ = 0;
    std::atomic<bool> settled_{false};
    double lineFrame_ = 0, lineHost_ = 0, lineSlope_ = 0;

    // The line, published under a sequence count (odd while it changes).
    std::atomic<UInt64> sequence_{0};
    std::atomic<double> frame0_{0}, host0_{0}, nanosPerFrame_{1e9 / 44100};
};

} // namespace halsim::detail
