/*
 * An error value with one of two cases, made through the static factories because the constructor
 * is private. Its code is the position of the case, so noWindowInfo gives 0 and screenshotError
 * gives 1.
 */
#pragma once

#include <Foundation/Error.h>

class WindowManagerError : public ns::ErrorCopyable<WindowManagerError> {
public:
    // Declaration order is the error code.
    enum class Case { noWindowInfo, screenshotError };

    static WindowManagerError noWindowInfo() { return WindowManagerError(Case::noWindowInfo); }
    static WindowManagerError screenshotError() { return WindowManagerError(Case::screenshotError); }

    Case kind() const { return case_; }

    std::string description() const override;
    std::string domain() const override { return "recorder.WindowManagerError"; }
    long code() const override { return static_cast<long>(case_); }

private:
    explicit WindowManagerError(Case c) : case_(c) {}
    Case case_;
};
