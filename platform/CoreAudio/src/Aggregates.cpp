// Aggregate devices: created from a description, destroyed, their streams those of their sub-devices.

#include "World.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace halsim::detail {

// Turns a property dictionary into a registered Device and takes such devices away again. Creation
// checks the whole description first, so a refused one leaves devices_ as it was; then it
// registers the device, derives its streams and announces the new device list. Sub-devices are
// held by UID, not by pointer, and the master UID settled here names the device whose clock and
// rate the aggregate follows. Destruction also refreshes the loopback client lists.
OSStatus World::createAggregate(const CFDictionaryRef& description, AudioObjectID* out) {
    if (!out || !description) {
        return paramErr;
    }
    if (OSStatus fault = takeFault(kAudioObjectSystemObject, FourCC("cagg"), Operation::any)) {
        return fault;
    }
    auto text = [&](const char* key) -> std::string {
        auto s = CFCast<CFString>(CFDictionaryGetValue(description, str(key)));
        return s ? s->string() : std::string();
    };
    const std::string uid = text(kAudioAggregateDeviceUIDKey);
    if (uid.empty()) {
        return paramErr;
    }
    if (deviceByUID(uid)) {
        return kAudioHardwareIllegalOperationError;
    }
    std::vector<std::string> subs;
    if (auto list = CFCast<CFArray>(CFDictionaryGetValue(description, str(kAudioAggregateDeviceSubDeviceListKey)))) {
        for (const auto& item : list->values()) {
            std::string subUID;
            // An item may be a dictionary that carries the sub-device's UID or the bare UID
            // string.
            if (auto dict = CFCast<CFDictionary>(item)) {
                if (auto s = CFCast<CFString>(dict->value(str(kAudioSubDeviceUIDKey)))) {
                    subUID = s->string();
                }
            } else if (auto s = CFCast<CFString>(item)) {
                subUID = s->string();
            }
            Device* sub = deviceByUID(subUID);
            // Aggregates do not nest: clockOf follows a master just one level down. One bad item
            // refuses the whole list.
            if (!sub || sub->aggregate) {
                return kAudioHardwareBadDeviceError;
            }
            subs.push_back(subUID);
        }
    }
    if (subs.empty()) {
        return paramErr;
    }
    std::string master = text(kAudioAggregateDeviceMasterSubDeviceKey);
    // Without a named master the first sub-device leads; a named one must be in the list.
    if (master.empty()) {
        master = subs.front();
    }
    if (std::find(subs.begin(), subs.end(), master) == subs.end()) {
        return kAudioHardwareBadDeviceError;
    }
    auto d = std::make_unique<Device>();
    d->id = newID();
    d->serial = nextSerial_++;
    d->aggregate = true;
    d->spec.uid = uid;
    d->spec.name = text(kAudioAggregateDeviceNameKey).empty() ? uid : text(kAudioAggregateDeviceNameKey);
    d->spec.transport = kAudioDeviceTransportTypeAggregate;
    d->subUIDs = subs;
    d->masterUID = master;
    auto isTrue = [&](const char* key) {
        auto v = CFDictionaryGetValue(description, str(key));
        if (auto b = CFCast<CFBoolean>(v)) {
            return b->value();
        }
        if (auto n = CFCast<CFNumber>(v)) {
            return n->integerValue() != 0;
        }
        return false;
    };
    (void)isTrue(kAudioAggregateDeviceIsPrivateKey);
    // The reference stays good after the move, since the map takes over the same heap object.
    Device& ref = *d;
    devices_[d->id] = std::move(d);
    buildStreams(ref);
    *out = ref.id;
    if (!loading_) {
        notifier.changed(kAudioObjectSystemObject, kAudioHardwarePropertyDevices, 0, true);
        persist();
    }
    return noErr;
}

OSStatus World::destroyAggregate(AudioObjectID id) {
    if (OSStatus fault = takeFault(kAudioObjectSystemObject, FourCC("dagg"), Operation::any)) {
        return fault;
    }
    if (id == kAudioObjectUnknown) {
        return kAudioHardwareBadObjectError;
    }
    Device* d = device(id);
    if (!d || !d->aggregate) {
        return kAudioHardwareBadDeviceError;
    }
    // Detaches the IO procs and drops the stream IDs while the Device still exists; the erase then
    // frees it.
    deviceRemoved(*d);
    devices_.erase(id);
    notifier.changed(kAudioObjectSystemObject, kAudioHardwarePropertyDevices, 0, true);
    // IO through this aggregate made the process a client of its loopback sub-devices, so the
    // lists are worked out again once it is gone.
    updateClients();
    persist();
    return noErr;
}

} // namespace halsim::detail
