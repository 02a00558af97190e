// The backend's start-up (the world emptied to mirror the server, the driver's folder, the first
// connection) and the property writes that go to the server: the defaults and the volume.

#include "ServerBackendImpl.h"

#include <CoreAudio/HostTime.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace halsim::detail {

ServerBackend::ServerBackend() : impl_(std::make_unique<Impl>()) {
    {
        std::lock_guard lock(mirror().mutex);
        World& w = mirror();
        w.mirrorsServer = true;
        w.reset(R"({"devices": []})", "");
    }
    // Where the loopback driver's installer puts the bundle (install_ovrel_bgm.sh has the same order). The
    // environment is read once, at start-up.
    // NOLINTBEGIN(concurrency-mt-unsafe)
    const char* plugins = std::getenv("OVREL_SIM_AUDIO_PLUGINS");
    const char* worldFile = std::getenv("OVREL_SIM_AUDIO_WORLD");
    const char* data = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    if (plugins && *plugins) {
        impl_->pluginFolder = plugins;
    } else if (worldFile && *worldFile) {
        impl_->pluginFolder = std::string(worldFile) + ".plugins";
    } else if (data && *data) {
        impl_->pluginFolder = std::string(data) + "/ovrel/audio-plugins";
    } else if (home && *home) {
        impl_->pluginFolder = std::string(home) + "/.local/share/ovrel/audio-plugins";
    }
    // NOLINTEND(concurrency-mt-unsafe)
    if (impl_->connect()) {
        impl_->sync();
    }
}

ServerBackend* ServerBackend::fromEnvironment() {
    const char* name = std::getenv("OVREL_AUDIO_BACKEND"); // NOLINT(concurrency-mt-unsafe)
    if (!name || !*name || std::strcmp(name, "sim") == 0) {
        return nullptr;
    }
    if (std::strcmp(name, "pulse") != 0) {
        std::fprintf(stderr, "audio: unknown OVREL_AUDIO_BACKEND=%s (pulse or sim); using the simulated world\n", name);
        return nullptr;
    }
    return new ServerBackend(); // lives for the whole process, as the world does
}

