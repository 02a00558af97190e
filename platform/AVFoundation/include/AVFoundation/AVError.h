/*
 * Ties the framework's codes to ns::NSError, so that an AVError can be thrown by value or handed
 * around as an ns::Error with its domain already set.
 */
#pragma once
// Errors of the capture framework: domain "AVFoundationErrorDomain" with the framework's codes.

#include <Foundation/NSError.h>

namespace avf {

inline constexpr const char* AVFoundationErrorDomain = "AVFoundationErrorDomain";

enum AVErrorCode : long {
    AVErrorUnknown = -11800,
    AVErrorOutOfMemory = -11801,
    AVErrorSessionNotRunning = -11803,
    AVErrorDeviceAlreadyUsedByAnotherSession = -11804,
    AVErrorDeviceWasDisconnected = -11808,
    AVErrorMediaServicesWereReset = -11819,
    AVErrorDeviceNotConnected = -11814,
    AVErrorDeviceLockedForConfigurationByAnotherProcess = -11817,
    AVErrorApplicationIsNotAuthorizedToUseDevice = -11852,
};

class AVError : public ns::NSError {
public:
    explicit AVError(long code, ns::UserInfo userInfo = {})
        : ns::NSError(AVFoundationErrorDomain, code, std::move(userInfo)) {}
    // Copies as an AVError, keeping the dynamic type for a caller that holds only an ns::Error; a
    // class derived from AVError needs its own override, or its copy is cut down to AVError.
    std::shared_ptr<const ns::Error> copy() const override { return std::make_shared<AVError>(*this); }
};

} // namespace avf
