#pragma once

#include <atomic>

// Hooks on C functions of the canceller inside webrtc-audio-processing. The test executable exports its own
// definitions, which the dependency's calls bind to first; they record or fail and otherwise forward.
namespace dependency_hooks {

inline constexpr int kNotCalled = -1;

// Last flags the dependency handed to its canceller core.
extern std::atomic<int> extendedFilter;
extern std::atomic<int> delayAgnostic;
// Last suppression mode (0 low, 1 moderate, 2 high) and drift compensation flag of the canceller's settings.
extern std::atomic<int> suppressionMode;
extern std::atomic<int> driftCompensation;

// While set, every capture frame of the canceller core fails.
extern std::atomic<bool> failCaptureProcessing;

} // namespace dependency_hooks
