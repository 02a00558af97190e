/*
 * Routes system sound through a loopback device for a recording and restores the system
 * afterwards. The set-up function notes the loopback device and the current default output and,
 * given a microphone, joins loopback and microphone in an aggregate device.
 * setDefaultOutputDeviceToPassThru() then makes the switch, and cleanup() gives the old output
 * back and destroys the aggregate; both must run on the main queue, in that order, before the
 * object is released. preflightCleanup() needs no object: it finds leftovers of an earlier run by
 * the loopback's UID and the aggregates' UID prefix.
 */
#include "ZovovereZuv/InternalAudio.h"

#include "ZovovereZuv/AudioObjectIDExtension.h"
#include "ZovovereZuv/CoreAudioUtilities.h"
#include "ZovovereZuv/InternalAudioDebugging.h"
#include "ZovovereZuv/PrintWithPrepend.h"

#include <CoreFoundation/CFDate.h>
#include <Foundation/DispatchQueue.h>

#include <charconv>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kSetupFunction = "setupAggregateInputAndSwitchDefaultOutputToPassThru(inputAudioDeviceUID:)";

void stepLine(std::string_view step, std::string_view status) {
    printWithPrepend("action: " + std::string(step) + ", status: " + std::string(status), kSetupFunction);
}

// A failure must not carry status 0, which would read as success: noErr becomes '!dev', and other
// statuses pass unchanged.
OSStatus statusOf(OSStatus status) {
    return status == noErr ? kAudioHardwareBadDeviceStatus : status;
}

// Seconds since the reference date with their fraction, so that every set-up names a new device.
std::string referenceDateSeconds() {
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, CFAbsoluteTimeGetCurrent());
    std::string text(buffer, ec == std::errc() ? end : buffer);
    // to_chars writes the shortest text that reads back as the same number, so a whole number of
    // seconds has no point: 712345678 becomes "712345678.0", while 712345678.25 stays as it is.
    if (text.find_first_of(".e") == std::string::npos) {
        text += ".0";
    }
    return text;
}

void writeCanBeDefault(AudioObjectID device, bool value) {
    try {
        audioObject::setOvrelCanBeDefaultOutputDevice(device, value);
    } catch (...) { // never stops an operation
    }
}

// A device the user can hear: output streams, neither the loopback device nor an aggregate device.
bool isRealOutputDevice(AudioObjectID device) {
    try {
        if (audioObject::uid(device) == InternalAudio::passThruDeviceUID ||
            audioObject::transportType(device) == kAudioDeviceTransportTypeAggregate) {
            return false;
        }
    } catch (...) {
        // A device whose UID or transport type cannot be read counts as unsuitable, so the
        // caller's search moves on to the next one.
        return false;
    }
    const auto streams = getAudioObjectArray<AudioStreamID>(device, kAudioDevicePropertyStreams, kAudioObjectUnknown,
                                                            kAudioObjectPropertyScopeOutput);
    // A failed stream query is treated like an empty list.
    return streams && !streams.value().empty();
}

// Where system sound goes when the device to give back has gone: the built-in output, else the first other
// real output device.
std::optional<AudioObjectID> replacementOutputDevice() {
    // This search fails as a whole if a query on one device fails. The loop below still has a
    // chance then, since it skips devices it cannot read.
    if (const auto builtIn = CoreAudioUtilities::findBuiltInAppleOutputDevice()) {
        return builtIn.value();
    }
    const auto devices = getAudioObjectArray<AudioObjectID>(kAudioObjectSystemObject, kAudioHardwarePropertyDevices,
                                                            kAudioObjectUnknown, kAudioObjectPropertyScopeGlobal);
    if (devices) {
        for (AudioObjectID device : devices.value()) {
            if (isRealOutputDevice(device)) {
                return device;
            }
        }
    }
    // Reached too when the device list itself cannot be read; callers then leave the default
    // output as it is.
    return std::nullopt;
}

// One entry of the aggregate's sub-device list: a dictionary that names the member by its UID.
CFTypeRef subDevice(const std::string& uid) {
    auto entry = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, nullptr, nullptr);
    CFDictionarySetValue(entry, CFStringCreate(kAudioSubDeviceUIDKey), CFStringCreate(uid));
    return entry;
}

} // namespace

// Reports a missed cleanup() but restores and destroys nothing. The test is on the aggregate's id,
// which cleanup() sets to 0.
InternalAudio::~InternalAudio() {
    InternalAudioDebugging::log("InternalAudio deinit");
    if (ovrelAggregateDevice != 0) {
        printWithPrepend("ERROR: internal audio went out of scope without calling cleanup()", "deinit");
    }
}

