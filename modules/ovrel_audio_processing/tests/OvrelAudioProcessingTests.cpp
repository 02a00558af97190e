/*
 * Drives the echo canceller through its C interface, one 10 ms frame after another, and checks the
 * results at several sample rates. The interface tests cover creation, null arguments,
 * independence of handles and exported symbols; the sample tests feed synthetic signals and look
 * at range and level. Echo removal is measured on generated scenarios against decibel limits. The
 * last group relies on the dependency hooks, whose atomics are shared by the whole process, so a
 * test has to reset what it reads and clear what it sets.
 */
#include "ovrel_audio_processing/ovrel_audio_processing.h"

#include "DependencyHooks.h"
#include "EchoScenario.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <dlfcn.h>
#include <limits>
#include <memory>
#include <numbers>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

using Handle = std::unique_ptr<void, void (*)(void*)>;

// The deleter releases the canceller on every way out of a test, including the early return of a
// failed ASSERT. For a refused rate the handle holds null and the deleter is not run.
Handle create(int32_t rate) {
    return Handle(OvrelWebRtcAECCreate(rate), OvrelWebRtcAECDestroy);
}

// ManyHandlesComeAndGo indexes this array with i % 5, so a change in its length has to be matched
// there.
const int32_t kRates[] = {8000, 16000, 32000, 44100, 48000};

// The canceller adapts from frame to frame, so the result depends on what the handle has processed
// before; pass a fresh one for a repeatable run.
std::vector<float> cancel(void* aec, const aecerle::Scenario& sc) {
    return aecerle::runFrames(sc, OvrelWebRtcAECGetInputNumFrames(aec),
                              [aec](const float* r, float* c) { OvrelWebRtcAECRemoveEchoes(aec, r, c); });
}

// Sum of squares over [begin, end), not divided by the length, so two results compare only when
// their ranges are equally long.
double power(const std::vector<float>& s, size_t begin, size_t end) {
    double p = 0;
    for (size_t i = begin; i < end; ++i) {
        p += static_cast<double>(s[i]) * s[i];
    }
    return p;
}

// ---- the C interface

TEST(OvrelAecInterface, CreatesOnlyForSupportedRatesWithTenMillisecondFrames) {
    // The frame count follows the caller's rate, not the one the canceller runs at: 44100 / 100
    // gives 441, although those frames are processed at 48000 Hz, where 10 ms is 480 samples.
    const struct {
        int32_t rate;
        int32_t frames;
    } supported[] = {{8000, 80}, {16000, 160}, {32000, 320}, {44100, 441}, {48000, 480}};
    for (const auto& c : supported) {
        Handle aec = create(c.rate);
        ASSERT_NE(aec.get(), nullptr) << c.rate;
        EXPECT_EQ(OvrelWebRtcAECGetInputNumFrames(aec.get()), c.frames) << c.rate;
    }
    // 8001 and 44101 sit right beside supported rates and show that the match is exact, with no
    // rounding to the nearest one. The raw pointer needs no handle, as the expected result is
    // null.
    for (int32_t rate : {22050, 96000, 0, -1, -8000, 44101, 8001, 11025, INT32_MIN, INT32_MAX}) {
        EXPECT_EQ(OvrelWebRtcAECCreate(rate), nullptr) << rate;
    }
}

TEST(OvrelAecInterface, NullHandleOrArraysAreHarmless) {
    OvrelWebRtcAECDestroy(nullptr);
    EXPECT_EQ(OvrelWebRtcAECGetInputNumFrames(nullptr), 0);

    Handle aec = create(16000);
    std::vector<float> render(160, 0.25f), capture(160, 0.5f);
    OvrelWebRtcAECRemoveEchoes(nullptr, render.data(), capture.data());
    OvrelWebRtcAECRemoveEchoes(aec.get(), nullptr, capture.data());
    OvrelWebRtcAECRemoveEchoes(aec.get(), render.data(), nullptr);
    OvrelWebRtcAECRemoveEchoes(nullptr, nullptr, nullptr);
    // Each refused call must return before writing, so all 160 samples still hold 0.5.
    EXPECT_EQ(capture, std::vector<float>(160, 0.5f));

    // The handle still works after the refused calls.
    OvrelWebRtcAECRemoveEchoes(aec.get(), render.data(), capture.data());
    // Only finiteness is checked, because the actual values depend on the state of the adaptive
    // filter.
    EXPECT_TRUE(std::all_of(capture.begin(), capture.end(), [](float s) { return std::isfinite(s); }));
}

