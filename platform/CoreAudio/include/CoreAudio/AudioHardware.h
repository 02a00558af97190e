#pragma once
// The audio hardware object model: the system object, devices and streams with their properties, property
// listeners, aggregate devices and the device IO procs. Backed by the in-process audio system of this
// layer (see AudioWorld.h for its world and test controls).

#include <CoreAudioTypes/CoreAudioTypes.h>
#include <CoreFoundation/CoreFoundation.h>

#include <functional>

using AudioObjectID = UInt32;
using AudioDeviceID = AudioObjectID;
using AudioStreamID = AudioObjectID;
using AudioObjectPropertySelector = UInt32;
using AudioObjectPropertyScope = UInt32;
using AudioObjectPropertyElement = UInt32;

struct AudioObjectPropertyAddress {
    AudioObjectPropertySelector mSelector = 0;
    AudioObjectPropertyScope mScope = 0;
    AudioObjectPropertyElement mElement = 0;

    friend bool operator==(const AudioObjectPropertyAddress&, const AudioObjectPropertyAddress&) = default;
};
static_assert(sizeof(AudioObjectPropertyAddress) == 12);

// The 'lscn' translation: a UInt32 data source in, its name as a CFStringRef out.
struct AudioValueTranslation {
    void* mInputData = nullptr;
    UInt32 mInputDataSize = 0;
    void* mOutputData = nullptr;
    UInt32 mOutputDataSize = 0;
};

constexpr AudioObjectID kAudioObjectUnknown = 0;
constexpr AudioObjectID kAudioObjectSystemObject = 1;

// Statuses.
constexpr OSStatus kAudioHardwareNoError = 0;
constexpr OSStatus kAudioHardwareNotRunningError = static_cast<OSStatus>(FourCC("stop"));
constexpr OSStatus kAudioHardwareUnspecifiedError = static_cast<OSStatus>(FourCC("what"));
constexpr OSStatus kAudioHardwareUnknownPropertyError = static_cast<OSStatus>(FourCC("who?"));
constexpr OSStatus kAudioHardwareBadPropertySizeError = static_cast<OSStatus>(FourCC("!siz"));
constexpr OSStatus kAudioHardwareIllegalOperationError = static_cast<OSStatus>(FourCC("nope"));
constexpr OSStatus kAudioHardwareBadObjectError = static_cast<OSStatus>(FourCC("!obj"));
constexpr OSStatus kAudioHardwareBadDeviceError = static_cast<OSStatus>(FourCC("!dev"));
constexpr OSStatus kAudioHardwareBadStreamError = static_cast<OSStatus>(FourCC("!str"));
constexpr OSStatus kAudioHardwareUnsupportedOperationError = static_cast<OSStatus>(FourCC("unop"));
constexpr OSStatus kAudioDeviceUnsupportedFormatError = static_cast<OSStatus>(FourCC("!dat"));
constexpr OSStatus paramErr = -50;
constexpr OSStatus memFullErr = -108;

// Scopes and the one element every property here has.
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeGlobal = FourCC("glob");
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeInput = FourCC("inpt");
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeOutput = FourCC("outp");
constexpr AudioObjectPropertyScope kAudioDevicePropertyScopeInput = kAudioObjectPropertyScopeInput;
constexpr AudioObjectPropertyScope kAudioDevicePropertyScopeOutput = kAudioObjectPropertyScopeOutput;
constexpr AudioObjectPropertyElement kAudioObjectPropertyElementMain = 0;
constexpr AudioObjectPropertyElement kAudioObjectPropertyElementMaster = kAudioObjectPropertyElementMain;

// Every object.
constexpr AudioObjectPropertySelector kAudioObjectPropertyName = FourCC("lnam");         // CFStringRef
constexpr AudioObjectPropertySelector kAudioObjectPropertyManufacturer = FourCC("lmak"); // CFStringRef

// The system object.
constexpr AudioObjectPropertySelector kAudioHardwarePropertyDevices = FourCC("dev#");              // AudioObjectID[]
constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultOutputDevice = FourCC("dOut");  // AudioObjectID
constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultInputDevice = FourCC("dIn ");   // AudioObjectID
constexpr AudioObjectPropertySelector kAudioHardwarePropertyTranslateUIDToDevice = FourCC("uidd"); // q: CFStringRef

