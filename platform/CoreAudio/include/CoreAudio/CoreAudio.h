#pragma once

#include <CoreAudio/AudioHardware.h>
#include <CoreAudio/HostTime.h>