OSStatus ServerBackend::set(AudioObjectID id, const AudioObjectPropertyAddress& a, UInt32 size, const void* data) {
    Impl& s = *impl_;
    World& w = mirror();
    const bool isDefault =
        id == kAudioObjectSystemObject && (a.mSelector == kAudioHardwarePropertyDefaultOutputDevice ||
                                           a.mSelector == kAudioHardwarePropertyDefaultInputDevice);
    const bool isVolume = a.mSelector == kAudioHardwareServiceDeviceProperty_VirtualMasterVolume;
    if (!isDefault && !isVolume) {
        std::lock_guard lock(w.mutex);
        return w.set(id, a, size, data);
    }
    std::string uid;
    UInt32 channels = 0;
    Float32 volume = 0;
    const bool output = a.mSelector == kAudioHardwarePropertyDefaultOutputDevice;
    bool toLoopback = false;
    std::string replaced;      // the real output the loopback device takes the default from
    bool fromLoopback = false; // the default goes back from the loopback device
    {
        std::lock_guard lock(w.mutex);
        Boolean canSet = false;
        if (OSStatus status = w.settable(id, a, &canSet)) {
            return status;
        }
        if (!canSet) {
            return kAudioHardwareIllegalOperationError;
        }
        if (!data) {
            return paramErr;
        }
        if (size != 4) {
            return kAudioHardwareBadPropertySizeError;
        }
        if (isDefault) {
            AudioObjectID target = 0;
            std::memcpy(&target, data, 4);
            Device* d = w.device(target);
            if (!d) {
                return kAudioHardwareBadDeviceError;
            }
            if ((output ? d->outputChannels() : d->inputChannels()) == 0 || d->aggregate) {
                return kAudioHardwareIllegalOperationError;
            }
            if (output && d->spec.loopback && d->spec.enforceCanBeDefault && !d->spec.canBeDefault) {
                return kAudioHardwareIllegalOperationError; // the driver refuses until it is told it may
            }
            if (!output && d->spec.loopback) {
                return kAudioHardwareIllegalOperationError; // the server's defaults are sinks and real sources
            }
            uid = d->spec.uid;
            id = target;
            if (output) {
                AudioObjectID current = 0;
                UInt32 currentSize = sizeof current;
                const AudioObjectPropertyAddress currentAddress{kAudioHardwarePropertyDefaultOutputDevice,
                                                                kAudioObjectPropertyScopeGlobal,
                                                                kAudioObjectPropertyElementMain};
                if (w.get(kAudioObjectSystemObject, currentAddress, 0, nullptr, &currentSize, &current) == noErr) {
                    if (const Device* c = w.device(current)) {
                        toLoopback = d->spec.loopback && !c->spec.loopback;
                        fromLoopback = !d->spec.loopback && c->spec.loopback;
                        replaced = c->spec.uid;
                    }
                }
            }
        } else {
            std::memcpy(&volume, data, 4);
            if (std::isnan(volume)) {
                return kAudioHardwareIllegalOperationError;
            }
            volume = std::clamp(volume, 0.0f, 1.0f);
            Device* d = w.device(id);
            uid = d->spec.uid;
            channels = d->outputChannels();
        }
    }
    bool ok = false;
    if (isDefault) {
        ok = s.runSuccess(output ? pa_context_set_default_sink : pa_context_set_default_source, uid);
    } else if (s.ready) {
        pa_cvolume v;
        pa_cvolume_set(&v, static_cast<unsigned>(std::clamp<UInt32>(channels, 1, PA_CHANNELS_MAX)),
                       static_cast<pa_volume_t>(std::lround(volume * PA_VOLUME_NORM)));
        pulse::Waiter waiter{s.loop};
        pa_threaded_mainloop_lock(s.loop);
        s.wait(pa_context_set_sink_volume_by_name(s.context, uid.c_str(), &v, pulse::successCallback, &waiter));
        pa_threaded_mainloop_unlock(s.loop);
        ok = waiter.success;
    }
    if (!ok) {
        return kAudioHardwareUnspecifiedError;
    }
    if (toLoopback) {
        s.rememberReplacedOutput(replaced);
    } else if (fromLoopback) {
        s.forgetReplacedOutput();
    }
    // The world follows at once; the server's own event then finds it current and notifies nobody twice.
    std::lock_guard lock(w.mutex);
    if (isDefault) {
        if (output) {
            s.defaultSink = uid;
        } else {
            s.defaultSource = uid;
        }
        return w.setDefault(output, id, true);
    }
    if (Device* d = w.device(id)) {
        w.setVolume(*d, volume);
    }
    return noErr;
}

namespace {

// How soon after losing the server the backend tries to reach it again, and again after each failure.
constexpr pa_usec_t kReconnectDelay = 500 * PA_USEC_PER_MSEC;

void contextState(pa_context*, void* user) {
    static_cast<ServerBackend::Impl*>(user)->contextChanged();
}

} // namespace

void pulse::successCallback(pa_context*, int success, void* user) {
    auto* w = static_cast<Waiter*>(user);
    w->success = success != 0;
    pa_threaded_mainloop_signal(w->loop, 0);
}

