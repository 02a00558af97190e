#include "recorder/InternalAudioSession/AVCaptureDeviceConnectionWaiter.h"

std::vector<std::shared_ptr<AVCaptureDeviceConnectionWaiter>> waiters;

AVCaptureDeviceConnectionWaiter::AVCaptureDeviceConnectionWaiter(Key, std::string uid, Completion c)
    : deviceUID(std::move(uid)), completion(std::move(c)) {}

AVCaptureDeviceConnectionWaiter::~AVCaptureDeviceConnectionWaiter() = default;

std::shared_ptr<AVCaptureDeviceConnectionWaiter> AVCaptureDeviceConnectionWaiter::start(std::string uid, Completion c,
                                                                                        std::chrono::milliseconds) {
    return std::make_shared<AVCaptureDeviceConnectionWaiter>(Key{}, std::move(uid), std::move(c));
}

void AVCaptureDeviceConnectionWaiter::deviceConnected(const ns::Notification&) {}
void AVCaptureDeviceConnectionWaiter::deviceDisconnected(const ns::Notification&) {}
void AVCaptureDeviceConnectionWaiter::finish(std::shared_ptr<avf::AVCaptureDevice>) {}
void AVCaptureDeviceConnectionWaiter::stopObserving() {}
