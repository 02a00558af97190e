/*
 * Builds the log description of a NativeLayerError from its case name and its one associated
 * value.
 */
#include "recorder/NativeLayerError.h"

#include <Foundation/Describing.h>

namespace {

// A new enumerator needs its own branch; as the switch has no default, a compiler can warn when
// one is missing.
const char* caseName(NativeLayerError::Case c) {
    switch (c) {
    case NativeLayerError::Case::badSocketMessageType:
        return "badSocketMessageType";
    case NativeLayerError::Case::cameraNotFound:
        return "cameraNotFound";
    case NativeLayerError::Case::errorSendingPayload:
        return "errorSendingPayload";
    case NativeLayerError::Case::badMessageParameters:
        return "badMessageParameters";
    case NativeLayerError::Case::clientConnectionNotInitialized:
        return "clientConnectionNotInitialized";
    case NativeLayerError::Case::recorderNotInitialized:
        return "recorderNotInitialized";
    case NativeLayerError::Case::screenInputError:
        return "screenInputError";
    case NativeLayerError::Case::captureError:
        return "captureError";
    }
    // Reached only if c holds a value that is none of the enumerators.
    return "unknown";
}

} // namespace

std::string NativeLayerError::description() const {
    // These two cases are built with an error pointer and leave text_ empty; a null pointer is
    // described as nil.
    if (case_ == Case::screenInputError || case_ == Case::captureError)
        return ns::caseDescription(caseName(case_), {error_ ? error_->description() : std::string("nil")});
    return ns::caseDescription(caseName(case_), {ns::debugDescribing(text_)});
}