bool ServerBackend::Impl::wait(pa_operation* op) {
    if (!op) {
        return false;
    }
    const bool answered = waitFor([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    if (!answered) {
        pa_operation_cancel(op); // its callback never runs: what it points to may go
    }
    pa_operation_unref(op);
    return answered;
}

bool ServerBackend::Impl::runSuccess(pa_operation* (*start)(pa_context*, const char*, pa_context_success_cb_t, void*),
                                     const std::string& name) {
    if (!ready) {
        return false;
    }
    pulse::Waiter w{loop};
    pa_threaded_mainloop_lock(loop);
    ++defaultWrites;
    wait(start(context, name.c_str(), pulse::successCallback, &w));
    // Whatever the outcome, the defaults are looked at afresh: a change by another client meanwhile was
    // dropped with the stale answers.
    if (pa_operation* op = pulse::queryServer(context, this)) {
        pa_operation_unref(op);
    }
    pa_threaded_mainloop_unlock(loop);
    return w.success;
}

bool ServerBackend::Impl::connect() {
    loop = pa_threaded_mainloop_new();
    if (!loop) {
        return false;
    }
    const char* program = program_invocation_short_name;
    context = pa_context_new(pa_threaded_mainloop_get_api(loop), program && *program ? program : "recorder");
    if (!context) {
        return false;
    }
    pa_context_set_state_callback(context, contextState, this);
    pa_threaded_mainloop_lock(loop);
    bool ok = pa_threaded_mainloop_start(loop) == 0 &&
              pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) == 0;
    ok = ok && waitFor([this] {
             const pa_context_state_t state = pa_context_get_state(context);
             return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
         });
    ok = ok && pa_context_get_state(context) == PA_CONTEXT_READY;
    if (!ok) {
        std::fprintf(stderr, "audio: cannot reach the sound server: %s; no audio devices until it answers\n",
                     pa_strerror(pa_context_errno(context)));
    }
    ready = ok;
    // From now on the main loop's thread owns the connection: a lost one is tried again until it comes back.
    reconnects = true;
    if (!ok) {
        scheduleReconnect();
    }
    pa_threaded_mainloop_unlock(loop);
    return ok;
}

void ServerBackend::Impl::contextChanged() {
    pa_threaded_mainloop_signal(loop, 0);
    if (!reconnects) {
        return; // the first connection: connect() waits for it
    }
    const pa_context_state_t state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY && !ready) {
        ready = true;
        subscribe();
    } else if (!PA_CONTEXT_IS_GOOD(state)) {
        lost();
        scheduleReconnect();
    }
}

// Main-loop thread. The context fails before its streams do, so the runs end here, then the devices go, as
// unplugged ones do: no proc is called once its device is gone.
void ServerBackend::Impl::lost() {
    const bool was = ready.exchange(false);
    if (was) {
        std::fprintf(stderr, "audio: lost the sound server: %s; its devices are gone until it is back\n",
                     pa_strerror(pa_context_errno(context)));
    }
    pending.clear(); // the context's operations were cancelled with it: no callback comes for them
    std::vector<std::string> uids;
    for (auto* names : {&sinkNames, &sourceNames}) {
        for (const auto& [index, uid] : *names) {
            uids.push_back(uid);
        }
        names->clear();
    }
    loopbackSink = loopbackMonitor = PA_INVALID_INDEX;
    defaultSink.clear();
    defaultSource.clear();
    {
        std::lock_guard lock(sourcesMutex);
        monitorOf.clear();
    }
    endRuns([](const Run&) { return true; });
    std::lock_guard lock(mirror().mutex);
    mirror().setAudioSystemLost(true); // before the devices go: their users tell this from an unplug
    for (const auto& uid : uids) {
        mirror().removeDevice(uid);
    }
}

void ServerBackend::Impl::scheduleReconnect() {
    if (reconnectDue) {
        return;
    }
    reconnectDue = true;
    pa_time_event* timer = pa_context_rttime_new(
        context, pa_rtclock_now() + kReconnectDelay,
        [](pa_mainloop_api* api, pa_time_event* e, const struct timeval*, void* user) {
            api->time_free(e);
            static_cast<ServerBackend::Impl*>(user)->reconnect();
        },
        this);
    if (!timer) {
        reconnectDue = false;
        std::fprintf(stderr, "audio: cannot schedule a new connection to the sound server\n");
    }
}

// Main-loop thread: a new context in place of the failed one; contextChanged() takes it from there.
void ServerBackend::Impl::reconnect() {
    reconnectDue = false;
    if (ready) {
        return; // a first connection that was slow has come up meanwhile
    }
    pa_context* old = context;
    const char* program = program_invocation_short_name;
    pa_context* fresh = pa_context_new(pa_threaded_mainloop_get_api(loop), program && *program ? program : "recorder");
    if (!fresh) {
        scheduleReconnect();
        return;
    }
    context = fresh;
    pa_context_set_state_callback(old, nullptr, nullptr);
    pa_context_set_subscribe_callback(old, nullptr, nullptr);
    pa_context_disconnect(old);
    pa_context_unref(old); // the streams of runs not yet stopped keep it alive until they are closed
    pa_context_set_state_callback(context, contextState, this);
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) != 0) {
        scheduleReconnect();
    }
}

