/*
 * Checks how the simulated audio object API answers gets, sets, listener calls and queries for a
 * small model of four devices: speaker, mic, headset and loopback. The tests come at it from two
 * sides: the C calls, made directly or through the haltest helpers, and world(), which alters the
 * model from outside or arms a fault for a later call. Expected values are literals taken from
 * that model, so a change to its devices has to be repeated here. Refusals are gathered in one
 * table whose rows start from a fresh world, because some of them change it.
 */
#include "HALTestSupport.h"

#include <cstring>

namespace {

using namespace haltest;

// A class of its own, so that the tables below can take the fixture as a lambda argument and form
// member pointers such as &Properties::speaker.
class Properties : public HALTest {};

TEST_F(Properties, ReadsReturnTheDeviceModel) {
    // Vector equality compares positions too, so the order speaker, mic, headset, loopback is part
    // of what is promised. The truncation test relies on it as well.
    EXPECT_EQ(u32s(kAudioObjectSystemObject, kAudioHardwarePropertyDevices),
              (std::vector<UInt32>{speaker, mic, headset, loopback}));
    EXPECT_EQ(u32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice), speaker);
    EXPECT_EQ(u32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice), mic);
    EXPECT_EQ(deviceForUID("OvrelBGMDevice"), loopback);
    EXPECT_EQ(deviceForUID("NoSuchDevice"), 0u); // an unknown UID is no error, only no device

    EXPECT_EQ(string(speaker, kAudioObjectPropertyManufacturer), "Apple Inc.");
    EXPECT_EQ(string(headset, kAudioDevicePropertyDeviceUID), "USBHeadset");
    EXPECT_EQ(string(headset, kAudioDevicePropertyModelUID), "USB Headset:1234:5678");
    EXPECT_EQ(string(mic, kAudioObjectPropertyName), "Built-in Microphone");
    EXPECT_EQ(u32(mic, kAudioDevicePropertyTransportType), kAudioDeviceTransportTypeBuiltIn);
    EXPECT_EQ(u32(loopback, kAudioDevicePropertyTransportType), kAudioDeviceTransportTypeVirtual);

    // The list has one entry per stream, holding that stream's channel count: {1} is one mono
    // stream, and the loopback's {2} is one stereo stream, not two streams.
    EXPECT_EQ(streamChannels(mic, kAudioObjectPropertyScopeInput), (std::vector<UInt32>{1}));
    // A scope without streams gives an empty list, not an error.
    EXPECT_EQ(streamChannels(mic, kAudioObjectPropertyScopeOutput), (std::vector<UInt32>{}));
    EXPECT_EQ(streamChannels(loopback, kAudioObjectPropertyScopeInput), (std::vector<UInt32>{2}));
    EXPECT_TRUE(u32s(mic, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput).empty());
    const auto out = u32s(speaker, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput);
    ASSERT_EQ(out.size(), 1u);
    // CoreAudio numbers stream directions 0 for output and 1 for input.
    EXPECT_EQ(u32(out[0], kAudioStreamPropertyDirection), 0u);

    EXPECT_EQ(rate(headset), 48000.0);
    EXPECT_EQ(u32(mic, kAudioDevicePropertyDataSource, kAudioObjectPropertyScopeInput), FourCC("imic"));

    // The data source's name, through the translation record.
    UInt32 source = FourCC("emic");
    CFStringRef name;
    // The record carries pointers both ways: the call reads the ID through the first and stores
    // the string reference through the second, so the size passed is that of the record and not of
    // the name. The current source is 'imic', so asking for 'emic' shows that the name follows the
    // ID handed in.
    AudioValueTranslation t{&source, sizeof source, &name, sizeof name};
    UInt32 size = sizeof t;
    const auto lscn = addr(kAudioDevicePropertyDataSourceNameForIDCFString, kAudioObjectPropertyScopeInput);
    ASSERT_EQ(AudioObjectGetPropertyData(mic, &lscn, 0, nullptr, &size, &t), noErr);
    EXPECT_EQ(name->string(), "External Microphone");

    // The loopback driver's own properties.
    const auto ovve = addr(kOvrelDevicePropertyDriverVersion);
    CFNumberRef version;
    size = sizeof version;
    // The version arrives as a CFNumber reference, not as a plain integer, so the buffer has the
    // size of a pointer and the value is taken out in a second step.
    ASSERT_EQ(AudioObjectGetPropertyData(loopback, &ovve, 0, nullptr, &size, &version), noErr);
    SInt32 v = 0;
    EXPECT_TRUE(CFNumberGetValue(version, kCFNumberSInt32Type, &v));
    EXPECT_EQ(v, 4);
    const auto ovio = addr(kOvrelDevicePropertyClientsDoingIO);
    CFArrayRef clients;
    size = sizeof clients;
    ASSERT_EQ(AudioObjectGetPropertyData(loopback, &ovio, 0, nullptr, &size, &clients), noErr);
    // No application plays in this test, and the property still yields an array, only one with no
    // entries.
    EXPECT_EQ(CFArrayGetCount(clients), 0);
}

