#pragma once
// Properties of one audio object (a device), read through the hardware's property calls. Each throwing
// function throws CoreAudioError with the failing call's status; a read that succeeds without yielding a
// value counts as failed with 'what'.

#include <CoreAudio/AudioHardware.h>
#include <CoreFoundation/CoreFoundation.h>

#include <string>

namespace audioObject {

std::string uid(AudioObjectID device);
UInt32 inputDataSource(AudioObjectID device);
// The name of one of the device's input data sources.
std::string translateInputSource(AudioObjectID device, UInt32 dataSource);
UInt32 transportType(AudioObjectID device);
// The bundle identifiers of the applications doing IO on the loopback device ('ovio').
CFArrayRef ovrelDriverClientsDoingIO(AudioObjectID device);
// Writes the loopback device's 'ovrl' flag.
void setOvrelCanBeDefaultOutputDevice(AudioObjectID device, bool ovrelCanBeDefaultOutputDevice);
// The loopback driver's version ('ovve'); 0 when it cannot be read or is not a non-negative 32-bit number.
UInt32 ovrelDriverVersion(AudioObjectID device);

} // namespace audioObject
