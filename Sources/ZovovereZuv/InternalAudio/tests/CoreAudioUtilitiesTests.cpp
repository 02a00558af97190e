/*
 * Checks the layer over the Core Audio property calls against the simulated hardware: finding
 * devices, choosing a built-in output, reading stream layouts and setting the default output.
 * Tests read values that the world's JSON fixes, and many then use failNext to refuse one
 * operation on one property of one object. The injected status must come back unchanged, whether
 * as a result, an exception or a printed line. Where a function exists in a throwing and a
 * result-returning form, both are tried on the same devices.
 */
#include "AudioWorldFixture.h"

#include "ZovovereZuv/AudioObjectIDExtension.h"
#include "ZovovereZuv/CoreAudioUtilities.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using halsim::Operation;

// FourCC packs four characters into one integer with the first in the highest byte: '!dev' is
// 0x21646576, which is the 560227702 in the error text expected below.
constexpr OSStatus kBadDevice = static_cast<OSStatus>(FourCC("!dev"));
// Made-up status for failNext. Getting it back shows that the code passed on the hardware's answer
// and did not put a status of its own in its place.
constexpr OSStatus kInjected = -4242;

class CoreAudioAccess : public AudioWorldTest {};

TEST_F(CoreAudioAccess, DevicesAreFoundByUID) {
    EXPECT_EQ(CoreAudioUtilities::audioDevice(CFStringCreate("OvrelBGMDevice")), loopback);
    const auto found = CoreAudioUtilities::getAudioDevice(CFStringCreate("StudioInterface"));
    ASSERT_TRUE(found);
    EXPECT_EQ(found.value(), studio);

    // The hardware answers an unknown UID with device 0 and no error: that is a missing device.
    const auto missing = CoreAudioUtilities::getAudioDevice(CFStringCreate("NoSuchDevice"));
    EXPECT_FALSE(missing);
    EXPECT_EQ(missing.status(), kBadDevice);
    try {
        CoreAudioUtilities::audioDevice(CFStringCreate("NoSuchDevice"));
        ADD_FAILURE() << "no error thrown";
    } catch (const CoreAudioError& error) {
        EXPECT_EQ(error.status(), kBadDevice);
        EXPECT_EQ(error.description(), "statusError(560227702)");
        EXPECT_EQ(error.domain(), "ZovovereZuv.CoreAudioError");
        EXPECT_EQ(error.code(), 0);
    }

    // The injected status has to win over '!dev' here, so that a refused query can be told from a
    // UID that is merely unknown.
    world().failNext(kAudioObjectSystemObject, kAudioHardwarePropertyTranslateUIDToDevice, Operation::get, kInjected);
    EXPECT_EQ(CoreAudioUtilities::getAudioDevice(CFStringCreate("OvrelBGMDevice")).status(), kInjected);
}

TEST_F(CoreAudioAccess, BuiltInAppleOutputIsTheFirstAppleBuiltInDeviceWithOutputStreams) {
    // The headset of another maker comes first: it must be passed over without asking for its transport.
    world().failNext(headset, kAudioDevicePropertyTransportType, Operation::get, kInjected);
    EXPECT_EQ(CoreAudioUtilities::builtInAppleOutputDevice(), speaker); // not the input-only mic, not headphones
    world().clearFaults();

    // With the speaker gone the search moves on to the next match in device order. With both
    // outputs gone the built-in microphone still does not count, so the search ends in a
    // bad-device status.
    world().removeDevice("BuiltInSpeakerDevice");
    EXPECT_EQ(CoreAudioUtilities::findBuiltInAppleOutputDevice().value(), headphones);
    world().removeDevice("BuiltInHeadphones");
    EXPECT_EQ(CoreAudioUtilities::findBuiltInAppleOutputDevice().status(), kBadDevice);
}