// Creating the aggregate is the last step that can fail, so a failed result means that no system
// setting was changed and no device was added. The default output is just read here, for cleanup()
// to give back later.
AudioResult<std::shared_ptr<InternalAudio>> InternalAudio::setupAggregateInputAndSwitchDefaultOutputToPassThru(
    const std::optional<CFStringRef>& inputAudioDeviceUID) {
    using Result = AudioResult<std::shared_ptr<InternalAudio>>;
    auto audio = std::make_shared<InternalAudio>();

    stepLine("getPassThroughDevice", "attempt");
    const auto passThru = CoreAudioUtilities::getAudioDevice(CFStringCreate(passThruDeviceUID));
    if (!passThru) {
        stepLine("getPassThroughDevice", "failure");
        return Result::failure(statusOf(passThru.status()));
    }
    stepLine("getPassThroughDevice", "success");
    audio->passThruDevice = passThru.value();

    stepLine("getDefaultOutputDevice", "attempt");
    const auto defaultOutput = getDefaultOutputDevice();
    if (!defaultOutput) {
        stepLine("getDefaultOutputDevice", "failure");
        return Result::failure(statusOf(defaultOutput.status()));
    }
    stepLine("getDefaultOutputDevice", "sucess");
    audio->previousDefaultOutputDevice = defaultOutput.value();

    // With the loopback already the default there is no audible device to remember, and cleanup()
    // would "restore" the loopback itself. preflightCleanup() is what moves the system off it.
    if (audio->previousDefaultOutputDevice == audio->passThruDevice) {
        return Result::failure(-50);
    }
    // A null text is no microphone either.
    if (!inputAudioDeviceUID || !*inputAudioDeviceUID) {
        // The aggregate's UID is left unset, which makes getInputDeviceUID() name the loopback
        // device: system sound is then recorded straight from it.
        return Result::success(std::move(audio));
    }

    const std::string microphoneUID = (*inputAudioDeviceUID)->string();
    // For a microphone "Mic1" at 712345678.5 seconds the UID is the base, a comma, the loopback's
    // UID and then ",Mic1-712345678.5". The base must stay in front, because preflightCleanup()
    // recognises these devices by that prefix.
    audio->aggregateDeviceUID = std::string(aggregateDeviceUIDBase) + "," + passThruDeviceUID + "," + microphoneUID +
                                "-" + referenceDateSeconds();
    printWithPrepend("START getAggregateDevice", kSetupFunction);

    // The time in the UID makes a match unlikely, so a failed look-up is the usual path. Its
    // status is logged and creation is tried whatever the reason was.
    const auto existing = CoreAudioUtilities::getAudioDevice(CFStringCreate(audio->aggregateDeviceUID));
    if (existing) {
        InternalAudioDebugging::log("found aggregate input device: " + std::to_string(existing.value()));
        audio->ovrelAggregateDevice = existing.value();
    } else {
        InternalAudioDebugging::log("fetch aggregate input device failed: " + std::to_string(existing.status()));
        stepLine("createOvrelAggregateDevice", "attempt");
        const auto created = createOvrelAggregateDevice(passThruDeviceUID, microphoneUID, audio->aggregateDeviceUID);
        if (!created) {
            stepLine("createOvrelAggregateDevice", "failure");
            printWithPrepend("FINISH getAggregateDevice", kSetupFunction);
            return Result::failure(created.status());
        }
        stepLine("createOvrelAggregateDevice", "success");
        InternalAudioDebugging::log("created aggregate input device: " + std::to_string(created.value()));
        audio->ovrelAggregateDevice = created.value();
    }
    printWithPrepend("FINISH getAggregateDevice", kSetupFunction);
    return Result::success(std::move(audio));
}

AudioResult<AudioObjectID> InternalAudio::createOvrelAggregateDevice(const std::string& masterDeviceUID,
                                                                     const std::string& secondDeviceUID,
                                                                     const std::string& aggregateUID) {
    auto subDevices = CFArrayCreateMutable(kCFAllocatorDefault, 0, nullptr);
    // The order of the list sets the order of the channels: the loopback's come first, then the
    // microphone's. multiChannelMixdownToStereo counts on this when it takes channels 0 and 1 as
    // system sound.
    CFArrayAppendValue(subDevices, subDevice(masterDeviceUID));
    CFArrayAppendValue(subDevices, subDevice(secondDeviceUID));
    auto description = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, nullptr, nullptr);
    CFDictionarySetValue(description, CFStringCreate(kAudioAggregateDeviceNameKey),
                         CFStringCreate(aggregateDeviceName));
    CFDictionarySetValue(description, CFStringCreate(kAudioAggregateDeviceUIDKey), CFStringCreate(aggregateUID));
    CFDictionarySetValue(description, CFStringCreate(kAudioAggregateDeviceSubDeviceListKey), subDevices);
    // The master is the sub-device whose clock the aggregate follows, so the loopback sets the
    // pace and the microphone is the one to be matched to it.
    CFDictionarySetValue(description, CFStringCreate(kAudioAggregateDeviceMasterSubDeviceKey),
                         CFStringCreate(masterDeviceUID));
    AudioObjectID device = 0;
    if (OSStatus status = AudioHardwareCreateAggregateDevice(description, &device); status != noErr) {
        return AudioResult<AudioObjectID>::failure(status);
    }
    return AudioResult<AudioObjectID>::success(device);
}

