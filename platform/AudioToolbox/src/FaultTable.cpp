// The fault table and the test controls that arm it.

#include "FaultTable.h"

#include <algorithm>

namespace audiotoolbox::detail {

// One process-wide table, built on first use, feeds the controls here. Missing subtypes sit in a
// list under its mutex, while failures to come are kept separately in `next`, so clearing has to
// empty both.
Faults& faults() {
    static Faults* f = new Faults();
    return *f;
}

} // namespace audiotoolbox::detail

using audiotoolbox::detail::faults;

namespace audiounitsim {

void setComponentMissing(OSType subtype, bool missing) {
    ns::LockGuard lock(faults().mutex);
    auto& list = faults().missing;
    // Erasing first keeps a subtype listed at most once.
    std::erase(list, subtype);
    if (missing) {
        list.push_back(subtype);
    }
}

void failNext(UnitOperation op, OSStatus status, AudioUnitPropertyID property) {
    faults().next.failNext(op, status, property);
}

void clearFaults() {
    {
        ns::LockGuard lock(faults().mutex);
        faults().missing.clear();
    }
    faults().next.reset();
}

} // namespace audiounitsim
