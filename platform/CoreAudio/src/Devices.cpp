// The device registry: devices and their streams, adding and unplugging, the defaults, the per-device
// settings, and what output devices played.

#include "World.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace halsim::detail {

Device* World::device(AudioObjectID id) {
    auto it = devices_.find(id);
    return it == devices_.end() ? nullptr : it->second.get();
}

// Devices refer to one another by UID (an aggregate's parts and master, an echo's source), so the
// search is made at each use and gives null while the named device is absent.
Device* World::deviceByUID(const std::string& uid) {
    for (auto& [id, d] : devices_) {
        if (d->spec.uid == uid) {
            return d.get();
        }
    }
    return nullptr;
}

AudioObjectID World::idForUID(const std::string& uid) {
    Device* d = deviceByUID(uid);
    return d ? d->id : 0;
}

// Replaces both stream lists. The old ids leave streams_ before the lists are cleared, since the
// lists are the only record here of which ids to erase. Each rebuilt stream takes an id from
// newID(), so callers must not keep ids or Stream references across a rebuild.
void World::buildStreams(Device& d) {
    for (const auto& s : d.input) {
        streams_.erase(s.id);
    }
    for (const auto& s : d.output) {
        streams_.erase(s.id);
    }
    d.input.clear();
    d.output.clear();
    if (d.aggregate) {
        // Running channel offset within the device: streams of 2, 1 and 2 channels get first
        // channels 0, 2 and 3.
        UInt32 first = 0;
        for (const auto& uid : d.subUIDs) {
            Device* sub = deviceByUID(uid);
            // An absent sub-device takes up no channels, so those after it move down: with a
            // two-channel first part missing, the second starts at channel 0.
            if (!sub) {
                continue;
            }
            for (std::size_t i = 0; i < sub->input.size(); ++i) {
                // The stream remembers the sub-device's UID and stream index instead of a pointer;
                // renderInput() resolves them in each cycle, so the sub-device may go at any time.
                Stream s{newID(), sub->input[i].channels, first, uid, i};
                first += s.channels;
                d.input.push_back(s);
            }
        }
    } else {
        UInt32 first = 0;
        for (UInt32 ch : d.spec.inputStreams) {
            d.input.push_back(Stream{newID(), ch, first, {}, 0});
            first += ch;
        }
        first = 0;
        for (UInt32 ch : d.spec.outputStreams) {
            d.output.push_back(Stream{newID(), ch, first, {}, 0});
            first += ch;
        }
    }
    for (const auto& s : d.input) {
        streams_[s.id] = {d.id, true};
    }
    for (const auto& s : d.output) {
        streams_[s.id] = {d.id, false};
    }
}

AudioObjectID World::addDevice(const DeviceSpec& spec, bool notify) {
    // Id 0 means no device here, as in idForUID() and the two defaults.
    if (spec.uid.empty() || deviceByUID(spec.uid)) {
        return 0;
    }
    auto d = std::make_unique<Device>();
    d->id = newID();
    // The serial lets alive() tell this device from another one found under the same id later.
    d->serial = nextSerial_++;
    d->spec = spec;
    // A zero buffer would leave nextFrame where it was after a cycle, and runDue() would never get
    // past that due time. A zero rate would make hostAt() divide by zero.
    if (d->spec.bufferFrames == 0) {
        d->spec.bufferFrames = 512;
    }
    if (d->spec.sampleRate <= 0) {
        d->spec.sampleRate = 44100.0;
    }
    if (d->spec.volume) {
        d->spec.volume = std::clamp(*d->spec.volume, 0.0f, 1.0f);
    }
    d->signal = Signal(spec.signal);
    // Every device clock starts at the world's origin, so frame numbers of equal-rate devices line up.
    d->anchorHost = epoch_;
    d->anchorFrame = 0;
    // The Device lives on the heap, so this reference stays valid when the unique_ptr moves into
    // the map.
    Device& ref = *d;
    devices_[d->id] = std::move(d);
    buildStreams(ref);
    // Four seconds of frames plus a margin: 44100 Hz gives 176400 + 8192 = 184592 frames.
    ref.history.reset(static_cast<std::size_t>(ref.spec.sampleRate * 4.0) + 8192, ref.outputChannels());
    if (!ref.spec.recordWavPath.empty() && ref.outputChannels() > 0) {
        ref.wav = std::make_unique<WavWriter>(ref.spec.recordWavPath, ref.spec.sampleRate, ref.outputChannels());
    }
    // Without notify the device is only registered: listeners hear nothing, the defaults stay as
    // they are and nothing is persisted.
    if (notify) {
        notifier.changed(kAudioObjectSystemObject, kAudioHardwarePropertyDevices, 0, true);
        if (defaultOutput_ == 0 && ref.outputChannels() > 0 && !ref.spec.loopback) {
            setDefault(true, ref.id, true);
        }
        if (defaultInput_ == 0 && ref.inputChannels() > 0 && !ref.spec.loopback) {
            setDefault(false, ref.id, true);
        }
        persist();
    }
    return ref.id;
}

