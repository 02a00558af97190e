#pragma once
// Everything of the framework at once.

#include "Foundation/Describing.h"
#include "Foundation/DispatchGroup.h"
#include "Foundation/DispatchQueue.h"
#include "Foundation/DispatchSemaphore.h"
#include "Foundation/DispatchTime.h"
#include "Foundation/Error.h"
#include "Foundation/NSError.h"
#include "Foundation/RunLoop.h"
#include "Foundation/Thread.h"
#include "Foundation/Timer.h"
#include "Foundation/URL.h"
