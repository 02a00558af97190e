#pragma once
// Inputs of a capture session and their ports.

#include <AVFoundation/AVCaptureDevice.h>
#include <AVFoundation/AVMediaFormat.h>

#include <CoreGraphics/CGDirectDisplay.h>
#include <CoreGraphics/CGGeometry.h>
#include <CoreMedia/CMFormatDescription.h>
#include <CoreMedia/CMTime.h>
#include <Foundation/Error.h>
#include <Foundation/Locks.h>

#include <memory>
#include <vector>

namespace avfx {
class CaptureSource;
struct SourceOptions;
} // namespace avfx

namespace avf {

class AVCaptureInput;

class AVCaptureInputPort {
public:
    AVCaptureInputPort(AVMediaType mediaType, AVCaptureInput* input)
        : mediaType_(std::move(mediaType)), input_(input) {}
    const AVMediaType& mediaType() const { return mediaType_; }
    // Null until the first sample of the port is known.
    CMFormatDescriptionRef formatDescription() const;
    AVCaptureInput* input() const { return input_; }

    // Backend: records the format; true when it differs from the one before.
    bool updateFormatDescription(const CMFormatDescriptionRef& format);

private:
    AVMediaType mediaType_;
    AVCaptureInput* input_;
    mutable ns::Lock mutex_;
    CMFormatDescriptionRef format_ OVREL_GUARDED_BY(mutex_);
};
using AVCaptureInputPortRef = std::shared_ptr<AVCaptureInputPort>;

class AVCaptureInput {
public:
    virtual ~AVCaptureInput() = default;
    const std::vector<AVCaptureInputPortRef>& ports() const { return ports_; }

    // Backend: the producer of this input's samples while a session runs.
    virtual std::unique_ptr<avfx::CaptureSource> makeSource(const avfx::SourceOptions& options) = 0;

protected:
    std::vector<AVCaptureInputPortRef> ports_;
};
using AVCaptureInputRef = std::shared_ptr<AVCaptureInput>;

class AVCaptureDeviceInput : public AVCaptureInput {
public:
    // Null, with an error when asked, when the device is disconnected or access to its media is not
    // authorized.
    static std::shared_ptr<AVCaptureDeviceInput> deviceInputWithDevice(const AVCaptureDeviceRef& device,
                                                                       ns::ErrorPtr* error = nullptr);
    explicit AVCaptureDeviceInput(AVCaptureDeviceRef device);
    const AVCaptureDeviceRef& device() const { return device_; }
    std::unique_ptr<avfx::CaptureSource> makeSource(const avfx::SourceOptions& options) override;

private:
    AVCaptureDeviceRef device_;
};

// One display. Frames are BGRA, of the crop rectangle (display-local points with the origin at the display's
// bottom left, clipped to the display; null for the whole display), scaled to the video output's size when its
// settings give one. A minimum frame duration that is not a positive time makes the source fail to start
// (a runtime error of the session) instead of running at some rate of its own.
class AVCaptureScreenInput : public AVCaptureInput {
public:
    // Null for a display that does not exist.
    static std::shared_ptr<AVCaptureScreenInput> screenInputWithDisplayID(CGDirectDisplayID displayID);
    explicit AVCaptureScreenInput(CGDirectDisplayID displayID);

    CGDirectDisplayID displayID() const { return displayID_; }
    CMTime minFrameDuration() const;
    void setMinFrameDuration(CMTime duration);
    CGRect cropRect() const;
    void setCropRect(CGRect rect);
    bool capturesCursor() const;
    void setCapturesCursor(bool captures);
    bool capturesMouseClicks() const;
    void setCapturesMouseClicks(bool captures);

    std::unique_ptr<avfx::CaptureSource> makeSource(const avfx::SourceOptions& options) override;

private:
    CGDirectDisplayID displayID_;
    mutable ns::Lock mutex_;
    CMTime minFrameDuration_ OVREL_GUARDED_BY(mutex_) = CMTimeMake(1, 60);
    CGRect cropRect_ OVREL_GUARDED_BY(mutex_) = CGRectNull;
    bool capturesCursor_ OVREL_GUARDED_BY(mutex_) = true;
    bool capturesMouseClicks_ OVREL_GUARDED_BY(mutex_) = false;
};

} // namespace avf
