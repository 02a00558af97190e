/*
 * Builds a synthetic echo recording, runs it frame by frame through a caller's processor and
 * scores what comes out. makeScenario draws its random values from one seeded generator and keeps
 * the echo and the near-end talk beside their sum, because measureErle sorts frames by those
 * separate parts, which the mixed microphone signal no longer shows. runFrames works on copies, so
 * the scenario is unchanged when the output is measured. measureErle pairs output and scenario by
 * sample index, so the output must start at the scenario's first sample.
 */
#include "EchoScenario.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>

namespace aecerle {
namespace {

// Second-order section from the usual bilinear-transform designs, run in direct form I.
class Biquad {
public:
    static Biquad lowPass(double rate, double hz) { return design(rate, hz, false); }
    static Biquad highPass(double rate, double hz) { return design(rate, hz, true); }

    double operator()(double x) {
        const double y = b0_ * x + b1_ * x1_ + b2_ * x2_ - a1_ * y1_ - a2_ * y2_;
        // The older value moves first: with the two lines swapped, both delays would hold the
        // newest sample.
        x2_ = x1_;
        x1_ = x;
        y2_ = y1_;
        y1_ = y;
        return y;
    }

private:
    static Biquad design(double rate, double hz, bool high) {
        const double w = 2 * std::numbers::pi * hz / rate;
        const double alpha = std::sin(w) / std::numbers::sqrt2; // 1 / (2Q) with Q = 1/sqrt(2)
        const double c = std::cos(w);
        const double a0 = 1 + alpha;
        Biquad f;
        // The low-pass has gain 1 at 0 Hz: its numerator sums to 2(1 - c), as does its
        // denominator. The high-pass numerator sums to 0 there, so it blocks a constant.
        f.b1_ = (high ? -(1 + c) : (1 - c)) / a0;
        f.b0_ = f.b2_ = (high ? (1 + c) : (1 - c)) / 2 / a0;
        f.a1_ = -2 * c / a0;
        f.a2_ = (1 - alpha) / a0;
        return f;
    }

    // These defaults pass the input through unchanged until design() sets the coefficients.
    double b0_ = 1, b1_ = 0, b2_ = 0, a1_ = 0, a2_ = 0;
    double x1_ = 0, x2_ = 0, y1_ = 0, y2_ = 0;
};

// Noise in the telephone band (200-3400 Hz, fourth order each side), so that it fits every rate, scaled to
// unit power.
std::vector<double> bandLimitedNoise(size_t n, double rate, std::mt19937& rng) {
    std::normal_distribution<double> gauss(0.0, 1.0);
    // Each section keeps its own past samples, so the cascade needs two objects per side; one
    // object called twice would mix the states.
    Biquad hp1 = Biquad::highPass(rate, 200), hp2 = Biquad::highPass(rate, 200);
    Biquad lp1 = Biquad::lowPass(rate, 3400), lp2 = Biquad::lowPass(rate, 3400);
    std::vector<double> out(n);
    double power = 0;
    for (auto& s : out) {
        s = lp2(lp1(hp2(hp1(gauss(rng)))));
        power += s * s;
    }
    // Mean power 1 makes an envelope value the RMS level of the burst: 0.1 gives noise at -20 dB.
    // An empty signal skips the division by zero.
    const double scale = n ? 1.0 / std::sqrt(power / static_cast<double>(n)) : 1.0;
    for (auto& s : out) {
        s *= scale;
    }
    return out;
}

// Adds one burst of amplitude `level` to envelope[begin, end), with 5 ms raised-cosine edges against clicks.
void addBurst(std::vector<double>& envelope, size_t begin, size_t end, double level, double rate) {
    end = std::min(end, envelope.size());
    if (begin >= end) {
        return;
    }
    // 80 samples at 16 kHz. A burst shorter than two ramps gets half its length for each, so the
    // edges meet without overlapping.
    const size_t ramp = std::min(static_cast<size_t>(0.005 * rate), (end - begin) / 2);
    for (size_t i = begin; i < end; ++i) {
        // Distance to the nearer end of the burst. With a ramp of 80, distance 0 gives gain 0, 40
        // gives 0.5, and 80 or more gives 1.
        const size_t edge = std::min(i - begin, end - 1 - i);
        const double g =
            edge < ramp ? 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(edge) / static_cast<double>(ramp))
                        : 1.0;
        // Where bursts overlap the louder one wins; levels are not summed.
        envelope[i] = std::max(envelope[i], level * g);
    }
}

double dbToAmplitude(double db) {
    return std::pow(10.0, db / 20.0);
}

// Returns the sum of squares, not the mean, so thresholds must be scaled by the frame length. The
// caller keeps begin + n within the vector.
double framePower(const std::vector<float>& s, size_t begin, size_t n) {
    double p = 0;
    for (size_t i = begin; i < begin + n; ++i) {
        p += static_cast<double>(s[i]) * s[i];
    }
    return p;
}

double ratioDb(double numerator, double denominator) {
    if (numerator <= 0) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    // A perfectly silent output would be infinitely good; 150 dB is past anything a canceller reaches.
    return 10.0 * std::log10(numerator / std::max(denominator, numerator * 1e-15));
}

} // namespace