// Four device IDs need 16 bytes. A buffer of 8 is no error: the call fills it with the first two
// IDs, speaker and mic, and sets size to the 8 bytes it wrote.
TEST_F(Properties, ArraysAreTruncatedToTheGivenSize) {
    const auto a = addr(kAudioHardwarePropertyDevices);
    UInt32 two[2] = {};
    UInt32 size = sizeof two;
    ASSERT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, &size, two), noErr);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(two[1], mic);
}

// One row of the status table. The call receives the fixture when it runs, so it sees the device
// IDs of the latest SetUp() and not those from when the table was built. The name appears in the
// failure message.
struct StatusCase {
    const char* name;
    std::function<OSStatus(const Properties&)> call;
    OSStatus expected;
};

// Fetches a property only for its status and drops the data. The size is both the space offered
// and the thing under test, so a row can pass a wrong one, but it must stay within the 64 bytes of
// the buffer.
OSStatus getAt(AudioObjectID id, AudioObjectPropertyAddress a, UInt32 size = 4) {
    unsigned char buffer[64] = {};
    // A pointer-sized request gets a real reference variable to be written into. With 8-byte
    // pointers, a size of 4 goes to the byte buffer instead, which is how the row with the wrong
    // size for CF data works.
    if (size == sizeof(CFTypeRef)) {
        CFTypeRef ref;
        return AudioObjectGetPropertyData(id, &a, 0, nullptr, &size, &ref);
    }
    return AudioObjectGetPropertyData(id, &a, 0, nullptr, &size, buffer);
}

// The size is separate from the value so that a row can misstate it. With 4 the call is told of
// half the Float64 and has to refuse it.
OSStatus setRate(AudioObjectID id, Float64 r, UInt32 size = 8) {
    const auto a = addr(kAudioDevicePropertyNominalSampleRate);
    return AudioObjectSetPropertyData(id, &a, 0, nullptr, size, &r);
}

