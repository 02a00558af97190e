/*
 * Turns single Core Audio property calls into plain functions. Simple reads go through the
 * audioProperty helpers, while the source name lookup and the flag write make the call themselves
 * and report errors through the same fail(). The driver version is the exception: its failures
 * become a return value.
 */
#include "ZovovereZuv/AudioObjectIDExtension.h"

#include "ZovovereZuv/AudioPropertyReading.h"

namespace audioObject {

using audioProperty::address;

std::string uid(AudioObjectID device) {
    return audioProperty::readRef<CFStringRef>(device, address(kAudioDevicePropertyDeviceUID))->string();
}

UInt32 inputDataSource(AudioObjectID device) {
    return audioProperty::read<UInt32>(device, address(kAudioDevicePropertyDataSource, kAudioObjectPropertyScopeInput));
}

std::string translateInputSource(AudioObjectID device, UInt32 dataSource) {
    const auto a = address(kAudioDevicePropertyDataSourceNameForIDCFString, kAudioObjectPropertyScopeInput);
    CFStringRef name;
    // The property is a lookup: the struct points to the source id as input and to name as output,
    // so both must live until the call returns. The size passed is that of the struct.
    AudioValueTranslation translation{&dataSource, sizeof dataSource, &name, sizeof(CFTypeRef)};
    UInt32 size = sizeof translation;
    if (OSStatus status = AudioObjectGetPropertyData(device, &a, 0, nullptr, &size, &translation); status != noErr) {
        audioProperty::fail(status);
    }
    // Since fail() does not return, name holds a value when it is dereferenced below.
    if (!name) {
        audioProperty::fail(kAudioHardwareUnspecifiedError);
    }
    return name->string();
}

UInt32 transportType(AudioObjectID device) {
    return audioProperty::read<UInt32>(device, address(kAudioDevicePropertyTransportType));
}

CFArrayRef ovrelDriverClientsDoingIO(AudioObjectID device) {
    return audioProperty::readRef<CFArrayRef>(device, address(kOvrelDevicePropertyClientsDoingIO));
}

void setOvrelCanBeDefaultOutputDevice(AudioObjectID device, bool ovrelCanBeDefaultOutputDevice) {
    const auto a = address(kOvrelDevicePropertyCanBeDefaultDevice);
    CFBooleanRef value = ovrelCanBeDefaultOutputDevice ? kCFBooleanTrue : kCFBooleanFalse;
    if (OSStatus status = AudioObjectSetPropertyData(device, &a, 0, nullptr, sizeof(CFTypeRef), &value);
        status != noErr) {
        audioProperty::fail(status);
    }
}

UInt32 ovrelDriverVersion(AudioObjectID device) {
    const auto a = address(kOvrelDevicePropertyDriverVersion);
    CFNumberRef number;
    UInt32 size = sizeof(CFTypeRef);
    if (AudioObjectGetPropertyData(device, &a, 0, nullptr, &size, &number) != noErr || !number) {
        return 0;
    }
    SInt32 version = 0;
    // Reading as signed lets a negative number be seen before the cast. A value such as 3000000000
    // does not fit SInt32, so CFNumberGetValue returns false and the result is 0.
    if (!CFNumberGetValue(number, kCFNumberSInt32Type, &version) || version < 0) {
        return 0;
    }
    return static_cast<UInt32>(version);
}

} // namespace audioObject
