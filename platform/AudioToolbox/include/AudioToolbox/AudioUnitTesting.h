#pragma once
// Test controls of the audio units: faults, and what a unit was told. Off unless a test turns them on.

#include <AudioToolbox/AudioUnit.h>

#include <vector>

namespace audiounitsim {

enum class UnitOperation { instanceNew, setProperty, initialize, start, render };

// The component of that subtype is not found while missing is true.
void setComponentMissing(OSType subtype, bool missing);
// The next matching operation on any unit returns the status; property 0 matches every property.
void failNext(UnitOperation op, OSStatus status, AudioUnitPropertyID property = 0);
void clearFaults();

struct PropertyWrite {
    AudioUnitPropertyID property = 0;
    AudioUnitScope scope = 0;
    AudioUnitElement element = 0;
    OSStatus status = noErr;
    UInt32 value = 0; // device ID or EnableIO flag, when the property is one of those
};

std::vector<PropertyWrite> propertyWrites(AudioUnit unit);
OSType subtype(AudioUnit unit);
bool isRunning(AudioUnit unit);
// Instances made and not yet disposed.
int liveInstances();

} // namespace audiounitsim
