/*
 * Keeps a loopback device as the system's default output while the sound plays on a real device,
 * and turns captured buffers into the stereo mix to encode. Two Core Audio listeners hop to the
 * main thread and lead to defaultOutputDeviceChanged(), which restores the default and moves the
 * play-through and volume pass-through. Audio takes another path: a buffer is made planar, freed
 * of echoes and mixed down, or dropped on the way. The paths share the gains, changed on
 * volumeQueue and read by the mixdown as one atomic word. create() comes first, then setup();
 * stop() removes the observers and listeners of both.
 */
#include "ZovovereZuv/OvrelDefaultOutputDevicePolicy.h"

#include "ZovovereZuv/AudioObjectListenerUtil.h"
#include "ZovovereZuv/AudioSampleBufferUtilities.h"
#include "ZovovereZuv/CoreAudioUtilities.h"
#include "ZovovereZuv/InternalAudio.h"
#include "ZovovereZuv/InternalAudioDebugCMSampleBufferDumper.h"
#include "ZovovereZuv/InternalAudioDebugging.h"
#include "ZovovereZuv/PlayThrough.h"
#include "ZovovereZuv/PrintWithPrepend.h"
#include "ZovovereZuv/WebRTCAcousticEchoCanceller.h"

#include <CoreMedia/CMFormatDescription.h>
#include <Foundation/DispatchQueue.h>
#include <Foundation/ProcessInfo.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <string>

namespace {

using ListenerUtil = AudioObjectListenerUtil<OvrelDefaultOutputDevicePolicy>;

// setup() and stop() both use this address: a removal takes effect only with the same object,
// address, callback and client pointer as the addition.
constexpr AudioObjectPropertyAddress devicesProperty{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal,
                                                     kAudioObjectPropertyElementMain};

// Text for the failure log lines. The time stamp is printed as the raw fraction, so one second at
// 44.1 kHz reads "pts=44100/44100".
std::string describe(const CMSampleBufferRef& sampleBuffer) {
    if (!sampleBuffer) {
        return "<CMSampleBuffer null>";
    }
    const CMTime pts = CMSampleBufferGetPresentationTimeStamp(sampleBuffer);
    return "<CMSampleBuffer numSamples=" + std::to_string(CMSampleBufferGetNumSamples(sampleBuffer)) +
           " pts=" + std::to_string(pts.value) + "/" + std::to_string(pts.timescale) + " " +
           CMFormatDescriptionCopyDescription(CMSampleBufferGetFormatDescription(sampleBuffer)) + ">";
}

std::string decimal(Float32 value) {
    // Always with a fraction, as in "3.0".
    char text[32];
    // %g gives at most six significant digits plus sign and exponent, which fits well within 32
    // bytes.
    std::snprintf(text, sizeof text, "%g", static_cast<double>(value));
    std::string result(text);
    // 3.0 prints as "3" and gets ".0", while 1.5 is left alone. The 'e' spares exponents such as
    // "1e+10", the 'n' spares "nan" and "inf".
    if (result.find_first_of(".en") == std::string::npos) {
        result += ".0";
    }
    return result;
}

// Null for a missing buffer and for a format that is not audio, so callers need a single check.
// The result points into the buffer's format description; use it only while the buffer is held.
const AudioStreamBasicDescription* streamDescription(const CMSampleBufferRef& sampleBuffer) {
    return sampleBuffer
               ? CMAudioFormatDescriptionGetStreamBasicDescription(CMSampleBufferGetFormatDescription(sampleBuffer))
               : nullptr;
}

} // namespace

OvrelDefaultOutputDevicePolicy::AcousticEchoCancellationType OvrelDefaultOutputDevicePolicy::getAECType() {
    return processAcousticEchoCancellationType();
}

