#include "recorder/InternalAudioSession/OvrelInternalAudio.h"

std::atomic<std::shared_ptr<OvrelInternalAudio>> ovrelInternalAudio;

namespace {
std::atomic<std::chrono::milliseconds::rep> waitBoundMs{10000};
}

std::chrono::milliseconds OvrelInternalAudio::captureDeviceWaitBound() {
    return std::chrono::milliseconds(waitBoundMs.load());
}

void OvrelInternalAudio::setCaptureDeviceWaitBound(std::chrono::milliseconds bound) {
    waitBoundMs = bound.count();
}

void OvrelInternalAudio::createInternalAudioCaptureDevice(const RecordingOptions&, Completion completion) {
    completion(CaptureDeviceResult::failure(nullptr));
}

void OvrelInternalAudio::cleanupInternalAudio() {}

void OvrelInternalAudio::startPlayThru(AudioObjectID) {}

void OvrelInternalAudio::captureDeviceArrived(const std::shared_ptr<avf::AVCaptureDevice>&, AudioObjectID,
                                              const Completion&) {}
