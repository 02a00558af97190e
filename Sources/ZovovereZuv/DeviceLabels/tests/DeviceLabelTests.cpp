/*
 * Pins the exact text of microphone and camera labels with tables of inputs and expected results.
 * The microphone tests cover the choice of base text, the transport words, the parsing of model
 * identifiers and the description. The camera tests cover the model part taken from the unique
 * identifier, first with made-up devices and then with the platform's default camera.
 */
#include "ZovovereZuv/ElectronAudioDevice.h"
#include "ZovovereZuv/ElectronVideoCaptureDeviceMac.h"

#include <AVFoundation/AVCaptureTesting.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// The function that packs codes for the labels is local to its own source file, so the tests carry
// their own.
constexpr std::uint32_t fcc(const char (&c)[5]) {
    return std::uint32_t(std::uint8_t(c[0])) << 24 | std::uint32_t(std::uint8_t(c[1])) << 16 |
           std::uint32_t(std::uint8_t(c[2])) << 8 | std::uint32_t(std::uint8_t(c[3]));
}

TEST(MicrophoneLabel, BaseAndTransport) {
    struct Case {
        const char* name;
        // When set, it replaces the name as the base of the label.
        std::optional<std::string> source;
        std::uint32_t transport;
        const char* model;
        const char* label;
    } cases[] = {
        {"Desk Microphone", {}, fcc("bltn"), "x", "Desk Microphone (Built-in)"},
        {"Desk Microphone", "Internal Microphone", fcc("bltn"), "x", "Internal Microphone (Built-in)"},
        {"Desk Microphone", {}, 0, "x", "Desk Microphone"},
        {"Desk Microphone", "Line In", 0, "x", "Line In"},
        {"Mic", {}, fcc("xyz "), "x", "Mic ()"},
        {"Interface", {}, fcc("usb "), "Interface 2x2:1235:8016", "Interface (1235:8016)"},
        {"Interface", "Front", fcc("usb "), "ABC:12AB:CD34", "Front (12ab:cd34)"},
        {"Interface", {}, fcc("usb "), "Interface", "Interface (Interface)"},
        // Every word of the transport table, as the application spells it.
        {"M", {}, fcc("1394"), "", "M (FireWire)"},
        {"M", {}, fcc("airp"), "", "M (AirPlay)"},
        {"M", {}, fcc("blea"), "", "M (Bluetooth LE)"},
        {"M", {}, fcc("blue"), "", "M (Bluetooth)"},
        {"M", {}, fcc("dprt"), "", "M (DisplayPort)"},
        {"M", {}, fcc("eavb"), "", "M (AVB)"},
        {"M", {}, fcc("fgrp"), "", "M (AutoAggregate)"},
        {"M", {}, fcc("grup"), "", "M (Aggregate)"},
        {"M", {}, fcc("hdmi"), "", "M (HDMI)"},
        {"M", {}, fcc("pci "), "", "M (PCI)"},
        {"M", {}, fcc("thun"), "", "M (Thunderbolt)"},
        {"M", {}, fcc("virt"), "", "M (Virtual)"},
    };
    for (const auto& c : cases) {
        ElectronAudioDevice device(c.name, c.model, c.transport, c.source);
        EXPECT_EQ(electronAudioInputDeviceLabel(device), std::optional<std::string>(c.label)) << device.description();
        // Passing false here, where the other function passes true, shows that the flag has no
        // effect.
        EXPECT_EQ(GetDeviceLabel(device, false), electronAudioInputDeviceLabel(device));
    }
    EXPECT_EQ(TransportTypeToString(0), "");
    // Checked directly because no label shows this word: USB devices take their suffix from the
    // model identifier instead.
    EXPECT_EQ(TransportTypeToString(fcc("usb ")), "USB");
}

