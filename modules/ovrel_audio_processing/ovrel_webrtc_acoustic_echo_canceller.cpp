#include "ovrel_webrtc_acoustic_echo_canceller.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include <webrtc/common.h>

// Config keys its options by the address of a static inside an inline template. Built with hidden symbols,
// this library would get keys of its own that the dependency never looks up, and the extended filter and the
// delay-agnostic mode would stay off without a word. The dependency exports its keys, so use those.
extern char ovrelExtendedFilterKey asm("_ZZN6webrtc6Config10identifierINS_14ExtendedFilterEEEPvvE14id_placeholder");
extern char ovrelDelayAgnosticKey asm("_ZZN6webrtc6Config10identifierINS_13DelayAgnosticEEEPvvE14id_placeholder");
template <> void* webrtc::Config::identifier<webrtc::ExtendedFilter>() {
    return &ovrelExtendedFilterKey;
}
template <> void* webrtc::Config::identifier<webrtc::DelayAgnostic>() {
    return &ovrelDelayAgnosticKey;
}

namespace {

// NaN becomes silence so that one bad sample cannot poison the adaptive filter.
float clampSample(float x) {
    return std::isnan(x) ? 0.0f : std::clamp(x, -1.0f, 1.0f);
}

void clampInto(const float* in, float* out, size_t n) {
    std::transform(in, in + n, out, clampSample);
}

void check(int status, const char* step) {
    if (status != webrtc::AudioProcessing::kNoError) {
        throw std::runtime_error(std::string(step) + " failed with status " + std::to_string(status));
    }
}

} // namespace

OvrelWebRTCAcousticEchoCanceller::OvrelWebRTCAcousticEchoCanceller(int32_t streamRate, int32_t processingRate)
    : processingRate_(processingRate), processingFrames_(processingRate / 100), streamFrames_(streamRate / 100),
      renderConfig_(streamRate, 1, false), captureConfig_(streamRate, 1, false),
      renderIn_(static_cast<size_t>(streamFrames_)), captureIn_(static_cast<size_t>(streamFrames_)),
      renderOut_(static_cast<size_t>(streamFrames_)), captureOut_(static_cast<size_t>(streamFrames_)) {
    if (streamRate <= 0 || streamRate % 100 != 0 || processingRate <= 0 || processingRate % 100 != 0) {
        throw std::invalid_argument("rates must be positive multiples of 100 Hz");
    }

    webrtc::Config config;
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
    processing_.reset(webrtc::AudioProcessing::Create(config));
    if (!processing_) {
        throw std::runtime_error("AudioProcessing::Create failed");
    }

    webrtc::ProcessingConfig streams;
    streams.input_stream() = captureConfig_;
    streams.output_stream() = captureConfig_;
    streams.reverse_input_stream() = renderConfig_;
    streams.reverse_output_stream() = renderConfig_;
    check(processing_->Initialize(streams), "Initialize");
    if (processing_->proc_sample_rate_hz() != processingRate_) {
        throw std::runtime_error("canceller runs at " + std::to_string(processing_->proc_sample_rate_hz()) +
                                 " Hz instead of " + std::to_string(processingRate_));
    }

    // Everything else (high-pass filter, noise suppression, gain control, voice detection) stays off as it is
    // by default: the microphone must pass unchanged where there is no echo.
    webrtc::EchoCancellation* aec = processing_->echo_cancellation();
    check(aec->set_suppression_level(suppressionLevel_), "set_suppression_level");
    check(aec->enable_drift_compensation(driftCompensation_), "enable_drift_compensation");
    check(aec->Enable(true), "Enable");
}

void OvrelWebRTCAcousticEchoCanceller::RemoveEchoes(const float* render, float* capture) {
    const size_t n = static_cast<size_t>(streamFrames_);
    clampInto(render, renderIn_.data(), n);
    clampInto(capture, captureIn_.data(), n);

    // A failed render frame only leaves the canceller with less reference; the capture frame still goes through.
    const float* renderSrc = renderIn_.data();
    float* renderDst = renderOut_.data();
    processing_->ProcessReverseStream(&renderSrc, renderConfig_, renderConfig_, &renderDst);

    if (driftCompensation_) {
        processing_->echo_cancellation()->set_stream_drift_samples(driftSamples_);
    }
    // Without a delay before every capture frame the canceller refuses the frame; the delay-agnostic mode
    // finds the real delay itself.
    processing_->set_stream_delay_ms(streamDelayMs_);
    const float* captureSrc = captureIn_.data();
    float* captureDst = captureOut_.data();
    const int status = processing_->ProcessStream(&captureSrc, captureConfig_, captureConfig_, &captureDst);

    // On failure the output buffer holds nothing meaningful: hand back the clamped microphone instead.
    clampInto(status == webrtc::AudioProcessing::kNoError ? captureOut_.data() : captureIn_.data(), capture, n);
}
