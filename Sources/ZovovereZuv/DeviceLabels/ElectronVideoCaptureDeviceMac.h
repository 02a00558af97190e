#pragma once
// Camera labels as the user-interface application makes them: the camera's name, followed by its vendor
// and product numbers (taken from its unique identifier) for USB and built-in cameras.

#include "ZovovereZuv/ElectronVideoDevice.h"

#include <AVFoundation/AVCaptureDevice.h>

#include <string>

class ElectronVideoCaptureDeviceMac {
public:
    enum class VideoCaptureApi { MACOSX_AVFOUNDATION, MACOSX_DECKLINK };
    enum class VideoCaptureTransportType { MACOSX_USB_OR_BUILT_IN, OTHER_TRANSPORT };

    static std::string getVideoInputDeviceLabel(const ElectronVideoDevice& device);
    static std::string getVideoInputDeviceLabel(const avf::AVCaptureDevice& device);

    // "vvvv:pppp" from the last eight characters of the unique identifier, case kept; the empty text for
    // other capture interfaces and transports, and for identifiers shorter than eight characters.
    static std::string GetDeviceModelId(const std::string& uniqueID, VideoCaptureApi captureApi,
                                        VideoCaptureTransportType transportType);

    ElectronVideoCaptureDeviceMac() = delete;
};
