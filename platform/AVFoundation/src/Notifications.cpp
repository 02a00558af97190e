/*
 * Carries errors through the notification centre as text and rebuilds them on the other side.
 * postNotification() flattens typed values to strings, an error becoming its description, and
 * captureSessionError() parses that description back into an error object. The two therefore
 * depend on the same description format, and a change to it makes the parser return null.
 */
#include <AVFoundation/AVCaptureSession.h>
#include <AVFoundation/AVError.h>

#include "CaptureBackend.h"

#include <Foundation/NotificationCenter.h>

#include <cstdlib>
#include <sstream>

namespace avfx {

void postNotification(const std::string& name, const void* object, NotificationUserInfo userInfo) {
    ns::UserInfo info;
    // The pointer form of any_cast gives null unless the stored type matches exactly. A null
    // error, or a value of another type, is left out of the posted info.
    for (auto& [key, value] : userInfo) {
        if (auto error = std::any_cast<std::shared_ptr<const ns::Error>>(&value); error && *error)
            info[key] = (*error)->description();
        else if (auto text = std::any_cast<std::string>(&value))
            info[key] = *text;
    }
    ns::NotificationCenter::defaultCenter().post(name, object, std::move(info));
}

} // namespace avfx

namespace avf {

std::string describeDeviceNotification(const ns::Notification& notification) {
    std::ostringstream text;
    text << "NSConcreteNotification {name = " << notification.name;
    if (notification.object) {
        // The registry keeps every device it posted about for the life of the process.
        if (notification.name == AVCaptureDeviceWasConnectedNotification ||
            notification.name == AVCaptureDeviceWasDisconnectedNotification)
            text << "; object = <AVCaptureDevice "
                 << static_cast<const AVCaptureDevice*>(notification.object)->description() << ">";
        else
            text << "; object = " << notification.object;
    }
    if (!notification.userInfo.empty()) {
        text << "; userInfo = {";
        for (const auto& [key, value] : notification.userInfo)
            text << "\n    " << key << " = " << value << ";";
        text << "\n}";
    }
    text << "}";
    return text.str();
}

std::shared_ptr<const AVError> captureSessionError(const ns::Notification& notification) {
    auto it = notification.userInfo.find(AVCaptureSessionErrorKey);
    if (it == notification.userInfo.end())
        return nullptr;
    // The value is the error's description: Error Domain=<domain> Code=<code> ...
    const std::string& text = it->second;
    const std::string domainTag = "Error Domain=", codeTag = " Code=";
    // For "Error Domain=D Code=-5 ..." the first tag is at 0 and the second at 14, so the domain
    // is the one character from 13. Text before the first tag is refused.
    auto d = text.find(domainTag), c = text.find(codeTag);
    if (d != 0 || c == std::string::npos)
        return nullptr;
    if (text.substr(domainTag.size(), c - domainTag.size()) != AVFoundationErrorDomain)
        return nullptr;
    char* end = nullptr;
    long code = std::strtol(text.c_str() + c + codeTag.size(), &end, 10);
    // strtol leaves end at its start when it finds no number. Whatever follows the number is
    // ignored.
    if (end == text.c_str() + c + codeTag.size())
        return nullptr;
    return std::make_shared<AVError>(code);
}

} // namespace avf
