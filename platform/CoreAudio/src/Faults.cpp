// Faults armed by tests, and the record of property calls that tests read.

#include "World.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace halsim::detail {

// Faults are kept in the order they were armed. Arming the same one twice makes two matching calls
// fail.
void World::failNext(AudioObjectID object, AudioObjectPropertySelector selector, Operation op, OSStatus status) {
    faults_.push_back(Fault{object, selector, op, status});
}

// Switching on starts with an empty record; switching off keeps the calls for reading.
void World::recordPropertyCalls(bool on) {
    recordingCalls_ = on;
    if (on) {
        calls_.clear();
    }
}

void World::recordCall(PropertyCall::Kind kind, AudioObjectID object, AudioObjectPropertySelector selector,
                       OSStatus status) {
    if (recordingCalls_) {
        calls_.push_back(PropertyCall{kind, object, selector, status});
    }
}

void World::clearFaults() {
    faults_.clear();
}

// Uses up the first match, so a fault strikes once. One armed with Operation::any matches each
// operation, but a query with Operation::any matches only such faults.
OSStatus World::takeFault(AudioObjectID object, AudioObjectPropertySelector selector, Operation op) {
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->object == object && it->selector == selector && (it->op == op || it->op == Operation::any)) {
            const OSStatus status = it->status;
            faults_.erase(it);
            return status;
        }
    }
    return noErr;
}

} // namespace halsim::detail
