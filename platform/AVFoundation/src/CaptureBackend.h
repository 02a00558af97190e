#pragma once
// What the capture objects share with their backends: device specs, sample sources, the host clock,
// notification posting and the switches of the testing hooks.

#include <AVFoundation/AVCaptureDevice.h>
#include <AVFoundation/AVCaptureInput.h>

#include <CoreMedia/CMSampleBuffer.h>

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace avfx {

struct VideoFormatSpec {
    int width = 0;
    int height = 0;
    double maxFrameRate = 30;
};

struct DeviceSpec {
    avf::AVMediaType mediaType;
    std::string name, uid, modelID, manufacturer;
    std::int32_t transport = 0;
    // Microphones.
    int channels = 1;
    double sampleRate = 48000;
    std::uint32_t halDevice = 0; // the audio system's device behind it
    // Cameras.
    std::vector<VideoFormatSpec> formats;
    std::size_t activeFormat = 0;
};

struct SourceOptions {
    std::optional<std::size_t> width, height; // video output size, when the output's settings give one
    std::optional<std::uint32_t> pixelFormat; // video output pixel format, when given
};

struct SampleSink {
    // Called on the source's own thread.
    std::function<void(const avf::AVCaptureInputPortRef& port, const CMSampleBufferRef& sample)> sample;
    std::function<void(long code)> error;
};

class CaptureSource {
public:
    virtual ~CaptureSource() = default;
    virtual bool start(SampleSink sink) = 0;
    // Returns once the sink will not be called again.
    virtual void stop() = 0;
};

std::unique_ptr<CaptureSource> makeScreenSource(avf::AVCaptureScreenInput& input, avf::AVCaptureInputPortRef port,
                                                const SourceOptions& options);
std::unique_ptr<CaptureSource> makeCameraSource(std::shared_ptr<avf::AVCaptureDevice> device,
                                                avf::AVCaptureInputPortRef port);
std::unique_ptr<CaptureSource> makeAudioSystemMicrophoneSource(std::shared_ptr<avf::AVCaptureDevice> device,
                                                               avf::AVCaptureInputPortRef port);

// CLOCK_MONOTONIC in nanoseconds, the clock every sample is stamped on.
std::uint64_t hostTimeNanos();

using NotificationUserInfo = std::map<std::string, std::any>;
// Posts on the default notification centre, synchronously on the calling thread.
void postNotification(const std::string& name, const void* object, NotificationUserInfo userInfo = {});

// All devices, connected or not, in the platform's order (built on first use; microphones follow the audio
// system's input devices, posting the connected and disconnected notifications as they come and go).
std::vector<std::shared_ptr<avf::AVCaptureDevice>> allDevices();

// The audio system's input devices as microphone specs.
std::vector<DeviceSpec> audioSystemMicrophones();
// Calls onChange (on the audio system's notification thread) whenever its device list changes.
void watchAudioSystemDevices(std::function<void()> onChange);

// Testing switches.
bool takeFailCanAddInput();
bool takeFailCanAddOutput();
int portFormatDelay();
int dropEveryNthVideoFrame();
bool deviceSuspended(const std::string& uid);
// Disconnected by a test: stays so although the audio system still lists it.
bool heldDisconnected(const std::string& uid);

} // namespace avfx
