// The property table: what each object answers for each selector, and the property calls on it.

#include "World.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace halsim::detail {

namespace {

// The kind decides both how many bytes fixedSize() reports and how World::get writes the value
// out. A new kind needs a case in both switches.
enum class Type { u32, f32, f64, ref, u32s, ranges, bufferList, asbd, translation, qualifiedU32 };

// One answer from the table. Only the field that belongs to type carries the value; the others
// keep their defaults. u32s serves two kinds: a plain list of IDs for Type::u32s, and the channel
// count of each stream for Type::bufferList.
struct Property {
    Type type = Type::u32;
    bool settable = false;
    UInt32 u32 = 0;
    Float32 f32 = 0;
    Float64 f64 = 0;
    CFTypeRef ref;
    std::vector<UInt32> u32s;
    std::vector<AudioValueRange> ranges;
    AudioStreamBasicDescription asbd;
};

// References here are made from std::shared_ptr, so their size is taken from the type and not
// assumed to be that of a raw pointer.
constexpr UInt32 sizeOfRef = sizeof(CFTypeRef);

// Accepts the three concrete scopes. Anything else, a wildcard included, is turned away, and the
// callers answer it with an unknown-property error.
bool anyScope(AudioObjectPropertyScope s) {
    return s == kAudioObjectPropertyScopeGlobal || s == kAudioObjectPropertyScopeInput ||
           s == kAudioObjectPropertyScopeOutput;
}

// Size in bytes of the complete value, lists included: three device IDs give 3 * 4 = 12. An empty
// list gives 0.
UInt32 fixedSize(const Property& p) {
    switch (p.type) {
    case Type::u32:
    case Type::qualifiedU32:
        return 4;
    case Type::f32:
        return 4;
    case Type::f64:
        return 8;
    case Type::ref:
        return sizeOfRef;
    case Type::u32s:
        return static_cast<UInt32>(p.u32s.size() * 4);
    case Type::ranges:
        return static_cast<UInt32>(p.ranges.size() * sizeof(AudioValueRange));
    case Type::bufferList:
        // Counted from the offset of mBuffers because sizeof(AudioBufferList) already contains a
        // buffer. With no streams only the header remains; on a 64-bit build two streams take 8 +
        // 2 * 16 = 40 bytes.
        return static_cast<UInt32>(offsetof(AudioBufferList, mBuffers) + p.u32s.size() * sizeof(AudioBuffer));
    case Type::asbd:
        return sizeof(AudioStreamBasicDescription);
    case Type::translation:
        return sizeof(AudioValueTranslation);
    }
    return 0;
}

CFTypeRef strArray(const std::vector<std::string>& items) {
    std::vector<CFTypeRef> refs;
    refs.reserve(items.size());
    for (const auto& i : items) {
        refs.push_back(str(i));
    }
    return std::make_shared<const CFArray>(std::move(refs));
}

} // namespace

namespace {

// p means something only while status is noErr; callers test status first.
struct Lookup {
    OSStatus status = noErr;
    Property p;
};

} // namespace

// Declared ahead for the World methods that call it before its body. As it is not a member, they
// hand it the stream table, the defaults and two callbacks.
static Lookup lookupProperty(World& w, AudioObjectID id, const AudioObjectPropertyAddress& a,
                             const std::map<AudioStreamID, std::pair<AudioObjectID, bool>>& streams,
                             AudioObjectID defaultOutput, AudioObjectID defaultInput,
                             const std::function<std::vector<AudioObjectID>()>& deviceList,
                             const std::function<Float64(const Device&)>& rateOf);

std::vector<AudioObjectID> World::deviceIDs() const {
    std::vector<AudioObjectID> ids;
    ids.reserve(devices_.size());
    for (const auto& [id, device] : devices_) {
        ids.push_back(id);
    }
    return ids;
}

OSStatus World::getSize(AudioObjectID id, const AudioObjectPropertyAddress& a, UInt32 qSize, const void* q,
                        UInt32* out) {
    if (!out) {
        return paramErr;
    }
    UInt32 size = 0;
    // A null buffer turns get() into a size query, so the size comes from the same path as the
    // value, including a fault set for Operation::size. The caller's variable is written on
    // success only.
    OSStatus status = get(id, a, qSize, q, &size, nullptr);
    if (status == noErr) {
        *out = size;
    }
    return status;
}