TEST(OvrelAecInterface, ManyHandlesComeAndGo) {
    // Under LeakSanitizer this shows anything a handle leaves behind.
    for (int i = 0; i < 1000; ++i) {
        Handle aec = create(kRates[i % 5]);
        ASSERT_NE(aec.get(), nullptr);
    }
}

TEST(OvrelAecInterface, HandlesShareNoState) {
    aecerle::ScenarioOptions o;
    o.rate = 16000;
    o.seconds = 3;
    const aecerle::Scenario sc = aecerle::makeScenario(o);
    o.seed = 7;
    o.delayMs = 120;
    const aecerle::Scenario other = aecerle::makeScenario(o);

    // The temporary handle lives until the end of this full expression, so the canceller outlasts
    // the run.
    const std::vector<float> alone = cancel(create(16000).get(), sc);

    // The same signal again, interleaved frame by frame with another handle working on another signal.
    Handle a = create(16000), b = create(16000);
    const size_t n = 160;
    // Dividing and multiplying by n drops an incomplete last frame: 48050 samples would give 300
    // whole frames, or 48000 samples.
    std::vector<float> out(sc.capture.size() / n * n);
    std::vector<float> render(n), capture(n), otherRender(n), otherCapture(n);
    for (size_t f = 0; f * n < out.size(); ++f) {
        std::copy_n(sc.render.begin() + f * n, n, render.begin());
        std::copy_n(sc.capture.begin() + f * n, n, capture.begin());
        std::copy_n(other.render.begin() + f * n, n, otherRender.begin());
        std::copy_n(other.capture.begin() + f * n, n, otherCapture.begin());
        // The other handle goes first in each round, so any state the two shared would be altered
        // just before the frame under test.
        OvrelWebRtcAECRemoveEchoes(b.get(), otherRender.data(), otherCapture.data());
        OvrelWebRtcAECRemoveEchoes(a.get(), render.data(), capture.data());
        std::copy(capture.begin(), capture.end(), out.begin() + f * n);
    }
    // Exact equality is intended: the same input through a fresh handle has to give the same bits,
    // and a tolerance could hide a small leak between handles.
    EXPECT_EQ(out, alone);
}

TEST(OvrelAecInterface, ExportsTheFourFunctionsUnmangled) {
    // Loads the built library by path and asks that handle for its symbols, so the lookup does not
    // depend on what the test executable itself defines. RTLD_NOW makes an unresolved function
    // fail here instead of at its first call.
    void* lib = dlopen(OVREL_AUDIO_PROCESSING_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const char* name : {"OvrelWebRtcAECCreate", "OvrelWebRtcAECGetInputNumFrames", "OvrelWebRtcAECRemoveEchoes",
                             "OvrelWebRtcAECDestroy"}) {
        EXPECT_NE(dlsym(lib, name), nullptr) << name;
    }
    // The class behind the handle stays inside.
    EXPECT_EQ(dlsym(lib, "_ZN32OvrelWebRTCAcousticEchoCanceller12RemoveEchoesEPKfPf"), nullptr);
    dlclose(lib);
}

// ---- samples in and out