// Follows the search step by step: the device list first, then maker, transport and output streams
// of the devices in turn. A refusal at one of these steps ends the search with that status, even
// where a usable output comes later in the list.
TEST_F(CoreAudioAccess, BuiltInAppleOutputSearchEndsAtTheFirstRefusedQuery) {
    struct Case {
        const char* what;
        // Points at the fixture member to refuse, or is null for the system object, which answers
        // the device-list query.
        AudioObjectID* device;
        AudioObjectPropertySelector selector;
        Operation op;
    };
    const Case cases[] = {
        {"device list", nullptr, kAudioHardwarePropertyDevices, Operation::size},
        {"maker of an earlier device", &headset, kAudioObjectPropertyManufacturer, Operation::get},
        {"transport of the input-only mic", &mic, kAudioDevicePropertyTransportType, Operation::get},
        {"stream-list size", &mic, kAudioDevicePropertyStreams, Operation::size},
        {"stream list", &speaker, kAudioDevicePropertyStreams, Operation::get},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        world().failNext(c.device ? *c.device : kAudioObjectSystemObject, c.selector, c.op, kInjected);
        EXPECT_EQ(CoreAudioUtilities::findBuiltInAppleOutputDevice().status(), kInjected);
        // Drops the fault if the search never reached it, so that one row cannot spoil the next.
        world().clearFaults();
    }
}

// The studio's "input": [1, 2] becomes two buffers with 1 and 2 channels. A device with outputs
// alone gives a valid configuration without buffers, not a null pointer, so callers can tell "no
// input" from "could not be read".
TEST_F(CoreAudioAccess, InputStreamConfigurationHasOneBufferPerStream) {
    const auto studioConfig = CoreAudioUtilities::inputStreamConfig(studio);
    ASSERT_TRUE(studioConfig);
    ASSERT_EQ(studioConfig->audioBufferList()->mNumberBuffers, 2u);
    EXPECT_EQ(studioConfig->buffers()[0].mNumberChannels, 1u);
    EXPECT_EQ(studioConfig->buffers()[1].mNumberChannels, 2u);
    // AudioBufferList declares a single trailing buffer, so a list for two streams needs more room
    // than sizeof the struct; the size must count both.
    EXPECT_EQ(studioConfig->fullBufferlistSize(), audioBufferListSize(2));

    const auto speakerConfig = CoreAudioUtilities::inputStreamConfig(speaker); // output only
    ASSERT_TRUE(speakerConfig);
    EXPECT_EQ(speakerConfig->buffers().size(), 0u);
}

// A refusal of the size query or of the data query gives a null pointer and one line on stdout
// that names the call. Both texts are compared in full, line end included.
TEST_F(CoreAudioAccess, RefusedInputStreamConfigurationPrintsAPlainLine) {
    const struct {
        Operation op;
        const char* line;
    } cases[] = {
        {Operation::size, "StreamConfig AudioObjectGetPropertyDataSize %u fail: -4242\n"},
        {Operation::get, "StreamConfig AudioObjectGetPropertyData %u fail: -4242\n"},
    };
    for (const auto& c : cases) {
        world().failNext(studio, kAudioDevicePropertyStreamConfiguration, c.op, kInjected);
        testing::internal::CaptureStdout();
        EXPECT_EQ(CoreAudioUtilities::inputStreamConfig(studio), nullptr);
        char expected[128];
        // The table text serves as the format, because the device ID that fills its %u is known
        // only at run time.
        std::snprintf(expected, sizeof expected, c.line, studio);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
    }
}

TEST_F(CoreAudioAccess, DefaultOutputFollowsTheLoopbackFlag) {
    EXPECT_EQ(defaultOutputDevice(), speaker);
    // The loopback driver refuses to become the default output until it is allowed to.
    audioObject::setOvrelCanBeDefaultOutputDevice(loopback, false);
    EXPECT_NE(setDefaultOutputDevice(loopback), noErr);
    EXPECT_EQ(getDefaultOutputDevice().value(), speaker);
    audioObject::setOvrelCanBeDefaultOutputDevice(loopback, true);
    EXPECT_EQ(setDefaultOutputDevice(loopback), noErr);
    EXPECT_EQ(defaultOutputDevice(), loopback);

    world().failNext(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, Operation::get, kInjected);
    EXPECT_EQ(getDefaultOutputDevice().status(), kInjected);
    // 'ovrl' exists on the loopback device only.
    EXPECT_THROW(audioObject::setOvrelCanBeDefaultOutputDevice(speaker, true), CoreAudioError);
}

