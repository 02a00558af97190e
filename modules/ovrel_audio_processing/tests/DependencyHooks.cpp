/*
 * Steps in between webrtc-audio-processing and four C functions of its echo canceller, so that a
 * test can see which settings arrive and make capture frames fail. Three hooks store what they
 * receive in process-wide atomics, then call the real function with the same arguments; the fourth
 * forwards unless a flag tells it to fail. Signatures and the settings record must match the
 * dependency's binary layout, since only the symbol names tie them together.
 */
#include "DependencyHooks.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <dlfcn.h>

namespace dependency_hooks {
std::atomic<int> extendedFilter{kNotCalled};
std::atomic<int> delayAgnostic{kNotCalled};
std::atomic<int> suppressionMode{kNotCalled};
std::atomic<int> driftCompensation{kNotCalled};
std::atomic<bool> failCaptureProcessing{false};
} // namespace dependency_hooks

namespace {

// RTLD_NEXT searches past the object that holds this code, so a hook reaches the real function; a
// plain call by name would recurse into the hook. Callers keep the result in a static, so each
// lookup runs once.
template <typename F> F next(const char* name) {
    void* f = dlsym(RTLD_NEXT, name);
    if (!f) {
        std::abort();
    }
    return reinterpret_cast<F>(f);
}

} // namespace

extern "C" {

struct AecCore;

// The canceller's settings record, passed by value.
struct AecSettings {
    int16_t suppressionMode;
    int16_t driftCompensation;
    int16_t metrics;
    int delayLogging;
};

int WebRtcAec_set_config(void* aec, AecSettings settings) {
    dependency_hooks::suppressionMode = settings.suppressionMode;
    dependency_hooks::driftCompensation = settings.driftCompensation;
    static auto real = next<int (*)(void*, AecSettings)>("WebRtcAec_set_config");
    return real(aec, settings);
}

void WebRtcAec_enable_extended_filter(AecCore* core, int enable) {
    dependency_hooks::extendedFilter = enable;
    static auto real = next<void (*)(AecCore*, int)>("WebRtcAec_enable_extended_filter");
    real(core, enable);
}

void WebRtcAec_enable_delay_agnostic(AecCore* core, int enable) {
    dependency_hooks::delayAgnostic = enable;
    static auto real = next<void (*)(AecCore*, int)>("WebRtcAec_enable_delay_agnostic");
    real(core, enable);
}

int32_t WebRtcAec_Process(void* aec, const float* const* nearEnd, size_t bands, float* const* out, size_t samples,
                          int16_t delayMs, int32_t skew) {
    // Returns before out is written, so the caller's buffer keeps whatever it held.
    if (dependency_hooks::failCaptureProcessing) {
        return -1;
    }
    using Process = int32_t (*)(void*, const float* const*, size_t, float* const*, size_t, int16_t, int32_t);
    static auto real = next<Process>("WebRtcAec_Process");
    return real(aec, nearEnd, bands, out, samples, delayMs, skew);
}

} // extern "C"
