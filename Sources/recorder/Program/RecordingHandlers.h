#pragma once
// What the command dispatcher drives of the recording session life cycle and reads of its state. The program
// binds it to the session (sessionRecordingHandlers()); tests bind it to stand-ins.

#include "recorder/MessageWithPayload.h"
#include "recorder/Session/RecordingSession.h"

#include <cstdint>
#include <functional>

struct RecordingHandlers {
    std::function<void(const SessionChannelPtr&, const MessageWithPayload&)> recorderInit;
    std::function<void(const SessionChannelPtr&)> recorderStart;
    std::function<void(const SessionChannelPtr&)> pause;
    std::function<void(const SessionChannelPtr&)> resume;
    std::function<void(const SessionChannelPtr&)> cancel;
    std::function<void()> stopRecorder;
    std::function<bool()> isStopping;
    std::function<bool()> hasRecorder;
    // The frame-rate ceiling of the camera-bounds query.
    std::function<std::int64_t()> fps;
};

// The handlers and state of the process's recording session (recorder/Session).
RecordingHandlers sessionRecordingHandlers();
