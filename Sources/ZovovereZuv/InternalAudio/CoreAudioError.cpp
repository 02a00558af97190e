/*
 * Builds the error's text from its case name and numeric status.
 */
#include "ZovovereZuv/CoreAudioError.h"

#include <string>

std::string CoreAudioError::description() const {
    return ns::caseDescription("statusError", {std::to_string(status_)});
}
