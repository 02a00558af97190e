#pragma once
// Errors of the capture stack without payload. The case index is the code.

#include <Foundation/Error.h>

#include <string>

class RecorderError : public ns::ErrorCopyable<RecorderError> {
public:
    // Declaration order is the error code.
    enum class Case {
        invalidAudioDevice,
        invalidVideoDevice,
        couldNotAddMic,
        couldNotAddOutput,
        couldNotAddVideoInput,
        couldNotInitializeEncoder,
        recordToNewEncoder,
        unknownDataOutputType,
    };

    explicit RecorderError(Case c) : case_(c) {}

    Case kind() const { return case_; }
    // The case name.
    std::string description() const override;
    std::string domain() const override { return "recorder.RecorderError"; }
    long code() const override { return static_cast<long>(case_); }

    bool operator==(const RecorderError& other) const { return case_ == other.case_; }

private:
    Case case_;
};

const char* caseName(RecorderError::Case c);