// Registers nothing, because weak_from_this() is still empty while the constructor runs. create()
// does that part once a shared_ptr owns the object.
OvrelDefaultOutputDevicePolicy::OvrelDefaultOutputDevicePolicy(UInt32 loopbackDevice, UInt32 outputDevice,
                                                               std::shared_ptr<InternalAudio> internalAudio,
                                                               std::shared_ptr<PlayThrough> playThrough,
                                                               AcousticEchoCancellationType aecType)
    : loopbackDevice(loopbackDevice), internalAudio(std::move(internalAudio)), playThrough(std::move(playThrough)),
      volumePassThru(std::make_shared<AudioDeviceVolumePassThru>(loopbackDevice, outputDevice)),
      volumeQueue(std::make_shared<dispatch::DispatchQueue>("OvrelInternalAudio")), aecType(aecType) {
    // Any value other than "1" leaves the dumper null, which is why each dump is guarded by a null
    // check.
    if (ns::ProcessInfo::processInfo().environmentValue("INTERNAL_AUDIO_DUMP_BUFFERS") == "1") {
        debugSampleBufferDumper = InternalAudioDebugCMSampleBufferDumper::create();
    }
}

std::shared_ptr<OvrelDefaultOutputDevicePolicy>
OvrelDefaultOutputDevicePolicy::create(UInt32 loopbackDevice, UInt32 outputDevice,
                                       std::shared_ptr<InternalAudio> internalAudio,
                                       std::shared_ptr<PlayThrough> playThrough, AcousticEchoCancellationType aecType) {
    // std::make_shared cannot reach the private constructor, hence the plain new.
    std::shared_ptr<OvrelDefaultOutputDevicePolicy> policy(new OvrelDefaultOutputDevicePolicy(
        loopbackDevice, outputDevice, std::move(internalAudio), std::move(playThrough), aecType));
    // The observers hold the policy weakly. A strong capture would keep it alive for as long as it
    // is registered, and the destructor, which unregisters it, would not run.
    std::weak_ptr<OvrelDefaultOutputDevicePolicy> weakPolicy = policy;
    auto& center = ns::NotificationCenter::defaultCenter();
    policy->volumeObserver = center.addObserver(AudioDeviceVolumePassThru::iaOutputVolumeChangeNotification, nullptr,
                                                nullptr, [weakPolicy](const ns::Notification&) {
                                                    if (auto self = weakPolicy.lock()) {
                                                        self->iaOutputVolumeChanged();
                                                    }
                                                });
    policy->echoCancellationObserver =
        center.addObserver(AdaptiveEchoCancellationAudioUnitPlayThru::iaPlayThruEchoCancellationChangeNotification,
                           nullptr, nullptr, [weakPolicy](const ns::Notification&) {
                               if (auto self = weakPolicy.lock()) {
                                   self->updateMicVolumeFromEchoCancellationState();
                               }
                           });
    // The first read comes after the observers are registered, so a change in between is still
    // noticed. Both calls only queue their value on volumeQueue.
    policy->iaOutputVolumeChanged();
    policy->updateMicVolumeFromEchoCancellationState();
    // Once, so that the first buffer already sees the first gains.
    policy->volumeQueue.queue()->sync([] {});
    return policy;
}

// Covers a policy that was released without stop(); after an earlier stop() the call returns at
// once.
OvrelDefaultOutputDevicePolicy::~OvrelDefaultOutputDevicePolicy() {
    InternalAudioDebugging::log("OvrelDefaultOutputDevicePolicy deinit");
    stop();
}

void OvrelDefaultOutputDevicePolicy::stop() {
    // The exchange tests and sets in one step, so only one caller gets past it. The flag is up
    // before the listeners go, so a device change already queued on the main thread finds it set.
    if (stopped.exchange(true)) {
        return;
    }
    auto& center = ns::NotificationCenter::defaultCenter();
    center.removeObserver(volumeObserver);
    center.removeObserver(echoCancellationObserver);
    // Harmless when setup() never added it. A call in flight is waited for; its follow-up finds the policy
    // stopped or gone.
    ListenerUtil::updateListener(kAudioObjectSystemObject, defaultOutputDeviceProperty, defaultOutputChangeCallback,
                                 this, AudioObjectListenerAction::remove);
    ListenerUtil::updateListener(kAudioObjectSystemObject, devicesProperty, devicesChangeCallback, this,
                                 AudioObjectListenerAction::remove);
    // Only the current pass-through can still have a listener here: defaultOutputDeviceChanged()
    // removes the old one's before replacing it.
    volumePassThru.load()->removeVolumeListener();
}

