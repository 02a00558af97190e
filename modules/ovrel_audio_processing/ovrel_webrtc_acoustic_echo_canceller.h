#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <webrtc/modules/audio_processing/include/audio_processing.h>

// The legacy acoustic echo canceller of webrtc-audio-processing on one mono stream, driven through the
// public AudioProcessing interface with every other component off. One 10 ms frame per call; not locked,
// so a handle is used by one thread at a time.
class OvrelWebRTCAcousticEchoCanceller {
public:
    // streamRate is the rate of the caller's frames, processingRate the one the canceller runs at (they differ
    // only for 44100, run at 48000). Throws std::runtime_error when the canceller cannot be set up.
    OvrelWebRTCAcousticEchoCanceller(int32_t streamRate, int32_t processingRate);

    OvrelWebRTCAcousticEchoCanceller(const OvrelWebRTCAcousticEchoCanceller&) = delete;
    OvrelWebRTCAcousticEchoCanceller& operator=(const OvrelWebRTCAcousticEchoCanceller&) = delete;

    // Both arrays hold inputNumFrames() samples; capture is overwritten with the echo-removed frame.
    void RemoveEchoes(const float* render, float* capture);

    int32_t inputNumFrames() const { return streamFrames_; }

private:
    int32_t streamDelayMs_ = 0;
    bool driftCompensation_ = false;
    int32_t driftSamples_ = 0;
    webrtc::EchoCancellation::SuppressionLevel suppressionLevel_ = webrtc::EchoCancellation::kHighSuppression;
    int32_t processingRate_;
    int32_t processingFrames_;
    int32_t streamFrames_;

    // Stands in for the echo canceller and its render and capture buffers: it splits bands, resamples and
    // converts to the 16-bit scale around the canceller.
    std::unique_ptr<webrtc::AudioProcessing> processing_;
    webrtc::StreamConfig renderConfig_;
    webrtc::StreamConfig captureConfig_;

    // Preallocated so that a frame allocates nothing.
    std::vector<float> renderIn_;
    std::vector<float> captureIn_;
    std::vector<float> renderOut_;
    std::vector<float> captureOut_;
};