Scenario makeScenario(const ScenarioOptions& o) {
    Scenario sc;
    sc.rate = o.rate;
    sc.frameSamples = o.rate / 100;
    const double rate = o.rate;
    const size_t n = static_cast<size_t>(std::max(0.0, o.seconds) * rate);
    auto at = [rate](double seconds) { return static_cast<size_t>(seconds * rate); };

    std::mt19937 rng(o.seed);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    // The order of draws is part of the result. Near-end bursts take draws of their own, so the
    // same seed gives another far end with nearTalk than without it.
    auto between = [&](double lo, double hi) { return lo + (hi - lo) * uniform(rng); };

    // Burst schedule. With near-end talk every third pause is long and holds near-end talk alone, and every
    // fourth far-end burst gets talk over its middle (double talk).
    std::vector<double> farEnv(n, 0.0), nearEnv(n, 0.0);
    double t = 0.2;
    // Each round moves t on by at least 0.5 s, so the loop ends; addBurst cuts a burst that runs
    // past the end.
    for (int burst = 0; t < o.seconds; ++burst) {
        const double length = between(0.4, 1.2);
        addBurst(farEnv, at(t), at(t + length), dbToAmplitude(between(-26, -18)), rate);
        if (o.nearTalk && burst % 4 == 1) {
            addBurst(nearEnv, at(t + 0.3 * length), at(t + 0.7 * length), dbToAmplitude(between(-30, -22)), rate);
        }
        t += length;
        if (o.nearTalk && burst % 3 == 2) {
            // Talk starts 0.35 s after the far end stops and ends 0.25 s before it resumes. An
            // echo delay below 0.35 s therefore leaves this talk free of echo.
            addBurst(nearEnv, at(t + 0.35), at(t + 1.05), dbToAmplitude(between(-30, -22)), rate);
            t += 1.3;
        } else {
            t += between(0.1, 0.4);
        }
    }

    const std::vector<double> farNoise = bandLimitedNoise(n, rate, rng);
    sc.render.resize(n);
    for (size_t i = 0; i < n; ++i) {
        sc.render[i] = static_cast<float>(std::clamp(farNoise[i] * farEnv[i], -1.0, 1.0));
    }

    // 80 ms at 16 kHz is 1280 samples. Both factors are widened before they are multiplied, not
    // after.
    const size_t d = static_cast<size_t>(std::max(0, o.delayMs)) * static_cast<size_t>(o.rate) / 1000;
    sc.echo.assign(n, 0.0f);
    // The echo comes from the clamped render signal, the same samples the processor gets. A delay
    // as long as the signal leaves the echo all zero.
    for (size_t i = d; i < n; ++i) {
        const double previous = i > d ? sc.render[i - d - 1] : 0.0;
        sc.echo[i] = static_cast<float>(o.echoGain * (sc.render[i - d] + 0.4 * previous));
    }

    // Voiced near-end talk: harmonics of a slowly gliding pitch under a syllable-rate envelope.
    sc.nearEnd.assign(n, 0.0f);
    if (o.nearTalk) {
        double phase = 0;
        for (size_t i = 0; i < n; ++i) {
            // Samples outside the talk bursts stay exactly zero, which measureErle relies on when
            // it compares a frame's talk power with 0.
            if (nearEnv[i] == 0.0) {
                continue;
            }
            const double time = static_cast<double>(i) / rate;
            const double f0 = 160 + 40 * std::sin(2 * std::numbers::pi * 0.7 * time);
            // Summing the phase step by step keeps the wave continuous while the pitch glides
            // between 120 and 200 Hz.
            phase += 2 * std::numbers::pi * f0 / rate;
            double v = 0;
            // Harmonics stay below 0.45 of the rate to avoid aliasing. At 8 kHz the limit is 3600
            // Hz, and all twelve fit, since 12 * 200 is 2400.
            for (int h = 1; h <= 12 && h * f0 < 0.45 * rate; ++h) {
                v += std::sin(h * phase) / h;
            }
            const double syllables = 0.6 + 0.4 * std::sin(2 * std::numbers::pi * 4 * time);
            sc.nearEnd[i] = static_cast<float>(0.7 * v * syllables * nearEnv[i]);
        }
    }

    sc.capture.resize(n);
    for (size_t i = 0; i < n; ++i) {
        sc.capture[i] = std::clamp(sc.echo[i] + sc.nearEnd[i], -1.0f, 1.0f);
    }
    return sc;
}