SInt32 OvrelDefaultOutputDevicePolicy::setup() {
    dispatch::DispatchQueue::main()->assertCurrent();
    // A failure here returns before the device-list listener and the pass-through are touched.
    if (OSStatus status =
            ListenerUtil::updateListener(kAudioObjectSystemObject, defaultOutputDeviceProperty,
                                         defaultOutputChangeCallback, this, AudioObjectListenerAction::add);
        status != noErr) {
        return status;
    }
    ListenerUtil::updateListener(kAudioObjectSystemObject, devicesProperty, devicesChangeCallback, this,
                                 AudioObjectListenerAction::add);
    // The local reference keeps the pass-through alive during the call, which is given a pointer
    // to one of its fields.
    auto passThru = volumePassThru.load();
    return AudioDeviceVolumePassThru::setupVolumePassThru(passThru->srcAudioDevice, &passThru->dstAudioDevice);
}

// Reads the volume on the calling thread, then hands it to volumeQueue, which owns outputVolume.
// The notification's sender does not wait for the update.
void OvrelDefaultOutputDevicePolicy::iaOutputVolumeChanged() {
    const auto passThru = volumePassThru.load();
    const auto volume = passThru->getOutputDeviceVolume();
    // On a failed read the earlier gain stays in force, which is 0 until a first read succeeds.
    if (!volume) {
        printWithPrepend("Failed to get output device volume: " + std::to_string(volume.status()),
                         "iaOutputVolumeChanged()");
        return;
    }
    std::weak_ptr<OvrelDefaultOutputDevicePolicy> weakSelf = weak_from_this();
    volumeQueue.queue()->async([weakSelf, value = volume.value()] {
        if (auto self = weakSelf.lock()) {
            self->volumeQueue.assertCurrent();
            self->outputVolume = value;
            self->publishGains();
        }
    });
}

// Chooses the microphone gain from the echo cancellation in effect: 1.5 while the play-through
// unit is cancelling, else 3.0 once a canceller exists, else 1.0. With both present the
// play-through unit wins, giving 1.5. It runs on the notification's thread and, through
// getEchoCanceller(), on the media-writer queue, so the result goes to volumeQueue.
void OvrelDefaultOutputDevicePolicy::updateMicVolumeFromEchoCancellationState() {
    Float32 gain = 1.0f;
    // The output unit is null until PlayThrough::setup() has created it, so both pointers are
    // checked before its state is read.
    if (playThrough && playThrough->outputAudioUnit &&
        playThrough->outputAudioUnit->state == AdaptiveEchoCancellationAudioUnitPlayThru::State::echoCancellation) {
        gain = micVolumeForVPIOEchoCancellation;
    } else if (echoCanceller.load()) {
        gain = micVolumeForWebRTCEchoCancellation;
    }
    InternalAudioDebugging::log("Microphone volume set to " + decimal(gain));
    std::weak_ptr<OvrelDefaultOutputDevicePolicy> weakSelf = weak_from_this();
    volumeQueue.queue()->async([weakSelf, gain] {
        if (auto self = weakSelf.lock()) {
            self->volumeQueue.assertCurrent();
            self->micVolume = gain;
            self->publishGains();
        }
    });
}

void OvrelDefaultOutputDevicePolicy::publishGains() {
    // Both in one word: the pipeline never mixes one new gain with one old.
    publishedGains.store(std::uint64_t(std::bit_cast<std::uint32_t>(outputVolume)) << 32 |
                             std::bit_cast<std::uint32_t>(micVolume),
                         std::memory_order_release);
}

