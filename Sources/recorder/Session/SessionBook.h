#pragma once
// The session's own bookkeeping beside the process-wide state, shared by its two sources. Main thread only.

#include "recorder/Session/RecordingSession.h"

#include <filesystem>
#include <memory>

class InternalAudioDebugging;
class OvrelInternalAudio;

namespace session {

// Makes the recorder current: the one it replaces, if any, is kept alive until its files are finished.
void install(const std::shared_ptr<HLSRecorder>& newRecorder, const std::filesystem::path& directory);

// The finish callback of a recorder reached the main queue, current or replaced.
void recordingFinished(const std::shared_ptr<HLSRecorder>& finished);

// The teardown after a recording: the diagnostics sink and the internal-audio session, each only while it is
// still the current one (a newer "recorder-init" may have made its own since).
void tearDownInternalAudio(const std::shared_ptr<OvrelInternalAudio>& session,
                           const std::shared_ptr<InternalAudioDebugging>& sink);

// With no recording and no request waiting to make one, Do Not Disturb that this process switched on goes off.
void releaseDoNotDisturbWhenNothingRecords();

// Forgets every replaced recorder and any waiting request (tests).
void resetBook();

} // namespace session