std::vector<float> runFrames(const Scenario& sc, int frameSamples, const FrameProcessor& processFrame) {
    const size_t fs = static_cast<size_t>(std::max(frameSamples, 1));
    const size_t frames = sc.capture.size() / fs;
    std::vector<float> out;
    out.reserve(frames * fs);
    // Exactly one frame each, so that an access past the frame shows under AddressSanitizer.
    std::vector<float> render(fs), capture(fs);
    for (size_t f = 0; f < frames; ++f) {
        std::copy_n(sc.render.begin() + static_cast<std::ptrdiff_t>(f * fs), fs, render.begin());
        std::copy_n(sc.capture.begin() + static_cast<std::ptrdiff_t>(f * fs), fs, capture.begin());
        processFrame(render.data(), capture.data());
        out.insert(out.end(), capture.begin(), capture.end());
    }
    return out;
}

ErleResult measureErle(const Scenario& sc, const std::vector<float>& output) {
    const size_t fs = static_cast<size_t>(std::max(sc.frameSamples, 1));
    const size_t frames = std::min(output.size(), sc.capture.size()) / fs;
    // -60 dBFS: frames below carry too little echo to say anything about it.
    const double floor = 1e-6 * static_cast<double>(fs);
    double echoAll = 0, outAll = 0, echoLate = 0, outLate = 0, nearIn = 0, nearOut = 0;
    for (size_t f = 0; f < frames; ++f) {
        const size_t begin = f * fs;
        const double echo = framePower(sc.echo, begin, fs);
        const double talk = framePower(sc.nearEnd, begin, fs);
        const double out = framePower(output, begin, fs);
        // Frames with both echo and talk count in neither group, because their output power cannot
        // be split between the two.
        if (talk == 0 && echo > floor) {
            echoAll += echo;
            outAll += out;
            // The halves are split by position in the run, not by the number of echo frames: of
            // 1000 frames, those from 500 on count.
            if (f >= frames / 2) {
                echoLate += echo;
                outLate += out;
            }
        } else if (talk > floor && echo == 0) {
            nearIn += framePower(sc.capture, begin, fs);
            nearOut += out;
        }
    }
    ErleResult r;
    r.wholeDb = ratioDb(echoAll, outAll);
    r.lastHalfDb = ratioDb(echoLate, outLate);
    // ratioDb gives input over output, so the sign is turned: talk halved in power reads about -3
    // dB.
    r.nearEndChangeDb = nearIn > 0 ? -ratioDb(nearIn, nearOut) : std::numeric_limits<double>::quiet_NaN();
    return r;
}

} // namespace aecerle