// Sees the updates queued before it, since the queue runs its blocks in order. Do not call it on
// volumeQueue: the synchronous hop would wait for itself.
std::pair<Float32, Float32> OvrelDefaultOutputDevicePolicy::volumes() const {
    return volumeQueue.queue()->sync([this] {
        volumeQueue.assertCurrent();
        return std::pair<Float32, Float32>(outputVolume, micVolume);
    });
}

std::pair<Float32, Float32> OvrelDefaultOutputDevicePolicy::publishedVolumes() const {
    const std::uint64_t gains = publishedGains.load(std::memory_order_acquire);
    // The shift brings down the output gain; the plain cast drops the upper half and leaves the
    // mic gain.
    return {std::bit_cast<Float32>(static_cast<std::uint32_t>(gains >> 32)),
            std::bit_cast<Float32>(static_cast<std::uint32_t>(gains))};
}

// The canceller is made on the first buffer that needs it, because it takes the capture format,
// and is then kept even if a later buffer has another format. Types other than the two WebRTC ones
// get null. Only the media-writer queue stores it, so checking and storing in separate steps
// cannot race with another writer.
std::shared_ptr<AcousticEchoCanceller>
OvrelDefaultOutputDevicePolicy::getEchoCanceller(const AudioStreamBasicDescription& captureStreamDescription) {
    if ((aecType == AcousticEchoCancellationType::webRTC_ViaAggregate ||
         aecType == AcousticEchoCancellationType::webRTC_ViaPlayThru) &&
        !echoCanceller.load()) {
        // Store first, then update: the gain is chosen by whether echoCanceller is set. The new
        // gain travels through volumeQueue, so the buffer in hand may still be mixed with the
        // earlier one.
        echoCanceller.store(WebRTCAcousticEchoCanceller::create(captureStreamDescription));
        updateMicVolumeFromEchoCancellationState();
    }
    return echoCanceller.load();
}

// A buffer that is already planar, or has no audio format, comes back as it is. A failed
// conversion is logged and also returns the input instead of dropping it.
CMSampleBufferRef OvrelDefaultOutputDevicePolicy::convertToNonInterleaved(const CMSampleBufferRef& sampleBuffer) {
    const auto* asbd = streamDescription(sampleBuffer);
    if (!asbd || (asbd->mFormatFlags & kAudioFormatFlagIsNonInterleaved)) {
        return sampleBuffer;
    }
    if (auto planar = interleavedToNonInterleaved(sampleBuffer)) {
        return planar;
    }
    printWithPrepend("Non Interleaved conversion failed: " + describe(sampleBuffer), "convertToNonInterleaved(_:)");
    return sampleBuffer;
}

// Null tells processInternalAudioBuffer() to drop the buffer; returning the input means there is
// nothing to cancel here.
CMSampleBufferRef OvrelDefaultOutputDevicePolicy::removeEchoes(const CMSampleBufferRef& sampleBuffer) {
    if (aecType == AcousticEchoCancellationType::none || aecType == AcousticEchoCancellationType::appleVPIO) {
        return sampleBuffer;
    }
    const auto* asbd = streamDescription(sampleBuffer);
    if (!asbd) {
        return nullptr;
    }
    // A two-channel buffer passes unchanged and before getEchoCanceller(), so it neither creates a
    // canceller nor alters the mic gain.
    if (asbd->mChannelsPerFrame == 2) {
        return sampleBuffer;
    }
    auto canceller = getEchoCanceller(*asbd);
    if (!canceller) {
        return nullptr;
    }
    auto result = canceller->removeEchoes(sampleBuffer);
    if (!result) {
        return nullptr;
    }
    if (debugSampleBufferDumper) {
        debugSampleBufferDumper->dump(result, "post_aec");
    }
    return result;
}

