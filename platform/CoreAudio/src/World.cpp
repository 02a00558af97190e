#include "World.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace halsim::detail {

namespace {

enum class Type { u32, f32, f64, ref, u32s, ranges, bufferList, asbd, translation, qualifiedU32 };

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

constexpr UInt32 sizeOfRef = sizeof(CFTypeRef);

bool anyScope(AudioObjectPropertyScope s) {
    return s == kAudioObjectPropertyScopeGlobal || s == kAudioObjectPropertyScopeInput ||
           s == kAudioObjectPropertyScopeOutput;
}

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
        return static_cast<UInt32>(offsetof(AudioBufferList, mBuffers) + p.u32s.size() * sizeof(AudioBuffer));
    case Type::asbd:
        return sizeof(AudioStreamBasicDescription);
    case Type::translation:
        return sizeof(AudioValueTranslation);
    }
    return 0;
}

CFStringRef str(const std::string& s) {
    return CFStringCreate(s);
}

} // namespace

UInt64 monotonicNanos() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<UInt64>(ts.tv_sec) * 1000000000ull + static_cast<UInt64>(ts.tv_nsec);
}

UInt32 Device::inputChannels() const {
    UInt32 n = 0;
    for (const auto& s : input) {
        n += s.channels;
    }
    return n;
}

UInt32 Device::outputChannels() const {
    UInt32 n = 0;
    for (const auto& s : output) {
        n += s.channels;
    }
    return n;
}

void FrameHistory::reset(std::size_t capacityFrames, UInt32 channels) {
    capacity_ = std::max<std::size_t>(capacityFrames, 1);
    channels_ = channels;
    data_.assign(capacity_ * channels_, 0.0f);
    validFrom_ = validTo_ = 0;
}

void FrameHistory::clear(SInt64 from, SInt64 to) {
    if (channels_ == 0 || to <= from) {
        return;
    }
    if (from > validTo_ || validTo_ - validFrom_ <= 0) {
        validFrom_ = from; // a gap: nothing before it is known
    }
    from = std::max(from, to - static_cast<SInt64>(capacity_));
    for (SInt64 f = from; f < to; ++f) {
        float* frame = &data_[static_cast<std::size_t>(f % static_cast<SInt64>(capacity_)) * channels_];
        std::fill(frame, frame + channels_, 0.0f);
    }
    validTo_ = std::max(validTo_, to);
    validFrom_ = std::max(validFrom_, validTo_ - static_cast<SInt64>(capacity_));
}

void FrameHistory::add(SInt64 frame, UInt32 channel, float value) {
    if (frame < validFrom_ || frame >= validTo_ || channel >= channels_ || frame < 0) {
        return;
    }
    data_[static_cast<std::size_t>(frame % static_cast<SInt64>(capacity_)) * channels_ + channel] += value;
}

float FrameHistory::at(SInt64 frame, UInt32 channel) const {
    if (frame < validFrom_ || frame >= validTo_ || channels_ == 0 || frame < 0) {
        return 0.0f;
    }
    return data_[static_cast<std::size_t>(frame % static_cast<SInt64>(capacity_)) * channels_ + channel % channels_];
}

World& World::shared() {
    static World* world = [] {
        auto* w = new World();
        std::atexit([] { World::shared().shutdown(); });
        return w;
    }();
    return *world;
}

World::World() {
    engine_ = std::thread([this] { engineLoop(); });
    const char* path = std::getenv("OVREL_SIM_AUDIO_WORLD");
    std::string text;
    if (path && *path) {
        std::FILE* f = std::fopen(path, "rb");
        if (f) {
            char buffer[4096];
            std::size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
                text.append(buffer, n);
            }
            std::fclose(f);
        }
    }
    std::lock_guard lock(mutex);
    try {
        reset(text, path ? path : "");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "audio world: %s; using the built-in world\n", e.what());
        reset("", "");
    }
}

void World::shutdown() {
    {
        std::lock_guard lock(wakeMutex_);
        stopping_ = true;
        ++wakeGeneration_;
    }
    wakeCondition_.notify_all();
    if (engine_.joinable()) {
        if (std::this_thread::get_id() == engine_.get_id()) {
            engine_.detach();
        } else {
            engine_.join();
        }
    }
    notifier.shutdown();
    std::lock_guard lock(mutex);
    for (auto& [id, d] : devices_) {
        d->wav.reset();
    }
}

