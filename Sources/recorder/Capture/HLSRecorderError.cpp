/*
 * Builds the error's text, writing "nil" in place of a null carried error.
 */
#include "recorder/Capture/HLSRecorderError.h"

std::string HLSRecorderError::description() const {
    const char* name = case_ == Case::captureError ? "captureError" : "screenInputError";
    return ns::caseDescription(name, {error_ ? error_->description() : std::string("nil")});
}