// Devices.
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceUID = FourCC("uid ");                // CFStringRef
constexpr AudioObjectPropertySelector kAudioDevicePropertyModelUID = FourCC("muid");                 // CFStringRef
constexpr AudioObjectPropertySelector kAudioDevicePropertyTransportType = FourCC("tran");            // UInt32
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsAlive = FourCC("livn");            // UInt32
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsRunningSomewhere = FourCC("gone"); // UInt32
constexpr AudioObjectPropertySelector kAudioDevicePropertyStreams = FourCC("stm#"); // AudioStreamID[] per scope
constexpr AudioObjectPropertySelector kAudioDevicePropertyStreamConfiguration = FourCC("slay"); // AudioBufferList
constexpr AudioObjectPropertySelector kAudioDevicePropertyNominalSampleRate = FourCC("nsrt");   // Float64
constexpr AudioObjectPropertySelector kAudioDevicePropertyAvailableNominalSampleRates = FourCC("nsr#"); // ranges
constexpr AudioObjectPropertySelector kAudioDevicePropertyBufferFrameSize = FourCC("fsiz");             // UInt32
constexpr AudioObjectPropertySelector kAudioDevicePropertyDataSource = FourCC("ssrc");                  // UInt32, input
constexpr AudioObjectPropertySelector kAudioDevicePropertyDataSources = FourCC("ssc#"); // UInt32[], input
constexpr AudioObjectPropertySelector kAudioDevicePropertyDataSourceNameForIDCFString = FourCC("lscn");
constexpr AudioObjectPropertySelector kAudioHardwareServiceDeviceProperty_VirtualMasterVolume = FourCC("vmvc");
constexpr AudioObjectPropertySelector kAudioHardwareServiceDeviceProperty_VirtualMainVolume =
    kAudioHardwareServiceDeviceProperty_VirtualMasterVolume; // Float32 0..1, output scope

// Aggregate devices.
constexpr AudioObjectPropertySelector kAudioAggregateDevicePropertyFullSubDeviceList = FourCC("grup"); // CFArray
constexpr AudioObjectPropertySelector kAudioAggregateDevicePropertyMasterSubDevice = FourCC("amst");   // CFString

// Streams.
constexpr AudioObjectPropertySelector kAudioStreamPropertyDirection = FourCC("sdir");     // UInt32: 0 out, 1 in
constexpr AudioObjectPropertySelector kAudioStreamPropertyVirtualFormat = FourCC("sfmt"); // ASBD

// The loopback driver's own properties, global scope.
constexpr AudioObjectPropertySelector kOvrelDevicePropertyClientsDoingIO = FourCC("ovio");     // CFArrayRef
constexpr AudioObjectPropertySelector kOvrelDevicePropertyCanBeDefaultDevice = FourCC("ovrl"); // CFBooleanRef
constexpr AudioObjectPropertySelector kOvrelDevicePropertyDriverVersion = FourCC("ovve");      // CFNumberRef
// The system object, global scope: 1 while the audio system itself is gone (a device removed then went with
// it, it was not unplugged), else 0.
constexpr AudioObjectPropertySelector kOvrelHardwarePropertyAudioSystemLost = FourCC("ovsl"); // UInt32

// Transport types.
constexpr UInt32 kAudioDeviceTransportTypeUnknown = 0;
constexpr UInt32 kAudioDeviceTransportTypeBuiltIn = FourCC("bltn");
constexpr UInt32 kAudioDeviceTransportTypeAggregate = FourCC("grup");
constexpr UInt32 kAudioDeviceTransportTypeVirtual = FourCC("virt");
constexpr UInt32 kAudioDeviceTransportTypeUSB = FourCC("usb ");
constexpr UInt32 kAudioDeviceTransportTypeBluetooth = FourCC("blue");
constexpr UInt32 kAudioDeviceTransportTypeHDMI = FourCC("hdmi");

