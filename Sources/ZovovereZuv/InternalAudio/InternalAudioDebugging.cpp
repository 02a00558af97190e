/*
 * Reports what the capture side is doing: session and device notifications, the format of incoming
 * audio buffers, and the channel layout and sample rate of the watched devices. The static log
 * functions check the environment switch themselves, while the two dump functions print whenever
 * they are called. logInputDeviceInfo() dumps each device once and adds two listeners to it; a
 * later change reaches followChange(), which prints a marker at once and passes the matching dump
 * to the main queue. The listeners hold a bare pointer to the object, so the destructor has to
 * take them off before the object is gone.
 */
#include "ZovovereZuv/InternalAudioDebugging.h"

#include "ZovovereZuv/CoreAudioUtilities.h"
#include "ZovovereZuv/PrintPlainLine.h"
#include "ZovovereZuv/PrintWithPrepend.h"

#include <AVFoundation/AVCaptureSession.h>
#include <AVFoundation/AVCaptureSessionInterruption.h>
#include <AVFoundation/AVRouteDetector.h>
#include <Foundation/Describing.h>
#include <Foundation/DispatchQueue.h>
#include <Foundation/NotificationCenter.h>
#include <Foundation/ProcessInfo.h>
#include <Foundation/QueueRole.h>
#include <Foundation/SystemLog.h>

#include <algorithm>
#include <cstdio>
#include <source_location>
#include <sstream>

std::atomic<std::shared_ptr<InternalAudioDebugging>> internalAudioDebug;

namespace {

constexpr const char* kObservedNotifications[] = {
    avf::AVCaptureSessionRuntimeErrorNotification,
    avf::AVCaptureSessionDidStartRunningNotification,
    avf::AVCaptureSessionDidStopRunningNotification,
    avf::AVCaptureDeviceWasConnectedNotification,
    avf::AVCaptureDeviceWasDisconnectedNotification,
    avf::AVCaptureInputPortFormatDescriptionDidChangeNotification,
    avf::AVRouteDetectorMultipleRoutesDetectedDidChangeNotification,
    avf::AVCaptureSessionWasInterruptedNotification,
    avf::AVCaptureSessionInterruptionEndedNotification,
};

// Adding, removing and reading all use this one address; a listener is only found for removal
// under the address, function and client data it was added with.
constexpr AudioObjectPropertyAddress kSampleRateAddress{
    kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};

// The notification as the platform describes it: its name, its object and its user information.
std::string describe(const ns::Notification& notification) {
    // Parts that are absent are left out, so a notification with neither object nor user
    // information gives just "NSConcreteNotification {name = X}".
    std::ostringstream text;
    text << "NSConcreteNotification {name = " << notification.name;
    if (notification.object) {
        text << "; object = " << notification.object;
    }
    if (!notification.userInfo.empty()) {
        text << "; userInfo = {";
        for (const auto& [key, value] : notification.userInfo) {
            text << "\n    " << key << " = " << value << ";";
        }
        text << "\n}";
    }
    text << "}";
    return text.str();
}

} // namespace

bool InternalAudioDebugging::enabled() {
    // Initialisation of a function's static is thread-safe, so the first calls may come from
    // several threads at once; a later change of the environment has no effect.
    static const bool value = ns::ProcessInfo::processInfo().environmentValue("INTERNAL_AUDIO_DEBUG") == "1";
    return value;
}

void InternalAudioDebugging::log(std::string_view text) {
    // Callers build their text before this check, so a message costs its string work even when
    // logging is off.
    if (enabled()) {
        ns::systemLog(text);
    }
}

void InternalAudioDebugging::logStatus(std::string_view text, OSStatus status) {
    // Here the line is put together after the check, so a caller passing a literal pays almost
    // nothing when logging is off.
    if (enabled()) {
        ns::systemLog(std::string(text) + ": " + std::to_string(status));
    }
}

