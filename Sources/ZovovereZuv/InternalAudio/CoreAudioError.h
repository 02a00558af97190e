#pragma once

#include <CoreAudioTypes/CoreAudioTypes.h>
#include <Foundation/Error.h>

// '!dev', the hardware's bad-device status: what a missing device is reported as.
inline constexpr OSStatus kAudioHardwareBadDeviceStatus = static_cast<OSStatus>(FourCC("!dev"));

// A failed Core Audio call, thrown with the call's status.
class CoreAudioError : public ns::ErrorCopyable<CoreAudioError> {
public:
    enum class Case { statusError };

    static CoreAudioError statusError(OSStatus status) { return CoreAudioError(status); }

    Case kind() const { return Case::statusError; }
    OSStatus status() const { return status_; }

    std::string description() const override;
    std::string domain() const override { return "ZovovereZuv.CoreAudioError"; }
    long code() const override { return static_cast<long>(Case::statusError); }

private:
    explicit CoreAudioError(OSStatus status) : status_(status) {}

    OSStatus status_;
};
