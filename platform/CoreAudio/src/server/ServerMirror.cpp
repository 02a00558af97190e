// The world's copy of the server: its sinks are output devices, its sources other than sink monitors input
// devices, its defaults the world's, and the loopback device's clients the applications that play into it or
// record its monitor. The main loop's callbacks keep it current.

#include "ServerBackendImpl.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace halsim::detail {

namespace {

// A null list, a missing key and an empty value all come back as "", so callers need only test
// empty().
std::string prop(const pa_proplist* list, const char* key) {
    const char* v = list ? pa_proplist_gets(list, key) : nullptr;
    return v ? v : "";
}

// The profile is tested before the bus, since an HDMI output usually sits on the PCI bus: bus
// "pci" with profile "output:hdmi-stereo" gives HDMI, not built-in. The driver's name counts only
// when the bus decides nothing, so "module-null-sink.c" without a bus is virtual.
UInt32 transportOf(const pa_proplist* list, const char* driver) {
    const std::string bus = prop(list, "device.bus");
    const std::string profile = prop(list, "device.profile.name");
    if (profile.find("hdmi") != std::string::npos) {
        return kAudioDeviceTransportTypeHDMI;
    }
    if (bus == "usb") {
        return kAudioDeviceTransportTypeUSB;
    }
    if (bus == "bluetooth") {
        return kAudioDeviceTransportTypeBluetooth;
    }
    if (bus == "pci" || bus == "isa") {
        return kAudioDeviceTransportTypeBuiltIn;
    }
    if (driver && (std::strstr(driver, "null") || std::strstr(driver, "sine") || std::strstr(driver, "virtual"))) {
        return kAudioDeviceTransportTypeVirtual;
    }
    return kAudioDeviceTransportTypeUnknown;
}

// The channels are averaged into one scalar, with PA_VOLUME_NORM (65536) as 1.0: channels at 65536
// and 32768 average 49152, hence 0.75. The server allows amplification above the norm, which the
// clamp reports as 1.0.
Float32 scalarOf(const pa_cvolume& v) {
    return std::clamp(static_cast<Float32>(pa_cvolume_avg(&v)) / static_cast<Float32>(PA_VOLUME_NORM), 0.0f, 1.0f);
}

// A sink or source the mirror knows already: the server may have renamed it, changed a sink's volume or
// moved it to another rate.
void updateKnown(World& w, Device& d, const char* name, const char* description, uint32_t rate,
                 const pa_cvolume* volume = nullptr) {
    d.spec.name = description ? description : name;
    // Sources pass no volume, so theirs is left as the world has it.
    if (volume) {
        w.setVolume(d, scalarOf(*volume));
    }
    // A caller whose rate change is put off passes the device's present rate, which makes this
    // test false and leaves the rate alone.
    if (d.spec.sampleRate != rate) {
        d.spec.sampleRates = {static_cast<Float64>(rate)};
        w.setRate(d, rate);
    }
}

uint32_t rateOf(const Device& d) {
    return static_cast<uint32_t>(d.spec.sampleRate);
}

// What a new sink and a new source have alike: the server's name is the UID, its description the name.
template <typename Info> DeviceSpec specOf(const Info& i) {
    DeviceSpec spec;
    spec.uid = i.name;
    spec.name = i.description ? i.description : i.name;
    spec.manufacturer = prop(i.proplist, "device.vendor.name");
    spec.modelUID = prop(i.proplist, "device.product.name");
    spec.transport = transportOf(i.proplist, i.driver);
    spec.sampleRate = i.sample_spec.rate;
    return spec;
}

void sourceInfo(pa_context*, const pa_source_info* i, int eol, void* user);
void subscription(pa_context* c, pa_subscription_event_type_t t, uint32_t index, void* user);
// The sink-input and source-output events serve only the loopback device's client list; the other
// three keep the devices and the defaults current.
constexpr auto kSubscriptions = static_cast<pa_subscription_mask_t>(
    PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER |
    PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT);
// Dropping our reference does not cancel the request: libpulse holds its own until the answer, so
// the callback still runs. A null operation is a request that could not be sent.
void unref(pa_operation* op) {
    if (op) {
        pa_operation_unref(op);
    }
}

} // namespace