bool World::has(AudioObjectID id, const AudioObjectPropertyAddress& a) {
    Boolean ignored = false;
    // A property exists exactly when the settable lookup succeeds, so presence and settability
    // cannot disagree. The flag itself is thrown away.
    return settable(id, a, &ignored) == noErr;
}

OSStatus World::settable(AudioObjectID id, const AudioObjectPropertyAddress& a, Boolean* out) {
    if (!out) {
        return paramErr;
    }
    Lookup l = lookupProperty(
        *this, id, a, streams_, defaultOutput_, defaultInput_, [this] { return deviceIDs(); },
        [this](const Device& d) { return rateOf(d); });
    if (l.status != noErr) {
        return l.status;
    }
    *out = l.p.settable;
    return noErr;
}

OSStatus World::get(AudioObjectID id, const AudioObjectPropertyAddress& a, UInt32 qSize, const void* q, UInt32* ioSize,
                    void* out) {
    if (!ioSize) {
        return paramErr;
    }
    // Faults come before everything else, so one can be made to hit even an object or selector
    // that does not exist. noErr is zero, so only a real error enters the branch.
    if (OSStatus fault = takeFault(id, a.mSelector, out ? Operation::get : Operation::size)) {
        return fault;
    }
    // Both selectors depend on which devices exist, so the plug-ins are rescanned before either is
    // answered, for a size query as well as for a read.
    if (id == kAudioObjectSystemObject &&
        (a.mSelector == kAudioHardwarePropertyDevices || a.mSelector == kAudioHardwarePropertyTranslateUIDToDevice)) {
        rescanPlugIns(true);
    }
    // The two properties that take a qualifier or an in-out record.
    if (id == kAudioObjectSystemObject && a.mSelector == kAudioHardwarePropertyTranslateUIDToDevice) {
        // Element and scope are tested here because this branch returns without reaching
        // lookupProperty(), which makes the same tests for the other properties.
        if (a.mElement != 0 || !anyScope(a.mScope)) {
            return kAudioHardwareUnknownPropertyError;
        }
        if (!out) {
            *ioSize = 4;
            return noErr;
        }
        if (qSize != sizeOfRef || !q) {
            return kAudioHardwareBadPropertySizeError;
        }
        if (*ioSize < 4) {
            return kAudioHardwareBadPropertySizeError;
        }
        // The qualifier points to the caller's string reference, not to the string itself. A null
        // reference is answered with device 0 and noErr, not with an error.
        const auto& uid = *static_cast<const CFStringRef*>(q);
        const UInt32 found = uid ? idForUID(uid->string()) : 0;
        std::memcpy(out, &found, 4);
        *ioSize = 4;
        return noErr;
    }
    Lookup l = lookupProperty(
        *this, id, a, streams_, defaultOutput_, defaultInput_, [this] { return deviceIDs(); },
        [this](const Device& d) { return rateOf(d); });
    if (l.status != noErr) {
        return l.status;
    }
    const Property& p = l.p;
    const UInt32 size = fixedSize(p);
    if (!out) {
        *ioSize = size;
        return noErr;
    }
    // Lists are cut to the whole elements that fit instead of being refused. With three device IDs
    // and room for 10 bytes, count is min(10 / 4, 12 / 4) = 2, so 8 bytes are written and *ioSize
    // becomes 8.
    switch (p.type) {
    case Type::u32s:
    case Type::ranges: {
        const UInt32 element = p.type == Type::u32s ? 4 : sizeof(AudioValueRange);
        const UInt32 count = std::min<UInt32>(*ioSize / element, size / element);
        if (count > 0) {
            std::memcpy(out, p.type == Type::u32s ? static_cast<const void*>(p.u32s.data()) : p.ranges.data(),
                        count * element);
        }
        *ioSize = count * element;
        return noErr;
    }
    default:
        break;
    }
    // From here on a value is delivered whole or not at all. A larger buffer is accepted, and
    // *ioSize is lowered to the real size at the end.
    if (*ioSize < size) {
        return kAudioHardwareBadPropertySizeError;
    }
    switch (p.type) {
    case Type::u32:
    case Type::qualifiedU32:
        std::memcpy(out, &p.u32, 4);
        break;
    case Type::f32:
        std::memcpy(out, &p.f32, 4);
        break;
    case Type::f64:
        std::memcpy(out, &p.f64, 8);
        break;
    // Assigned through a typed pointer and not copied with memcpy, so the shared ownership is
    // counted. The caller's variable must already be a constructed reference, since assignment
    // lets go of what it held.
    case Type::ref:
        // The caller's variable of the property's reference type; the value is handed over as that type.
        if (a.mSelector == kOvrelDevicePropertyClientsDoingIO ||
            a.mSelector == kAudioAggregateDevicePropertyFullSubDeviceList) {
            *static_cast<CFArrayRef*>(out) = CFCast<CFArray>(p.ref);
        } else if (a.mSelector == kOvrelDevicePropertyDriverVersion) {
            *static_cast<CFNumberRef*>(out) = CFCast<CFNumber>(p.ref);
        } else if (a.mSelector == kOvrelDevicePropertyCanBeDefaultDevice) {
            *static_cast<CFBooleanRef*>(out) = CFCast<CFBoolean>(p.ref);
        } else {
            *static_cast<CFStringRef*>(out) = CFCast<CFString>(p.ref);
        }
        break;
    case Type::bufferList: {
        // The size test above guarantees room for every entry, even though the writes run past the
        // first element of mBuffers. Only the channel counts are filled in; the data pointers are
        // null.
        auto* list = static_cast<AudioBufferList*>(out);
        list->mNumberBuffers = static_cast<UInt32>(p.u32s.size());
        for (std::size_t i = 0; i < p.u32s.size(); ++i) {
            list->mBuffers[i] = AudioBuffer{p.u32s[i], 0, nullptr};
        }
        break;
    }
    case Type::asbd:
        std::memcpy(out, &p.asbd, sizeof p.asbd);
        break;
    case Type::translation: {
        // An in-out record: the caller supplies a 4-byte source ID and a place for a string
        // reference. Both inner sizes are checked, because the outer size covers only the record
        // itself.
        auto* t = static_cast<AudioValueTranslation*>(out);
        if (!t->mInputData || t->mInputDataSize != 4 || !t->mOutputData || t->mOutputDataSize != sizeOfRef) {
            return kAudioHardwareBadPropertySizeError;
        }
        UInt32 source = 0;
        std::memcpy(&source, t->mInputData, 4);
        // Not null here: lookupProperty() yields Type::translation only for an existing device
        // that has data sources.
        Device* d = device(id);
        const DataSource* found = nullptr;
        for (const auto& s : d->spec.dataSources) {
            if (s.id == source) {
                found = &s;
            }
        }
        if (!found) {
            return kAudioHardwareIllegalOperationError;
        }
        *static_cast<CFStringRef*>(t->mOutputData) = str(found->name);
        break;
    }
    default:
        break;
    }
    *ioSize = size;
    return noErr;
}

