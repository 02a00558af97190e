#pragma once
// What a recorder reports while it runs: an error of its capture pipeline, or a runtime error of the
// platform's capture session. The case index is the code.

#include <AVFoundation/AVError.h>
#include <Foundation/Error.h>

#include <memory>
#include <string>

class HLSRecorderError : public ns::ErrorCopyable<HLSRecorderError> {
public:
    // Declaration order is the error code.
    enum class Case { captureError, screenInputError };

    static HLSRecorderError captureError(ns::ErrorPtr error) { return {Case::captureError, std::move(error)}; }
    static HLSRecorderError screenInputError(std::shared_ptr<const avf::AVError> error) {
        return {Case::screenInputError, std::move(error)};
    }

    Case kind() const { return case_; }
    // The carried error (an avf::AVError for screenInputError).
    const ns::ErrorPtr& underlyingError() const { return error_; }

    // "captureError(<description of the carried error>)"
    std::string description() const override;
    std::string domain() const override { return "recorder.HLSRecorderError"; }
    long code() const override { return static_cast<long>(case_); }

private:
    HLSRecorderError(Case c, ns::ErrorPtr error) : case_(c), error_(std::move(error)) {}

    Case case_;
    ns::ErrorPtr error_;
};
