#pragma once

#include <Foundation/Error.h>

#include <string>

// The errors the UI learns about. It sees only the domain and the case index in "err"; the associated
// values go to the local log alone.
class NativeLayerError : public ns::ErrorCopyable<NativeLayerError> {
public:
    // Declaration order is the error code.
    enum class Case {
        badSocketMessageType,
        cameraNotFound,
        errorSendingPayload,
        badMessageParameters,
        clientConnectionNotInitialized,
        recorderNotInitialized,
        screenInputError,
        captureError,
    };

    static NativeLayerError badSocketMessageType(std::string text) { return {Case::badSocketMessageType, text}; }
    static NativeLayerError cameraNotFound(std::string text) { return {Case::cameraNotFound, text}; }
    static NativeLayerError errorSendingPayload(std::string text) { return {Case::errorSendingPayload, text}; }
    static NativeLayerError badMessageParameters(std::string text) { return {Case::badMessageParameters, text}; }
    static NativeLayerError clientConnectionNotInitialized(std::string text) {
        return {Case::clientConnectionNotInitialized, text};
    }
    static NativeLayerError recorderNotInitialized(std::string text) { return {Case::recorderNotInitialized, text}; }
    static NativeLayerError screenInputError(ns::ErrorPtr error) { return {Case::screenInputError, std::move(error)}; }
    static NativeLayerError captureError(ns::ErrorPtr error) { return {Case::captureError, std::move(error)}; }

    Case kind() const { return case_; }
    // The text of the text-carrying cases.
    const std::string& text() const { return text_; }
    // The error of screenInputError and captureError.
    const ns::ErrorPtr& underlyingError() const { return error_; }

    std::string description() const override;
    std::string domain() const override { return "recorder.NativeLayerError"; }
    long code() const override { return static_cast<long>(case_); }

private:
    NativeLayerError(Case c, std::string text) : case_(c), text_(std::move(text)) {}
    NativeLayerError(Case c, ns::ErrorPtr error) : case_(c), error_(std::move(error)) {}

    Case case_;
    std::string text_;
    ns::ErrorPtr error_;
};