// Main-loop thread, on a new connection: the world fills again as the answers come, in the order of a start.
void ServerBackend::Impl::subscribe() {
    std::fprintf(stderr, "audio: the sound server is back\n");
    {
        // Undoes the mark that lost() set, before the first device is added again.
        std::lock_guard lock(mirror().mutex);
        mirror().setAudioSystemLost(false);
    }
    pa_context_set_subscribe_callback(context, subscription, this);
    // Subscribed before the lists are asked for, so a change made while they are on their way
    // still brings an event. Nothing here waits: this is the thread that delivers the answers, and
    // blocking it would stop them. The defaults come last, when the devices they name are already
    // in the world.
    unref(pa_context_subscribe(context, kSubscriptions, nullptr, nullptr));
    unref(pa_context_get_sink_info_list(context, pulse::sinkInfo, this));
    unref(pa_context_get_source_info_list(context, sourceInfo, this));
    unref(pulse::queryServer(context, this));
}

// Serves list answers and change events alike, so the sink may be new or known. Only a new one
// reaches the code after the early return.
void ServerBackend::Impl::sinkChanged(const pa_sink_info& i) {
    // A removal event carries just the index, so removed() needs this map to find the UID.
    sinkNames[i.index] = i.name;
    const bool loopback = std::strcmp(i.name, "OvrelBGMDevice") == 0 || !prop(i.proplist, kVersionKey).empty();
    if (loopback) {
        loopbackUID = i.name;
        loopbackSink = i.index;
        loopbackMonitor = i.monitor_source;
        ns::LockGuard lock(sourcesMutex);
        // Without a name from the server, its usual naming is assumed: "OvrelBGMDevice" gives
        // "OvrelBGMDevice.monitor". The lock ends with this block, before the world's lock is
        // taken.
        monitorOf[i.name] = i.monitor_source_name ? i.monitor_source_name : std::string(i.name) + ".monitor";
    }
    std::lock_guard lock(mirror().mutex);
    World& w = mirror();
    if (Device* d = w.deviceByUID(i.name)) {
        // While our streams run on the sink, the world keeps their rate: opened at 44100 and moved
        // by the server to 48000, rateNow() stores 48000 for later and returns false, and rateOf()
        // passes 44100 on. rateNow() needs the world's lock, which is held here.
        updateKnown(w, *d, i.name, i.description, rateNow(i.name, i.sample_spec.rate) ? i.sample_spec.rate : rateOf(*d),
                    &i.volume);
        return;
    }
    DeviceSpec spec = specOf(i);
    if (std::string model = prop(i.proplist, kModelKey); !model.empty()) {
        spec.modelUID = std::move(model);
    }
    spec.outputStreams = {i.sample_spec.channels};
    spec.volume = scalarOf(i.volume);
    spec.recordSeconds = 0;
    if (loopback) {
        spec.loopback = true;
        spec.inputStreams = {i.sample_spec.channels}; // its monitor
        // Only the exact value "1" lets the loopback device be the default; a missing property
        // means no.
        spec.canBeDefault = prop(i.proplist, kCanBeDefaultKey) == "1";
        const std::string version = prop(i.proplist, kVersionKey);
        if (!version.empty()) {
            spec.driverVersion = static_cast<SInt32>(std::strtol(version.c_str(), nullptr, 10));
        }
    }
    w.addDevice(spec);
    // The server may have named this sink as its default before the world had the device;
    // followDefaults() skipped it then and finds it now.
    followDefaults();
    if (loopback) {
        // Fine under the world's lock, because it only sends a request; publishClients() takes the
        // lock later, when the answers are in.
        refreshClients(); // applications may play into it already
    }
}

void ServerBackend::Impl::sourceChanged(const pa_source_info& i) {
    // Returning before sourceNames is filled also makes removed() ignore the monitor when it goes.
    if (i.monitor_of_sink != PA_INVALID_INDEX) {
        return; // what a sink plays is not a microphone
    }
    sourceNames[i.index] = i.name;
    std::lock_guard lock(mirror().mutex);
    World& w = mirror();
    if (Device* d = w.deviceByUID(i.name)) {
        updateKnown(w, *d, i.name, i.description,
                    rateNow(i.name, i.sample_spec.rate) ? i.sample_spec.rate : rateOf(*d));
        return;
    }
    DeviceSpec spec = specOf(i);
    spec.inputStreams = {i.sample_spec.channels};
    w.addDevice(spec);
    followDefaults();
}

void ServerBackend::Impl::serverChanged(const pa_server_info& i) {
    std::lock_guard lock(mirror().mutex);
    // The names are kept even if no such device is in the world yet, so that a later addition can
    // apply them.
    defaultSink = i.default_sink_name ? i.default_sink_name : "";
    defaultSource = i.default_source_name ? i.default_source_name : "";
    followDefaults();
}