TEST_F(Properties, StatusCodes) {
    // Being constexpr, it can be used in the lambdas below although they capture nothing.
    constexpr UInt32 ref = sizeof(CFTypeRef);
    const StatusCase cases[] = {
        {"object 0", [](auto&) { return getAt(0, addr(kAudioDevicePropertyDeviceUID), ref); },
         kAudioHardwareBadObjectError},
        {"unknown object", [](auto&) { return getAt(4242, addr(kAudioDevicePropertyDeviceUID), ref); },
         kAudioHardwareBadObjectError},
        {"unknown selector", [](auto& t) { return getAt(t.speaker, addr(FourCC("zzzz"))); },
         kAudioHardwareUnknownPropertyError},
        {"element 1",
         [](auto& t) {
             // The first test reads this selector from other devices at the default element, so
             // the 1 in the address is what this row is about.
             return getAt(t.speaker, addr(kAudioDevicePropertyTransportType, kAudioObjectPropertyScopeGlobal, 1));
         },
         kAudioHardwareUnknownPropertyError},
        {"microphone has no output volume",
         [](auto& t) {
             // The device exists but lacks the property in this scope, so the answer names the
             // property and not the object as unknown.
             return getAt(
                 t.mic, addr(kAudioHardwareServiceDeviceProperty_VirtualMasterVolume, kAudioObjectPropertyScopeOutput));
         },
         kAudioHardwareUnknownPropertyError},
        {"volume lives in the output scope",
         [](auto& t) {
             // Scope is part of a property's identity: the volume found under output is not found
             // under input.
             return getAt(t.speaker, addr(kAudioHardwareServiceDeviceProperty_VirtualMasterVolume,
                                          kAudioObjectPropertyScopeInput));
         },
         kAudioHardwareUnknownPropertyError},
        {"a device without data sources",
         [](auto& t) { return getAt(t.headset, addr(kAudioDevicePropertyDataSource, kAudioObjectPropertyScopeInput)); },
         kAudioHardwareUnknownPropertyError},
        {"driver version only on the loopback device",
         [](auto& t) { return getAt(t.speaker, addr(kOvrelDevicePropertyDriverVersion), ref); },
         kAudioHardwareUnknownPropertyError},
        {"CF data needs a reference's size",
         [](auto& t) { return getAt(t.speaker, addr(kAudioDevicePropertyDeviceUID), 4); },
         kAudioHardwareBadPropertySizeError},
        {"Float64 into 4 bytes",
         [](auto& t) { return getAt(t.speaker, addr(kAudioDevicePropertyNominalSampleRate), 4); },
         kAudioHardwareBadPropertySizeError},
        {"UID is not settable",
         [](auto& t) {
             const auto a = addr(kAudioDevicePropertyDeviceUID);
             CFStringRef s = CFStringCreate("x");
             // The size is right for a string reference, so the refusal concerns writing the UID
             // and not the size.
             return AudioObjectSetPropertyData(t.speaker, &a, 0, nullptr, sizeof s, &s);
         },
         kAudioHardwareIllegalOperationError},
        {"unsupported rate", [](auto& t) { return setRate(t.speaker, 22050); }, kAudioDeviceUnsupportedFormatError},
        {"rate with a wrong size", [](auto& t) { return setRate(t.speaker, 48000, 4); },
         kAudioHardwareBadPropertySizeError},
        {"supported rate", [](auto& t) { return setRate(t.speaker, 48000); }, noErr},
        {"rate of a device with one rate, set to it", [](auto& t) { return setRate(t.headset, 48000); }, noErr},
        {"default output to an unknown device",
         [](auto&) { return setU32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, 4242); },
         kAudioHardwareBadDeviceError},
        {"default output to an input-only device",
         [](auto& t) { return setU32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, t.mic); },
         kAudioHardwareIllegalOperationError},
        {"loopback refuses to be default before 'ovrl' is true",
         [](auto& t) {
             return setU32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, t.loopback);
         },
         kAudioHardwareIllegalOperationError},
        {"loopback as default once allowed",
         [](auto& t) {
             // The permission has to come before the set; the row above makes the same set without
             // it and is refused. The permission does not reach later rows, because the loop
             // renews the world.
             EXPECT_EQ(setCanBeDefault(t.loopback, true), noErr);
             return setU32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, t.loopback);
         },
         noErr},
        {"'ovrl' on another device", [](auto& t) { return setCanBeDefault(t.speaker, true); },
         kAudioHardwareUnknownPropertyError},
        {"unknown data source",
         [](auto& t) {
             const auto a = addr(kAudioDevicePropertyDataSource, kAudioObjectPropertyScopeInput);
             UInt32 s = FourCC("nope");
             // The mic's data source can be set and the size is right, which leaves the unknown ID
             // as the reason for the refusal.
             return AudioObjectSetPropertyData(t.mic, &a, 0, nullptr, 4, &s);
         },
         kAudioHardwareIllegalOperationError},
        {"unknown data source name",
         [](auto& t) {
             UInt32 source = FourCC("xxxx");
             CFStringRef name;
             AudioValueTranslation tr{&source, 4, &name, sizeof name};
             UInt32 size = sizeof tr;
             const auto a = addr(kAudioDevicePropertyDataSourceNameForIDCFString, kAudioObjectPropertyScopeInput);
             return AudioObjectGetPropertyData(t.mic, &a, 0, nullptr, &size, &tr);
         },
         kAudioHardwareIllegalOperationError},
        {"UID lookup without a qualifier",
         [](auto&) {
             const auto a = addr(kAudioHardwarePropertyTranslateUIDToDevice);
             UInt32 id = 0, size = 4;
             // The UID to look up travels as the qualifier. Leaving it out counts as a size error,
             // while a UID that matches nothing succeeds with device 0, as the first test shows.
             return AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, &size, &id);
         },
         kAudioHardwareBadPropertySizeError},
        {"destroy aggregate 0", [](auto&) { return AudioHardwareDestroyAggregateDevice(0); },
         kAudioHardwareBadObjectError},
        {"destroy a real device", [](auto& t) { return AudioHardwareDestroyAggregateDevice(t.speaker); },
         kAudioHardwareBadDeviceError},
        {"remove a listener never added",
         [](auto& t) {
             const auto a = addr(kAudioDevicePropertyNominalSampleRate);
             return AudioObjectRemovePropertyListener(
                 t.speaker, &a, [](auto, auto, auto, auto) { return noErr; }, nullptr);
         },
         kAudioHardwareIllegalOperationError},
        {"listener on a property the device lacks",
         [](auto& t) {
             const auto a = addr(kOvrelDevicePropertyClientsDoingIO);
             // Registration checks that the object has the property, so a listener for a
             // loopback-only property is turned away at once and does not just stay silent.
             return AudioObjectAddPropertyListener(
                 t.speaker, &a, [](auto, auto, auto, auto) { return noErr; }, nullptr);
         },
         kAudioHardwareUnknownPropertyError},
    };
    for (const auto& c : cases) {
        // GoogleTest has already run SetUp() once, so it runs again here with no TearDown()
        // between. HALTest::SetUp() must therefore bear repeated calls.
        SetUp(); // each case on a fresh world
        EXPECT_EQ(c.call(*this), c.expected) << c.name;
    }
}

