#pragma once
// Fault injection and simulated state for tests; nothing here is on unless a test turns it on.

#include <AVFoundation/AVCaptureDevice.h>
#include <AVFoundation/AVCaptureSession.h>

#include <chrono>
#include <optional>
#include <string>

namespace avf::testing {

// The next canAddInput / canAddOutput answers false.
void failNextCanAddInput();
void failNextCanAddOutput();
// Posts AVCaptureSessionRuntimeErrorNotification for the session with an AVError of this code.
void postRuntimeError(const AVCaptureSessionRef& session, long code);
// The audio port's format notification comes only after this many audio samples were delivered.
void delayPortFormatNotification(int audioBuffers);
// Every nth video frame is reported as dropped instead of delivered (0: off).
void dropEveryNthVideoFrame(int n);
// Connects or disconnects a device (posting the matching notification); false for an unknown ID.
bool setDeviceConnected(const std::string& uniqueID, bool connected);
void setDeviceSuspended(const std::string& uniqueID, bool suspended);
// How long a microphone that appears in the audio system while the process runs stays unnoticed (invisible to
// the look-ups, no notification) before it is listed and AVCaptureDeviceWasConnectedNotification is posted from a
// platform thread: zero is at once (the default), none is never. Without a call, OVREL_SIM_CAPTURE_NOTICE_DELAY_MS
// ("never" or milliseconds) sets it. Devices present when the registry is first built are always listed.
void setNewMicrophoneNoticeDelay(std::optional<std::chrono::milliseconds> delay);
// Overrides the simulated authorization until reset.
void setAuthorizationStatus(const AVMediaType& mediaType, AVAuthorizationStatus status);
// Forgets overrides and devices, so that the next use reads the configuration again.
void reset();

} // namespace avf::testing