// Checks run from the general to the particular: injected fault, existence, settability, null
// data, then the size and value for the selector. An unknown property therefore reports its own
// error, distinct from that of a read-only one.
OSStatus World::set(AudioObjectID id, const AudioObjectPropertyAddress& a, UInt32 size, const void* data) {
    if (OSStatus fault = takeFault(id, a.mSelector, Operation::set)) {
        return fault;
    }
    Boolean canSet = false;
    if (OSStatus status = settable(id, a, &canSet)) {
        return status;
    }
    if (!canSet) {
        return kAudioHardwareIllegalOperationError;
    }
    if (!data) {
        return paramErr;
    }
    // Copies 4 bytes, so data needs no alignment, but each use must come after a check that size
    // is 4.
    auto u32 = [&] {
        UInt32 v = 0;
        std::memcpy(&v, data, 4);
        return v;
    };
    if (id == kAudioObjectSystemObject) {
        if (size != 4) {
            return kAudioHardwareBadPropertySizeError;
        }
        // The two default-device selectors are the only settable ones on the system object, so a
        // selector that is not the output one means input.
        return setDefault(a.mSelector == kAudioHardwarePropertyDefaultOutputDevice, u32(), false);
    }
    // Cannot be null: settable() succeeded, the system object was handled above, and streams have
    // no settable property, so id names a device.
    Device* d = device(id);
    switch (a.mSelector) {
    case kAudioDevicePropertyNominalSampleRate: {
        if (size != 8) {
            return kAudioHardwareBadPropertySizeError;
        }
        Float64 rate = 0;
        std::memcpy(&rate, data, 8);
        return setRate(*d, rate);
    }
    case kAudioDevicePropertyBufferFrameSize: {
        if (size != 4) {
            return kAudioHardwareBadPropertySizeError;
        }
        const UInt32 frames = u32();
        // Both bounds are allowed: 16 and 4096 pass, 15 and 4097 are refused.
        if (frames < 16 || frames > 4096) {
            return kAudioHardwareIllegalOperationError;
        }
        // Writing the current value succeeds quietly, with no notification and no save. With
        // anyScope true, the 0 passed as scope is not compared.
        if (frames != d->spec.bufferFrames) {
            d->spec.bufferFrames = frames;
            notifier.changed(id, kAudioDevicePropertyBufferFrameSize, 0, true);
            persist();
        }
        return noErr;
    }
    case kAudioHardwareServiceDeviceProperty_VirtualMasterVolume: {
        if (size != 4) {
            return kAudioHardwareBadPropertySizeError;
        }
        Float32 v = 0;
        std::memcpy(&v, data, 4);
        // setVolume reports refusal as false, which becomes an error status here.
        return setVolume(*d, v) ? noErr : kAudioHardwareIllegalOperationError;
    }
    case kAudioDevicePropertyDataSource:
        if (size != 4) {
            return kAudioHardwareBadPropertySizeError;
        }
        return setDataSource(*d, u32()) ? noErr : kAudioHardwareIllegalOperationError;
    case kOvrelDevicePropertyCanBeDefaultDevice: {
        if (size != sizeOfRef) {
            return kAudioHardwareBadPropertySizeError;
        }
        // data points to the caller's boolean reference, not to the object, hence the size test
        // against a reference and the separate test for null.
        const auto& value = *static_cast<const CFBooleanRef*>(data);
        if (!value) {
            return kAudioHardwareIllegalOperationError;
        }
        if (d->spec.canBeDefault != value->value()) {
            d->spec.canBeDefault = value->value();
            notifier.changed(id, kOvrelDevicePropertyCanBeDefaultDevice, 0, true);
            persist();
        }
        return noErr;
    }
    // Each property that lookupProperty() marks settable on a device has a case above. A new one
    // needs both places, or writes to it end here.
    default:
        return kAudioHardwareIllegalOperationError;
    }
}

