/*
 * Carries one failure as an error value: the description is fixed text, and the code is the case's
 * position in the enumeration, so failedToCreateNewBuffer has code 0.
 */
#pragma once

#include <Foundation/Error.h>

class SampleBufferAdjustmentError : public ns::ErrorCopyable<SampleBufferAdjustmentError> {
public:
    enum class Case { failedToCreateNewBuffer };

    explicit SampleBufferAdjustmentError(Case c = Case::failedToCreateNewBuffer) : case_(c) {}

    Case errorCase() const { return case_; }
    std::string description() const override { return "failedToCreateNewBuffer"; }
    std::string domain() const override { return "media.SampleBufferAdjustmentError"; }
    long code() const override { return static_cast<long>(case_); }

private:
    Case case_;
};
