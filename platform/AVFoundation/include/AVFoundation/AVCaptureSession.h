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

#include <Foundation/Locks.h>
#include <Foundation/NotificationCenter.h>

#include <memory>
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
    void startSources() OVREL_REQUIRES(mutex_);
    void stopSources();

    // Recursive: a change made while running restarts the sources under it.
    mutable ns::RecursiveLock mutex_;
    std::vector<AVCaptureInputRef> inputs_ OVREL_GUARDED_BY(mutex_);
    std::vector<AVCaptureOutputRef> outputs_ OVREL_GUARDED_BY(mutex_);
    int configurationDepth_ OVREL_GUARDED_BY(mutex_) = 0;
    bool running_ OVREL_GUARDED_BY(mutex_) = false;
    std::unique_ptr<AVCaptureSessionRunner> runner_ OVREL_GUARDED_BY(mutex_);
};
using AVCaptureSessionRef = std::shared_ptr<AVCaptureSession>;

} // namespace avf
