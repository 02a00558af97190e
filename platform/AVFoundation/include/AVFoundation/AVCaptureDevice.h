#pragma once
// Capture devices: cameras and microphones, found by media type or unique ID.
//
// Microphones are the input devices of the in-process audio system (aggregates included); one that appears there
// while the process runs is noticed at once, or later when a test (or OVREL_SIM_CAPTURE_NOTICE_DELAY_MS) says so,
// with AVCaptureDeviceWasConnectedNotification posted from a thread of the platform. Cameras come from
// the file named by OVREL_CAPTURE_DEVICES (see the README of this folder) or are the built-in "Synthetic
// Camera"; they produce a moving test pattern.

#include <AVFoundation/AVMediaFormat.h>

#include <CoreMedia/CMFormatDescription.h>
#include <CoreMedia/CMTime.h>
#include <Foundation/Error.h>
#include <Foundation/Locks.h>
#include <Foundation/NotificationCenter.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace avfx {
struct DeviceSpec;
}

namespace avf {

struct AVFrameRateRange {
    double minFrameRate = 0;
    double maxFrameRate = 0;
    CMTime minFrameDuration = kCMTimeInvalid;
    CMTime maxFrameDuration = kCMTimeInvalid;
};

class AVCaptureDeviceFormat {
public:
    AVCaptureDeviceFormat(AVMediaType mediaType, CMFormatDescriptionRef formatDescription,
                          std::vector<AVFrameRateRange> ranges);
    const AVMediaType& mediaType() const { return mediaType_; }
    const CMFormatDescriptionRef& formatDescription() const { return formatDescription_; }
    const std::vector<AVFrameRateRange>& videoSupportedFrameRateRanges() const { return ranges_; }
    // "<AVCaptureDeviceFormat 'vide'/'420v' 1280x720, { 1- 30 fps}>"
    std::string description() const;

private:
    AVMediaType mediaType_;
    CMFormatDescriptionRef formatDescription_;
    std::vector<AVFrameRateRange> ranges_;
};
using AVCaptureDeviceFormatRef = std::shared_ptr<const AVCaptureDeviceFormat>;

enum class AVAuthorizationStatus { notDetermined = 0, restricted = 1, denied = 2, authorized = 3 };

// Transport types are four-character codes.
constexpr std::int32_t kAVCaptureDeviceTransportTypeBuiltIn = 0x626c746e; // 'bltn'
constexpr std::int32_t kAVCaptureDeviceTransportTypeUSB = 0x75736220;     // 'usb '
constexpr std::int32_t kAVCaptureDeviceTransportTypeVirtual = 0x76697274; // 'virt'

class AVCaptureDevice {
public:
    explicit AVCaptureDevice(const avfx::DeviceSpec& spec);
    ~AVCaptureDevice();

    // In the platform's order; connected devices only.
    static std::vector<std::shared_ptr<AVCaptureDevice>> devicesWithMediaType(const AVMediaType& mediaType);
    static std::shared_ptr<AVCaptureDevice> deviceWithUniqueID(const std::string& uniqueID);
    static std::shared_ptr<AVCaptureDevice> defaultDeviceWithMediaType(const AVMediaType& mediaType);

    // Simulated: OVREL_SIM_CAMERA_AUTH and OVREL_SIM_MIC_AUTH ("authorized", the default, "denied",
    // "restricted", "notDetermined"); a request answers from OVREL_SIM_CAMERA_REQUEST and OVREL_SIM_MIC_REQUEST
    // ("grant", the default, or "deny") and appends a line to the file OVREL_SIM_JOURNAL when it prompts.
    static AVAuthorizationStatus authorizationStatusForMediaType(const AVMediaType& mediaType);
    // The handler runs once, on a queue of the platform (not the caller's thread).
    static void requestAccessForMediaType(const AVMediaType& mediaType, std::function<void(bool granted)> handler);

    const std::string& localizedName() const;
    const std::string& uniqueID() const;
    const std::string& modelID() const;
    const std::string& manufacturer() const;
    std::int32_t transportType() const;
    bool hasMediaType(const AVMediaType& mediaType) const;
    bool isConnected() const;
    bool isSuspended() const;

    const std::vector<AVCaptureDeviceFormatRef>& formats() const;
    AVCaptureDeviceFormatRef activeFormat() const;
    // Only while locked for configuration and only to one of formats(); false otherwise.
    bool setActiveFormat(const AVCaptureDeviceFormatRef& format);
    // Fails (with an error when asked) when the device is locked already or disconnected.
    bool lockForConfiguration(ns::ErrorPtr* error = nullptr);
    void unlockForConfiguration();

    // "<name> (<uid>)"
    std::string description() const;

    // Backend data.
    const avfx::DeviceSpec& spec() const { return *spec_; }
    void setConnected(bool connected);

private:
    std::unique_ptr<avfx::DeviceSpec> spec_;
    std::vector<AVCaptureDeviceFormatRef> formats_;
    mutable ns::Lock mutex_;
    AVCaptureDeviceFormatRef active_ OVREL_GUARDED_BY(mutex_);
    bool locked_ OVREL_GUARDED_BY(mutex_) = false;
    bool connected_ OVREL_GUARDED_BY(mutex_) = true;
};
using AVCaptureDeviceRef = std::shared_ptr<AVCaptureDevice>;

// "[<name> (<uid>), …]"
std::string describe(const std::vector<AVCaptureDeviceRef>& devices);

// The text form of a notification for diagnostics: "NSConcreteNotification {name = <name>; object = <AVCaptureDevice
// <name> (<uid>)>}" for the device notifications, the object's address for others, then the user information.
std::string describeDeviceNotification(const ns::Notification& notification);

} // namespace avf