TEST_F(Properties, SettableAndHasAgreeWithTheModel) {
    struct Case {
        // A member pointer and not an ID: the row says which fixture field to read, and the loop
        // reads it from this test's own object.
        AudioObjectID Properties::*device;
        AudioObjectPropertyAddress address;
        bool has;
        bool settable;
    };
    const Case cases[] = {
        {&Properties::speaker, addr(kAudioDevicePropertyNominalSampleRate), true, true},
        {&Properties::speaker,
         addr(kAudioHardwareServiceDeviceProperty_VirtualMasterVolume, kAudioObjectPropertyScopeOutput), true, true},
        {&Properties::speaker, addr(kAudioDevicePropertyDeviceUID), true, false},
        {&Properties::mic, addr(kAudioDevicePropertyDataSource, kAudioObjectPropertyScopeInput), true, true},
        {&Properties::loopback, addr(kOvrelDevicePropertyCanBeDefaultDevice), true, true},
        {&Properties::loopback, addr(kOvrelDevicePropertyClientsDoingIO), true, false},
        {&Properties::mic,
         addr(kAudioHardwareServiceDeviceProperty_VirtualMasterVolume, kAudioObjectPropertyScopeOutput), false, false},
    };
    for (const auto& c : cases) {
        const AudioObjectID id = this->*c.device;
        // Failures print the selector in hexadecimal, where each pair of digits is one character
        // of its four-character code.
        EXPECT_EQ(bool(AudioObjectHasProperty(id, &c.address)), c.has) << std::hex << c.address.mSelector;
        Boolean settable = false;
        // Settability is asked only of properties that exist, so the last row's settable value is
        // not compared with anything.
        if (c.has) {
            ASSERT_EQ(AudioObjectIsPropertySettable(id, &c.address, &settable), noErr);
            EXPECT_EQ(bool(settable), c.settable) << std::hex << c.address.mSelector;
        }
    }
}

