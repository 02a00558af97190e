/*
 * Turns an error's domain, code and user information into text. localizedDescription takes the
 * first source that has one: the user information, then the system's errno text for the POSIX
 * domain, then a generic sentence. description wraps that text in a one-line debug form and adds
 * the user information when there is some.
 */
#include "Foundation/NSError.h"

#include <cstring>

namespace ns {

NSError::NSError(std::string domain, long code, UserInfo userInfo)
    : domain_(std::move(domain)), code_(code), userInfo_(std::move(userInfo)) {}

std::string NSError::localizedDescription() const {
    if (auto it = userInfo_.find(NSLocalizedDescriptionKey); it != userInfo_.end())
        return it->second;
    if (domain_ == NSPOSIXErrorDomain)
        return std::strerror(static_cast<int>(code_));
    return genericErrorSentence(domain_, code_);
}

std::string NSError::description() const {
    std::string s = "Error Domain=" + domain_ + " Code=" + std::to_string(code_) + " \"";
    // The platform shows "(null)" when neither the user information nor the domain supplies a text.
    const bool hasText = userInfo_.count(NSLocalizedDescriptionKey) != 0 || domain_ == NSPOSIXErrorDomain;
    s += hasText ? localizedDescription() : "(null)";
    s += '"';
    if (!userInfo_.empty()) {
        s += " UserInfo={";
        bool first = true;
        for (const auto& [key, value] : userInfo_) {
            if (!first)
                s += ", ";
            first = false;
            s += key + "=" + value;
        }
        s += '}';
    }
    return s;
}

NSError NSError::posix(int errnoValue, const std::string& path) {
    UserInfo info;
    // With an empty path the user information stays empty, so description prints no UserInfo part
    // for the error.
    if (!path.empty())
        info[NSFilePathErrorKey] = path;
    return NSError(NSPOSIXErrorDomain, errnoValue, std::move(info));
}

} // namespace ns
