#pragma once
// Turns an exception raised by a platform operation (a failed file-handle write) into an ordinary error.

#include <Foundation/NSError.h>

#include <functional>
#include <memory>

class PlatformExceptions {
public:
    // Runs block: true when it returns. When it raises an ns::PlatformException the result is false and *error
    // (when given) becomes an NSError with the exception's name as domain, code 0 and its user information.
    // Exceptions of any other kind pass through.
    static bool catchException(const std::function<void()>& block, std::shared_ptr<const ns::NSError>* error);

    PlatformExceptions() = delete;
};
