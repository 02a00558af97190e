#pragma once
// The recorder's own shutdown steps: the dispatcher stops taking commands and the recording is stopped, the
// thumbnails go, the UI is told, and system sound is given back once the recording has finished. The caller
// adds how the channel's writes are drained and how the process ends.

#include "recorder/Program/CommandDispatcher.h"
#include "recorder/Program/ShutdownCoordinator.h"
#include "recorder/Session/RecordingSession.h"
#include "recorder/WindowManager.h"

#include <memory>

ShutdownCoordinator::Steps recorderShutdownSteps(std::shared_ptr<CommandDispatcher> dispatcher,
                                                 std::shared_ptr<WindowManager> windowManager,
                                                 SessionChannelPtr channel);