// Keys of the aggregate-device description.
#define kAudioAggregateDeviceNameKey "name"
#define kAudioAggregateDeviceUIDKey "uid"
#define kAudioAggregateDeviceSubDeviceListKey "subdevices"
#define kAudioAggregateDeviceMasterSubDeviceKey "master"
#define kAudioAggregateDeviceIsPrivateKey "private"
#define kAudioAggregateDeviceIsStackedKey "stacked"
#define kAudioSubDeviceUIDKey "uid"

// Property data of CF types is the reference itself: pass a CFStringRef (or the property's own reference
// type) with a size of sizeof(CFTypeRef). A read hands the caller its own reference.
OSStatus AudioObjectGetPropertyDataSize(AudioObjectID objectID, const AudioObjectPropertyAddress* address,
                                        UInt32 qualifierDataSize, const void* qualifierData, UInt32* outDataSize);
OSStatus AudioObjectGetPropertyData(AudioObjectID objectID, const AudioObjectPropertyAddress* address,
                                    UInt32 qualifierDataSize, const void* qualifierData, UInt32* ioDataSize,
                                    void* outData);
OSStatus AudioObjectSetPropertyData(AudioObjectID objectID, const AudioObjectPropertyAddress* address,
                                    UInt32 qualifierDataSize, const void* qualifierData, UInt32 dataSize,
                                    const void* data);
Boolean AudioObjectHasProperty(AudioObjectID objectID, const AudioObjectPropertyAddress* address);
OSStatus AudioObjectIsPropertySettable(AudioObjectID objectID, const AudioObjectPropertyAddress* address,
                                       Boolean* outIsSettable);

// Listeners run on the one notification thread, after the change, in the order of the changes, and only
// when a value really changed. Removal returns once no call of that listener is running or pending,
// except when it is called from the notification thread itself (a listener removing itself or another).
using AudioObjectPropertyListenerProc = OSStatus (*)(AudioObjectID objectID, UInt32 numberAddresses,
                                                     const AudioObjectPropertyAddress* addresses, void* clientData);
OSStatus AudioObjectAddPropertyListener(AudioObjectID objectID, const AudioObjectPropertyAddress* address,
                                        AudioObjectPropertyListenerProc listener, void* clientData);
OSStatus AudioObjectRemovePropertyListener(AudioObjectID objectID, const AudioObjectPropertyAddress* address,
                                           AudioObjectPropertyListenerProc listener, void* clientData);

// The description's "uid" and "subdevices" are required; "name" defaults to the UID, "master" to the first
// sub-device. Input streams are those of the sub-devices in sub-device order; the clock is the master's.
OSStatus AudioHardwareCreateAggregateDevice(const CFDictionaryRef& description, AudioObjectID* outDeviceID);
OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID deviceID);

// Device IO. Each running device calls its procs once per IO cycle on its IO thread, with one buffer per
// stream (32-bit float, channels interleaved within a stream). inInputTime is when the input was captured,
// inOutputTime when the output will be played; both carry sample and host time (flags 1|2).
using AudioDeviceIOProc = OSStatus (*)(AudioObjectID device, const AudioTimeStamp* inNow,
                                       const AudioBufferList* inInputData, const AudioTimeStamp* inInputTime,
                                       AudioBufferList* outOutputData, const AudioTimeStamp* inOutputTime,
                                       void* clientData);
using AudioDeviceIOBlock = std::function<void(const AudioTimeStamp* inNow, const AudioBufferList* inInputData,
                                              const AudioTimeStamp* inInputTime, AudioBufferList* outOutputData,
                                              const AudioTimeStamp* inOutputTime)>;
struct OpaqueAudioDeviceIOProcID;
using AudioDeviceIOProcID = OpaqueAudioDeviceIOProcID*;

OSStatus AudioDeviceCreateIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                                   AudioDeviceIOProcID* outProcID);
// The queue argument of the platform is not taken: blocks run on the device's IO thread.
OSStatus AudioDeviceCreateIOProcIDWithBlock(AudioDeviceIOProcID* outProcID, AudioObjectID device,
                                            AudioDeviceIOBlock block);
// Stops the proc first when it runs.
OSStatus AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID);
OSStatus AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID procID);
// Returns once the proc is not running and will not be called again (without waiting when called from the
// IO thread itself).
OSStatus AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID procID);