TEST_F(CoreAudioAccess, DevicePropertiesReadThroughTheIdentifier) {
    EXPECT_EQ(audioObject::uid(studio), "StudioInterface");
    EXPECT_EQ(audioObject::transportType(mic), kAudioDeviceTransportTypeBuiltIn);
    EXPECT_EQ(audioObject::inputDataSource(mic), FourCC("imic"));
    EXPECT_EQ(audioObject::translateInputSource(mic, FourCC("emic")), "External Microphone");
    // Compared as an ordered list: devices are expected in the order of the JSON, on which the
    // built-in output search relies too.
    EXPECT_EQ(audioDevices(), (std::vector<AudioObjectID>{headset, mic, speaker, headphones, studio, loopback}));

    // A device without data sources, an unknown source, and a device that is gone.
    EXPECT_THROW(audioObject::inputDataSource(studio), CoreAudioError);
    EXPECT_THROW(audioObject::translateInputSource(mic, FourCC("none")), CoreAudioError);
    try {
        audioObject::uid(9999);
        ADD_FAILURE() << "no error thrown";
    } catch (const CoreAudioError& error) {
        EXPECT_EQ(error.status(), static_cast<OSStatus>(FourCC("!obj")));
    }
}

// The loopback device is made the default output before the app starts, so that the app plays into
// it and shows up as its client, listed by bundle identifier. Other devices do not have this
// property, hence the exception for the speaker.
TEST_F(CoreAudioAccess, ClientsDoingIOOnTheLoopbackDevice) {
    EXPECT_EQ(CFArrayGetCount(audioObject::ovrelDriverClientsDoingIO(loopback)), 0);
    world().setDefaultOutput("OvrelBGMDevice");
    world().startApp("us.zoom.xos", halsim::SignalSpec::silence());
    const auto clients = audioObject::ovrelDriverClientsDoingIO(loopback);
    ASSERT_EQ(CFArrayGetCount(clients), 1);
    EXPECT_EQ(CFCast<CFString>(CFArrayGetValueAtIndex(clients, 0))->string(), "us.zoom.xos");
    EXPECT_THROW(audioObject::ovrelDriverClientsDoingIO(speaker), CoreAudioError);
}

// The version is set as a signed number but returned unsigned. A plain cast would turn -3 into
// 4294967293 and pass it off as a very new driver, so negative and unreadable versions both become
// 0.
TEST_F(CoreAudioAccess, DriverVersionIsZeroWhenItCannotBeRead) {
    EXPECT_EQ(audioObject::ovrelDriverVersion(loopback), 4u);
    const struct {
        std::optional<SInt32> version;
        UInt32 expected;
    } cases[] = {{7, 7}, {0, 0}, {-3, 0}, {std::nullopt, 0}};
    for (const auto& c : cases) {
        world().setDriverVersion("OvrelBGMDevice", c.version);
        EXPECT_EQ(audioObject::ovrelDriverVersion(loopback), c.expected);
    }
    // A device without a driver version and object 0 give 0 as well, not an exception, so callers
    // may ask without checking the device first.
    EXPECT_EQ(audioObject::ovrelDriverVersion(speaker), 0u);
    EXPECT_EQ(audioObject::ovrelDriverVersion(kAudioObjectUnknown), 0u);
}

// The microphone has no output streams, and that counts as success with an empty array. A failure
// is reported just when the size query or the data query is refused, and then with the status of
// that query.
TEST_F(CoreAudioAccess, ArrayPropertiesReportTheFailingQuery) {
    const auto streams =
        getAudioObjectArray<AudioStreamID>(mic, kAudioDevicePropertyStreams, 0u, kAudioObjectPropertyScopeOutput);
    ASSERT_TRUE(streams);
    EXPECT_TRUE(streams.value().empty());
    for (Operation op : {Operation::size, Operation::get}) {
        world().failNext(speaker, kAudioDevicePropertyStreams, op, kInjected);
        EXPECT_EQ(getAudioObjectArray<AudioStreamID>(speaker, kAudioDevicePropertyStreams, 0u,
                                                     kAudioObjectPropertyScopeOutput)
                      .status(),
                  kInjected);
    }
}

// toAudioResult runs a callable and turns an exception into a status. The -50 survives because
// CoreAudioError carries it; a runtime_error has no status to give and becomes '!dev'. A normal
// return keeps its value next to noErr.
TEST(AudioResultFolding, OnlyCoreAudioErrorsKeepTheirStatus) {
    EXPECT_EQ(toAudioResult([]() -> int { throw CoreAudioError::statusError(-50); }).status(), -50);
    EXPECT_EQ(toAudioResult([]() -> int { throw std::runtime_error("other"); }).status(),
              static_cast<OSStatus>(FourCC("!dev")));
    const auto ok = toAudioResult([] { return 7; });
    EXPECT_EQ(ok.value(), 7);
    EXPECT_EQ(ok.status(), noErr);
}

} // namespace
