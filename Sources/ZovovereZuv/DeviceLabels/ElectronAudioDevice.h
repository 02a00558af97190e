#pragma once
// Microphone labels as the user-interface application makes them: it lists microphones under these labels
// and sends them back as device identifiers, so they must come out the same byte for byte.

#include <cstdint>
#include <optional>
#include <string>

class ElectronAudioDevice {
public:
    ElectronAudioDevice(std::string name, std::string modelUID, std::uint32_t transport,
                        std::optional<std::string> source);

    // "name: <name>, modelUID: <model>, transport: <decimal>, source: <source or nil>"
    std::string description() const;

    std::string name;                  // the capture device's name
    std::string modelUID;              // its model identifier
    std::uint32_t transport;           // Core Audio transport type, a four-character code
    std::optional<std::string> source; // name of its current input data source, when it has one
};

// The label of a microphone; it always yields one.
std::optional<std::string> electronAudioInputDeviceLabel(const ElectronAudioDevice& device);
// The same label; whether the device is an input makes no difference.
std::optional<std::string> GetDeviceLabel(const ElectronAudioDevice& device, bool isInput);

// Whether a model identifier ends in ":VVVV:PPPP" (and has something before it).
bool ModelContainsVidPid(const std::string& model);
// "vvvv:pppp" in lower case from such a model identifier; any other model identifier unchanged.
std::string UsbVidPidFromModel(const std::string& model);
// The word for a Core Audio transport type ("USB", "Built-in", ...); the empty text for an unknown code.
std::string TransportTypeToString(std::uint32_t transportType);
