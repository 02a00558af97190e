#pragma once
// Capture devices named by the user-interface application's own identifiers: its device labels first, then
// ever looser comparisons of the device names; and whether a microphone is recorded in mono.

#include <AVFoundation/AVCaptureDevice.h>
#include <AVFoundation/AVMediaFormat.h>

#include <optional>
#include <string>
#include <vector>

// Audio, video and muxed media types are handled; none for an empty identifier, no device of the type, or
// another media type. The loopback device and this program's aggregate devices are never a microphone.
std::shared_ptr<avf::AVCaptureDevice> getCaptureDeviceForElectronId(const std::string& deviceId,
                                                                    const avf::AVMediaType& mediaType);
// The same over the given devices instead of the platform's devices of the type.
std::shared_ptr<avf::AVCaptureDevice>
getCaptureDeviceForElectronId(const std::string& deviceId, const avf::AVMediaType& mediaType,
                              const std::vector<std::shared_ptr<avf::AVCaptureDevice>>& devices);

// The text inside the last pair of parentheses that follows at least one other character.
std::optional<std::string> getValWithinParens(const std::string& input);

// True for no device, for one the audio system does not know, and for one with at most one input channel.
bool shouldRecordInMono(const std::shared_ptr<avf::AVCaptureDevice>& device);
