#pragma once
// The units' fault table, armed by tests through audiounitsim (AudioUnitTesting.h).

#include <AudioToolbox/AudioUnitTesting.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace audiotoolbox::detail {

struct Faults {
    std::mutex mutex;
    std::vector<OSType> missing;
    struct Entry {
        audiounitsim::UnitOperation op;
        OSStatus status;
        AudioUnitPropertyID property;
    };
    std::vector<Entry> next;
    // How many entries `next` holds: AudioUnitRender runs on the IO thread for every slice and must not take
    // the mutex while no fault is armed, which is always outside tests.
    std::atomic<std::size_t> armed{0};

    OSStatus take(audiounitsim::UnitOperation op, AudioUnitPropertyID property = 0) {
        if (armed.load(std::memory_order_acquire) == 0) {
            return noErr;
        }
        std::lock_guard lock(mutex);
        for (auto it = next.begin(); it != next.end(); ++it) {
            if (it->op == op && (it->property == 0 || it->property == property)) {
                const OSStatus s = it->status;
                next.erase(it);
                armed.store(next.size(), std::memory_order_release);
                return s;
            }
        }
        return noErr;
    }
};

Faults& faults();

} // namespace audiotoolbox::detail
