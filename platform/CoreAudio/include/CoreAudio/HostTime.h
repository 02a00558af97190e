#pragma once
// Host time is CLOCK_MONOTONIC in nanoseconds: one tick is one nanosecond (timebase 1/1).

#include <CoreAudioTypes/CoreAudioTypes.h>

struct mach_timebase_info_data_t {
    UInt32 numer = 0;
    UInt32 denom = 0;
};
using mach_timebase_info_t = mach_timebase_info_data_t*;

UInt64 mach_absolute_time();
int mach_timebase_info(mach_timebase_info_t info);

UInt64 AudioGetCurrentHostTime();
Float64 AudioGetHostClockFrequency();
UInt64 AudioConvertHostTimeToNanos(UInt64 hostTime);
UInt64 AudioConvertNanosToHostTime(UInt64 nanos);
