#pragma once
// The exception object a platform operation raises where it has no error to return (a failed write to a file
// handle). Code that must survive it catches it and turns it into an ns::NSError with the name as domain.

#include "Foundation/Error.h"

#include <exception>
#include <string>

namespace ns {

inline constexpr const char* NSFileHandleOperationException = "NSFileHandleOperationException";

class PlatformException : public std::exception {
public:
    PlatformException(std::string name, UserInfo userInfo, std::string reason = {})
        : name(std::move(name)), userInfo(std::move(userInfo)), reason(std::move(reason)) {}
    const char* what() const noexcept override { return name.c_str(); }

    std::string name;
    UserInfo userInfo;
    std::string reason;
};

} // namespace ns
