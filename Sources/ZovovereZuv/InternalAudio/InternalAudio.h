#pragma once
// The Core Audio devices of one internal-audio session: the loopback device, the output device to give back,
// and the aggregate input device that joins the loopback device (system left, right) and the microphone.
// Everything runs on the main thread.

#include "ZovovereZuv/AudioResult.h"

#include <CoreAudio/AudioHardware.h>
#include <CoreFoundation/CoreFoundation.h>

#include <memory>
#include <optional>
#include <string>

class InternalAudio {
public:
    static constexpr const char* passThruDeviceUID = "OvrelBGMDevice";
    static constexpr const char* aggregateDeviceName = "Ovrel Recording Device";
    // Starts the UID of every aggregate device we create; the start-up repair finds leftovers by it.
    static constexpr const char* aggregateDeviceUIDBase = "com.ovrel.recorder.aggregate";

    InternalAudio() = default;
    InternalAudio(const InternalAudio&) = delete;
    InternalAudio& operator=(const InternalAudio&) = delete;
    // Restores nothing: a missing cleanup() is only reported.
    ~InternalAudio();

    // Finds the loopback device and the current default output and, with a microphone, builds the aggregate
    // device. Does not switch the default output. Fails with the status of the step that failed; -50 when
    // the loopback device already is the default output.
    static AudioResult<std::shared_ptr<InternalAudio>>
    setupAggregateInputAndSwitchDefaultOutputToPassThru(const std::optional<CFStringRef>& inputAudioDeviceUID);

    // Marks the loopback device as allowed and makes it the default output; the status of the switch.
    SInt32 setDefaultOutputDeviceToPassThru();
    // The UID of the device to capture from.
    std::string getInputDeviceUID() const;
    // Gives the default output back and destroys the aggregate device; statuses are only logged.
    void cleanup();

    AudioObjectID getOutputAudioDevice() const { return previousDefaultOutputDevice; }
    AudioObjectID getPassThruDevice() const { return passThruDevice; }
    AudioObjectID getAggregateInputDevice() const { return ovrelAggregateDevice; }

    // Undoes what an earlier run left behind: the default output off the loopback device, our aggregate
    // devices destroyed, the loopback device marked as not to be the default. Ignores every failure.
    static void preflightCleanup();
    // The loopback device exists and its driver is newer than version 3.
    static bool ovrelPassThruDeviceInstalled();

    AudioObjectID passThruDevice = 0;
    AudioObjectID ovrelAggregateDevice = 0;
    // Kept up to date by the default-output policy when the user picks another output meanwhile.
    AudioObjectID previousDefaultOutputDevice = 0;
    std::string aggregateDeviceUID;

private:
    static AudioResult<AudioObjectID> createOvrelAggregateDevice(const std::string& masterDeviceUID,
                                                                 const std::string& secondDeviceUID,
                                                                 const std::string& aggregateUID);
};
