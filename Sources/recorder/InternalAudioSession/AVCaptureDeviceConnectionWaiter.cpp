/*
 * Waits for the capture device with a given unique ID to appear and hands it to a completion on
 * the main thread, or null once the time bound has passed. A connect notification, the timer and a
 * second look-up during the start compete, and the first to flip the shared done flag alone goes
 * on to finish. The start and the finish run on the main thread, while notifications arrive on the
 * thread that posts them and hop over.
 */
#include "recorder/InternalAudioSession/AVCaptureDeviceConnectionWaiter.h"

#include "ZovovereZuv/InternalAudioDebugging.h"

#include <AVFoundation/AVCaptureSession.h>
#include <Foundation/DispatchQueue.h>
#include <Foundation/QueueRole.h>

#include <algorithm>

// Owns each waiter from its start until it finishes, so the caller may drop the returned pointer.
// It has no lock: it is changed in start() and finish(), which both run on the main thread.
std::vector<std::shared_ptr<AVCaptureDeviceConnectionWaiter>> waiters;

namespace {

// Allocated once and never freed, so it stays usable during static destruction. While it is empty,
// start() uses the main queue's own delay.
AVCaptureDeviceConnectionWaiter::BoundTimer& boundTimer() OVREL_REQUIRES(dispatch::mainThread) {
    static auto* timer = new AVCaptureDeviceConnectionWaiter::BoundTimer();
    return *timer;
}

} // namespace

void AVCaptureDeviceConnectionWaiter::setBoundTimerForTesting(BoundTimer timer) {
    boundTimer() = std::move(timer);
}

AVCaptureDeviceConnectionWaiter::AVCaptureDeviceConnectionWaiter(Key, std::string uid, Completion c)
    : deviceUID(std::move(uid)), completion(std::move(c)) {}

// After finish() the observers are already gone and this second removal does nothing.
AVCaptureDeviceConnectionWaiter::~AVCaptureDeviceConnectionWaiter() {
    InternalAudioDebugging::log("AVCaptureDeviceConnectionWaiter deinit");
    stopObserving();
}

std::shared_ptr<AVCaptureDeviceConnectionWaiter>
AVCaptureDeviceConnectionWaiter::start(std::string uid, Completion c, std::chrono::milliseconds bound) {
    dispatch::mainThread.assertCurrent();
    const auto main = dispatch::DispatchQueue::main();
    auto waiter = std::make_shared<AVCaptureDeviceConnectionWaiter>(Key{}, std::move(uid), std::move(c));
    // The observers and the timer hold only this weak reference. A strong one would keep the
    // waiter alive through its own observers, and a timer firing after the end would still find
    // it.
    std::weak_ptr<AVCaptureDeviceConnectionWaiter> weak = waiter;
    auto& center = ns::NotificationCenter::defaultCenter();
    // Delivered on the thread that posts them, the capture registry's.
    waiter->connectedObserver = center.addObserver(avf::AVCaptureDeviceWasConnectedNotification, nullptr, nullptr,
                                                   [weak](const ns::Notification& notification) {
                                                       if (auto self = weak.lock()) {
                                                           self->deviceConnected(notification);
                                                       }
                                                   });
    waiter->disconnectedObserver = center.addObserver(avf::AVCaptureDeviceWasDisconnectedNotification, nullptr, nullptr,
                                                      [weak](const ns::Notification& notification) {
                                                          if (auto self = weak.lock()) {
                                                              self->deviceDisconnected(notification);
                                                          }
                                                      });
    waiters.push_back(waiter);

    auto giveUp = [weak] {
        auto self = weak.lock();
        // The exchange returns the old value, so true means that a device was already found and
        // its completion has run or is queued.
        if (!self || self->done.exchange(true)) {
            return;
        }
        dispatch::mainThread.assertCurrent();
        InternalAudioDebugging::log("AVCaptureDeviceConnectionWaiter gave up on " + self->deviceUID);
        self->finish(nullptr);
    };
    if (boundTimer()) {
        // A replacement timer has to run the block on the main thread too, as the block asserts
        // it.
        boundTimer()(bound, std::move(giveUp));
    } else {
        main->asyncAfter(dispatch::DispatchTime::now() + bound, std::move(giveUp));
    }

    // The device may have been noticed between the caller's look-up and the observers above; its notification
    // is then gone, so look once more.
    if (auto device = avf::AVCaptureDevice::deviceWithUniqueID(waiter->deviceUID);
        device && !waiter->done.exchange(true)) {
        // Queued even though this already is the main thread, so the completion cannot run before
        // start() has returned the waiter.
        main->async([waiter, device] {
            dispatch::mainThread.assertCurrent();
            InternalAudioDebugging::log("AVCaptureDeviceConnectionWaiter found " + waiter->deviceUID);
            waiter->finish(device);
        });
    }
    return waiter;
}

void AVCaptureDeviceConnectionWaiter::deviceConnected(const ns::Notification& notification) {
    InternalAudioDebugging::log("AVCaptureDeviceConnectionWaiter: capture device connected " +
                                avf::describeDeviceNotification(notification));
    // The raw pointer serves only to compare IDs; the look-up below yields a shared pointer that
    // can be carried to the main thread.
    const auto* object = static_cast<const avf::AVCaptureDevice*>(notification.object);
    if (!object || object->uniqueID() != deviceUID) {
        return;
    }
    auto device = avf::AVCaptureDevice::deviceWithUniqueID(deviceUID);
    // The device is tested first: if the look-up fails, the flag stays clear and a later
    // notification or the timer can still end the wait.
    if (!device || done.exchange(true)) {
        return;
    }
    // The block holds a strong reference, so the waiter lives until it has run on the main thread.
    dispatch::DispatchQueue::main()->async([self = shared_from_this(), device] {
        dispatch::mainThread.assertCurrent();
        InternalAudioDebugging::log("AVCaptureDeviceConnectionWaiter found " + self->deviceUID);
        self->finish(device);
    });
}

void AVCaptureDeviceConnectionWaiter::deviceDisconnected(const ns::Notification& notification) {
    InternalAudioDebugging::log("AVCaptureDeviceConnectionWaiter: capture device DISconnected " +
                                avf::describeDeviceNotification(notification));
}

// Reached once per waiter, by whichever path set the flag; a null device means that the wait was
// given up.
void AVCaptureDeviceConnectionWaiter::finish(std::shared_ptr<avf::AVCaptureDevice> device) {
    stopObserving();
    // Kept alive until the callback has returned, even once it has left the list.
    const auto self = shared_from_this();
    std::erase(waiters, self);
    // Moved out before the call, so the member is already empty while the callback runs, and
    // whatever the callback captured is released when this function returns.
    auto callback = std::move(completion);
    completion = nullptr;
    if (callback) {
        callback(std::move(device));
    }
}

// Can be called repeatedly: each token is reset once its observer is removed, so a later call
// skips it.
void AVCaptureDeviceConnectionWaiter::stopObserving() {
    auto& center = ns::NotificationCenter::defaultCenter();
    if (connectedObserver) {
        center.removeObserver(connectedObserver);
        connectedObserver.reset();
    }
    if (disconnectedObserver) {
        center.removeObserver(disconnectedObserver);
        disconnectedObserver.reset();
    }
}