TEST(MicrophoneLabel, VendorAndProductFromModel) {
    struct Case {
        const char* model;
        bool contains;
        // Equals the model itself, case included, wherever contains is false.
        const char* vidPid;
    } cases[] = {
        {"Interface 2x2:1235:8016", true, "1235:8016"},
        {"ABC:12AB:CD34", true, "12ab:cd34"},
        {"A:12AB:CD34", true, "12ab:cd34"},        // 11 characters: just enough
        {":12AB:CD34", false, ":12AB:CD34"},       // 10 characters: too short
        {"Mic 12AB-CD34", false, "Mic 12AB-CD34"}, // no colons
        {"Mic:12AB-CD34", false, "Mic:12AB-CD34"}, // one of the two
        {"", false, ""},
        // Counted in characters: the accented letter before the numbers is one character of two code points.
        {"Mike\u0301:12AB:CD34", true, "12ab:cd34"},
        {"Mi:12\u00c4B:CD34", true, "12\u00e4b:cd34"},
    };
    // The row with the capital A umlaut depends on counting characters: it has 12, so the colons
    // fall at 2 and 7. Counted in UTF-8 bytes it would have 13, and position n - 10 would hold the
    // "1" instead of a colon. Its result also shows that lower-casing reaches beyond ASCII.
    for (const auto& c : cases) {
        EXPECT_EQ(ModelContainsVidPid(c.model), c.contains) << c.model;
        EXPECT_EQ(UsbVidPidFromModel(c.model), c.vidPid) << c.model;
    }
}

// The transport is printed as a decimal number, not as its four letters: "bltn" is 0x626C746E, or
// 1651274862. A missing source prints as "nil".
TEST(MicrophoneLabel, Description) {
    EXPECT_EQ(ElectronAudioDevice("Mic", "M1", fcc("bltn"), std::nullopt).description(),
              "name: Mic, modelUID: M1, transport: 1651274862, source: nil");
    EXPECT_EQ(ElectronAudioDevice("Mic", "M1", 0, "Line In").description(),
              "name: Mic, modelUID: M1, transport: 0, source: Line In");
}

TEST(CameraLabel, VendorAndProductFromUniqueID) {
    using Mac = ElectronVideoCaptureDeviceMac;
    // The rows cover the shortest identifier that yields a model part (eight characters), one that
    // is a character too short, and transports that get no model part whatever the identifier.
    // Unlike the microphone's numbers, the letters keep their case. The accented row must again be
    // cut by characters: its last eight bytes would hold only two of the four accented letters.
    struct Case {
        const char* uniqueID;
        std::int32_t transport;
        const char* label;
    } cases[] = {
        {"0x1420000005ac8514", std::int32_t(fcc("usb ")), "HD Camera (05ac:8514)"},
        {"0x8020000005AC8514", std::int32_t(fcc("bltn")), "HD Camera (05AC:8514)"},
        {"05ac8514", std::int32_t(fcc("usb ")), "HD Camera (05ac:8514)"},
        {"5ac8514", std::int32_t(fcc("usb ")), "HD Camera"},
        {"0x1420000005ac8514", std::int32_t(fcc("virt")), "HD Camera"},
        {"0x1420000005ac8514", 0, "HD Camera"},
        {"0x1420000005ac8514", -1, "HD Camera"},
        {"cam-\u00e9\u00e9\u00e9\u00e9abcd", std::int32_t(fcc("usb ")), "HD Camera (\u00e9\u00e9\u00e9\u00e9:abcd)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Mac::getVideoInputDeviceLabel(ElectronVideoDevice("HD Camera", c.uniqueID, c.transport)), c.label)
            << c.uniqueID << " " << c.transport;

    // The label functions pass the other capture interface, so this branch is reached only by a
    // direct call. The transport is one that would otherwise give a model part.
    EXPECT_EQ(Mac::GetDeviceModelId("0x1420000005ac8514", Mac::VideoCaptureApi::MACOSX_DECKLINK,
                                    Mac::VideoCaptureTransportType::MACOSX_USB_OR_BUILT_IN),
              "");
}

TEST(CameraLabel, FromThePlatformDevice) {
    // The expected label belongs to the built-in camera, so the environment setting and the
    // capture test state are cleared before the default camera is asked for.
    unsetenv("OVREL_CAPTURE_DEVICES");
    avf::testing::reset();
    auto camera = avf::AVCaptureDevice::defaultDeviceWithMediaType(avf::AVMediaTypeVideo);
    // Stops the test here when there is no camera, before the pointer is dereferenced.
    ASSERT_TRUE(camera);
    EXPECT_EQ(ElectronVideoCaptureDeviceMac::getVideoInputDeviceLabel(*camera),
              camera->localizedName() + " (05ac:8514)"); // the built-in camera's identifier ends in 05ac8514
}

} // namespace