CMSampleBufferRef OvrelDefaultOutputDevicePolicy::multiChannelMixdownToStereo(const CMSampleBufferRef& sampleBuffer) {
    // One load per buffer, so both gains come from the same publication and hold for the whole
    // buffer.
    const auto [sysVolume, mic] = publishedVolumes();
    // The leading :: picks the free function; without it the name would resolve to this member.
    auto stereo = ::multiChannelMixdownToStereo(sampleBuffer, sysVolume, mic);
    if (!stereo) {
        printWithPrepend("stereoSampleBuffer mixdown fail " + std::to_string(stereo.status()) + " - from " +
                             describe(sampleBuffer),
                         "multiChannelMixdownToStereo(_:)");
        return nullptr;
    }
    if (debugSampleBufferDumper) {
        debugSampleBufferDumper->dump(stereo.value(), "final");
    }
    return std::move(stereo).value();
}

// Runs the stages in a fixed order, each on the result of the one before. With dumping on,
// "aggregate", "post_aec" and "final" record the sound as it came in, after cancellation and after
// the mixdown, which shows the stage where a defect enters.
CMSampleBufferRef OvrelDefaultOutputDevicePolicy::processInternalAudioBuffer(const CMSampleBufferRef& inBuffer) {
    // Only for its own warning line.
    (void)ptsChecker.examine(inBuffer);
    if (debugSampleBufferDumper) {
        debugSampleBufferDumper->dump(inBuffer, "aggregate");
    }
    // Without an audio format nothing below can work on the buffer.
    if (!streamDescription(inBuffer)) {
        return nullptr;
    }
    auto planar = convertToNonInterleaved(inBuffer);
    auto echoFree = removeEchoes(planar);
    if (!echoFree) {
        return nullptr;
    }
    return multiChannelMixdownToStereo(echoFree);
}

// The notification names the property but not its new value, so the device is read here. The work
// moves to the main thread, which defaultOutputDeviceChanged() asserts.
OSStatus OvrelDefaultOutputDevicePolicy::defaultOutputChangeCallback(AudioObjectID, UInt32,
                                                                     const AudioObjectPropertyAddress*,
                                                                     void* inClientData) {
    const auto device = getDefaultOutputDevice();
    if (!device) {
        return noErr;
    }
    InternalAudioDebugging::log("New default output device is " + std::to_string(device.value()));
    // Listener removal in the destructor waits for a call in flight; during the release the weak reference is
    // already expired, so a late change finds no policy.
    std::weak_ptr<OvrelDefaultOutputDevicePolicy> weakPolicy = ListenerUtil::cast(inClientData).weak_from_this();
    dispatch::DispatchQueue::main()->async([weakPolicy, to = device.value()] {
        if (auto policy = weakPolicy.lock()) {
            policy->defaultOutputDeviceChanged(to);
        }
    });
    return noErr;
}

// Carries no data along: devicesChanged() reads the list itself on the main thread, so several
// notifications in a row do no harm.
OSStatus OvrelDefaultOutputDevicePolicy::devicesChangeCallback(AudioObjectID, UInt32, const AudioObjectPropertyAddress*,
                                                               void* inClientData) {
    std::weak_ptr<OvrelDefaultOutputDevicePolicy> weakPolicy = ListenerUtil::cast(inClientData).weak_from_this();
    dispatch::DispatchQueue::main()->async([weakPolicy] {
        if (auto policy = weakPolicy.lock()) {
            policy->devicesChanged();
        }
    });
    return noErr;
}

