#pragma once

#include <AppKit/NSBitmapImageRep.h>
#include <AppKit/NSRunningApplication.h>
#include <AppKit/NSWorkspace.h>
