/*
 * Turns each payload-free capture error into its case name, which also serves as its whole
 * description.
 */
#include "recorder/Capture/RecorderError.h"

const char* caseName(RecorderError::Case c) {
    switch (c) {
    case RecorderError::Case::invalidAudioDevice:
        return "invalidAudioDevice";
    case RecorderError::Case::invalidVideoDevice:
        return "invalidVideoDevice";
    case RecorderError::Case::couldNotAddMic:
        return "couldNotAddMic";
    case RecorderError::Case::couldNotAddOutput:
        return "couldNotAddOutput";
    case RecorderError::Case::couldNotAddVideoInput:
        return "couldNotAddVideoInput";
    case RecorderError::Case::couldNotInitializeEncoder:
        return "couldNotInitializeEncoder";
    case RecorderError::Case::recordToNewEncoder:
        return "recordToNewEncoder";
    case RecorderError::Case::unknownDataOutputType:
        return "unknownDataOutputType";
    }
    // Reached only by a value outside the enumeration, such as a cast integer. Without a default
    // label, compilers can warn when a new case lacks a name.
    return "unknown";
}

std::string RecorderError::description() const {
    return caseName(case_);
}