OSStatus World::addListener(AudioObjectID id, const AudioObjectPropertyAddress& a, AudioObjectPropertyListenerProc proc,
                            void* clientData) {
    if (!proc) {
        return paramErr;
    }
    if (OSStatus fault = takeFault(id, a.mSelector, Operation::addListener)) {
        return fault;
    }
    // Only properties that exist can be listened to. When the lookup fails, the object is looked
    // for again to tell a known object without this property from an unknown object.
    if (!has(id, a)) {
        return (id == kAudioObjectSystemObject || device(id) || streams_.count(id)) ? kAudioHardwareUnknownPropertyError
                                                                                    : kAudioHardwareBadObjectError;
    }
    notifier.add(id, a, proc, clientData);
    return noErr;
}

// Call this without the world's lock, which it takes itself for the lookup. The removal is tried
// even when the object is gone, so a listener left over from a removed device can still be taken
// off; exists only picks the error when nothing was found.
OSStatus World::removeListener(AudioObjectID id, const AudioObjectPropertyAddress& a,
                               AudioObjectPropertyListenerProc proc, void* clientData) {
    bool exists = false;
    {
        std::lock_guard lock(mutex);
        exists = id == kAudioObjectSystemObject || device(id) || streams_.count(id);
    }
    // Outside the world's lock: a listener running now may be waiting for it.
    if (notifier.remove(id, a, proc, clientData)) {
        return noErr;
    }
    return exists ? kAudioHardwareIllegalOperationError : kAudioHardwareBadObjectError;
}

