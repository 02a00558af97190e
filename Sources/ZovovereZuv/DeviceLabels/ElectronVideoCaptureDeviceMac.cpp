/*
 * Labels a camera with its name and, for USB and built-in transports, a model part cut from the
 * end of its unique identifier. The overload for platform devices copies the three values it needs
 * and hands them to the other, so both give the same label.
 */
#include "ZovovereZuv/ElectronVideoCaptureDeviceMac.h"

#include <Foundation/StringCharacters.h>

std::string ElectronVideoCaptureDeviceMac::getVideoInputDeviceLabel(const ElectronVideoDevice& device) {
    const auto kind = device.transportType == avf::kAVCaptureDeviceTransportTypeBuiltIn ||
                              device.transportType == avf::kAVCaptureDeviceTransportTypeUSB
                          ? VideoCaptureTransportType::MACOSX_USB_OR_BUILT_IN
                          : VideoCaptureTransportType::OTHER_TRANSPORT;
    const std::string model = GetDeviceModelId(device.uniqueID, VideoCaptureApi::MACOSX_AVFOUNDATION, kind);
    // Without a model the name stands alone, with no empty parentheses.
    if (model.empty())
        return device.localizedName;
    return device.localizedName + " (" + model + ")";
}

std::string ElectronVideoCaptureDeviceMac::getVideoInputDeviceLabel(const avf::AVCaptureDevice& device) {
    return getVideoInputDeviceLabel(
        ElectronVideoDevice(device.localizedName(), device.uniqueID(), device.transportType()));
}

std::string ElectronVideoCaptureDeviceMac::GetDeviceModelId(const std::string& uniqueID, VideoCaptureApi captureApi,
                                                            VideoCaptureTransportType transportType) {
    if (captureApi == VideoCaptureApi::MACOSX_DECKLINK || transportType == VideoCaptureTransportType::OTHER_TRANSPORT)
        return {};
    const auto chars = ns::characters(uniqueID);
    const std::size_t n = chars.size();
    // Also keeps n - 8 below from wrapping, since n is unsigned.
    if (n < 8)
        return {};
    // For "0x1420000005ac8514", n is 18: characters 10 to 13 give "05ac" and 14 to 17 give "8514",
    // joined as "05ac:8514".
    std::string model;
    for (std::size_t i = n - 8; i < n - 4; ++i)
        model += chars[i];
    model += ':';
    for (std::size_t i = n - 4; i < n; ++i)
        model += chars[i];
    return model;
}
