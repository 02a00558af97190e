/*
 * Wraps a capture device or a display as a session input with a single port, and creates the
 * capture source that feeds that port. The factory functions check their argument first and return
 * null instead of an unusable input. Port formats and screen options are each guarded by a mutex,
 * so they can be read on one thread while another changes them.
 */
#include <AVFoundation/AVCaptureInput.h>
#include <AVFoundation/AVError.h>

#include "CaptureBackend.h"

#include <CoreGraphics/CGDirectDisplay.h>

namespace avf {

CMFormatDescriptionRef AVCaptureInputPort::formatDescription() const {
    ns::LockGuard lock(mutex_);
    return format_;
}

// Tells whether the format really changed, so that a caller can announce only real changes. The
// first format counts as a change, since format_ is still empty then.
bool AVCaptureInputPort::updateFormatDescription(const CMFormatDescriptionRef& format) {
    ns::LockGuard lock(mutex_);
    if (format_ && CMFormatDescriptionEqual(format_, format))
        return false;
    format_ = format;
    return true;
}

std::shared_ptr<AVCaptureDeviceInput> AVCaptureDeviceInput::deviceInputWithDevice(const AVCaptureDeviceRef& device,
                                                                                  ns::ErrorPtr* error) {
    long code = 0;
    // Connection is checked before authorization, so an absent device is reported as not connected
    // even when access is denied too. The null test has to come first because the later ones
    // dereference the device. Suspension is not checked here.
    if (!device || !device->isConnected())
        code = AVErrorDeviceNotConnected;
    else if (AVCaptureDevice::authorizationStatusForMediaType(
                 device->hasMediaType(AVMediaTypeVideo) ? AVMediaTypeVideo : AVMediaTypeAudio) !=
             AVAuthorizationStatus::authorized)
        code = AVErrorApplicationIsNotAuthorizedToUseDevice;
    // Zero means no failure; the caller may pass a null error and go by the null result alone.
    if (code) {
        if (error)
            *error = std::make_shared<AVError>(code);
        return nullptr;
    }
    return std::make_shared<AVCaptureDeviceInput>(device);
}

AVCaptureDeviceInput::AVCaptureDeviceInput(AVCaptureDeviceRef device) : device_(std::move(device)) {
    // The port gets a plain pointer to its input, as no shared pointer to the object exists yet
    // during construction. makeSource relies on this one port being present.
    ports_.push_back(std::make_shared<AVCaptureInputPort>(
        device_->hasMediaType(AVMediaTypeVideo) ? AVMediaTypeVideo : AVMediaTypeAudio, this));
}

// The options are not used for devices; only the screen input passes them on.
std::unique_ptr<avfx::CaptureSource> AVCaptureDeviceInput::makeSource(const avfx::SourceOptions&) {
    if (device_->hasMediaType(AVMediaTypeVideo))
        return avfx::makeCameraSource(device_, ports_.front());
    return avfx::makeAudioSystemMicrophoneSource(device_, ports_.front());
}

std::shared_ptr<AVCaptureScreenInput> AVCaptureScreenInput::screenInputWithDisplayID(CGDirectDisplayID displayID) {
    // An inactive display gives null with no error object, unlike deviceInputWithDevice.
    if (!CGDisplayIsActive(displayID))
        return nullptr;
    return std::make_shared<AVCaptureScreenInput>(displayID);
}

AVCaptureScreenInput::AVCaptureScreenInput(CGDirectDisplayID displayID) : displayID_(displayID) {
    ports_.push_back(std::make_shared<AVCaptureInputPort>(AVMediaTypeVideo, this));
}

// Each screen option is locked on its own, so reading several in a row does not give a joint
// snapshot if another thread is changing them.
CMTime AVCaptureScreenInput::minFrameDuration() const {
    ns::LockGuard lock(mutex_);
    return minFrameDuration_;
}
void AVCaptureScreenInput::setMinFrameDuration(CMTime duration) {
    ns::LockGuard lock(mutex_);
    minFrameDuration_ = duration;
}
CGRect AVCaptureScreenInput::cropRect() const {
    ns::LockGuard lock(mutex_);
    return cropRect_;
}
void AVCaptureScreenInput::setCropRect(CGRect rect) {
    ns::LockGuard lock(mutex_);
    cropRect_ = rect;
}
bool AVCaptureScreenInput::capturesCursor() const {
    ns::LockGuard lock(mutex_);
    return capturesCursor_;
}
void AVCaptureScreenInput::setCapturesCursor(bool captures) {
    ns::LockGuard lock(mutex_);
    capturesCursor_ = captures;
}
bool AVCaptureScreenInput::capturesMouseClicks() const {
    ns::LockGuard lock(mutex_);
    return capturesMouseClicks_;
}
void AVCaptureScreenInput::setCapturesMouseClicks(bool captures) {
    ns::LockGuard lock(mutex_);
    capturesMouseClicks_ = captures;
}

std::unique_ptr<avfx::CaptureSource> AVCaptureScreenInput::makeSource(const avfx::SourceOptions& options) {
    // The source receives the input itself rather than copies of its options.
    return avfx::makeScreenSource(*this, ports_.front(), options);
}

} // namespace avf
