// Echo removal per 10 ms frame: our canceller (through its exported C functions) against SpeexDSP's echo
// canceller, alone and with its preprocessor's residual-echo suppressor, on the same synthetic scenarios.
// Each benchmark reports the time per frame, the share of one core a live stream costs (core_pct), and the
// ERLE of a fresh canceller over the scenario (erle_half_dB over the second half, erle_whole_dB overall).
#include "EchoScenario.h"

#include "ovrel_audio_processing/ovrel_audio_processing.h"

#include <benchmark/benchmark.h>
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

namespace {

constexpr double kScenarioSeconds = 10;
// Speex needs its adaptive filter to span the echo path; 200 ms covers the 120 ms delays below.
constexpr double kSpeexTailSeconds = 0.2;

// One canceller behind a common frame interface.
class Canceller {
public:
    virtual ~Canceller() = default;
    virtual void process(const float* render, float* capture) = 0;
};

class OvrelCanceller : public Canceller {
public:
    explicit OvrelCanceller(int rate) : aec_(OvrelWebRtcAECCreate(rate)) {}
    ~OvrelCanceller() override { OvrelWebRtcAECDestroy(aec_); }
    void process(const float* render, float* capture) override { OvrelWebRtcAECRemoveEchoes(aec_, render, capture); }

private:
    void* aec_;
};

// SpeexDSP works on 16-bit samples; the conversions are part of its cost here as they would be in the recorder.
class SpeexCanceller : public Canceller {
public:
    SpeexCanceller(int rate, bool residualSuppressor)
        : frame_(rate / 100), render_(static_cast<size_t>(frame_)), capture_(render_.size()), out_(render_.size()) {
        echo_ = speex_echo_state_init(frame_, static_cast<int>(kSpeexTailSeconds * rate));
        speex_echo_ctl(echo_, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
        if (residualSuppressor) {
            // The residual-echo suppressor only acts through the denoiser's gains, so the denoiser stays on.
            pre_ = speex_preprocess_state_init(frame_, rate);
            int off = 0;
            speex_preprocess_ctl(pre_, SPEEX_PREPROCESS_SET_AGC, &off);
            speex_preprocess_ctl(pre_, SPEEX_PREPROCESS_SET_DEREVERB, &off);
            speex_preprocess_ctl(pre_, SPEEX_PREPROCESS_SET_ECHO_STATE, echo_);
        }
    }
    ~SpeexCanceller() override {
        if (pre_) {
            speex_preprocess_state_destroy(pre_);
        }
        speex_echo_state_destroy(echo_);
    }
    void process(const float* render, float* capture) override {
        for (size_t i = 0; i < render_.size(); ++i) {
            render_[i] = toInt16(render[i]);
            capture_[i] = toInt16(capture[i]);
        }
        speex_echo_cancellation(echo_, capture_.data(), render_.data(), out_.data());
        if (pre_) {
            speex_preprocess_run(pre_, out_.data());
        }
        for (size_t i = 0; i < out_.size(); ++i) {
            capture[i] = static_cast<float>(out_[i]) / 32768.0f;
        }
    }

private:
    static spx_int16_t toInt16(float x) {
        return static_cast<spx_int16_t>(std::lround(std::clamp(x, -1.0f, 1.0f) * 32767.0f));
    }

    int frame_;
    std::vector<spx_int16_t> render_, capture_, out_;
    SpeexEchoState* echo_ = nullptr;
    SpeexPreprocessState* pre_ = nullptr;
};

double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

enum Engine { kOvrel, kSpeex, kSpeexSuppressor };

std::unique_ptr<Canceller> make(Engine engine, int rate) {
    if (engine == kOvrel) {
        return std::make_unique<OvrelCanceller>(rate);
    }
    return std::make_unique<SpeexCanceller>(rate, engine == kSpeexSuppressor);
}

const aecerle::Scenario& scenario(int rate, int delayMs, bool nearTalk) {
    static std::map<std::tuple<int, int, bool>, aecerle::Scenario> cache;
    auto key = std::make_tuple(rate, delayMs, nearTalk);
    auto it = cache.find(key);
    if (it == cache.end()) {
        aecerle::ScenarioOptions o;
        o.rate = rate;
        o.delayMs = delayMs;
        o.nearTalk = nearTalk;
        o.seconds = kScenarioSeconds;
        it = cache.emplace(key, aecerle::makeScenario(o)).first;
    }
    return it->second;
}

const aecerle::ErleResult& erle(Engine engine, int rate, int delayMs, bool nearTalk) {
    static std::map<std::tuple<Engine, int, int, bool>, aecerle::ErleResult> cache;
    auto key = std::make_tuple(engine, rate, delayMs, nearTalk);
    auto it = cache.find(key);
    if (it == cache.end()) {
        const aecerle::Scenario& sc = scenario(rate, delayMs, nearTalk);
        auto canceller = make(engine, rate);
        const auto out =
            aecerle::runFrames(sc, sc.frameSamples, [&](const float* r, float* c) { canceller->process(r, c); });
        it = cache.emplace(key, aecerle::measureErle(sc, out)).first;
    }
    return it->second;
}

// Args: rate, echo delay in ms, near-end talk (0/1).
void removeEchoes(benchmark::State& state, Engine engine) {
    const int rate = static_cast<int>(state.range(0));
    const int delayMs = static_cast<int>(state.range(1));
    const bool nearTalk = state.range(2) != 0;
    const aecerle::Scenario& sc = scenario(rate, delayMs, nearTalk);
    const aecerle::ErleResult& r = erle(engine, rate, delayMs, nearTalk);

    auto canceller = make(engine, rate);
    const size_t n = static_cast<size_t>(sc.frameSamples);
    const size_t frames = sc.capture.size() / n;
    std::vector<float> capture(n);
    size_t f = 0;
    const double cpuStart = threadCpuSeconds();
    for (auto _ : state) {
        std::copy_n(sc.capture.begin() + static_cast<std::ptrdiff_t>(f * n), n, capture.begin());
        canceller->process(sc.render.data() + f * n, capture.data());
        benchmark::DoNotOptimize(capture.data());
        f = (f + 1) % frames;
    }
    // CPU time per frame over the 10 ms a frame lasts, in percent.
    const double cpuPerFrame = (threadCpuSeconds() - cpuStart) / static_cast<double>(state.iterations());
    state.counters["core_pct"] = 100.0 * cpuPerFrame / 0.01;
    state.counters["erle_half_dB"] = r.lastHalfDb;
    state.counters["erle_whole_dB"] = r.wholeDb;
    if (nearTalk) {
        state.counters["near_change_dB"] = r.nearEndChangeDb;
    }
}

void args(benchmark::internal::Benchmark* b) {
    b->ArgNames({"rate", "delay_ms", "talk"});
    for (int rate : {8000, 16000, 32000, 44100, 48000}) {
        for (int delay : {40, 120}) {
            b->Args({rate, delay, 0});
        }
    }
    b->Args({16000, 80, 1});
    b->Args({48000, 80, 1});
    b->Unit(benchmark::kMicrosecond);
}

BENCHMARK_CAPTURE(removeEchoes, ovrel, kOvrel)->Apply(args);
BENCHMARK_CAPTURE(removeEchoes, speex, kSpeex)->Apply(args);
BENCHMARK_CAPTURE(removeEchoes, speex_suppressor, kSpeexSuppressor)->Apply(args);

} // namespace

BENCHMARK_MAIN();
