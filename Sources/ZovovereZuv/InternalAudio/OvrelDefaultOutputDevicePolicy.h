#pragma once
// While recording internal audio the loopback device must stay the default output so that everything played
// reaches the recording. When the user picks another output, this policy makes the loopback device the
// default again and moves the play-through and the volume pass-through to the picked device. It also turns
// each captured aggregate buffer into the stereo buffer that is encoded.
//
// Create with create() on the main thread; setup(), stop(), defaultOutputDeviceChanged(to:) and release run
// there. processInternalAudioBuffer runs on the media-writer queue.
#include "ZovovereZuv/AcousticEchoCancellationType.h"
#include "ZovovereZuv/AcousticEchoCanceller.h"
#include "ZovovereZuv/AudioCMSampleBufferPTSChecker.h"
#include "ZovovereZuv/AudioDeviceVolumePassThru.h"

#include <CoreAudio/AudioHardware.h>
#include <CoreMedia/CMSampleBuffer.h>
#include <Foundation/DispatchQueue.h>
#include <Foundation/NotificationCenter.h>
#include <Foundation/QueueRole.h>

#include <atomic>
#include <cstdint>
#include <memory>

class InternalAudio;
class PlayThrough;
class InternalAudioDebugCMSampleBufferDumper;

class OvrelDefaultOutputDevicePolicy : public std::enable_shared_from_this<OvrelDefaultOutputDevicePolicy> {
public:
    using AcousticEchoCancellationType = ::AcousticEchoCancellationType;

    static constexpr Float32 micVolumeForWebRTCEchoCancellation = 3.0f;
    static constexpr Float32 micVolumeForVPIOEchoCancellation = 1.5f;

    // The process's type: INTERNAL_AUDIO_AEC_TYPE, read once at first use.
    static AcousticEchoCancellationType getAECType();
    static AcousticEchoCancellationType acousticEchoCancellationType() { return getAECType(); }

    // Observes the volume and echo-cancellation notifications and gives both gains their first values.
    // aecType defaults to the process's; tests choose one.
    static std::shared_ptr<OvrelDefaultOutputDevicePolicy> create(UInt32 loopbackDevice, UInt32 outputDevice,
                                                                  std::shared_ptr<InternalAudio> internalAudio,
                                                                  std::shared_ptr<PlayThrough> playThrough,
                                                                  AcousticEchoCancellationType aecType = getAECType());
    ~OvrelDefaultOutputDevicePolicy();
    OvrelDefaultOutputDevicePolicy(const OvrelDefaultOutputDevicePolicy&) = delete;
    OvrelDefaultOutputDevicePolicy& operator=(const OvrelDefaultOutputDevicePolicy&) = delete;

    // Installs the default-output listener and arms the volume pass-through; 0, else the failing status.
    SInt32 setup();
    // Ends everything the policy does to the system: removes the default-output and volume listeners and
    // stops observing; a device change that is still on its way finds it stopped and does nothing. The
    // session calls it before the default output is given back, since a buffer still in the pipeline may
    // keep the policy alive past its release. The pipeline keeps working. Idempotent.
    void stop();

    void iaOutputVolumeChanged();
    void updateMicVolumeFromEchoCancellationState();

    // The stereo buffer to encode, or null: drop the buffer. Media-writer queue only.
    CMSampleBufferRef processInternalAudioBuffer(const CMSampleBufferRef& inBuffer);

    void defaultOutputDeviceChanged(UInt32 to);
    // The device list changed: when the output the play-through plays to has gone (unplugged), the play-through
    // moves on to another real output as if the user had picked it. Main thread.
    void devicesChanged();
    static OSStatus devicesChangeCallback(AudioObjectID inObjectID, UInt32 inNumberAddresses,
                                          const AudioObjectPropertyAddress* inAddresses, void* inClientData);

    static OSStatus defaultOutputChangeCallback(AudioObjectID inObjectID, UInt32 inNumberAddresses,
                                                const AudioObjectPropertyAddress* inAddresses, void* inClientData);

    // The gains as their queue holds them (one synchronous hop to it; not for the per-buffer path).
    std::pair<Float32, Float32> volumes() const;
    // The gains as last published to the pipeline, read without waiting for their queue.
    std::pair<Float32, Float32> publishedVolumes() const;
    std::shared_ptr<AudioDeviceVolumePassThru> currentVolumePassThru() const { return volumePassThru.load(); }

    const UInt32 loopbackDevice;

private:
    OvrelDefaultOutputDevicePolicy(UInt32 loopbackDevice, UInt32 outputDevice,
                                   std::shared_ptr<InternalAudio> internalAudio,
                                   std::shared_ptr<PlayThrough> playThrough, AcousticEchoCancellationType aecType);

    std::shared_ptr<AcousticEchoCanceller>
    getEchoCanceller(const AudioStreamBasicDescription& captureStreamDescription);
    CMSampleBufferRef removeEchoes(const CMSampleBufferRef& sampleBuffer);
    CMSampleBufferRef multiChannelMixdownToStereo(const CMSampleBufferRef& sampleBuffer);
    CMSampleBufferRef convertToNonInterleaved(const CMSampleBufferRef& sampleBuffer);

    std::shared_ptr<InternalAudio> internalAudio;
    std::shared_ptr<PlayThrough> playThrough;
    // Replaced on the main thread while the volume listener's thread reads it.
    std::atomic<std::shared_ptr<AudioDeviceVolumePassThru>> volumePassThru;
    dispatch::QueueRole volumeQueue;
    // Owned by volumeQueue. Each change there is published as one pair to publishedGains, which the pipeline
    // reads per buffer.
    Float32 outputVolume OVREL_GUARDED_BY(volumeQueue) = 0.0f;
    Float32 micVolume OVREL_GUARDED_BY(volumeQueue) = 0.0f;
    std::atomic<std::uint64_t> publishedGains{0};
    void publishGains() OVREL_REQUIRES(volumeQueue);
    std::atomic<bool> stopped{false};
    // Written on the media-writer queue, read by whoever updates the mic gain.
    std::atomic<std::shared_ptr<AcousticEchoCanceller>> echoCanceller;
    std::shared_ptr<InternalAudioDebugCMSampleBufferDumper> debugSampleBufferDumper;
    AudioCMSampleBufferPTSChecker ptsChecker;
    const AcousticEchoCancellationType aecType;
    ns::NotificationCenter::ObserverToken volumeObserver;
    ns::NotificationCenter::ObserverToken echoCancellationObserver;
};
