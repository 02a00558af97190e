#include "ovrel_audio_processing.h"

#include "ovrel_webrtc_acoustic_echo_canceller.h"

#include <exception>
#include <new>

namespace {

OvrelWebRTCAcousticEchoCanceller* canceller(void* aec) {
    return static_cast<OvrelWebRTCAcousticEchoCanceller*>(aec);
}

} // namespace

extern "C" {

void* OvrelWebRtcAECCreate(int32_t sampleRateHz) {
    int32_t processingRate = 0;
    switch (sampleRateHz) {
    case 8000:
    case 16000:
    case 32000:
    case 48000:
        processingRate = sampleRateHz;
        break;
    case 44100:
        // The canceller has no 44.1 kHz mode; frames are resampled to 48 kHz and back.
        processingRate = 48000;
        break;
    default:
        return nullptr;
    }
    // Nothing may escape into a C caller: a canceller that cannot be set up is reported as none.
    try {
        return new OvrelWebRTCAcousticEchoCanceller(sampleRateHz, processingRate);
    } catch (const std::exception&) {
        return nullptr;
    }
}

int32_t OvrelWebRtcAECGetInputNumFrames(void* aec) {
    return aec ? canceller(aec)->inputNumFrames() : 0;
}

void OvrelWebRtcAECRemoveEchoes(void* aec, const float* render, float* capture) {
    if (!aec || !render || !capture) {
        return;
    }
    canceller(aec)->RemoveEchoes(render, capture);
}

void OvrelWebRtcAECDestroy(void* aec) {
    delete canceller(aec);
}

} // extern "C"