// The single source for what exists, what it holds and whether it can be written: has(),
// settable(), get() and set() all rest on it. It settles the element first, then tries the id as
// the system object, a stream and a device in turn. The C entry points hold the world's lock
// around it, since it reads live devices.
static Lookup lookupProperty(World& w, AudioObjectID id, const AudioObjectPropertyAddress& a,
                             const std::map<AudioStreamID, std::pair<AudioObjectID, bool>>& streams,
                             AudioObjectID defaultOutput, AudioObjectID defaultInput,
                             const std::function<std::vector<AudioObjectID>()>& deviceList,
                             const std::function<Float64(const Device&)>& rateOf) {
    Lookup l;
    Property& p = l.p;
    auto unknown = [&] {
        l.status = kAudioHardwareUnknownPropertyError;
        return l;
    };
    if (a.mElement != kAudioObjectPropertyElementMain) {
        // A missing object outranks a wrong element, so a bad id reports a bad object whichever
        // element was asked for.
        if (id != kAudioObjectSystemObject && !w.device(id) && !streams.count(id)) {
            l.status = kAudioHardwareBadObjectError;
            return l;
        }
        return unknown();
    }
    if (id == kAudioObjectSystemObject) {
        if (!anyScope(a.mScope)) {
            return unknown();
        }
        switch (a.mSelector) {
        case kAudioHardwarePropertyDevices:
            p.type = Type::u32s;
            p.u32s = deviceList();
            return l;
        case kAudioHardwarePropertyDefaultOutputDevice:
            p.type = Type::u32;
            p.u32 = defaultOutput;
            p.settable = true;
            return l;
        case kAudioHardwarePropertyDefaultInputDevice:
            p.type = Type::u32;
            p.u32 = defaultInput;
            p.settable = true;
            return l;
        case kAudioHardwarePropertyTranslateUIDToDevice:
            // No value is set, because World::get answers this selector before it gets here. The
            // entry lets has() and settable() find the property.
            p.type = Type::qualifiedU32;
            return l;
        case kOvrelHardwarePropertyAudioSystemLost:
            p.type = Type::u32;
            p.u32 = w.audioSystemLost ? 1 : 0;
            return l;
        default:
            return unknown();
        }
    }
    if (auto it = streams.find(id); it != streams.end()) {
        // The map gives the owning device and whether the stream is an input. The device is
        // dereferenced below without a test, so an entry must not outlive its device.
        Device* d = w.device(it->second.first);
        const bool input = it->second.second;
        if (!anyScope(a.mScope)) {
            return unknown();
        }
        switch (a.mSelector) {
        case kAudioStreamPropertyDirection:
            p.type = Type::u32;
            p.u32 = input ? 1 : 0;
            return l;
        case kAudioStreamPropertyVirtualFormat: {
            const auto& list = input ? d->input : d->output;
            UInt32 ch = 0;
            // The channel count is found by matching the stream's id in its device's list for that
            // direction.
            for (const auto& s : list) {
                if (s.id == id) {
                    ch = s.channels;
                }
            }
            p.type = Type::asbd;
            // Packed 32-bit float, one frame per packet, so bytes per packet and per frame are
            // both 4 * ch: a stereo stream has 8. The rate comes from the device through rateOf.
            p.asbd = AudioStreamBasicDescription{
                rateOf(*d), kAudioFormatLinearPCM, kAudioFormatFlagsNativeFloatPacked, 4 * ch, 1, 4 * ch, ch, 32, 0};
            return l;
        }
        default:
            return unknown();
        }
    }
    Device* d = w.device(id);
    if (!d) {
        l.status = kAudioHardwareBadObjectError;
        return l;
    }
    const DeviceSpec& s = d->spec;
    const bool input = a.mScope == kAudioObjectPropertyScopeInput;
    const bool output = a.mScope == kAudioObjectPropertyScopeOutput;
    if (!anyScope(a.mScope)) {
        return unknown();
    }
    switch (a.mSelector) {
    case kAudioObjectPropertyName:
        p.type = Type::ref;
        p.ref = str(s.name);
        return l;
    case kAudioObjectPropertyManufacturer:
        p.type = Type::ref;
        p.ref = str(s.manufacturer);
        return l;
    case kAudioDevicePropertyDeviceUID:
        p.type = Type::ref;
        p.ref = str(s.uid);
        return l;
    case kAudioDevicePropertyModelUID:
        p.type = Type::ref;
        p.ref = str(s.modelUID);
        return l;
    case kAudioDevicePropertyTransportType:
        p.type = Type::u32;
        // Being an aggregate overrides whatever transport the spec holds.
        p.u32 = d->aggregate ? kAudioDeviceTransportTypeAggregate : s.transport;
        return l;
    case kAudioDevicePropertyDeviceIsAlive:
        p.type = Type::u32;
        // A constant is enough: a device that no longer exists has already been answered with a
        // bad-object error.
        p.u32 = 1;
        return l;
    case kAudioDevicePropertyDeviceIsRunningSomewhere:
        p.type = Type::u32;
        p.u32 = d->ticking ? 1 : 0;
        return l;
    case kAudioDevicePropertyStreams:
        p.type = Type::u32s;
        // In global scope both input and output are false, so neither test excludes anything and
        // the result lists input streams first, then output streams.
        if (!output) {
            for (const auto& st : d->input) {
                p.u32s.push_back(st.id);
            }
        }
        if (!input) {
            for (const auto& st : d->output) {
                p.u32s.push_back(st.id);
            }
        }
        return l;
    case kAudioDevicePropertyStreamConfiguration:
        // Global scope is refused, since a buffer list describes one direction and the two could
        // not be told apart in it.
        if (!input && !output) {
            return unknown();
        }
        p.type = Type::bufferList;
        for (const auto& st : input ? d->input : d->output) {
            p.u32s.push_back(st.channels);
        }
        return l;
    case kAudioDevicePropertyNominalSampleRate:
        p.type = Type::f64;
        p.f64 = rateOf(*d);
        p.settable = !d->aggregate;
        return l;
    case kAudioDevicePropertyAvailableNominalSampleRates: {
        p.type = Type::ranges;
        std::vector<Float64> rates = s.sampleRates;
        // An aggregate, or a device that lists no rates, offers just its current rate, so the
        // answer is never empty.
        if (d->aggregate || rates.empty()) {
            rates = {rateOf(*d)};
        }
        for (Float64 r : rates) {
            // Each rate is a range of one point: 44100 becomes 44100 to 44100.
            p.ranges.push_back(AudioValueRange{r, r});
        }
        return l;
    }
    case kAudioDevicePropertyBufferFrameSize:
        p.type = Type::u32;
        p.u32 = s.bufferFrames;
        p.settable = !d->aggregate;
        return l;
    case kAudioHardwareServiceDeviceProperty_VirtualMasterVolume:
        // Volume is answered in output scope alone, and only when the spec has one. Without it the
        // property is unknown, which is different from a volume of 0.
        if (!output || !s.volume) {
            return unknown();
        }
        p.type = Type::f32;
        p.f32 = *s.volume;
        p.settable = true;
        return l;
    case kAudioDevicePropertyDataSource:
    case kAudioDevicePropertyDataSources:
    case kAudioDevicePropertyDataSourceNameForIDCFString:
        if (!input || s.dataSources.empty()) {
            return unknown();
        }
        if (a.mSelector == kAudioDevicePropertyDataSource) {
            p.type = Type::u32;
            p.u32 = s.dataSource;
            // With a single source there is nothing to choose, so the selection can be read but
            // not written.
            p.settable = s.dataSources.size() > 1;
        } else if (a.mSelector == kAudioDevicePropertyDataSources) {
            p.type = Type::u32s;
            for (const auto& ds : s.dataSources) {
                p.u32s.push_back(ds.id);
            }
        } else {
            // Only the kind is given; the name depends on the ID in the caller's record, which
            // World::get reads.
            p.type = Type::translation;
        }
        return l;
    case kOvrelDevicePropertyClientsDoingIO: {
        if (!s.loopback) {
            return unknown();
        }
        p.type = Type::ref;
        p.ref = strArray(d->clients);
        return l;
    }
    case kOvrelDevicePropertyCanBeDefaultDevice:
        if (!s.loopback) {
            return unknown();
        }
        p.type = Type::ref;
        p.ref = s.canBeDefault ? kCFBooleanTrue : kCFBooleanFalse;
        p.settable = true;
        return l;
    case kOvrelDevicePropertyDriverVersion: {
        // A loopback device without a version has no such property, so callers get an error and
        // not a made-up number.
        if (!s.loopback || !s.driverVersion) {
            return unknown();
        }
        p.type = Type::ref;
        const SInt32 v = *s.driverVersion;
        p.ref = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &v);
        return l;
    }
    case kAudioAggregateDevicePropertyFullSubDeviceList: {
        if (!d->aggregate) {
            return unknown();
        }
        p.type = Type::ref;
        p.ref = strArray(d->subUIDs);
        return l;
    }
    case kAudioAggregateDevicePropertyMasterSubDevice:
        if (!d->aggregate) {
            return unknown();
        }
        p.type = Type::ref;
        p.ref = str(d->masterUID);
        return l;
    default:
        return unknown();
    }
}

} // namespace halsim::detail