InternalAudioDebugging::~InternalAudioDebugging() {
    log("InternalAudioDebugging deinit");
    ns::NotificationCenter::defaultCenter().removeObserver(this);
    const auto streamConfig = CoreAudioUtilities::deviceInputStreamConfigurationPropAddr;
    // The list can include a device whose listener was refused; the removal statuses are ignored,
    // so such an entry does not stop the loop.
    for (AudioObjectID device : watchedDevices) {
        // Removal waits for a change callback in flight, so none runs on a dead object afterwards.
        AudioObjectRemovePropertyListener(device, &streamConfig, streamConfigChanged, this);
        AudioObjectRemovePropertyListener(device, &kSampleRateAddress, sampleRateChanged, this);
    }
}

void InternalAudioDebugging::logAVFoundationNotifications() {
    auto& center = ns::NotificationCenter::defaultCenter();
    for (const char* name : kObservedNotifications) {
        // The null object means notifications from any sender. The handler captures nothing and
        // calls only static or free functions, so it does not depend on this object's state.
        center.addOwnedObserver(this, name, nullptr, [](const ns::Notification& notification) {
            log("AVNotification: " + notification.name + " " + describe(notification));
        });
    }
}

void InternalAudioDebugging::logCaptureSessionAudioSampleBuffer(const CMSampleBufferRef& sampleBuffer) {
    if (!enabled()) {
        return;
    }
    const AudioStreamBasicDescription* asbd =
        CMAudioFormatDescriptionGetStreamBasicDescription(CMSampleBufferGetFormatDescription(sampleBuffer));
    // A buffer without a basic stream description is passed over and leaves the repeat count as it
    // was.
    if (!asbd) {
        return;
    }
    // The flags are 32 bits wide, so at most 8 hex digits and the terminator are written; a value
    // of 9 becomes "09".
    char flags[16];
    std::snprintf(flags, sizeof flags, "%02X", asbd->mFormatFlags);
    const std::string line =
        "AudioBuffer: N: " + std::to_string(CMSampleBufferGetNumSamples(sampleBuffer)) +
        ", SR: " + ns::describing(asbd->mSampleRate) + ", flags: 0x" + flags +
        ", CH: " + std::to_string(asbd->mChannelsPerFrame) + ", BPP: " + std::to_string(asbd->mBytesPerPacket) +
        ", BPF: " + std::to_string(asbd->mBytesPerFrame) + ", BPC: " + std::to_string(asbd->mBitsPerChannel);
    // The first buffer of a run prints and sets the count to 0, the next 300 raise it to 300 in
    // silence, and the one after that prints again. The sample count is part of the line, so a
    // change of buffer size also ends a run.
    if (line == prevAudioSampleBufferLog && prevAudioSampleBufferLogRepeats < 300) {
        ++prevAudioSampleBufferLogRepeats;
        return;
    }
    printWithPrepend(line, "logCaptureSessionAudioSampleBuffer(_:)");
    prevAudioSampleBufferLog = line;
    prevAudioSampleBufferLogRepeats = 0;
}

OSStatus InternalAudioDebugging::logInputDeviceInfo(AudioObjectID newInputDevice,
                                                    AudioObjectID newInputAggregateDevice) {
    dispatch::mainThread.assertCurrent();
    // Both numbers are stored before any dump, because role() compares against them to label the
    // printed lines.
    inputDevice = newInputDevice;
    inputAggregateDevice = newInputAggregateDevice;
    const auto streamConfig = CoreAudioUtilities::deviceInputStreamConfigurationPropAddr;
    auto watch = [&](AudioObjectID device) -> OSStatus {
        dispatch::mainThread.assertCurrent();
        if (device == kAudioObjectUnknown) {
            return noErr;
        }
        // The device is listed before its listeners are added, so if the second one is refused,
        // the destructor still removes the first.
        if (std::find(watchedDevices.begin(), watchedDevices.end(), device) == watchedDevices.end()) {
            watchedDevices.push_back(device);
        }
        dumpStreamConfig(device);
        if (OSStatus status = AudioObjectAddPropertyListener(device, &streamConfig, streamConfigChanged, this)) {
            return status;
        }
        dumpSampleRate(device);
        return AudioObjectAddPropertyListener(device, &kSampleRateAddress, sampleRateChanged, this);
    };
    // The aggregate device goes first; if one of its listeners is refused, the microphone is
    // neither dumped nor followed.
    if (OSStatus status = watch(newInputAggregateDevice)) {
        return status;
    }
    return watch(newInputDevice);
}