TEST(OvrelAecSamples, RenderArrayIsOnlyRead) {
    // 16000 Hz runs without a rate change, 44100 Hz goes through the resampler, so both paths are
    // covered.
    for (int32_t rate : {16000, 44100}) {
        aecerle::ScenarioOptions o;
        o.rate = rate;
        o.nearTalk = true;
        const aecerle::Scenario sc = aecerle::makeScenario(o);
        Handle aec = create(rate);
        size_t changed = 0;
        aecerle::runFrames(sc, OvrelWebRtcAECGetInputNumFrames(aec.get()), [&](const float* r, float* c) {
            // The copy has to be taken before the call. memcmp compares bits, so even a change
            // from 0.0 to -0.0 would count, and each altered frame adds one to the total.
            const std::vector<float> before(r, r + OvrelWebRtcAECGetInputNumFrames(aec.get()));
            OvrelWebRtcAECRemoveEchoes(aec.get(), r, c);
            changed += std::memcmp(before.data(), r, before.size() * sizeof(float)) != 0;
        });
        EXPECT_EQ(changed, 0u) << rate;
    }
}

TEST(OvrelAecSamples, OutputStaysWithinFullScale) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // The lambdas capture nothing, so they convert to plain function pointers. Their argument is
    // the sample index over the whole run. In the second case i = 0, 97, 194 give -2, 2, -2, so
    // the spikes alternate in sign; in the NaN cases the NaN test comes first, which makes sample
    // 0 a NaN.
    const struct {
        const char* name;
        float (*capture)(size_t i);
        float (*render)(size_t i);
    } cases[] = {
        {"square wave of 3.0 on the microphone", [](size_t i) { return (i / 10) % 2 ? 3.0f : -3.0f; },
         [](size_t i) { return 0.3f * std::sin(0.05f * static_cast<float>(i)); }},
        {"single samples of 2.0 in a quiet microphone",
         [](size_t i) { return i % 97 == 0 ? (i % 2 ? 2.0f : -2.0f) : 0.01f; },
         [](size_t i) { return 0.3f * std::sin(0.05f * static_cast<float>(i)); }},
        {"NaN and infinity on the microphone", [](size_t i) { return i % 53 == 0   ? nan
                                                                     : i % 31 == 0 ? -inf
                                                                                   : 0.1f; },
         [](size_t i) { return 0.3f * std::sin(0.05f * static_cast<float>(i)); }},
        {"NaN and infinity in the far end", [](size_t i) { return 0.2f * std::sin(0.03f * static_cast<float>(i)); },
         [](size_t i) { return i % 41 == 0   ? nan
                               : i % 29 == 0 ? inf
                                             : 0.9f; }},
    };
    for (int32_t rate : {16000, 44100}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(rate));
            Handle aec = create(rate);
            const size_t n = static_cast<size_t>(OvrelWebRtcAECGetInputNumFrames(aec.get()));
            std::vector<float> render(n), capture(n);
            size_t outside = 0;
            for (size_t f = 0; f < 200; ++f) {
                for (size_t i = 0; i < n; ++i) {
                    // The index runs on across frames, which keeps the waves continuous: with n =
                    // 160, frame 2 starts at sample 320.
                    capture[i] = c.capture(f * n + i);
                    render[i] = c.render(f * n + i);
                }
                OvrelWebRtcAECRemoveEchoes(aec.get(), render.data(), capture.data());
                // Written as a negated <= so that NaN counts as outside: every ordered comparison
                // with NaN is false, and a test for > 1 would let it pass.
                outside +=
                    std::count_if(capture.begin(), capture.end(), [](float s) { return !(std::fabs(s) <= 1.0f); });
            }
            EXPECT_EQ(outside, 0u);
        }
    }
}