OSStatus ServerBackend::createProc(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                                   AudioDeviceIOBlock block, AudioDeviceIOProcID* out) {
    if (!out || (!proc && !block)) {
        return paramErr;
    }
    {
        std::lock_guard lock(mirror().mutex);
        if (!mirror().device(device)) {
            return kAudioHardwareBadDeviceError;
        }
    }
    auto* record = new OpaqueAudioDeviceIOProcID{device, proc, clientData, std::move(block), false, false};
    std::lock_guard lock(impl_->ioMutex);
    impl_->procs[record] = device;
    *out = record;
    return noErr;
}

OSStatus ServerBackend::destroyProc(AudioObjectID device, AudioDeviceIOProcID proc) {
    if (!proc) {
        return paramErr;
    }
    {
        std::lock_guard lock(impl_->ioMutex);
        if (!impl_->created(device, proc)) {
            return kAudioHardwareBadDeviceError;
        }
    }
    stopProc(device, proc);
    std::lock_guard lock(impl_->ioMutex);
    impl_->procs.erase(proc);
    if (auto run = impl_->running.find(device); run != impl_->running.end() && run->second->inCall.load() == proc) {
        proc->deleteAfterCall = true; // destroyed from within its own call: freed once the call is over
        return noErr;
    }
    delete proc;
    return noErr;
}

void ServerBackend::Impl::streamsStarted(const Run& run) {
    std::lock_guard lock(ratesMutex);
    for (const auto& uid : run.uids) {
        ++streamsOn[uid];
    }
}

void ServerBackend::Impl::streamsEnded(const Run& run) {
    std::vector<std::pair<std::string, uint32_t>> due;
    {
        std::lock_guard lock(ratesMutex);
        for (const auto& uid : run.uids) {
            auto it = streamsOn.find(uid);
            if (it == streamsOn.end() || --it->second > 0) {
                continue;
            }
            streamsOn.erase(it);
            if (auto later = laterRates.find(uid); later != laterRates.end()) {
                due.emplace_back(uid, later->second);
                laterRates.erase(later);
            }
        }
    }
    std::lock_guard lock(mirror().mutex);
    for (const auto& [uid, rate] : due) {
        if (Device* d = mirror().deviceByUID(uid); d && d->spec.sampleRate != rate) {
            d->spec.sampleRates = {static_cast<Float64>(rate)};
            mirror().setRate(*d, rate);
        }
    }
}

bool ServerBackend::Impl::rateNow(const std::string& uid, uint32_t rate) {
    std::lock_guard lock(ratesMutex);
    if (streamsOn.count(uid) == 0) {
        laterRates.erase(uid);
        return true;
    }
    laterRates[uid] = rate;
    return false;
}

OSStatus ServerBackend::startProc(AudioObjectID device, AudioDeviceIOProcID proc) {
    Impl& s = *impl_;
    std::lock_guard io(s.ioMutex);
    if (!s.created(device, proc)) {
        return kAudioHardwareBadDeviceError;
    }
    auto it = s.running.find(device);
    if (it == s.running.end()) {
        auto run = std::make_shared<Run>();
        run->device = device;
        {
            std::lock_guard lock(mirror().mutex);
            World& w = mirror();
            Device* d = w.device(device);
            if (!d) {
                return kAudioHardwareBadDeviceError;
            }
            run->frames = std::clamp<UInt32>(d->spec.bufferFrames, 16, 4096);
            const Device* clock = d->aggregate ? w.deviceByUID(d->masterUID) : d;
            run->rate = static_cast<UInt32>(clock ? clock->spec.sampleRate : d->spec.sampleRate);
            run->uids = d->aggregate ? d->subUIDs : std::vector<std::string>{d->spec.uid};
            std::lock_guard sources(s.sourcesMutex);
            for (const auto& stream : d->input) {
                const std::string& uid = d->aggregate ? stream.subUID : d->spec.uid;
                const auto monitor = s.monitorOf.find(uid);
                Run::Input& in = run->inputs.emplace_back();
                in.source = monitor != s.monitorOf.end() ? monitor->second : uid;
                in.channels = stream.channels;
            }
            if (d->aggregate) {
                for (std::size_t i = 0; i < d->input.size(); ++i) {
                    if (d->input[i].subUID == d->masterUID) {
                        run->master = i;
                        break;
                    }
                }
            }
            if (!d->aggregate && d->outputChannels() > 0) {
                run->outputChannels = d->outputChannels();
                // The loopback device's output is not played: a stream of ours into its sink, even a silent
                // one, makes the server run the sink at that stream's latency, and then its clock runs fast
                // (0.2 %), with every application that plays into it. Its monitor, our input, keeps it
                // running without that, so what the procs render for it is dropped.
                if (!d->spec.loopback) {
                    run->sink = d->spec.uid;
                }
            }
        }
        if (OSStatus status = s.startRun(*run)) {
            return status;
        }
        s.streamsStarted(*run);
        it = s.running.emplace(device, std::move(run)).first;
    }
    Run& run = *it->second;
    if (run.gone.load()) {
        return kAudioHardwareBadDeviceError; // its device went; the run ends with the stop of its last proc
    }
    for (auto& slot : run.procs) {
        if (slot.load() == proc) {
            return noErr;
        }
    }
    for (auto& slot : run.procs) {
        AudioDeviceIOProcID empty = nullptr;
        if (slot.compare_exchange_strong(empty, proc)) {
            proc->running = true;
            return noErr;
        }
    }
    return kAudioHardwareIllegalOperationError;
}

