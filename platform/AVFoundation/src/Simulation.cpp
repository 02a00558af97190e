// Simulated authorization and the testing switches.
#include <AVFoundation/AVCaptureDevice.h>
#include <AVFoundation/AVCaptureSession.h>
#include <AVFoundation/AVCaptureTesting.h>
#include <AVFoundation/AVError.h>

#include "CaptureBackend.h"

#include <Foundation/DispatchQueue.h>
#include <Foundation/Locks.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

namespace avfx {
void resetDevices();
}

namespace {

// Guards the three containers below. The switches after them are atomics, so they are read and
// written without this lock.
ns::Lock simMutex;
std::map<avf::AVMediaType, avf::AVAuthorizationStatus> statusOverrides OVREL_GUARDED_BY(simMutex);
std::set<std::string> suspended OVREL_GUARDED_BY(simMutex);
// Uids disconnected through setDeviceConnected. An entry stays until the same uid is connected
// again or reset() runs.
std::set<std::string> held OVREL_GUARDED_BY(simMutex);
// The two bool switches are used up by the first take; the two counters below keep their value
// until it is set again or reset.
std::atomic<bool> failCanAddInput{false};
std::atomic<bool> failCanAddOutput{false};
std::atomic<int> formatDelay{0};
std::atomic<int> dropNth{0};

// Anything but video selects the microphone variable, so callers rule out other media types first.
const char* envFor(const avf::AVMediaType& type, const char* camera, const char* mic) {
    return std::getenv(type == avf::AVMediaTypeVideo ? camera : mic);
}

// The match is exact and case-sensitive. Both an unset variable and an unknown word give
// authorized, so "Denied" does not deny.
avf::AVAuthorizationStatus statusFromText(const char* text) {
    if (!text)
        return avf::AVAuthorizationStatus::authorized;
    if (!std::strcmp(text, "denied"))
        return avf::AVAuthorizationStatus::denied;
    if (!std::strcmp(text, "restricted"))
        return avf::AVAuthorizationStatus::restricted;
    if (!std::strcmp(text, "notDetermined"))
        return avf::AVAuthorizationStatus::notDetermined;
    return avf::AVAuthorizationStatus::authorized;
}

// Does nothing unless the variable names a file. The stream is a temporary, so each line is
// appended and the file closed before the call returns.
void journal(const std::string& line) {
    if (const char* path = std::getenv("OVREL_SIM_JOURNAL"))
        std::ofstream(path, std::ios::app) << line << "\n";
}

} // namespace

namespace avfx {

// Reads and clears in one atomic step, so a single failNextCanAddInput() makes just one caller see
// true, even when several ask at once.
bool takeFailCanAddInput() {
    return failCanAddInput.exchange(false);
}
bool takeFailCanAddOutput() {
    return failCanAddOutput.exchange(false);
}
int portFormatDelay() {
    return formatDelay.load();
}
int dropEveryNthVideoFrame() {
    return dropNth.load();
}
bool deviceSuspended(const std::string& uid) {
    ns::LockGuard lock(simMutex);
    return suspended.count(uid) != 0;
}

bool heldDisconnected(const std::string& uid) {
    ns::LockGuard lock(simMutex);
    return held.count(uid) != 0;
}

} // namespace avfx

