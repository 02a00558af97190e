/*
 * Gives the caller a boolean and an optional error object in place of a platform exception; on
 * success *error is left as it was.
 */
#include "media/PlatformExceptions.h"

#include <Foundation/PlatformException.h>

bool PlatformExceptions::catchException(const std::function<void()>& block, std::shared_ptr<const ns::NSError>* error) {
    try {
        block();
        return true;
    } catch (const ns::PlatformException& exception) {
        if (error != nullptr) {
            *error = std::make_shared<const ns::NSError>(exception.name, 0, exception.userInfo);
        }
        return false;
    }
}