OSStatus ServerBackend::stopProc(AudioObjectID device, AudioDeviceIOProcID proc) {
    Impl& s = *impl_;
    std::shared_ptr<Run> run;
    {
        std::lock_guard io(s.ioMutex);
        if (!s.created(device, proc)) {
            return kAudioHardwareBadDeviceError;
        }
        auto it = s.running.find(device);
        if (it == s.running.end()) {
            return noErr;
        }
        run = it->second;
    }
    // What the device captured up to now reaches the proc before it goes (a stream that delivers in bursts
    // holds the others back meanwhile); bounded, for a server that stopped delivering.
    if (pulse::tIORun != run.get() && !run->inputs.empty()) {
        run->draining = true;
        sem_post(&run->wake);
        const Run::Input& m = run->inputs[run->master];
        for (int i = 0;
             i < 100 && !run->gone.load() && m.ring && m.ring->available() >= std::size_t(run->frames) * m.channels;
             ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        run->draining = false;
    }
    {
        std::lock_guard io(s.ioMutex);
        if (s.running.find(device) == s.running.end() || s.running.find(device)->second != run) {
            return noErr;
        }
        for (auto& slot : run->procs) {
            AudioDeviceIOProcID expected = proc;
            slot.compare_exchange_strong(expected, nullptr);
        }
        proc->running = false;
        if (pulse::tIORun == run.get()) {
            return noErr; // from its own IO thread: the device runs on without it; no wait for ourselves
        }
    }
    // Outside the lock: the call may itself be stopping or starting a proc.
    for (AudioDeviceIOProcID current = run->inCall.load(); current == proc; current = run->inCall.load()) {
        run->inCall.wait(current);
    }
    {
        std::lock_guard io(s.ioMutex);
        auto it = s.running.find(device);
        if (it == s.running.end() || it->second != run || run->hasProcs()) {
            return noErr;
        }
        s.running.erase(it); // this caller ends the device's IO
    }
    s.stopRun(*run);
    s.streamsEnded(*run);
    return noErr;
}

namespace {

// Detaches our callbacks before the stream goes, so none of them runs on a stream we no longer hold.
void closeStream(pa_stream*& stream) {
    if (!stream) {
        return;
    }
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    pa_stream_set_latency_update_callback(stream, nullptr, nullptr);
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    stream = nullptr;
}

pa_usec_t latencyOf(pa_stream* s) {
    pa_usec_t usec = 0;
    int negative = 0;
    return pa_stream_get_latency(s, &usec, &negative) == 0 && !negative ? usec : 0;
}

void readCallback(pa_stream* stream, size_t, void* user) {
    auto* input = static_cast<Run::Input*>(user);
    const void* data = nullptr;
    size_t bytes = 0;
    while (pa_stream_readable_size(stream) > 0 && pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) {
        const std::size_t samples = bytes / sizeof(float);
        input->ring->push(static_cast<const float*>(data), samples); // a hole (null) is silence
        const std::size_t frames = samples / std::max<UInt32>(input->channels, 1);
        input->clock.read(stream, frames);
        if (frames > input->largestChunk.load(std::memory_order_relaxed)) {
            input->largestChunk.store(frames, std::memory_order_relaxed);
        }
        pa_stream_drop(stream);
    }
    sem_post(&input->run->wake); // the IO thread runs what is due now, not at its next timeout
}

void writeCallback(pa_stream* stream, size_t bytes, void* user) {
    auto* run = static_cast<Run*>(user);
    void* buffer = nullptr;
    while (bytes > 0) {
        size_t n = bytes;
        if (pa_stream_begin_write(stream, &buffer, &n) != 0 || !buffer || n == 0) {
            return;
        }
        const std::size_t samples = n / sizeof(float);
        run->outputRing->pop(static_cast<float*>(buffer), samples); // an underrun plays silence
        pa_stream_write(stream, buffer, samples * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
        bytes -= samples * sizeof(float);
        if (samples == 0) {
            break;
        }
    }
    sem_post(&run->wake);
}

void inputLatency(pa_stream* stream, void* user) {
    static_cast<Run*>(user)->inputLatency.store(latencyOf(stream) * 1000);
}

void outputLatency(pa_stream* stream, void* user) {
    static_cast<Run*>(user)->outputLatency.store(latencyOf(stream) * 1000);
}

// A stream of ours ends when the server ends it: its device went (the streams may not move to another device),
// or the server did. The run ends with its master input or its output; another input is silence from then on.
void streamEnded(pa_stream* stream, Run& run, Run::Input* input) {
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED) {
        return;
    }
    if (input && input != &run.inputs[run.master]) {
        input->ended = true;
    } else {
        run.gone = true;
    }
    sem_post(&run.wake);
}

void inputState(pa_stream* stream, void* user) {
    auto* input = static_cast<Run::Input*>(user);
    streamEnded(stream, *input->run, input);
    pa_threaded_mainloop_signal(input->run->mainloop, 0);
}

void outputState(pa_stream* stream, void* user) {
    auto* run = static_cast<Run*>(user);
    streamEnded(stream, *run, nullptr);
    pa_threaded_mainloop_signal(run->mainloop, 0);
}

} // namespace

OSStatus ServerBackend::Impl::startRun(Run& run) {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, run.rate, 0};
    // Never moved: when the device goes, the server would move our streams to its default, which while recording
    // is the loopback device itself; ended instead, they end the run as an unplugged device does.
    const pa_stream_flags_t flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                       PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE);
    const std::size_t ringSeconds = 5;
    bool ok = ready;
    run.mainloop = loop;
    pa_threaded_mainloop_lock(loop);
    liveRuns.push_back(&run);
    for (auto& in : run.inputs) {
        if (!ok) {
            break;
        }
        in.run = &run;
        spec.channels = static_cast<uint8_t>(in.channels);
        in.ring = std::make_unique<SampleRing>(static_cast<std::size_t>(run.rate) * in.channels * ringSeconds);
        in.clock.reset(run.rate);
        in.stream = pa_stream_new(context, "capture", &spec, nullptr);
        ok = in.stream != nullptr;
        if (ok) {
            pa_buffer_attr attr{};
            attr.maxlength = static_cast<uint32_t>(-1);
            attr.fragsize = run.frames * in.channels * 4;
            pa_stream_set_state_callback(in.stream, inputState, &in);
            pa_stream_set_read_callback(in.stream, readCallback, &in);
            if (&in == &run.inputs[run.master]) {
                pa_stream_set_latency_update_callback(in.stream, inputLatency, &run);
            }
            ok = pa_stream_connect_record(in.stream, in.source.c_str(), &attr, flags) == 0;
        }
    }
    if (ok && !run.sink.empty()) {
        spec.channels = static_cast<uint8_t>(run.outputChannels);
        run.outputRing =
            std::make_unique<SampleRing>(static_cast<std::size_t>(run.rate) * run.outputChannels * ringSeconds);
        run.output = pa_stream_new(context, "playback", &spec, nullptr);
        ok = run.output != nullptr;
        if (ok) {
            pa_buffer_attr attr{};
            attr.maxlength = static_cast<uint32_t>(-1);
            attr.tlength = 2 * run.frames * run.outputChannels * 4;
            attr.prebuf = static_cast<uint32_t>(-1);
            attr.minreq = run.frames * run.outputChannels * 4;
            pa_stream_set_state_callback(run.output, outputState, &run);
            pa_stream_set_write_callback(run.output, writeCallback, &run);
            pa_stream_set_latency_update_callback(run.output, outputLatency, &run);
            ok = pa_stream_connect_playback(run.output, run.sink.c_str(), &attr, flags, nullptr, nullptr) == 0;
        }
    }
    // Every stream ready before any runs, then all uncorked together: their first frames are of one moment.
    auto allReady = [&] {
        bool all = true;
        auto check = [&](pa_stream* st) {
            const pa_stream_state_t state = pa_stream_get_state(st);
            if (!PA_STREAM_IS_GOOD(state)) {
                ok = false;
            }
            all = all && state == PA_STREAM_READY;
        };
        for (auto& in : run.inputs) {
            check(in.stream);
        }
        if (run.output) {
            check(run.output);
        }
        return all;
    };
    if (ok) {
        const bool settled = waitFor([&] { return allReady() || !ok; }); // allReady() clears ok on a failure
        ok = ok && settled;
    }
    if (ok) {
        for (auto& in : run.inputs) {
            pa_operation_unref(pa_stream_cork(in.stream, 0, nullptr, nullptr));
        }
        if (run.output) {
            pa_operation_unref(pa_stream_cork(run.output, 0, nullptr, nullptr));
        }
    }
    pa_threaded_mainloop_unlock(loop);
    if (!ok) {
        stopRun(run);
        return kAudioHardwareUnspecifiedError;
    }
    // Sizes the IO thread's buffers once.
    std::size_t inSamples = 0;
    for (auto& in : run.inputs) {
        inSamples += static_cast<std::size_t>(run.frames) * in.channels;
    }
    run.inputScratch.assign(std::max<std::size_t>(inSamples, 1), 0.0f);
    run.outputScratch.assign(std::max<std::size_t>(static_cast<std::size_t>(run.frames) * run.outputChannels, 1), 0.0f);
    run.mix.assign(run.outputScratch.size(), 0.0f);
    run.inputList = makeAudioBufferList(static_cast<UInt32>(run.inputs.size()));
    run.outputList = makeAudioBufferList(run.outputChannels > 0 ? 1 : 0);
    run.outputList->mNumberBuffers = run.outputChannels > 0 ? 1 : 0;
    run.thread = std::thread([&run] { run.loop(); });
    return noErr;
}