// Under the world's lock.
void ServerBackend::Impl::followDefaults() {
    World& w = mirror();
    // A default without a device in the world is skipped, and the world's present default stays.
    if (AudioObjectID id = w.idForUID(defaultSink)) {
        w.setDefault(true, id, true);
    }
    if (AudioObjectID id = w.idForUID(defaultSource)) {
        w.setDefault(false, id, true);
    }
}

void ServerBackend::Impl::removed(bool sink, uint32_t index) {
    auto& names = sink ? sinkNames : sourceNames;
    auto it = names.find(index);
    // Indexes never recorded, such as those of sink monitors, or already cleared by lost(), end
    // here.
    if (it == names.end()) {
        return;
    }
    // Copied, because erasing the entry destroys the string it refers to.
    const std::string uid = it->second;
    names.erase(it);
    if (sink && uid == loopbackUID) {
        loopbackSink = loopbackMonitor = PA_INVALID_INDEX;
    }
    {
        ns::LockGuard lock(sourcesMutex);
        monitorOf.erase(uid);
    }
    // Picks only runs already marked gone; others play on. It comes before the world's lock
    // because it may wait up to 200 ms per run for a call to finish, and before removeDevice() so
    // that the call ends while the device still exists.
    endRuns([](const Run& run) { return run.gone.load(); }); // their streams on it ended: a last call may be on
    std::lock_guard lock(mirror().mutex);
    mirror().removeDevice(uid);
    followDefaults();
}

// libpulse calls this once per sink with eol 0, then once more with a non-zero eol and no sink.
// The signal wakes waitFor(), which tests its condition again, so extra signals do no harm.
void pulse::sinkInfo(pa_context*, const pa_sink_info* i, int eol, void* user) {
    auto* impl = static_cast<ServerBackend::Impl*>(user);
    if (eol == 0 && i) {
        impl->sinkChanged(*i);
    }
    pa_threaded_mainloop_signal(impl->loop, 0);
}

namespace {

void sourceInfo(pa_context*, const pa_source_info* i, int eol, void* user) {
    auto* impl = static_cast<ServerBackend::Impl*>(user);
    if (eol == 0 && i) {
        impl->sourceChanged(*i);
    }
    pa_threaded_mainloop_signal(impl->loop, 0);
}

struct ServerQuery : Pending {
    ServerQuery(ServerBackend::Impl* i, uint64_t w) : impl(i), writes(w) {}
    ServerBackend::Impl* impl;
    uint64_t writes; // our writes of the defaults when the query was sent
};

void serverInfo(pa_context*, const pa_server_info* i, void* user) {
    auto* query = static_cast<ServerQuery*>(user);
    // Copied out first: done() below destroys the query, and the signal still needs the Impl.
    ServerBackend::Impl* impl = query->impl;
    // A query sent at count 3 is dropped if runSuccess() has raised the count to 4 meanwhile; the
    // query that runSuccess() sends afterwards carries 4 and passes.
    if (i && query->writes == impl->defaultWrites) {
        impl->serverChanged(*i);
    }
    impl->done(query);
    pa_threaded_mainloop_signal(impl->loop, 0);
}

} // namespace

// Call under the main loop's lock, which guards both the count and the pending list. The caller
// owns the returned reference and must unref it; null means no callback will come, so the query is
// released at once.
pa_operation* pulse::queryServer(pa_context* c, ServerBackend::Impl* impl) {
    auto* query = impl->keep(std::make_unique<ServerQuery>(impl, impl->defaultWrites));
    pa_operation* op = pa_context_get_server_info(c, serverInfo, query);
    if (!op) {
        impl->done(query);
    }
    return op;
}

namespace {

void subscription(pa_context* c, pa_subscription_event_type_t t, uint32_t index, void* user) {
    auto* impl = static_cast<ServerBackend::Impl*>(user);
    const auto facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto type = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    pa_operation* op = nullptr;
    if (facility == PA_SUBSCRIPTION_EVENT_SINK || facility == PA_SUBSCRIPTION_EVENT_SOURCE) {
        const bool sink = facility == PA_SUBSCRIPTION_EVENT_SINK;
        if (type == PA_SUBSCRIPTION_EVENT_REMOVE) {
            // A removed object can no longer be queried, so its index must do. New and changed
            // ones share the query below.
            impl->removed(sink, index);
        } else if (sink) {
            op = pa_context_get_sink_info_by_index(c, index, pulse::sinkInfo, impl);
        } else {
            op = pa_context_get_source_info_by_index(c, index, sourceInfo, impl);
        }
    } else if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
        op = pulse::queryServer(c, impl);
    } else if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT || facility == PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT) {
        // The event's index is not used: every change of a stream starts a whole new scan.
        impl->refreshClients();
    }
    if (op) {
        pa_operation_unref(op);
    }
}