SInt32 InternalAudio::setDefaultOutputDeviceToPassThru() {
    dispatch::DispatchQueue::main()->assertCurrent();
    // The flag is raised before the switch so that the loopback may be chosen as default at all. A
    // failed write is swallowed, and the status returned is that of the switch alone.
    writeCanBeDefault(passThruDevice, true);
    return setDefaultOutputDevice(passThruDevice);
}

// An empty UID stands for a set-up without a microphone.
std::string InternalAudio::getInputDeviceUID() const {
    return aggregateDeviceUID.empty() ? std::string(passThruDeviceUID) : aggregateDeviceUID;
}

// Each step runs whatever became of the one before, and failures go to the log, not to the caller.
// The default output moves first, so the loopback is no longer in use when its flag is lowered and
// the aggregate built on it is destroyed.
void InternalAudio::cleanup() {
    dispatch::DispatchQueue::main()->assertCurrent();
    OSStatus restored = setDefaultOutputDevice(previousDefaultOutputDevice);
    if (restored != noErr) {
        // Unplugged during the recording: leaving the loopback device the default would silence the system.
        if (const auto replacement = replacementOutputDevice()) {
            InternalAudioDebugging::log("Previous output device " + std::to_string(previousDefaultOutputDevice) +
                                        " unavailable (" + std::to_string(restored) + "), restoring " +
                                        std::to_string(*replacement));
            // Overwrites the first failure, so the line logged below tells how the replacement
            // went. With no replacement found, the first status is kept.
            restored = setDefaultOutputDevice(*replacement);
        }
    }
    writeCanBeDefault(passThruDevice, false);
    InternalAudioDebugging::log("resetDefaultOutputDevice: " + std::to_string(restored));
    const OSStatus destroyed = AudioHardwareDestroyAggregateDevice(ovrelAggregateDevice);
    InternalAudioDebugging::log("AudioHardwareDestroyAggregateDevice: " + std::to_string(destroyed));
    // Tells the destructor that cleanup has run, even if the destroy call failed.
    ovrelAggregateDevice = 0;
}

// Three independent steps: move the default output off the loopback, destroy leftover aggregates,
// lower the loopback's flag. A failure in one does not keep the next from running. It must come
// before a set-up, which refuses to start while the loopback is the default output and whose own
// aggregate would match the prefix here.
void InternalAudio::preflightCleanup() {
    constexpr std::string_view function = "preflightCleanup()";
    if (const auto output = getDefaultOutputDevice()) {
        // Stays empty when the UID cannot be read; the device then counts as not the loopback and
        // the default output is left alone.
        std::optional<std::string> uid;
        try {
            uid = audioObject::uid(output.value());
        } catch (...) {
        }
        if (uid && *uid == passThruDeviceUID) {
            printWithPrepend("Warning: Ovrel pass thru was default output device, switching away...", function);
            // Where there is no built-in output (a sound server names its own devices), another real output
            // takes the sound, so that the system does not stay silent after a crash.
            if (const auto replacement = replacementOutputDevice()) {
                const OSStatus status = setDefaultOutputDevice(*replacement);
                printWithPrepend("Set output device to " + std::to_string(*replacement) +
                                     ", status: " + std::to_string(status),
                                 function);
            }
        }
    }

    // One unreadable UID could hide which devices are ours, so nothing is destroyed then.
    const auto devices = getAudioObjectArray<AudioObjectID>(kAudioObjectSystemObject, kAudioHardwarePropertyDevices, 0,
                                                            kAudioObjectPropertyScopeGlobal);
    if (devices) {
        std::vector<AudioObjectID> ours;
        bool complete = true;
        const std::string_view base = aggregateDeviceUIDBase;
        for (AudioObjectID device : devices.value()) {
            try {
                // A prefix test, since the rest of the UID varies with the microphone and the time
                // of the set-up.
                if (audioObject::uid(device).starts_with(base)) {
                    ours.push_back(device);
                }
            } catch (...) {
                complete = false;
                break;
            }
        }
        // Collecting and destroying are separate passes for this reason: if the first of three
        // devices is ours and the third cannot be read, "ours" holds one device, yet it is kept.
        if (complete) {
            for (AudioObjectID device : ours) {
                const OSStatus status = AudioHardwareDestroyAggregateDevice(device);
                InternalAudioDebugging::log("AudioHardwareDestroyAggregateDevice: " + std::to_string(status));
            }
        }
    }

    // Comes last, once the default output has had its chance to move away. Without the loopback
    // device there is no flag to lower.
    if (const auto passThru = CoreAudioUtilities::getAudioDevice(CFStringCreate(passThruDeviceUID))) {
        writeCanBeDefault(passThru.value(), false);
    }
}

bool InternalAudio::ovrelPassThruDeviceInstalled() {
    const auto passThru = CoreAudioUtilities::getAudioDevice(CFStringCreate(passThruDeviceUID));
    // The version is asked for only when the device was found. Version 4 is the lowest accepted: 3
    // gives false, just as a missing device does.
    return passThru && audioObject::ovrelDriverVersion(passThru.value()) > 3;
}
