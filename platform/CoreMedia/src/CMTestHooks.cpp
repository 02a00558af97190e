/*
 * Keeps a count of pending failures for each CMTestCall, so that chosen calls fail on demand.
 * CMTestFailNextCalls arms a slot, cmInjectedFailure uses it up one failure at a time, and
 * CMTestResetFailures disarms all slots.
 */
#include "CMInternal.h"

#include <array>

namespace {

constexpr std::size_t kCallCount =
    static_cast<std::size_t>(CMTestCall::SampleBufferGetAudioBufferListWithRetainedBlockBuffer) + 1;

struct FaultSlot {
    std::atomic<int> remaining{0};
    std::atomic<OSStatus> status{noErr};
};
std::array<FaultSlot, kCallCount> faultSlots;

} // namespace

bool cmInjectedFailure(CMTestCall call, OSStatus& status) {
    FaultSlot& slot = faultSlots[static_cast<std::size_t>(call)];
    int remaining = slot.remaining.load();
    while (remaining > 0) {
        if (slot.remaining.compare_exchange_weak(remaining, remaining - 1)) {
            status = slot.status.load();
            return true;
        }
    }
    return false;
}

void CMTestFailNextCalls(CMTestCall call, OSStatus status, int count) {
    FaultSlot& slot = faultSlots[static_cast<std::size_t>(call)];
    // The status goes in first, so a thread that sees the new count also sees its status.
    slot.status.store(status);
    slot.remaining.store(count);
}

void CMTestResetFailures() {
    for (FaultSlot& slot : faultSlots) {
        slot.remaining.store(0);
    }
}
