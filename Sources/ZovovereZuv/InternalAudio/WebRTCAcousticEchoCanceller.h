#pragma once
// The echo canceller of the echo-cancellation library over planar 32-bit float aggregate buffers (system
// left, system right, then the microphone's channels). The library takes fixed frames (10 ms), so input is
// re-chunked to its frame size and output lags input by less than one frame. Used from one queue only.

#include "ZovovereZuv/AcousticEchoCanceller.h"
#include "ZovovereZuv/AudioBufferWithFixedSampleSize.h"

#include <memory>

class WebRTCAcousticEchoCanceller : public AcousticEchoCanceller {
public:
    // Null for an interleaved description, a rate that is no 32-bit whole number, or a rate the library does
    // not take (it takes 8000, 16000, 32000, 44100 and 48000 Hz).
    static std::shared_ptr<WebRTCAcousticEchoCanceller>
    create(const AudioStreamBasicDescription& aggregateCaptureStreamDescription);

    ~WebRTCAcousticEchoCanceller() override;
    WebRTCAcousticEchoCanceller(const WebRTCAcousticEchoCanceller&) = delete;
    WebRTCAcousticEchoCanceller& operator=(const WebRTCAcousticEchoCanceller&) = delete;

    CMSampleBufferRef removeEchoes(const CMSampleBufferRef& sampleBuffer) override;

private:
    WebRTCAcousticEchoCanceller(void* aec, SInt64 bufferSizeInFrames);
    CMSampleBufferRef removeEchoesFromFixed(const CMSampleBufferRef& sampleBuffer);
    void convertMicChannelsToMono(SInt64 numSamples, const AudioBufferList& sourceAudioBufferList, float* monoOut);

    void* aec;
    AudioBufferWithFixedSampleSize fixedBuffer;
    std::unique_ptr<float[]> farRender;
    std::unique_ptr<float[]> nearMic; // overwritten in place by the library
    SInt64 bufferSizeInFrames;
};
