#include "ZovovereZuv/PlayThrough.h"

#include "ZovovereZuv/InternalAudioDebugging.h"

#include <Foundation/DispatchQueue.h>

#include <string>

namespace {

constexpr AudioObjectPropertyAddress kSampleRateAddress{
    kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};

// Out of memory: the ring's address space could not be mapped.
constexpr OSStatus kRingBufferUnavailable = -108;

} // namespace

PlayThrough::~PlayThrough() {
    InternalAudioDebugging::log("PlayThrough deinit");
    // The units go before the rings they read and write (members are released after this body).
    cleanup();
    outputAudioUnit.reset();
}

OSStatus PlayThrough::setup(UInt32 loopbackDevice, UInt32 outputDevice, UInt32 echoCancellationInputDevice,
                            bool createAECRingBuffer) {
    dispatch::mainThread.assertCurrent();
    if (!ioRingBuffer.setupRingBuffer() || (createAECRingBuffer && !aecRingBuffer.setupRingBuffer())) {
        return kRingBufferUnavailable;
    }
    outputAudioUnit = std::make_shared<AdaptiveEchoCancellationAudioUnitPlayThru>(
        echoCancellationInputDevice, outputDevice, loopbackDevice, ioRingBuffer.ringBuffer(),
        createAECRingBuffer ? aecRingBuffer.ringBuffer() : nullptr);
    if (OSStatus status = outputAudioUnit->setup(); status != noErr) {
        return status;
    }
    if (OSStatus status = inputAudioUnit.start(loopbackDevice, ioRingBuffer.ringBuffer()); status != noErr) {
        return status;
    }
    this->loopbackDevice = loopbackDevice;
    resetLoopbackDeviceSampleRate();
    return AudioObjectAddPropertyListener(loopbackDevice, &kSampleRateAddress, sampleRateListener, this);
}

void PlayThrough::cleanup() {
    inputAudioUnit.disposeAudioUnit();
    if (outputAudioUnit) {
        outputAudioUnit->disposeAudioUnit();
    }
    // Fails harmlessly when set-up never got as far as adding it.
    AudioObjectRemovePropertyListener(loopbackDevice, &kSampleRateAddress, sampleRateListener, this);
}

void PlayThrough::resetLoopbackDeviceSampleRate() {
    const Float64 rate = K::streamFormat.mSampleRate;
    if (OSStatus status =
            AudioObjectSetPropertyData(loopbackDevice, &kSampleRateAddress, 0, nullptr, sizeof rate, &rate);
        status != noErr) {
        InternalAudioDebugging::log("Loopback device sample rate reset failed: " + std::to_string(status));
    }
}

OSStatus PlayThrough::sampleRateListener(AudioObjectID, UInt32, const AudioObjectPropertyAddress*, void* clientData) {
    InternalAudioDebugging::log("Loopback device sample rate changed!");
    // Removal in cleanup() waits for a call in flight, so the object is still there to take a weak reference from.
    std::weak_ptr<PlayThrough> weakSelf = static_cast<PlayThrough*>(clientData)->weak_from_this();
    dispatch::DispatchQueue::main()->async([weakSelf] {
        dispatch::mainThread.assertCurrent();
        if (auto self = weakSelf.lock()) {
            self->resetLoopbackDeviceSampleRate();
        }
    });
    return noErr;
}
