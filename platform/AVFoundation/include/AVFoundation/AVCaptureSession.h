#pragma once
// A capture session: inputs connected to outputs of the same media type, started and stopped as one.
//
// Notifications, on the default notification centre, posted on threads of the platform:
//   AVCaptureSessionRuntimeErrorNotification   object: the session; "AVCaptureSessionErrorKey": an AVError
//   AVCaptureSessionDidStartRunningNotification, AVCaptureSessionDidStopRunningNotification   object: the session
//   AVCaptureInputPortFormatDescriptionDidChangeNotification   object: the port; posted before the port's first
//       sample (and before the first sample of a new format) is delivered
//   AVCaptureDeviceWasConnectedNotification, AVCaptureDeviceWasDisconnectedNotification   object: the device

#include <AVFoundation/AVCaptureInput.h>
#include <AVFoundation/AVCaptureOutput.h>
#include <AVFoundation/AVError.h>

#include <Foundation/NotificationCenter.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace avf {

inline constexpr const char* AVCaptureSessionRuntimeErrorNotification = "AVCaptureSessionRuntimeErrorNotification";
inline constexpr const char* AVCaptureSessionDidStartRunningNotification =
    "AVCaptureSessionDidStartRunningNotification";
inline constexpr const char* AVCaptureSessionDidStopRunningNotification = "AVCaptureSessionDidStopRunningNotification";
inline constexpr const char* AVCaptureInputPortFormatDescriptionDidChangeNotification =
    "AVCaptureInputPortFormatDescriptionDidChangeNotification";
inline constexpr const char* AVCaptureDeviceWasConnectedNotification = "AVCaptureDeviceWasConnectedNotification";
inline constexpr const char* AVCaptureDeviceWasDisconnectedNotification = "AVCaptureDeviceWasDisconnectedNotification";
inline constexpr const char* AVCaptureSessionErrorKey = "AVCaptureSessionErrorKey";

// The AVError carried by a runtime-error notification; null when it carries none (or another kind).
std::shared_ptr<const AVError> captureSessionError(const ns::Notification& notification);

class AVCaptureSessionRunner;

class AVCaptureSession : public std::enable_shared_from_this<AVCaptureSession> {
public:
    AVCaptureSession();
    ~AVCaptureSession();

    void beginConfiguration();
    void commitConfiguration();

    bool canAddInput(const AVCaptureInputRef& input) const;
    void addInput(const AVCaptureInputRef& input);
    void removeInput(const AVCaptureInputRef& input);
    bool canAddOutput(const AVCaptureOutputRef& output) const;
    void addOutput(const AVCaptureOutputRef& output);
    void removeOutput(const AVCaptureOutputRef& output);
    std::vector<AVCaptureInputRef> inputs() const;
    std::vector<AVCaptureOutputRef> outputs() const;

    bool isRunning() const;
    // Both return once the sources have started or stopped; the notifications follow.
    void startRunning();
    void stopRunning();

private:
    void connect(const AVCaptureInputRef& input, const AVCaptureOutputRef& output);
    void startSources();
    void stopSources();

    mutable std::recursive_mutex mutex_;
    std::vector<AVCaptureInputRef> inputs_;
    std::vector<AVCaptureOutputRef> outputs_;
    int configurationDepth_ = 0;
    bool running_ = false;
    std::unique_ptr<AVCaptureSessionRunner> runner_;
};
using AVCaptureSessionRef = std::shared_ptr<AVCaptureSession>;

} // namespace avf
