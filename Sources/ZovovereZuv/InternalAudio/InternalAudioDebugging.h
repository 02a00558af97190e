#pragma once
// Diagnostics of the internal-audio path, off unless the process was started with INTERNAL_AUDIO_DEBUG=1.
//
// The static log functions are for every audio component's diagnostic lines (never from a real-time IO
// thread). An object, held in internalAudioDebug for the length of a recording, logs the capture
// notifications, the format of each captured audio buffer and the stream layout and sample rate of the
// capture devices, following their changes.

#include <CoreAudio/AudioHardware.h>
#include <CoreMedia/CMSampleBuffer.h>
#include <Foundation/QueueRole.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class InternalAudioDebugging : public std::enable_shared_from_this<InternalAudioDebugging> {
public:
    // Whether INTERNAL_AUDIO_DEBUG is exactly "1"; read once, at first use.
    static bool enabled();
    // When enabled, one line to the system log. The text is data, never a format.
    static void log(std::string_view text);
    // When enabled, the text, ": " and the status.
    static void logStatus(std::string_view text, OSStatus status);

    // Create with std::make_shared: the device listeners reach the object through a weak reference.
    InternalAudioDebugging() = default;
    ~InternalAudioDebugging();
    InternalAudioDebugging(const InternalAudioDebugging&) = delete;
    InternalAudioDebugging& operator=(const InternalAudioDebugging&) = delete;

    // Logs the capture session's and devices' notifications as they are posted. Each call registers once
    // more, so a second call logs every notification twice.
    void logAVFoundationNotifications();

    // One line per buffer describing its format; a run of identical lines is printed once per 301 buffers.
    // Called from one queue only (the capture's media-writer queue).
    void logCaptureSessionAudioSampleBuffer(const CMSampleBufferRef& sampleBuffer);

    // Remembers the microphone (0 for none) and the aggregate capture device, prints their stream layouts
    // and sample rates and follows changes of both; a device 0 is skipped. Returns the status of the first
    // listener that could not be added, else 0. Called again, it follows the new devices as well; release
    // stops following all of them. Main thread.
    OSStatus logInputDeviceInfo(AudioObjectID inputDevice, AudioObjectID inputAggregateDevice);

    void dumpStreamConfig(AudioObjectID forDevice);
    void dumpSampleRate(AudioObjectID forDevice);

private:
    // "mic", "agg" or "?".
    std::string role(AudioObjectID device) const;
    static OSStatus streamConfigChanged(AudioObjectID device, UInt32 numberAddresses,
                                        const AudioObjectPropertyAddress* addresses, void* clientData);
    static OSStatus sampleRateChanged(AudioObjectID device, UInt32 numberAddresses,
                                      const AudioObjectPropertyAddress* addresses, void* clientData);

    std::string prevAudioSampleBufferLog;
    int prevAudioSampleBufferLogRepeats = 0;
    std::atomic<AudioObjectID> inputDevice{kAudioObjectUnknown};
    std::atomic<AudioObjectID> inputAggregateDevice{kAudioObjectUnknown};
    // Every device given a listener, for the removal on release.
    std::vector<AudioObjectID> watchedDevices OVREL_GUARDED_BY(dispatch::mainThread);
};

// The diagnostics of the current recording, or null. The main thread replaces it; other queues load it and
// keep what they loaded alive while they use it.
extern std::atomic<std::shared_ptr<InternalAudioDebugging>> internalAudioDebug;
