#pragma once

#include <Foundation/Error.h>

#include <string>

// Failures of the control channel that are only logged.
class SocketManagerError : public ns::ErrorCopyable<SocketManagerError> {
public:
    enum class Case { deserializingMessage, secretMessage, noWindowInfo };

    // The whole frame that did not decode.
    static SocketManagerError deserializingMessage(std::string frame) {
        return {Case::deserializingMessage, std::move(frame)};
    }
    // Why "provide-secret" could not be written; never the secret itself.
    static SocketManagerError secretMessage(std::string reason) { return {Case::secretMessage, std::move(reason)}; }
    static SocketManagerError noWindowInfo() { return {Case::noWindowInfo, {}}; }

    Case kind() const { return case_; }
    const std::string& text() const { return text_; }

    std::string description() const override;
    std::string domain() const override { return "recorder.SocketManagerError"; }
    long code() const override { return static_cast<long>(case_); }

private:
    SocketManagerError(Case c, std::string text) : case_(c), text_(std::move(text)) {}

    Case case_;
    std::string text_;
};
