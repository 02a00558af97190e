#pragma once

#include <Mach/VirtualMemory.h>