// An application as the driver names its clients: its ID where it gives one, else its program.
std::string clientName(const pa_proplist* list) {
    for (const char* key : {PA_PROP_APPLICATION_ID, PA_PROP_APPLICATION_PROCESS_BINARY, PA_PROP_APPLICATION_NAME}) {
        if (std::string v = prop(list, key); !v.empty()) {
            return v;
        }
    }
    return {};
}

// One scan passes through two requests, first the sink inputs, then the source outputs, and stays
// in the pending list until the second ends. Each refresh has its own, so overlapping scans do not
// mix their names.
struct ClientScan : Pending {
    explicit ClientScan(ServerBackend::Impl* i) : impl(i) {}
    ServerBackend::Impl* impl;
    std::vector<std::string> clients;
    void add(const pa_proplist* list) {
        const std::string name = clientName(list);
        // An application that both plays and records is listed once, at the place where it was
        // first seen.
        if (!name.empty() && std::find(clients.begin(), clients.end(), name) == clients.end()) {
            clients.push_back(name);
        }
    }
};

void sourceOutputs(pa_context*, const pa_source_output_info* i, int eol, void* user) {
    auto* scan = static_cast<ClientScan*>(user);
    if (eol == 0 && i) {
        // The index is read as the answer arrives, so a loopback device that went during the scan
        // matches no stream; without the second test, a stream with an invalid source index would
        // match.
        if (i->source == scan->impl->loopbackMonitor && scan->impl->loopbackMonitor != PA_INVALID_INDEX) {
            scan->add(i->proplist);
        }
        return;
    }
    scan->impl->publishClients(std::move(scan->clients));
    scan->impl->done(scan);
}

void sinkInputs(pa_context* c, const pa_sink_input_info* i, int eol, void* user) {
    auto* scan = static_cast<ClientScan*>(user);
    if (eol == 0 && i) {
        if (i->sink == scan->impl->loopbackSink && scan->impl->loopbackSink != PA_INVALID_INDEX) {
            scan->add(i->proplist);
        }
        return;
    }
    // The scan is handed on rather than released. If the second request cannot be sent, nothing is
    // published and the previous client list stands.
    if (pa_operation* op = pa_context_get_source_output_info_list(c, sourceOutputs, scan)) {
        pa_operation_unref(op);
    } else {
        scan->impl->done(scan);
    }
}

} // namespace

void ServerBackend::Impl::refreshClients() {
    if (loopbackSink == PA_INVALID_INDEX) {
        return;
    }
    auto* scan = keep(std::make_unique<ClientScan>(this));
    if (pa_operation* op = pa_context_get_sink_input_info_list(context, sinkInputs, scan)) {
        pa_operation_unref(op);
    } else {
        done(scan);
    }
}

void ServerBackend::Impl::publishClients(std::vector<std::string> clients) {
    std::lock_guard lock(mirror().mutex);
    Device* d = mirror().deviceByUID(loopbackUID);
    // The device may have gone during the scan. Listeners are told only when the list differs,
    // order included.
    if (d && d->clients != clients) {
        d->clients = std::move(clients);
        mirror().notifier.changed(d->id, kOvrelDevicePropertyClientsDoingIO, 0, true);
    }
}

// Sends the same requests as subscribe(), but waits for each, so it must run on a thread other
// than the main loop's. Each wait gives up after kRequestDeadline, and the next request is still
// tried.
void ServerBackend::Impl::sync() {
    pulse::Waiter subscribed{loop};
    pa_threaded_mainloop_lock(loop);
    pa_context_set_subscribe_callback(context, subscription, this);
    wait(pa_context_subscribe(context, kSubscriptions, pulse::successCallback, &subscribed));
    // Listed first, so that after a kill the output the loopback device replaced is the first real output: the
    // one the start-up repair gives the sound back to.
    if (const std::string replaced = replacedOutput(); !replaced.empty()) {
        wait(pa_context_get_sink_info_by_name(context, replaced.c_str(), pulse::sinkInfo, this));
    }
    wait(pa_context_get_sink_info_list(context, pulse::sinkInfo, this));
    wait(pa_context_get_source_info_list(context, sourceInfo, this));
    wait(pulse::queryServer(context, this));
    // An empty name means that no default is known, which proves nothing, so the record is kept
    // for a later start.
    if (!defaultSink.empty() && defaultSink != loopbackUID) {
        forgetReplacedOutput(); // the default was given back, by whomever: nothing left to repair
    }
    pa_threaded_mainloop_unlock(loop);
}

} // namespace halsim::detail