void ServerBackend::Impl::stopRun(Run& run) {
    run.stopping = true;
    sem_post(&run.wake);
    if (run.thread.joinable()) {
        run.thread.join();
    }
    pa_threaded_mainloop_lock(loop);
    std::erase(liveRuns, &run);
    for (auto& in : run.inputs) {
        closeStream(in.stream);
    }
    closeStream(run.output);
    pa_threaded_mainloop_unlock(loop);
}

thread_local Run* pulse::tIORun = nullptr;

void Run::loop() {
    pulse::tIORun = this;
    while (!stopping.load()) {
        // The streams' callbacks wake the thread; the timeout only bounds a wait for a stream that stalls. On
        // the monotonic clock, so that a step of the wall clock neither stalls nor hurries it.
        timespec until{};
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_nsec += 100'000'000;
        if (until.tv_nsec >= 1'000'000'000) {
            until.tv_sec += 1;
            until.tv_nsec -= 1'000'000'000;
        }
        sem_clockwait(&wake, CLOCK_MONOTONIC, &until);
        for (;;) {
            if (stopping.load() || gone.load()) {
                return; // a device that went calls nobody again; its stop joins the thread
            }
            bool due = false;
            if (!inputs.empty()) {
                // Clocked by the master, in step with the others: a cycle waits until every stream has its
                // frames, but never more than three seconds of the master's, and then pads what is missing.
                const std::size_t masterFrames = inputs[master].ring->available() / inputs[master].channels;
                // Not before the master's clock has settled (its frames wait in the ring meanwhile).
                due = masterFrames >= frames && (inputs[master].clock.settled() || draining.load());
                if (due && masterFrames < 3 * static_cast<std::size_t>(rate) && !draining.load()) {
                    for (const Input& in : inputs) {
                        due = due && (in.ended.load() ||
                                      in.ring->available() >= static_cast<std::size_t>(frames) * in.channels);
                    }
                }
            } else if (outputRing) {
                // Output alone: keep two cycles queued for the server.
                const std::size_t cycle = static_cast<std::size_t>(frames) * outputChannels;
                due = outputRing->available() < 2 * cycle && outputRing->space() >= cycle;
            }
            if (!due) {
                break;
            }
            cycle();
        }
    }
}

