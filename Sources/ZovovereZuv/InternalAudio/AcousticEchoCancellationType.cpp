/*
 * Maps the text of an environment variable to an echo cancellation type and keeps the process's
 * answer after the first call.
 */
#include "ZovovereZuv/AcousticEchoCancellationType.h"

#include <Foundation/ProcessInfo.h>

AcousticEchoCancellationType acousticEchoCancellationType(std::optional<std::string_view> environmentValue) {
    // An empty optional equals none of these texts, so an unset variable falls through to the
    // default. The comparison is exact, including case.
    if (environmentValue == "none") {
        return AcousticEchoCancellationType::none;
    }
    if (environmentValue == "VPIO") {
        return AcousticEchoCancellationType::appleVPIO;
    }
    if (environmentValue == "webRTC_PlayThru") {
        return AcousticEchoCancellationType::webRTC_ViaPlayThru;
    }
    return AcousticEchoCancellationType::webRTC_ViaAggregate;
}

AcousticEchoCancellationType processAcousticEchoCancellationType() {
    // Initialised once, even with concurrent first calls; later changes to the environment are not
    // seen.
    static const AcousticEchoCancellationType type = [] {
        const auto value = ns::ProcessInfo::processInfo().environmentValue("INTERNAL_AUDIO_AEC_TYPE");
        return value ? acousticEchoCancellationType(std::string_view(*value)) : acousticEchoCancellationType({});
    }();
    return type;
}