// Detaches everything that points at the device; the caller erases the Device itself afterwards.
// Proc records are marked, not deleted, because clients still hold them as ids: destroyProc()
// settles their release later.
void World::deviceRemoved(Device& d) {
    for (auto proc : d.procs) {
        proc->running = false;
        proc->deviceGone = true;
    }
    d.procs.clear();
    for (const auto& s : d.input) {
        streams_.erase(s.id);
    }
    for (const auto& s : d.output) {
        streams_.erase(s.id);
    }
    notifier.changed(d.id, kAudioDevicePropertyDeviceIsAlive, 0, true);
}

void World::setAudioSystemLost(bool lost) {
    // exchange() returns the previous state, so setting the same state twice notifies once.
    if (audioSystemLost.exchange(lost) != lost) {
        notifier.changed(kAudioObjectSystemObject, kOvrelHardwarePropertyAudioSystemLost, 0, true);
    }
}

// The UIDs are copied first because removeDevice() erases from devices_, which must not happen
// under a loop over it. The copies also outlive the devices they name.
void World::removeAllDevices() {
    std::vector<std::string> uids;
    for (const auto& [id, d] : devices_) {
        uids.push_back(d->spec.uid);
    }
    for (const auto& uid : uids) {
        removeDevice(uid);
    }
}

bool World::removeDevice(const std::string& uid) {
    Device* d = deviceByUID(uid);
    if (!d) {
        return false;
    }
    // Copied because d dangles after the erase. The uid argument is read again after it too, so it
    // must not refer to the string inside the device.
    const AudioObjectID id = d->id;
    deviceRemoved(*d);
    devices_.erase(id);
    // Aggregates keep their place but lose the streams of a missing sub-device.
    for (auto& [aid, a] : devices_) {
        // This has to follow the erase: buildStreams() then no longer finds the sub-device and
        // leaves its streams out.
        if (a->aggregate && std::find(a->subUIDs.begin(), a->subUIDs.end(), uid) != a->subUIDs.end()) {
            buildStreams(*a);
        }
    }
    notifier.changed(kAudioObjectSystemObject, kAudioHardwarePropertyDevices, 0, true);
    // One device may be the default in both directions, so each is checked. The replacement is the
    // first fitting device in map order that is neither an aggregate nor a loopback, or 0 if there
    // is none.
    for (bool output : {true, false}) {
        const AudioObjectID current = output ? defaultOutput_ : defaultInput_;
        if (current == id) {
            AudioObjectID replacement = 0;
            for (auto& [did, other] : devices_) {
                const bool fits = output ? other->outputChannels() > 0 : other->inputChannels() > 0;
                if (fits && !other->aggregate && !other->spec.loopback) {
                    replacement = did;
                    break;
                }
            }
            (output ? defaultOutput_ : defaultInput_) = replacement;
            notifier.changed(
                kAudioObjectSystemObject,
                output ? kAudioHardwarePropertyDefaultOutputDevice : kAudioHardwarePropertyDefaultInputDevice, 0, true);
        }
    }
    appsFollowDefault();
    updateClients();
    persist();
    return true;
}

// byUser lifts only the loopback driver's refusal for output; the device must still exist and have
// channels in the wanted direction. Choosing the current default again succeeds without a
// notification.
OSStatus World::setDefault(bool output, AudioObjectID id, bool byUser) {
    Device* d = device(id);
    if (!d) {
        return kAudioHardwareBadDeviceError;
    }
    if ((output ? d->outputChannels() : d->inputChannels()) == 0) {
        return kAudioHardwareIllegalOperationError;
    }
    if (output && !byUser && d->spec.loopback && d->spec.enforceCanBeDefault && !d->spec.canBeDefault) {
        return kAudioHardwareIllegalOperationError; // the driver refuses until it is told it may
    }
    AudioObjectID& current = output ? defaultOutput_ : defaultInput_;
    if (current == id) {
        return noErr;
    }
    current = id;
    notifier.changed(kAudioObjectSystemObject,
                     output ? kAudioHardwarePropertyDefaultOutputDevice : kAudioHardwarePropertyDefaultInputDevice, 0,
                     true);
    if (output) {
        appsFollowDefault();
        updateClients();
    }
    persist();
    return noErr;
}

bool World::setVolume(Device& d, Float32 v) {
    // NaN is turned away before the clamp, which would pass it through; stored, it would differ
    // from every later value, itself included.
    if (!d.spec.volume || std::isnan(v)) {
        return false;
    }
    v = std::clamp(v, 0.0f, 1.0f);
    if (*d.spec.volume != v) {
        d.spec.volume = v;
        notifier.changed(d.id, kAudioHardwareServiceDeviceProperty_VirtualMasterVolume,
                         kAudioObjectPropertyScopeOutput);
        persist();
    }
    return true;
}

