#pragma once
// The play-through of system sound: the capture unit on the loopback device fills the ring, the adaptive
// output unit plays it on the real output device. Pins the loopback device to the play-through rate. Set-up,
// clean-up and release run on the main thread; create with std::make_shared (the rate listener reaches the
// object weakly).

#include "ZovovereZuv/AdaptiveEchoCancellationAudioUnitPlayThru.h"
#include "ZovovereZuv/HALRecordingAudioUnit.h"

#include "ZovovereZuv/AudioRingBuffer.h"

#include <CoreAudio/AudioHardware.h>
#include <Foundation/QueueRole.h>

#include <memory>

class PlayThrough : public std::enable_shared_from_this<PlayThrough> {
public:
    struct K {
        static constexpr UInt32 eltSize = sizeof(Float32);
        // Both units and both callbacks: 44.1 kHz stereo, non-interleaved 32-bit float.
        static constexpr AudioStreamBasicDescription streamFormat{44100.0,
                                                                  kAudioFormatLinearPCM,
                                                                  kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked |
                                                                      kAudioFormatFlagIsNonInterleaved,
                                                                  eltSize,
                                                                  1,
                                                                  eltSize,
                                                                  2,
                                                                  8 * eltSize,
                                                                  0};
    };

    PlayThrough() = default;
    ~PlayThrough();
    PlayThrough(const PlayThrough&) = delete;
    PlayThrough& operator=(const PlayThrough&) = delete;

    // 0 on success; -108 when a ring cannot be mapped; else the first failing status. A partial set-up is
    // torn down by cleanup() like a complete one.
    OSStatus setup(UInt32 loopbackDevice, UInt32 outputDevice, UInt32 echoCancellationInputDevice,
                   bool createAECRingBuffer);
    // Producer first: the capture unit, then the output unit, then the rate listener. Safe to repeat.
    void cleanup();

    AudioRingBuffer ioRingBuffer;
    AudioRingBuffer aecRingBuffer;
    HALRecordingAudioUnit inputAudioUnit;
    std::shared_ptr<AdaptiveEchoCancellationAudioUnitPlayThru> outputAudioUnit;
    UInt32 loopbackDevice = 0;

private:
    void resetLoopbackDeviceSampleRate() OVREL_REQUIRES(dispatch::mainThread);
    static OSStatus sampleRateListener(AudioObjectID device, UInt32 numberAddresses,
                                       const AudioObjectPropertyAddress* addresses, void* clientData);
};
