#pragma once
// The units' fault table, armed by tests through audiounitsim (AudioUnitTesting.h).

#include <AudioToolbox/AudioUnitTesting.h>
#include <Foundation/FaultInjection.h>
#include <Foundation/Locks.h>

#include <vector>

namespace audiotoolbox::detail {

struct Faults {
    // Components a test made missing.
    ns::Lock mutex;
    std::vector<OSType> missing OVREL_GUARDED_BY(mutex);
    // The operations that fail next; the property, when one is given, is the one they must set. AudioUnitRender
    // takes from here on the IO thread for every slice: without an armed fault that takes no lock.
    ns::FaultInjection<audiounitsim::UnitOperation, OSStatus> next;

    OSStatus take(audiounitsim::UnitOperation op, AudioUnitPropertyID property = 0) {
        return next.take(op, property).value_or(noErr);
    }
};

Faults& faults();

} // namespace audiotoolbox::detail