// With nothing played there is no echo to remove, so the microphone level has to survive the
// suppressor at each rate.
TEST(OvrelAecSamples, SilentFarEndPassesTheMicrophone) {
    for (int32_t rate : kRates) {
        Handle aec = create(rate);
        const size_t n = static_cast<size_t>(OvrelWebRtcAECGetInputNumFrames(aec.get()));
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> noise(-0.02f, 0.02f);
        const std::vector<float> silence(n, 0.0f);
        std::vector<float> in, out, frame(n);
        for (size_t i = 0; i < static_cast<size_t>(rate) * 4; ++i) {
            const double t = static_cast<double>(i) / rate;
            // The peaks add up to at most 0.2 + 0.1 + 0.02 = 0.32, so clamping to full scale never
            // touches this signal and cannot explain a change in level.
            in.push_back(static_cast<float>(0.2 * std::sin(2 * std::numbers::pi * 440 * t) +
                                            0.1 * std::sin(2 * std::numbers::pi * 1250 * t) + noise(rng)));
        }
        for (size_t f = 0; (f + 1) * n <= in.size(); ++f) {
            std::copy_n(in.begin() + f * n, n, frame.begin());
            OvrelWebRtcAECRemoveEchoes(aec.get(), silence.data(), frame.data());
            out.insert(out.end(), frame.begin(), frame.end());
        }
        // Power rather than samples: at 44.1 kHz the resampling delays the output.
        const size_t begin = static_cast<size_t>(rate);
        // Both sums skip the first of the four seconds, which leaves the start-up out, and cover
        // the same range, so their ratio is that of the mean powers. The 1 dB limit allows ratios
        // from about 0.79 to 1.26.
        const double db = 10 * std::log10(power(out, begin, out.size()) / power(in, begin, out.size()));
        EXPECT_LT(std::fabs(db), 1.0) << rate << " Hz: " << db << " dB";
    }
}

// ---- echo removal