// ---------------------------------------------------------------------------------------------------------
// Object model

Device* World::device(AudioObjectID id) {
    auto it = devices_.find(id);
    return it == devices_.end() ? nullptr : it->second.get();
}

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
        UInt32 first = 0;
        for (const auto& uid : d.subUIDs) {
            Device* sub = deviceByUID(uid);
            if (!sub) {
                continue;
            }
            for (std::size_t i = 0; i < sub->input.size(); ++i) {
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
    if (spec.uid.empty() || deviceByUID(spec.uid)) {
        return 0;
    }
    auto d = std::make_unique<Device>();
    d->id = newID();
    d->serial = nextSerial_++;
    d->spec = spec;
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
    Device& ref = *d;
    devices_[d->id] = std::move(d);
    buildStreams(ref);
    ref.history.reset(static_cast<std::size_t>(ref.spec.sampleRate * 4.0) + 8192, ref.outputChannels());
    if (!ref.spec.recordWavPath.empty() && ref.outputChannels() > 0) {
        ref.wav = std::make_unique<WavWriter>(ref.spec.recordWavPath, ref.spec.sampleRate, ref.outputChannels());
    }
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

bool World::removeDevice(const std::string& uid) {
    Device* d = deviceByUID(uid);
    if (!d) {
        return false;
    }
    const AudioObjectID id = d->id;
    deviceRemoved(*d);
    devices_.erase(id);
    // Aggregates keep their place but lose the streams of a missing sub-device.
    for (auto& [aid, a] : devices_) {
        if (a->aggregate && std::find(a->subUIDs.begin(), a->subUIDs.end(), uid) != a->subUIDs.end()) {
            buildStreams(*a);
        }
    }
    notifier.changed(kAudioObjectSystemObject, kAudioHardwarePropertyDevices, 0, true);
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
    const bool allowed = rate == d.spec.sampleRate || std::find(rates.begin(), rates.end(), rate) != rates.end();
    if (!allowed || !(rate > 0)) {
        return kAudioDeviceUnsupportedFormatError;
    }
    if (rate == d.spec.sampleRate) {
        return noErr;
    }
    reanchor(d, now());
    d.spec.sampleRate = rate;
    d.history.reset(static_cast<std::size_t>(rate * 4.0) + 8192, d.outputChannels());
    notifier.changed(d.id, kAudioDevicePropertyNominalSampleRate, 0, true);
    for (auto& [id, a] : devices_) {
        if (a->aggregate && a->masterUID == d.spec.uid) {
            notifier.changed(a->id, kAudioDevicePropertyNominalSampleRate, 0, true);
        }
    }
    persist();
    wake();
    return noErr;
}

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

std::vector<std::string> World::clientsOf(const Device& d) {
    std::vector<std::string> clients;
    auto addClient = [&](const std::string& id) {
        if (std::find(clients.begin(), clients.end(), id) == clients.end()) {
            clients.push_back(id);
        }
    };
    for (const auto& [appID, app] : apps_) {
        if (app.device == d.id) {
            addClient(app.bundleID);
        }
    }
    bool ownIO = !d.procs.empty();
    for (const auto& [id, other] : devices_) {
        if (other->aggregate && !other->procs.empty() &&
            std::find(other->subUIDs.begin(), other->subUIDs.end(), d.spec.uid) != other->subUIDs.end()) {
            ownIO = true;
        }
    }
    if (ownIO && !processBundleID_.empty()) {
        addClient(processBundleID_);
    }
    return clients;
}

void World::updateClients() {
    for (auto& [id, d] : devices_) {
        if (!d->spec.loopback) {
            continue;
        }
        auto clients = clientsOf(*d);
        if (clients != d->clients) {
            d->clients = std::move(clients);
            notifier.changed(id, kOvrelDevicePropertyClientsDoingIO, 0, true);
        }
    }
}

void World::appsFollowDefault() {
    for (auto& [id, app] : apps_) {
        if (app.device != defaultOutput_) {
            app.device = defaultOutput_;
            if (Device* d = device(app.device)) {
                setTicking(*d);
            }
        }
    }
    for (auto& [id, d] : devices_) {
        setTicking(*d);
    }
}

AppID World::startApp(const std::string& bundleID, const SignalSpec& signal) {
    const AppID id = nextApp_++;
    App app{bundleID, Signal(signal), defaultOutput_, static_cast<double>(now())};
    apps_[id] = std::move(app);
    if (Device* d = device(defaultOutput_)) {
        setTicking(*d);
    }
    updateClients();
    wake();
    return id;
}

void World::stopApp(AppID id) {
    auto it = apps_.find(id);
    if (it == apps_.end()) {
        return;
    }
    const AudioObjectID dev = it->second.device;
    apps_.erase(it);
    if (Device* d = device(dev)) {
        setTicking(*d);
    }
    updateClients();
}

AudioObjectID World::appDevice(AppID id) {
    auto it = apps_.find(id);
    return it == apps_.end() ? 0 : it->second.device;
}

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
    if (Device* d = deviceByUID(uid)) {
        d->playedStart = d->playedCount = 0;
    }
}

void World::failNext(AudioObjectID object, AudioObjectPropertySelector selector, Operation op, OSStatus status) {
    faults_.push_back(Fault{object, selector, op, status});
}

void World::recordPropertyCalls(bool on) {
    recordingCalls_ = on;
    if (on) {
        calls_.clear();
    }
}

void World::recordCall(PropertyCall::Kind kind, AudioObjectID object, AudioObjectPropertySelector selector,
                       OSStatus status) {
    if (recordingCalls_) {
        calls_.push_back(PropertyCall{kind, object, selector, status});
    }
}

void World::clearFaults() {
    faults_.clear();
}

OSStatus World::takeFault(AudioObjectID object, AudioObjectPropertySelector selector, Operation op) {
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->object == object && it->selector == selector && (it->op == op || it->op == Operation::any)) {
            const OSStatus status = it->status;
            faults_.erase(it);
            return status;
        }
    }
    return noErr;
}

