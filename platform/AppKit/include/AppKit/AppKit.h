#pragma once

#include <AppKit/NSBitmapImageRep.h>