OSStatus World::setRate(Device& d, Float64 rate) {
    if (d.aggregate) {
        return kAudioHardwareIllegalOperationError;
    }
    const auto& rates = d.spec.sampleRates;
    // The current rate is accepted even if the list lacks it. The test !(rate > 0) also keeps out
    // a zero or negative rate that the list might contain.
    const bool allowed = rate == d.spec.sampleRate || std::find(rates.begin(), rates.end(), rate) != rates.end();
    if (!allowed || !(rate > 0)) {
        return kAudioDeviceUnsupportedFormatError;
    }
    if (rate == d.spec.sampleRate) {
        return noErr;
    }
    // The anchor must move while the old rate still applies. Ten seconds at 44100 Hz reach frame
    // 441000; with the old anchor and a new rate of 48000 the same instant would read 480000.
    // Reanchored, the count goes on from 441000.
    reanchor(d, now());
    d.spec.sampleRate = rate;
    d.history.reset(static_cast<std::size_t>(rate * 4.0) + 8192, d.outputChannels());
    notifier.changed(d.id, kAudioDevicePropertyNominalSampleRate, 0, true);
    // An aggregate takes its rate from its master, so its listeners have to hear of the change
    // too.
    for (auto& [id, a] : devices_) {
        if (a->aggregate && a->masterUID == d.spec.uid) {
            notifier.changed(a->id, kAudioDevicePropertyNominalSampleRate, 0, true);
        }
    }
    persist();
    // The engine thread may be asleep until a due time worked out at the old rate.
    wake();
    return noErr;
}

// Only a listed source can be chosen, so a device with no sources refuses every id. Choosing the
// current one succeeds without a notification.
bool World::setDataSource(Device& d, UInt32 source) {
    const auto& sources = d.spec.dataSources;
    if (std::none_of(sources.begin(), sources.end(), [&](const DataSource& s) { return s.id == source; })) {
        return false;
    }
    if (d.spec.dataSource != source) {
        d.spec.dataSource = source;
        notifier.changed(d.id, kAudioDevicePropertyDataSource, kAudioObjectPropertyScopeInput);
        persist();
    }
    return true;
}

void World::setVersion(Device& d, std::optional<SInt32> version) {
    if (d.spec.driverVersion != version) {
        d.spec.driverVersion = version;
        notifier.changed(d.id, kOvrelDevicePropertyDriverVersion, 0, true);
        persist();
    }
}

// The spec holds the description and d.signal the generator that inputSample() reads, so both are
// replaced together.
void World::setSignal(Device& d, const SignalSpec& signal) {
    d.spec.signal = signal;
    d.signal = Signal(signal);
    persist();
}

void World::setEcho(Device& d, std::optional<EchoSpec> echo) {
    d.spec.echo = std::move(echo);
    persist();
}

void World::setProcessBundleID(const std::string& id) {
    processBundleID_ = id;
    updateClients();
}

std::vector<InputDeviceInfo> World::inputDevices() {
    rescanPlugIns(true);
    std::vector<InputDeviceInfo> list;
    for (auto& [id, d] : devices_) {
        if (d->input.empty()) {
            continue;
        }
        InputDeviceInfo info;
        info.deviceID = id;
        info.uid = d->spec.uid;
        info.name = d->spec.name;
        info.manufacturer = d->spec.manufacturer;
        info.modelUID = d->spec.modelUID;
        info.transport = d->aggregate ? kAudioDeviceTransportTypeAggregate : d->spec.transport;
        for (const auto& s : d->input) {
            info.streamChannels.push_back(s.channels);
            info.channels += s.channels;
        }
        // For an aggregate this is the master's rate, not the one in its own spec.
        info.sampleRate = rateOf(*d);
        if (!d->spec.dataSources.empty()) {
            info.dataSource = d->spec.dataSource;
            for (const auto& s : d->spec.dataSources) {
                if (s.id == d->spec.dataSource) {
                    info.dataSourceName = s.name;
                }
            }
        }
        info.isAggregate = d->aggregate;
        list.push_back(std::move(info));
    }
    return list;
}

// Unrolls the ring that record() fills, oldest frame first. With a capacity of 4 frames,
// playedStart 2 and playedCount 4, the slots are read in the order 2, 3, 0, 1.
std::vector<float> World::played(const std::string& uid) {
    Device* d = deviceByUID(uid);
    if (!d) {
        return {};
    }
    const UInt32 ch = d->outputChannels();
    std::vector<float> out;
    if (ch == 0 || d->played.empty()) {
        return out;
    }
    const std::size_t capacity = d->played.size() / ch;
    out.reserve(d->playedCount * ch);
    for (std::size_t i = 0; i < d->playedCount; ++i) {
        const std::size_t frame = (d->playedStart + i) % capacity;
        out.insert(out.end(), d->played.begin() + static_cast<long>(frame * ch),
                   d->played.begin() + static_cast<long>((frame + 1) * ch));
    }
    return out;
}

void World::clearPlayed(const std::string& uid) {
    // Only the indices are reset; the storage stays, and record() goes on filling it from slot 0.
    if (Device* d = deviceByUID(uid)) {
        d->playedStart = d->playedCount = 0;
    }
}

} // namespace halsim::detail