// ---------------------------------------------------------------------------------------------------------
// Properties

namespace {

struct Lookup {
    OSStatus status = noErr;
    Property p;
};

} // namespace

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
    OSStatus status = get(id, a, qSize, q, &size, nullptr);
    if (status == noErr) {
        *out = size;
    }
    return status;
}

bool World::has(AudioObjectID id, const AudioObjectPropertyAddress& a) {
    Boolean ignored = false;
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
    if (OSStatus fault = takeFault(id, a.mSelector, out ? Operation::get : Operation::size)) {
        return fault;
    }
    if (id == kAudioObjectSystemObject &&
        (a.mSelector == kAudioHardwarePropertyDevices || a.mSelector == kAudioHardwarePropertyTranslateUIDToDevice)) {
        rescanPlugIns(true);
    }
    // The two properties that take a qualifier or an in-out record.
    if (id == kAudioObjectSystemObject && a.mSelector == kAudioHardwarePropertyTranslateUIDToDevice) {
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
        auto* t = static_cast<AudioValueTranslation*>(out);
        if (!t->mInputData || t->mInputDataSize != 4 || !t->mOutputData || t->mOutputDataSize != sizeOfRef) {
            return kAudioHardwareBadPropertySizeError;
        }
        UInt32 source = 0;
        std::memcpy(&source, t->mInputData, 4);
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
    auto u32 = [&] {
        UInt32 v = 0;
        std::memcpy(&v, data, 4);
        return v;
    };
    if (id == kAudioObjectSystemObject) {
        if (size != 4) {
            return kAudioHardwareBadPropertySizeError;
        }
        return setDefault(a.mSelector == kAudioHardwarePropertyDefaultOutputDevice, u32(), false);
    }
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
        if (frames < 16 || frames > 4096) {
            return kAudioHardwareIllegalOperationError;
        }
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
    if (!has(id, a)) {
        return (id == kAudioObjectSystemObject || device(id) || streams_.count(id)) ? kAudioHardwareUnknownPropertyError
                                                                                    : kAudioHardwareBadObjectError;
    }
    notifier.add(id, a, proc, clientData);
    return noErr;
}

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
            p.type = Type::qualifiedU32;
            return l;
        default:
            return unknown();
        }
    }
    if (auto it = streams.find(id); it != streams.end()) {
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
            for (const auto& s : list) {
                if (s.id == id) {
                    ch = s.channels;
                }
            }
            p.type = Type::asbd;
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
        p.u32 = d->aggregate ? kAudioDeviceTransportTypeAggregate : s.transport;
        return l;
    case kAudioDevicePropertyDeviceIsAlive:
        p.type = Type::u32;
        p.u32 = 1;
        return l;
    case kAudioDevicePropertyDeviceIsRunningSomewhere:
        p.type = Type::u32;
        p.u32 = d->ticking ? 1 : 0;
        return l;
    case kAudioDevicePropertyStreams:
        p.type = Type::u32s;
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
        if (d->aggregate || rates.empty()) {
            rates = {rateOf(*d)};
        }
        for (Float64 r : rates) {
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
            p.settable = s.dataSources.size() > 1;
        } else if (a.mSelector == kAudioDevicePropertyDataSources) {
            p.type = Type::u32s;
            for (const auto& ds : s.dataSources) {
                p.u32s.push_back(ds.id);
            }
        } else {
            p.type = Type::translation;
        }
        return l;
    case kOvrelDevicePropertyClientsDoingIO: {
        if (!s.loopback) {
            return unknown();
        }
        p.type = Type::ref;
        std::vector<CFTypeRef> ids;
        for (const auto& c : d->clients) {
            ids.push_back(str(c));
        }
        p.ref = std::make_shared<const CFArray>(std::move(ids));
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
        std::vector<CFTypeRef> uids;
        for (const auto& u : d->subUIDs) {
            uids.push_back(str(u));
        }
        p.ref = std::make_shared<const CFArray>(std::move(uids));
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

// ---------------------------------------------------------------------------------------------------------
// Aggregate devices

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
            if (auto dict = CFCast<CFDictionary>(item)) {
                if (auto s = CFCast<CFString>(dict->value(str(kAudioSubDeviceUIDKey)))) {
                    subUID = s->string();
                }
            } else if (auto s = CFCast<CFString>(item)) {
                subUID = s->string();
            }
            Device* sub = deviceByUID(subUID);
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
    deviceRemoved(*d);
    devices_.erase(id);
    notifier.changed(kAudioObjectSystemObject, kAudioHardwarePropertyDevices, 0, true);
    updateClients();
    persist();
    return noErr;
}

// ---------------------------------------------------------------------------------------------------------
// Clock

const Device& World::clockOf(const Device& d) {
    if (d.aggregate) {
        if (Device* master = deviceByUID(d.masterUID)) {
            return *master;
        }
    }
    return d;
}

Float64 World::rateOf(const Device& d) {
    const Device& c = clockOf(d);
    return c.aggregate ? 44100.0 : c.spec.sampleRate;
}

UInt32 World::bufferOf(const Device& d) {
    const Device& c = clockOf(d);
    return c.aggregate ? 512 : c.spec.bufferFrames;
}

double World::frameAt(const Device& d, double host) {
    const Device& c = clockOf(d);
    return c.anchorFrame + (host - c.anchorHost) * rateOf(c) / 1e9;
}

double World::hostAt(const Device& d, double frame) {
    const Device& c = clockOf(d);
    return c.anchorHost + (frame - c.anchorFrame) * 1e9 / rateOf(c);
}

void World::reanchor(Device& d, double host) {
    d.anchorFrame = frameAt(d, host);
    d.anchorHost = host;
}

void World::useManualClock(bool manual) {
    if (manual == manual_) {
        return;
    }
    const double before = now();
    manual_ = manual;
    manualNow_ = before;
    const double after = manual ? before : static_cast<double>(monotonicNanos());
    // Keep every device clock continuous across the switch.
    for (auto& [id, d] : devices_) {
        d->anchorHost += after - before;
    }
    for (auto& [id, app] : apps_) {
        app.startHost += after - before;
    }
    epoch_ += after - before;
    wake();
}

bool World::manualClock() {
    return manual_;
}

UInt64 World::now() {
    return manual_ ? static_cast<UInt64>(manualNow_) : monotonicNanos();
}

} // namespace halsim::detail