struct ErleCase {
    int32_t rate;
    int delayMs;
    bool nearTalk;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of ErleCase; without it a failure would show the parameter as raw bytes.
void PrintTo(const ErleCase& c, std::ostream* os) {
    *os << c.rate << " Hz, " << c.delayMs << " ms" << (c.nearTalk ? ", near-end talk" : "");
}

// Test names must be unique and hold only letters, digits and underscores, so the text of PrintTo
// would not do. ErleCase{44100, 80, true} becomes rate44100_delay80ms_nearTalk.
std::string erleName(const testing::TestParamInfo<ErleCase>& info) {
    return "rate" + std::to_string(info.param.rate) + "_delay" + std::to_string(info.param.delayMs) + "ms" +
           (info.param.nearTalk ? "_nearTalk" : "");
}

class OvrelAecErle : public testing::TestWithParam<ErleCase> {};

// Well below what the canceller reaches on these signals (about 24 dB at 8 kHz; near-silence above after it
// has converged; 18-25 dB over the whole run), well above what a misconfigured one does: without the stream
// delay, the delay-agnostic mode or the extended filter, 120 ms of echo delay leaves 2-4 dB.
TEST_P(OvrelAecErle, RemovesTheEcho) {
    const ErleCase c = GetParam();
    aecerle::ScenarioOptions o;
    o.rate = c.rate;
    o.delayMs = c.delayMs;
    o.nearTalk = c.nearTalk;
    o.seconds = 10;
    const aecerle::Scenario sc = aecerle::makeScenario(o);
    Handle aec = create(c.rate);
    const aecerle::ErleResult r = aecerle::measureErle(sc, cancel(aec.get(), sc));

    // 8 kHz has its own limit because the 24 dB or so reached there would miss 25. The limit for
    // the whole run is lower, as that figure includes the time before the filter has converged.
    EXPECT_GE(r.lastHalfDb, c.rate == 8000 ? 15.0 : 25.0);
    EXPECT_GE(r.wholeDb, 10.0);
    if (c.nearTalk) {
        // Talk that the far end does not cover comes through.
        EXPECT_LT(std::fabs(r.nearEndChangeDb), 3.0);
    }
}

// Each rate runs at a short and a long echo delay without near-end talk; 120 ms is where a lost
// setting shows. Three more cases add talk, one of them at the resampled rate.
INSTANTIATE_TEST_SUITE_P(Rates, OvrelAecErle,
                         testing::Values(ErleCase{8000, 40, false}, ErleCase{8000, 120, false},
                                         ErleCase{16000, 40, false}, ErleCase{16000, 120, false},
                                         ErleCase{32000, 40, false}, ErleCase{32000, 120, false},
                                         ErleCase{44100, 40, false}, ErleCase{44100, 120, false},
                                         ErleCase{48000, 40, false}, ErleCase{48000, 120, false},
                                         ErleCase{8000, 120, true}, ErleCase{44100, 80, true},
                                         ErleCase{48000, 120, true}),
                         erleName);

// ---- what reaches the dependency

// The options travel through the dependency's own keyed settings, where a mismatch goes unnoticed.
TEST(OvrelAecDependency, CancellerGetsItsSettings) {
    using namespace dependency_hooks;
    for (int32_t rate : kRates) {
        // Without this reset the values left by the previous rate would satisfy the checks even if
        // no hook ran.
        for (auto* v : {&extendedFilter, &delayAgnostic, &suppressionMode, &driftCompensation}) {
            *v = kNotCalled;
        }
        Handle aec = create(rate);
        // No frame is processed first: the settings have to reach the canceller while the handle
        // is being created.
        EXPECT_EQ(extendedFilter, 1) << rate;
        EXPECT_EQ(delayAgnostic, 1) << rate;
        EXPECT_EQ(suppressionMode, 2) << rate;
        // 0 differs from kNotCalled (-1), so this shows that drift compensation was handed over as
        // off, not merely that nothing was recorded.
        EXPECT_EQ(driftCompensation, 0) << rate;
    }
}

TEST(OvrelAecDependency, FailedFrameLeavesTheClampedMicrophone) {
    for (int32_t rate : {16000, 44100}) {
        aecerle::ScenarioOptions o;
        o.rate = rate;
        o.seconds = 2;
        const aecerle::Scenario sc = aecerle::makeScenario(o);
        Handle aec = create(rate);
        const size_t n = static_cast<size_t>(OvrelWebRtcAECGetInputNumFrames(aec.get()));
        std::vector<float> render(n), capture(n);
        size_t f = 0;
        // Converged, the output differs from the microphone; an output buffer left over would show.
        for (; f < 150; ++f) {
            std::copy_n(sc.render.begin() + f * n, n, render.begin());
            std::copy_n(sc.capture.begin() + f * n, n, capture.begin());
            OvrelWebRtcAECRemoveEchoes(aec.get(), render.data(), capture.data());
        }
        // The flag acts on every canceller in the process, so it is set only once the 150 normal
        // frames are through.
        dependency_hooks::failCaptureProcessing = true;
        std::vector<float> expected;
        for (; f < 160; ++f) {
            std::copy_n(sc.render.begin() + f * n, n, render.begin());
            for (size_t i = 0; i < n; ++i) {
                // The gain of 4 and the extra 1.5 on sample 7 push values past full scale, so that
                // clamping matters: a scenario sample of 0.05 becomes 0.2 + 1.5 = 1.7 and is
                // expected back as 1.0.
                capture[i] = 4.0f * sc.capture[f * n + i] + (i == 7 ? 1.5f : 0.0f);
            }
            expected.resize(n);
            std::transform(capture.begin(), capture.end(), expected.begin(),
                           [](float s) { return std::clamp(s, -1.0f, 1.0f); });
            OvrelWebRtcAECRemoveEchoes(aec.get(), render.data(), capture.data());
            // Equality is exact at 44100 Hz too, because the fallback copies the clamped input at
            // the caller's rate, with no resampled data in it.
            EXPECT_EQ(capture, expected) << rate << " Hz, frame " << f;
        }
        // Must be cleared before the next rate and later tests, which would otherwise get their
        // microphone back unprocessed. EXPECT_EQ above does not leave the test on a mismatch, so
        // this line is still reached; an ASSERT there would skip it.
        dependency_hooks::failCaptureProcessing = false;
    }
}

} // namespace