std::string InternalAudioDebugging::role(AudioObjectID device) const {
    // The microphone is compared first. A device from an earlier logInputDeviceInfo() call is
    // still followed but matches neither number, so its changes are labelled "?".
    if (device == inputDevice.load()) {
        return "mic";
    }
    if (device == inputAggregateDevice.load()) {
        return "agg";
    }
    return "?";
}

void InternalAudioDebugging::dumpStreamConfig(AudioObjectID forDevice) {
    const auto config = CoreAudioUtilities::inputStreamConfig(forDevice);
    if (!config) {
        return;
    }
    const auto streams = config->buffers();
    std::string body;
    // A single stream prints its bare channel count and no stream prints 0; streams of 2, 2 and 1
    // channels print "(2, 2, 1) = 5".
    if (streams.size() < 2) {
        body = std::to_string(streams.empty() ? 0 : streams[0].mNumberChannels);
    } else {
        UInt64 sum = 0;
        body = "(";
        for (std::size_t i = 0; i < streams.size(); ++i) {
            body += (i ? ", " : "") + std::to_string(streams[i].mNumberChannels);
            sum += streams[i].mNumberChannels;
        }
        body += ") = " + std::to_string(sum);
    }
    printWithPrepend("StreamConfig " + std::to_string(forDevice) + " (" + role(forDevice) + "):  " + body,
                     "dumpStreamConfig(forDevice:)");
}

void InternalAudioDebugging::dumpSampleRate(AudioObjectID forDevice) {
    Float64 rate = 0;
    // The size goes in as the room available, so it has to be set to that of the rate before the
    // call.
    UInt32 size = sizeof rate;
    if (OSStatus status = AudioObjectGetPropertyData(forDevice, &kSampleRateAddress, 0, nullptr, &size, &rate)) {
        printPlainLine("SampleRate AudioObjectGetPropertyData" + std::to_string(forDevice) +
                       " fail: " + std::to_string(status));
        return;
    }
    printWithPrepend("SampleRate " + std::to_string(forDevice) + " (" + role(forDevice) + "): " + ns::describing(rate) +
                         "Hz",
                     "dumpSampleRate(forDevice:)");
}

namespace {

// A followed property changed: "!!!<what> (<device>)!!!" now, on the listener's thread, and the dump on the main
// queue if the object is still there then. The log line names the listener's own position.
void followChange(AudioObjectID device, void* clientData, std::string_view what, std::string_view function,
                  void (InternalAudioDebugging::*dump)(AudioObjectID),
                  std::source_location where = std::source_location::current()) {
    printWithPrepend("!!!" + std::string(what) + " (" + std::to_string(device) + ")!!!", function, where);
    // If the last owner has just let go, this reference is already expired; lock() then gives null
    // and the dump is skipped.
    std::weak_ptr<InternalAudioDebugging> weakSelf = static_cast<InternalAudioDebugging*>(clientData)->weak_from_this();
    // The dump reads the device when the main queue gets to it, so two quick changes may print two
    // markers followed by the same newest value twice.
    dispatch::DispatchQueue::main()->async([weakSelf, device, dump] {
        if (auto self = weakSelf.lock()) {
            (self.get()->*dump)(device);
        }
    });
}

} // namespace

// The client data stays valid while these run: the object removes both listeners before it goes, and the
// removal waits for a call in flight. Reaching the object on the main queue takes a weak reference.
OSStatus InternalAudioDebugging::streamConfigChanged(AudioObjectID device, UInt32, const AudioObjectPropertyAddress*,
                                                     void* clientData) {
    // The list of changed addresses is ignored, since this function is registered for the stream
    // layout alone; sampleRateChanged() does the same for the rate.
    followChange(device, clientData, "Stream config change", "streamConfigListener(_:_:_:_:)",
                 &InternalAudioDebugging::dumpStreamConfig);
    return noErr;
}

OSStatus InternalAudioDebugging::sampleRateChanged(AudioObjectID device, UInt32, const AudioObjectPropertyAddress*,
                                                   void* clientData) {
    followChange(device, clientData, "SAMPLE RATE CHANGE", "sampleRateListener(_:_:_:_:)",
                 &InternalAudioDebugging::dumpSampleRate);
    return noErr;
}
