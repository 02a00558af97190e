/*
 * Turns the stored case and its detail into log text, such as invalidFrameRate(0) or
 * unsupportedVideoSize("1921x1080").
 */
#include "recorder/Session/CreateRecorderError.h"

std::string CreateRecorderError::description() const {
    switch (case_) {
    case Case::invalidFrameRate:
        return "invalidFrameRate(" + detail_ + ")";
    case Case::arithmeticOverflow:
        return "arithmeticOverflow(\"" + detail_ + "\")";
    case Case::noVideo:
        return "noVideo";
    case Case::noOutputPath:
        return "noOutputPath";
    case Case::unsupportedVideoSize:
        return "unsupportedVideoSize(\"" + detail_ + "\")";
    }
    // Reached only when case_ holds none of the five enumerators.
    return "unknown";
}
