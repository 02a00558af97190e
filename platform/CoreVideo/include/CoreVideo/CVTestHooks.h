#pragma once
// Fault injection for tests: makes the next calls of one function fail with a chosen status, for the paths no
// real allocation failure reaches. Off unless a test arms it.

#include <CoreVideo/CVPixelBuffer.h>

enum class CVTestCall {
    PixelBufferCreate,
    PixelBufferCreateWithBytes,
    PixelBufferCreateWithPlanarBytes,
    PixelBufferLockBaseAddress,
};

// The next `count` calls of `call` return `status` without doing anything.
void CVTestFailNextCalls(CVTestCall call, CVReturn status, int count = 1);
void CVTestResetFailures();