namespace avf {

AVAuthorizationStatus AVCaptureDevice::authorizationStatusForMediaType(const AVMediaType& mediaType) {
    if (mediaType != AVMediaTypeVideo && mediaType != AVMediaTypeAudio)
        return AVAuthorizationStatus::notDetermined;
    // A stored override wins over the environment, which is read again on each call as long as
    // there is none.
    ns::LockGuard lock(simMutex);
    auto it = statusOverrides.find(mediaType);
    if (it != statusOverrides.end())
        return it->second;
    return statusFromText(envFor(mediaType, "OVREL_SIM_CAMERA_AUTH", "OVREL_SIM_MIC_AUTH"));
}

// Only notDetermined leads to a prompt. With OVREL_SIM_CAMERA_AUTH=notDetermined and
// OVREL_SIM_CAMERA_REQUEST=deny, the first call journals "prompt camera: denied" and stores
// denied; a second call finds that override and journals nothing. Other media types are refused
// without a prompt.
void AVCaptureDevice::requestAccessForMediaType(const AVMediaType& mediaType, std::function<void(bool)> handler) {
    AVAuthorizationStatus status = authorizationStatusForMediaType(mediaType);
    bool granted = status == AVAuthorizationStatus::authorized;
    if (status == AVAuthorizationStatus::notDetermined &&
        (mediaType == AVMediaTypeVideo || mediaType == AVMediaTypeAudio)) {
        // The prompt: answered from the environment, then remembered like the user's choice.
        const char* answer = envFor(mediaType, "OVREL_SIM_CAMERA_REQUEST", "OVREL_SIM_MIC_REQUEST");
        // Only the exact text "deny" refuses; an unset variable grants.
        granted = !answer || std::strcmp(answer, "deny") != 0;
        journal(std::string("prompt ") + (mediaType == AVMediaTypeVideo ? "camera" : "microphone") + ": " +
                (granted ? "granted" : "denied"));
        ns::LockGuard lock(simMutex);
        statusOverrides[mediaType] = granted ? AVAuthorizationStatus::authorized : AVAuthorizationStatus::denied;
    }
    // The handler runs on the global queue in every case, also when the status was already
    // settled.
    dispatch::DispatchQueue::global()->async([handler = std::move(handler), granted] { handler(granted); });
}

namespace testing {

void failNextCanAddInput() {
    failCanAddInput = true;
}
void failNextCanAddOutput() {
    failCanAddOutput = true;
}

void postRuntimeError(const AVCaptureSessionRef& session, long code) {
    avfx::postNotification(
        AVCaptureSessionRuntimeErrorNotification, session.get(),
        {{AVCaptureSessionErrorKey, std::shared_ptr<const ns::Error>(std::make_shared<AVError>(code))}});
}

void delayPortFormatNotification(int audioBuffers) {
    formatDelay = audioBuffers;
}
void dropEveryNthVideoFrame(int n) {
    dropNth = n;
}

// Returns whether the uid is known, not whether anything changed. An unknown uid leaves the held
// set as it was.
bool setDeviceConnected(const std::string& uniqueID, bool connected) {
    for (auto& d : avfx::allDevices()) {
        if (d->uniqueID() != uniqueID)
            continue;
        {
            // The hold is recorded before the device changes state, and the lock is released
            // before the notification, so an observer can call functions that take simMutex.
            ns::LockGuard lock(simMutex);
            if (connected)
                held.erase(uniqueID);
            else
                held.insert(uniqueID);
        }
        // Repeating the current state posts no second notification, though the hold above is still
        // updated.
        if (d->isConnected() != connected) {
            d->setConnected(connected);
            avfx::postNotification(connected ? AVCaptureDeviceWasConnectedNotification
                                             : AVCaptureDeviceWasDisconnectedNotification,
                                   d.get());
        }
        return true;
    }
    return false;
}

void setDeviceSuspended(const std::string& uniqueID, bool isSuspended) {
    ns::LockGuard lock(simMutex);
    if (isSuspended)
        suspended.insert(uniqueID);
    else
        suspended.erase(uniqueID);
}

void setAuthorizationStatus(const AVMediaType& mediaType, AVAuthorizationStatus status) {
    ns::LockGuard lock(simMutex);
    statusOverrides[mediaType] = status;
}

void reset() {
    {
        // The lock covers only the containers and is free again when resetDevices() runs.
        ns::LockGuard lock(simMutex);
        statusOverrides.clear();
        suspended.clear();
        held.clear();
    }
    failCanAddInput = false;
    failCanAddOutput = false;
    formatDelay = 0;
    dropNth = 0;
    avfx::resetDevices();
}

} // namespace testing
} // namespace avf
