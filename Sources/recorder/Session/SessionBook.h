#pragma once
// The session's own bookkeeping beside the process-wide state, shared by its two sources. Main thread only.

#include "recorder/Session/RecordingSession.h"

#include <filesystem>
#include <memory>

namespace session {

// Makes the recorder current: the one it replaces, if any, is kept alive until its files are finished.
void install(const std::shared_ptr<HLSRecorder>& newRecorder, const std::filesystem::path& directory);

// The finish callback of a recorder reached the main queue, current or replaced.
void recordingFinished(const std::shared_ptr<HLSRecorder>& finished);

// Forgets every replaced recorder and any waiting request (tests).
void resetBook();

} // namespace session
