#pragma once
// Why createRecorder built no recorder besides the construction's own errors. Only logged: the UI is told
// "getInputAudioCaptureDevice failed" whatever the reason.

#include <Foundation/Error.h>

#include <cstdint>
#include <string>

class CreateRecorderError : public ns::ErrorCopyable<CreateRecorderError> {
public:
    // Declaration order is the error code.
    enum class Case { invalidFrameRate, arithmeticOverflow, noVideo, noOutputPath, unsupportedVideoSize };

    static CreateRecorderError invalidFrameRate(std::int64_t fps) {
        return {Case::invalidFrameRate, std::to_string(fps)};
    }
    // A crop or size value that does not fit 64-bit integers.
    static CreateRecorderError arithmeticOverflow(std::string what) {
        return {Case::arithmeticOverflow, std::move(what)};
    }
    // The capture session has no video to record.
    static CreateRecorderError noVideo() { return {Case::noVideo, ""}; }
    static CreateRecorderError noOutputPath() { return {Case::noOutputPath, ""}; }
    // A picture size the encoder cannot take.
    static CreateRecorderError unsupportedVideoSize(std::int64_t width, std::int64_t height) {
        return {Case::unsupportedVideoSize, std::to_string(width) + "x" + std::to_string(height)};
    }

    Case kind() const { return case_; }
    std::string description() const override;
    std::string domain() const override { return "recorder.CreateRecorderError"; }
    long code() const override { return static_cast<long>(case_); }

private:
    CreateRecorderError(Case c, std::string detail) : case_(c), detail_(std::move(detail)) {}

    Case case_;
    std::string detail_;
};
