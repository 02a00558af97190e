/*
 * Builds a microphone's label from a base text and a suffix in parentheses. The base is the input
 * source's name when there is one, otherwise the device's name. A transport of zero leaves the
 * base alone, USB appends what is taken from the model identifier, and other transports append a
 * word from the table. The suffix is added even when that word is empty, so an unknown code gives
 * "Mic ()".
 */
#include "ZovovereZuv/ElectronAudioDevice.h"

#include <Foundation/StringCharacters.h>

#include <array>
#include <utility>

namespace {

// Packs the first character into the highest byte: "usb " becomes 0x75736220. Going through
// uint8_t keeps a negative char from spreading its sign over the other bytes.
constexpr std::uint32_t fourCC(const char (&code)[5]) {
    return std::uint32_t(std::uint8_t(code[0])) << 24 | std::uint32_t(std::uint8_t(code[1])) << 16 |
           std::uint32_t(std::uint8_t(code[2])) << 8 | std::uint32_t(std::uint8_t(code[3]));
}

constexpr std::array<std::pair<std::uint32_t, const char*>, 14> transportWords{{
    {fourCC("1394"), "FireWire"},
    {fourCC("airp"), "AirPlay"},
    {fourCC("blea"), "Bluetooth LE"},
    {fourCC("bltn"), "Built-in"},
    {fourCC("blue"), "Bluetooth"},
    {fourCC("dprt"), "DisplayPort"},
    {fourCC("eavb"), "AVB"},
    {fourCC("fgrp"), "AutoAggregate"},
    {fourCC("grup"), "Aggregate"},
    {fourCC("hdmi"), "HDMI"},
    {fourCC("pci "), "PCI"},
    {fourCC("thun"), "Thunderbolt"},
    {fourCC("usb "), "USB"},
    {fourCC("virt"), "Virtual"},
}};

} // namespace

ElectronAudioDevice::ElectronAudioDevice(std::string name, std::string modelUID, std::uint32_t transport,
                                         std::optional<std::string> source)
    : name(std::move(name)), modelUID(std::move(modelUID)), transport(transport), source(std::move(source)) {}

std::string ElectronAudioDevice::description() const {
    return "name: " + name + ", modelUID: " + modelUID + ", transport: " + std::to_string(transport) +
           ", source: " + source.value_or("nil");
}

std::optional<std::string> electronAudioInputDeviceLabel(const ElectronAudioDevice& device) {
    return GetDeviceLabel(device, true);
}

std::optional<std::string> GetDeviceLabel(const ElectronAudioDevice& device, bool) {
    const std::string& base = device.source ? *device.source : device.name;
    if (device.transport == 0)
        return base;
    if (device.transport == fourCC("usb "))
        return base + " (" + UsbVidPidFromModel(device.modelUID) + ")";
    return base + " (" + TransportTypeToString(device.transport) + ")";
}

// Looks only at length and colon positions, not at whether the groups are hexadecimal. In the 23
// characters of "Interface 2x2:1235:8016" the colons stand at 13 and 18, which are n - 10 and n -
// 5. The length test comes first, as it keeps the unsigned subtractions from wrapping.
bool ModelContainsVidPid(const std::string& model) {
    const auto chars = ns::characters(model);
    const std::size_t n = chars.size();
    return n > 10 && chars[n - 5] == ":" && chars[n - 10] == ":";
}

std::string UsbVidPidFromModel(const std::string& model) {
    if (!ModelContainsVidPid(model))
        return model;
    // Nine characters are two groups of four and the colon between them.
    return ns::lowercased(ns::lastCharacters(model, 9));
}

std::string TransportTypeToString(std::uint32_t transportType) {
    for (const auto& [code, word] : transportWords)
        if (code == transportType)
            return word;
    return {};
}
