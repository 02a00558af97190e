#pragma once
// The session's own bookkeeping beside the process-wide state, shared by its two sources. Main thread only.

#include "recorder/Session/RecordingSession.h"

#include <Foundation/QueueRole.h>

#include <filesystem>
#include <memory>

class InternalAudioDebugging;
class OvrelInternalAudio;

namespace session {

// Makes the recorder current: the one it replaces, if any, is kept alive until its files are finished.
void install(const std::shared_ptr<HLSRecorder>& newRecorder, const std::filesystem::path& directory)
    OVREL_REQUIRES(dispatch::mainThread);

// The finish callback of a recorder reached the main queue, current or replaced.
void recordingFinished(const std::shared_ptr<HLSRecorder>& finished) OVREL_REQUIRES(dispatch::mainThread);

// The teardown after a recording: the diagnostics sink and the internal-audio session, each only while it is
// still the current one (a newer "recorder-init" may have made its own since).
void tearDownInternalAudio(const std::shared_ptr<OvrelInternalAudio>& session,
                           const std::shared_ptr<InternalAudioDebugging>& sink) OVREL_REQUIRES(dispatch::mainThread);

// With no recording and no request waiting to make one, Do Not Disturb that this process switched on goes off.
void releaseDoNotDisturbWhenNothingRecords() OVREL_REQUIRES(dispatch::mainThread);

// Forgets every replaced recorder and any waiting request (tests).
void resetBook() OVREL_REQUIRES(dispatch::mainThread);

} // namespace session