void Run::cycle() {
    // Keep the streams aligned: the other inputs are taken at the master's pace. A backlog beyond the master's
    // by more than the stream's largest delivery plus two cycles means its clock runs faster: the excess is
    // dropped. A shortfall (a slower clock, or a delivery that is late) is padded with silence.
    std::size_t offset = 0;
    const std::size_t masterBacklog =
        inputs.empty() ? 0 : inputs[master].ring->available() / std::max<UInt32>(inputs[master].channels, 1);
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        Input& in = inputs[i];
        const std::size_t want = static_cast<std::size_t>(frames) * in.channels;
        if (i != master) {
            const std::size_t backlog = in.ring->available() / std::max<UInt32>(in.channels, 1);
            const std::size_t slack = in.largestChunk.load(std::memory_order_relaxed) + 2 * std::size_t(frames);
            if (backlog > masterBacklog + slack) {
                in.ring->skip((backlog - masterBacklog - slack + frames) * in.channels);
            }
        }
        in.ring->pop(inputScratch.data() + offset, want);
        inputList->mBuffers[i] = AudioBuffer{in.channels, static_cast<UInt32>(want * 4), inputScratch.data() + offset};
        offset += want;
    }
    const UInt64 now = AudioGetCurrentHostTime();
    AudioTimeStamp nowStamp;
    nowStamp.mSampleTime = sampleTime;
    nowStamp.mHostTime = now;
    nowStamp.mRateScalar = 1.0;
    nowStamp.mFlags = kAudioTimeStampSampleHostTimeValid;
    AudioTimeStamp inputStamp = nowStamp;
    const UInt64 cycleNanos = static_cast<UInt64>(1e9 * frames / rate);
    const UInt64 back = inputLatency.load() + cycleNanos;
    inputStamp.mHostTime = now > back ? now - back : 0;
    if (!inputs.empty()) { // when the master's first frame of the cycle was captured, on its measured clock
        bool observed = false;
        const double captured = inputs[master].clock.hostAt(sampleTime, &observed);
        if (observed && captured > 0) {
            inputStamp.mHostTime = static_cast<UInt64>(std::llround(captured));
            inputStamp.mRateScalar = inputs[master].clock.rateScalar();
            inputStamp.mFlags |= kAudioTimeStampRateScalarValid;
        }
    }
    AudioTimeStamp outputStamp = nowStamp;
    outputStamp.mHostTime = now + outputLatency.load();
    std::fill(mix.begin(), mix.end(), 0.0f);
    for (auto& slot : procs) {
        AudioDeviceIOProcID proc = slot.load();
        if (!proc) {
            continue;
        }
        inCall.store(proc);
        const bool called = slot.load() == proc && !gone.load(); // see endRuns()
        if (called) {
            std::fill(outputScratch.begin(), outputScratch.end(), 0.0f);
            if (outputList->mNumberBuffers > 0) {
                outputList->mBuffers[0] =
                    AudioBuffer{outputChannels, frames * outputChannels * 4, outputScratch.data()};
            }
            if (proc->proc) {
                proc->proc(device, &nowStamp, inputList.get(), &inputStamp, outputList.get(), &outputStamp,
                           proc->clientData);
            } else {
                proc->block(&nowStamp, inputList.get(), &inputStamp, outputList.get(), &outputStamp);
            }
            if (outputChannels > 0) {
                for (std::size_t i = 0; i < mix.size(); ++i) {
                    mix[i] += outputScratch[i];
                }
            }
        } // else stopped meanwhile: the record may already be gone
        // Read while the call still holds the record: once it is released, a destroy on another thread frees it.
        const bool destroyedItself = called && proc->deleteAfterCall;
        inCall.store(nullptr);
        inCall.notify_all();
        if (destroyedItself) {
            delete proc;
        }
    }
    if (outputRing && outputChannels > 0) {
        outputRing->push(mix.data(), static_cast<std::size_t>(frames) * outputChannels);
    }
    sampleTime += frames;
}

} // namespace halsim::detail