TEST_F(Properties, VolumeIsClampedAndDriverVersionCanDisappear) {
    const auto vmvc = addr(kAudioHardwareServiceDeviceProperty_VirtualMasterVolume, kAudioObjectPropertyScopeOutput);
    // An out-of-range volume is accepted and limited: 1.5 is set with noErr and reads back as 1.0.
    // The read reuses v, so it has to overwrite the 1.5 for the check to pass.
    Float32 v = 1.5f;
    ASSERT_EQ(AudioObjectSetPropertyData(speaker, &vmvc, 0, nullptr, 4, &v), noErr);
    UInt32 size = 4;
    ASSERT_EQ(AudioObjectGetPropertyData(speaker, &vmvc, 0, nullptr, &size, &v), noErr);
    EXPECT_EQ(v, 1.0f);

    // Without a version the property itself is gone: a read reports an unknown property and does
    // not hand back an empty reference.
    ASSERT_TRUE(world().setDriverVersion("OvrelBGMDevice", std::nullopt));
    EXPECT_EQ(getAt(loopback, addr(kOvrelDevicePropertyDriverVersion), sizeof(CFTypeRef)),
              kAudioHardwareUnknownPropertyError);
}

TEST_F(Properties, FaultsHitTheNextMatchingCallOnly) {
    // A fault is matched by object, selector and operation, and is used up by the first call that
    // fits all three. Both are armed together to show that neither disturbs the other.
    world().failNext(speaker, kAudioObjectPropertyManufacturer, halsim::Operation::get, kAudioHardwareUnspecifiedError);
    world().failNext(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, halsim::Operation::set,
                     kAudioHardwareUnspecifiedError);
    EXPECT_EQ(string(mic, kAudioObjectPropertyManufacturer), "Apple Inc."); // another object: untouched
    EXPECT_EQ(getAt(speaker, addr(kAudioObjectPropertyManufacturer), sizeof(CFTypeRef)),
              kAudioHardwareUnspecifiedError);
    // The same read as the one that just failed now works, since the fault was spent on that call.
    EXPECT_EQ(string(speaker, kAudioObjectPropertyManufacturer), "Apple Inc.");
    EXPECT_EQ(u32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice), speaker); // a get: untouched
    // The failed set must leave the model as it was: the default is still the speaker afterwards,
    // and only the repeated set moves it to the headset.
    EXPECT_EQ(setU32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, headset),
              kAudioHardwareUnspecifiedError);
    EXPECT_EQ(u32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice), speaker);
    EXPECT_EQ(setU32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, headset), noErr);
}

TEST_F(Properties, UnpluggedDeviceLeavesTheListAndTheDefault) {
    // The headset is made the default first, so that its removal forces the world to choose
    // another output. The check below expects the speaker.
    ASSERT_TRUE(world().setDefaultOutput("USBHeadset"));
    ASSERT_TRUE(world().removeDevice("USBHeadset"));
    EXPECT_EQ(u32s(kAudioObjectSystemObject, kAudioHardwarePropertyDevices),
              (std::vector<UInt32>{speaker, mic, loopback}));
    EXPECT_EQ(u32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice), speaker);
    // The fixture still holds the headset's old ID. After the removal that ID is no object at all,
    // which is a different answer from a missing property.
    EXPECT_EQ(getAt(headset, addr(kAudioDevicePropertyTransportType)), kAudioHardwareBadObjectError);
    EXPECT_EQ(deviceForUID("USBHeadset"), 0u);
}

TEST_F(Properties, InputDeviceListForCapture) {
    const auto devices = world().inputDevices();
    // The speaker has no input streams and is left out. The other three keep the order of the
    // device list.
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices[0].uid, "BuiltInMicrophoneDevice");
    EXPECT_EQ(devices[0].channels, 1u);
    EXPECT_EQ(devices[0].dataSourceName, "Internal Microphone");
    EXPECT_EQ(devices[1].modelUID, "USB Headset:1234:5678");
    EXPECT_EQ(devices[1].transport, kAudioDeviceTransportTypeUSB);
    EXPECT_EQ(devices[1].sampleRate, 48000.0);
    // The headset has no data source to choose, in line with the status row that finds the
    // property missing on it.
    EXPECT_FALSE(devices[1].dataSource);
    EXPECT_EQ(devices[2].uid, "OvrelBGMDevice");
    EXPECT_EQ(devices[2].streamChannels, (std::vector<UInt32>{2}));
}

} // namespace
