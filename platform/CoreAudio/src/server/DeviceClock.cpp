#include "DeviceClock.h"

#include <CoreAudio/HostTime.h>

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cmath>

namespace halsim::detail {

namespace {
// A measured clock further off than this is a measurement gone wrong (a stall), not a clock.
constexpr double kMaxDrift = 0.01;
// Below this span the slope is too noisy to use: the nominal rate holds meanwhile.
constexpr double kMinSpanNanos = 8e9;
constexpr double kBinNanos = 2e9;
// How long the first observations are watched before the line is used.
constexpr double kSettleNanos = 0.75e9;
// How fast the line may rise towards late observations: 1 ms a second.
constexpr double kCreep = 0.001;
} // namespace

void DeviceClock::reset(double nominalRate) {
    nominalNanos_ = 1e9 / (nominalRate > 0 ? nominalRate : 44100);
    framesRead_ = 0;
    first_ = count_ = 0;
    haveLine_ = false;
    settled_ = false;
    sequence_.fetch_add(1);
    frame0_.store(0);
    host0_.store(0);
    nanosPerFrame_.store(nominalNanos_);
    sequence_.store(0);
}

void DeviceClock::read(pa_stream* stream, std::size_t frames) {
    // The chunk's last frame had been captured by now, and earlier by the source's own latency where the
    // server knows it.
    double sourceLatency = 0;
    if (const pa_timing_info* timing = pa_stream_get_timing_info(stream); timing && timing->source_usec < 500000) {
        sourceLatency = static_cast<double>(timing->source_usec) * 1e3;
    }
    framesRead_ += frames;
    observe(static_cast<double>(framesRead_), static_cast<double>(AudioGetCurrentHostTime()) - sourceLatency);
}

void DeviceClock::observe(double frame, double host) {
    // The slope: least squares over the window's observations, once it spans long enough.
    const bool spaced = count_ == 0 || host - points_[(first_ + count_ - 1) % kCapacity].host >= kSpacingNanos;
    if (spaced) {
        if (count_ == kCapacity) {
            first_ = (first_ + 1) % kCapacity;
            --count_;
        }
        points_[(first_ + count_) % kCapacity] = Point{frame, host};
        ++count_;
        while (count_ > 2 && host - points_[first_].host > kWindowNanos) {
            first_ = (first_ + 1) % kCapacity;
            --count_;
        }
    }
    // Fitted to the earliest observation of each bin of kBinNanos, so that a burst's late ones weigh nothing.
    double slope = nominalNanos_;
    if (host - points_[first_].host >= kMinSpanNanos) {
        std::array<Point, kCapacity> early{};
        std::size_t bins = 0;
        double bin = -1;
        for (std::size_t i = 0; i < count_; ++i) {
            const Point& p = points_[(first_ + i) % kCapacity];
            const double b = std::floor(p.host / kBinNanos);
            if (b != bin) {
                bin = b;
                early[bins++] = p;
            } else if (p.host - p.frame * nominalNanos_ <
                       early[bins - 1].host - early[bins - 1].frame * nominalNanos_) {
                early[bins - 1] = p;
            }
        }
        double meanFrame = 0, meanHost = 0;
        for (std::size_t i = 0; i < bins; ++i) {
            meanFrame += early[i].frame;
            meanHost += early[i].host;
        }
        meanFrame /= static_cast<double>(bins);
        meanHost /= static_cast<double>(bins);
        double sxy = 0, sxx = 0;
        for (std::size_t i = 0; i < bins; ++i) {
            sxy += (early[i].frame - meanFrame) * (early[i].host - meanHost);
            sxx += (early[i].frame - meanFrame) * (early[i].frame - meanFrame);
        }
        if (bins >= 4 && sxx > 0) {
            slope = std::clamp(sxy / sxx, nominalNanos_ * (1 - kMaxDrift), nominalNanos_ * (1 + kMaxDrift));
        }
    }
    // The offset: a frame was captured no later than it arrived, so the line drops at once to an observation
    // below it, and rises only slowly towards those above it (which are late by the server's scheduling).
    double at = host;
    if (!haveLine_) {
        firstHost_ = host;
    } else if (host - firstHost_ >= kSettleNanos) {
        settled_ = true;
    }
    if (haveLine_) {
        const double predicted = lineHost_ + (frame - lineFrame_) * lineSlope_;
        at = std::min(host, predicted + kCreep * std::max(0.0, frame - lineFrame_) * lineSlope_);
    }
    haveLine_ = true;
    lineFrame_ = frame;
    lineHost_ = at;
    lineSlope_ = slope;
    publish(frame, at, slope);
}

// A sequence lock over atomics, every access sequentially consistent: the reader's two reads of the count
// bracket its reads of the line in the one total order, so an even count read twice unchanged means a whole line.
void DeviceClock::publish(double frame, double host, double nanosPerFrame) {
    const UInt64 s = sequence_.load();
    sequence_.store(s + 1);
    frame0_.store(frame);
    host0_.store(host);
    nanosPerFrame_.store(nanosPerFrame);
    sequence_.store(s + 2);
}

double DeviceClock::hostAt(double frame, bool* observed) const {
    for (;;) {
        const UInt64 before = sequence_.load();
        const double f0 = frame0_.load();
        const double h0 = host0_.load();
        const double step = nanosPerFrame_.load();
        if (before % 2 == 0 && sequence_.load() == before) {
            if (observed) {
                *observed = before > 0;
            }
            return h0 + (frame - f0) * step;
        }
    }
}

double DeviceClock::rateScalar() const {
    return nanosPerFrame_.load() / nominalNanos_;
}

} // namespace halsim::detail
