#pragma once
// The platform's own error object: a domain, a code and user information.

#include "Foundation/Error.h"

#include <string>

namespace ns {

// Key whose value, when present, is the error's localized description.
inline constexpr const char* NSLocalizedDescriptionKey = "NSLocalizedDescription";
inline constexpr const char* NSFilePathErrorKey = "NSFilePath";
inline constexpr const char* NSPOSIXErrorDomain = "NSPOSIXErrorDomain";
inline constexpr const char* NSCocoaErrorDomain = "NSCocoaErrorDomain";

class NSError : public Error {
public:
    NSError(std::string domain, long code, UserInfo userInfo = {});

    // Error Domain=<domain> Code=<code> "<localized description or (null)>" UserInfo={k=v, k2=v2}
    std::string description() const override;
    std::string domain() const override { return domain_; }
    long code() const override { return code_; }
    UserInfo userInfo() const override { return userInfo_; }
    std::string localizedDescription() const override;
    std::shared_ptr<const Error> copy() const override { return std::make_shared<NSError>(*this); }

    // A POSIX error for errno, with the system's text as description and the path, when given.
    static NSError posix(int errnoValue, const std::string& path = {});

private:
    std::string domain_;
    long code_;
    UserInfo userInfo_;
};

} // namespace ns
