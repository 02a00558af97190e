#pragma once
// Fault injection and simulated state for tests; nothing here is on unless a test turns it on.

#include <AVFoundation/AVCaptureDevice.h>
#include <AVFoundation/AVCaptureSession.h>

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
// Overrides the simulated authorization until reset.
void setAuthorizationStatus(const AVMediaType& mediaType, AVAuthorizationStatus status);
// Forgets overrides and devices, so that the next use reads the configuration again.
void reset();

} // namespace avf::testing
