#pragma once
// Waits for a capture device that the platform has not noticed yet. The callback runs on the main queue at
// most once: with the device when its connection notification arrives, or with none when the bound passes
// first. A pending waiter is kept alive by `waiters`.

#include <AVFoundation/AVCaptureDevice.h>
#include <Foundation/NotificationCenter.h>
#include <Foundation/QueueRole.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class AVCaptureDeviceConnectionWaiter : public std::enable_shared_from_this<AVCaptureDeviceConnectionWaiter> {
public:
    // Null device: the bound passed.
    using Completion = std::function<void(std::shared_ptr<avf::AVCaptureDevice>)>;

    // Main thread. Observes the connection notifications, arms the bound and appends the waiter to `waiters`.
    static std::shared_ptr<AVCaptureDeviceConnectionWaiter> start(std::string deviceUID, Completion completion,
                                                                  std::chrono::milliseconds bound);
    // How the bound is timed: on the main queue after `bound`, unless a test fires the give-up itself (an empty
    // timer restores the main queue's).
    using BoundTimer = std::function<void(std::chrono::milliseconds bound, std::function<void()> giveUp)>;
    static void setBoundTimerForTesting(BoundTimer timer) OVREL_REQUIRES(dispatch::mainThread);

    ~AVCaptureDeviceConnectionWaiter();
    AVCaptureDeviceConnectionWaiter(const AVCaptureDeviceConnectionWaiter&) = delete;
    AVCaptureDeviceConnectionWaiter& operator=(const AVCaptureDeviceConnectionWaiter&) = delete;

    void deviceConnected(const ns::Notification& notification);
    void deviceDisconnected(const ns::Notification& notification);

    const std::string deviceUID;

private:
    struct Key {};

public:
    AVCaptureDeviceConnectionWaiter(Key, std::string deviceUID, Completion completion);

private:
    // On the main queue, once: runs the completion and leaves `waiters`.
    void finish(std::shared_ptr<avf::AVCaptureDevice> device) OVREL_REQUIRES(dispatch::mainThread);
    void stopObserving();

    Completion completion OVREL_GUARDED_BY(dispatch::mainThread);
    // Claimed by whichever of a matching notification (on the platform's thread) or the bound comes first.
    std::atomic<bool> done{false};
    ns::NotificationCenter::ObserverToken connectedObserver;
    ns::NotificationCenter::ObserverToken disconnectedObserver;
};

// Pending waiters.
extern std::vector<std::shared_ptr<AVCaptureDeviceConnectionWaiter>> waiters OVREL_GUARDED_BY(dispatch::mainThread);