// Needed beside the default-output listener: with the loopback device as default, unplugging the
// real output leaves the default as it was, so that listener stays silent.
void OvrelDefaultOutputDevicePolicy::devicesChanged() {
    dispatch::DispatchQueue::main()->assertCurrent();
    const UInt32 current = volumePassThru.load()->dstAudioDevice;
    const auto devices = getAudioObjectArray<AudioObjectID>(kAudioObjectSystemObject, kAudioHardwarePropertyDevices,
                                                            kAudioObjectUnknown, kAudioObjectPropertyScopeGlobal);
    // Nothing to do while the current output is still listed, nor when the list cannot be read.
    if (stopped || !devices ||
        std::find(devices.value().begin(), devices.value().end(), current) != devices.value().end()) {
        return;
    }
    // Never the loopback device itself (the play-through would feed back into the recording), nor an aggregate.
    for (AudioObjectID device : devices.value()) {
        // Streams are asked for in the output scope, so an input-only device such as a microphone
        // yields an empty list and is passed over.
        const auto streams = getAudioObjectArray<AudioStreamID>(device, kAudioDevicePropertyStreams,
                                                                kAudioObjectUnknown, kAudioObjectPropertyScopeOutput);
        const AudioObjectPropertyAddress transportAddress{
            kAudioDevicePropertyTransportType, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
        UInt32 transport = 0;
        UInt32 size = sizeof transport;
        // The first match in list order wins. If output 90 is gone and the list is loopback 40,
        // microphone 52, aggregate 61, speakers 73, the choice is 73. A device whose transport
        // type cannot be read is skipped. With no match nothing changes until the next device-list
        // change.
        if (device != loopbackDevice && streams && !streams.value().empty() &&
            AudioObjectGetPropertyData(device, &transportAddress, 0, nullptr, &size, &transport) == noErr &&
            transport != kAudioDeviceTransportTypeAggregate) {
            InternalAudioDebugging::log("Output device " + std::to_string(current) + " gone, playing through to " +
                                        std::to_string(device));
            defaultOutputDeviceChanged(device);
            return;
        }
    }
}

// Takes the system from the old real output to the new one: default back to loopback, then
// play-through, then volume pass-through, then the remembered device. Failures along the way are
// logged and the remaining steps still run.
void OvrelDefaultOutputDevicePolicy::defaultOutputDeviceChanged(UInt32 to) {
    dispatch::DispatchQueue::main()->assertCurrent();
    if (stopped) {
        // The session is ending and gives the default output back itself.
        return;
    }
    // Ends the cycle this method starts: resetting the default below triggers the listener again,
    // this time with the loopback device.
    if (to == loopbackDevice) {
        InternalAudioDebugging::log("Default output device changed to loopback " + std::to_string(to));
        return;
    }
    InternalAudioDebugging::log("Default output device changed: " + std::to_string(to) + " want " +
                                std::to_string(loopbackDevice));
    // The reset happens inside the log argument, so deleting this line as mere logging would leave
    // the user's pick as default and the recording without sound.
    InternalAudioDebugging::log("Resetting default output device to loopback: " +
                                std::to_string(setDefaultOutputDevice(loopbackDevice)));
    // As above, changeOutputDevice() does its work within the log argument.
    if (playThrough && playThrough->outputAudioUnit) {
        InternalAudioDebugging::log("Playthrough changeOutputDevice: " +
                                    std::to_string(playThrough->outputAudioUnit->changeOutputDevice(to)));
    }
    // The old pass-through stops first: arming the new one writes the new device's volume to the loopback
    // device, which the old listener would copy onto the device the user just left. A reader on the listener
    // thread may still hold the old object; it is freed when that reader is done.
    volumePassThru.load()->removeVolumeListener();
    auto passThru = std::make_shared<AudioDeviceVolumePassThru>(loopbackDevice, to);
    // Stored before it is armed, so a volume notification raised by the arming makes
    // iaOutputVolumeChanged() read the new device.
    volumePassThru.store(passThru);
    const OSStatus passThruStatus =
        AudioDeviceVolumePassThru::setupVolumePassThru(passThru->srcAudioDevice, &passThru->dstAudioDevice);
    InternalAudioDebugging::log("Volume pass through reset: " + std::to_string(passThruStatus));
    // From here on the remembered output is the latest real device, whether the user picked it or
    // devicesChanged() did.
    if (internalAudio) {
        internalAudio->previousDefaultOutputDevice = to;
    }
}
