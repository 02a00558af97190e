#include "recorder/Session/RecordingSession.h"

std::shared_ptr<HLSRecorder>& recorder = *new std::shared_ptr<HLSRecorder>();
bool& isStarting = *new bool(false);
bool& isStopping = *new bool(false);
std::int64_t& fps = *new std::int64_t(30);

std::shared_ptr<SessionChannel> SessionChannel::of(std::shared_ptr<UICommunication>) {
    return nullptr;
}

void handleRecorderInitMessage(const SessionChannelPtr&, const MessageWithPayload&) {}
void handleRecorderStartMessage(const SessionChannelPtr&) {}
void handlePauseMessage(const SessionChannelPtr&) {}
void handleResumeMessage(const SessionChannelPtr&) {}
void handleCancelMessage(const SessionChannelPtr&) {}
void stopRecorder() {}
void createRecorder(const RecordingOptions&, const avf::AVCaptureDeviceRef&, const SessionChannelPtr&) {}
bool recordingsStillFinishing() {
    return false;
}
