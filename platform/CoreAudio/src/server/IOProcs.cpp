// The device procs: created, started, stopped and destroyed by the callers; the first start of a device starts
// its run, the last stop ends it. And the rates that wait for a device's streams to end.

#include "ServerBackendImpl.h"

#include <algorithm>

namespace halsim::detail {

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
    ns::LockGuard lock(impl_->ioMutex);
    impl_->procs[record] = device;
    *out = record;
    return noErr;
}

OSStatus ServerBackend::destroyProc(AudioObjectID device, AudioDeviceIOProcID proc) {
    if (!proc) {
        return paramErr;
    }
    {
        ns::LockGuard lock(impl_->ioMutex);
        if (!impl_->created(device, proc)) {
            return kAudioHardwareBadDeviceError;
        }
    }
    stopProc(device, proc);
    ns::LockGuard lock(impl_->ioMutex);
    impl_->procs.erase(proc);
    if (auto run = impl_->running.find(device); run != impl_->running.end() && run->second->inCall.load() == proc) {
        proc->deleteAfterCall = true; // destroyed from within its own call: freed once the call is over
        return noErr;
    }
    delete proc;
    return noErr;
}

void ServerBackend::Impl::streamsStarted(const Run& run) {
    ns::LockGuard lock(ratesMutex);
    for (const auto& uid : run.uids) {
        ++streamsOn[uid];
    }
}

void ServerBackend::Impl::streamsEnded(const Run& run) {
    std::vector<std::pair<std::string, uint32_t>> due;
    {
        ns::LockGuard lock(ratesMutex);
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
    ns::LockGuard lock(ratesMutex);
    if (streamsOn.count(uid) == 0) {
        laterRates.erase(uid);
        return true;
    }
    laterRates[uid] = rate;
    return false;
}

OSStatus ServerBackend::startProc(AudioObjectID device, AudioDeviceIOProcID proc) {
    Impl& s = *impl_;
    ns::LockGuard io(s.ioMutex);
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
            ns::LockGuard sources(s.sourcesMutex);
            for (const auto& stream : d->input) {
                const std::string& uid = d->aggregate ? stream.subUID : d->spec.uid;
                const auto monitor = s.monitorOf.find(uid);
                Run::Input& in = run->inputs.emplace_back();
                in.source = monitor != s.monitorOf.end() ? monitor->second : uid;
                in.monitored = monitor != s.monitorOf.end() ? uid : std::string();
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
        ns::LockGuard io(s.ioMutex);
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
        ns::LockGuard io(s.ioMutex);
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
        ns::LockGuard io(s.ioMutex);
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

} // namespace halsim::detail
