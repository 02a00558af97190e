#pragma once
// Checks that each audio buffer of a stream starts exactly where the previous one ended, printing a warning
// line when it does not. Used from one thread at a time.

#include <CoreMedia/CMSampleBuffer.h>

#include <optional>

class AudioCMSampleBufferPTSChecker {
public:
    AudioCMSampleBufferPTSChecker() = default;

    // True for the first buffer and for one that starts where the previous one ended; always moves the
    // expectation to this buffer's end.
    bool examine(const CMSampleBufferRef& sampleBuffer);

private:
    // None before the first buffer; then the time the next buffer must start at.
    std::optional<CMTime> expectingPTS;
};
