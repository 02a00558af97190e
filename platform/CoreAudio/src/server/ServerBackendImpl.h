#pragma once
// The sound-server backend: a libpulse context on its threaded main loop keeps the world's devices equal to
// the server's sinks and sources; the device IO runs on server streams, one IO thread of ours per running
// device. The main loop's callbacks take the world's lock; no thread holds the world's lock while it waits
// for the main loop, so the two never wait for each other.
//
// This header holds what the backend's files share: its state (ServerBackend::Impl), the run of a device's
// IO, and the few libpulse callbacks that one file defines and another hands to the server. The files, by
// concern: ServerBackend.cpp (start-up, the property writes the server owns), ServerConnection.cpp (the
// context, waits on the main loop, a lost server and the way back), ServerMirror.cpp (the world's copy of the
// server's sinks, sources, defaults and clients), LoopbackDriver.cpp (the loopback driver's device and the
// output it took the default from), IORun.cpp (a running device's streams and IO thread) and IOProcs.cpp (the
// procs, whose starts and stops start and end the runs).

#include "ServerBackend.h"

#include "../World.h"
#include "DeviceClock.h"
#include "SampleRing.h"

#include <Foundation/Locks.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore.h>
#include <string>
#include <thread>
#include <vector>

namespace halsim::detail {

inline World& mirror() {
    return World::shared();
}

constexpr std::size_t kMaxProcs = 16;
// Our own bound on every request to the server: a server that hangs (stopped, swapping) fails the call instead
// of holding the caller, and the locks it holds, for the library's 30 s.
constexpr pa_usec_t kRequestDeadline = 2 * PA_USEC_PER_SEC;
constexpr const char* kCanBeDefaultKey = "ovrel.can_be_default";
constexpr const char* kVersionKey = "ovrel.driver.version";
constexpr const char* kModelKey = "ovrel.model_uid";

// One running device: its server streams, the rings between them and our IO thread, and the procs it calls.
struct Run {
    AudioObjectID device = 0;
    UInt32 frames = 512;
    UInt32 rate = 44100;           // what the streams deliver and take, whatever rate the server moves the device to
    std::vector<std::string> uids; // the world's devices whose streams this run holds
    pa_threaded_mainloop* mainloop = nullptr;
    struct Input {
        Run* run = nullptr;
        std::string source;
        std::string monitored; // the sink whose monitor the source is, if it is one
        UInt32 channels = 0;
        pa_stream* stream = nullptr;
        std::unique_ptr<SampleRing> ring;
        std::atomic<std::size_t> largestChunk{0}; // frames; some sources deliver in blocks of seconds
        std::atomic<bool> ended{false};           // the server ended the stream: its device went
        DeviceClock clock;                        // when its frames were captured
    };
    std::deque<Input> inputs; // in the device's stream order; the master's clocks the cycles
    std::size_t master = 0;
    std::string sink;
    UInt32 outputChannels = 0;
    pa_stream* output = nullptr;
    std::unique_ptr<SampleRing> outputRing;

    std::array<std::atomic<AudioDeviceIOProcID>, kMaxProcs> procs{};
    std::atomic<AudioDeviceIOProcID> inCall{nullptr};
    std::atomic<bool> stopping{false};
    // The device went (its master stream or its output ended, or the server did): no proc is called again.
    std::atomic<bool> gone{false};
    std::atomic<bool> draining{false};    // a proc stops: what the master holds goes out without waiting for the rest
    std::atomic<bool> started{false};     // the rings hold only what came once every stream ran
    std::atomic<UInt64> inputLatency{0};  // nanoseconds, from the server's timing
    std::atomic<UInt64> outputLatency{0}; // nanoseconds
    sem_t wake{};
    std::thread thread;

    // IO thread only.
    std::vector<float> inputScratch;
    std::vector<float> outputScratch;
    std::vector<float> mix;
    AudioBufferListPtr inputList;
    AudioBufferListPtr outputList;
    Float64 sampleTime = 0;

    Run() { sem_init(&wake, 0, 0); }
    ~Run() { sem_destroy(&wake); }
    bool hasProcs() const {
        return std::any_of(procs.begin(), procs.end(), [](const auto& p) { return p.load() != nullptr; });
    }
    void loop();
    void cycle();
};

// A request on its way to the server, with what its answer needs; held by the backend until answered.
struct Pending {
    virtual ~Pending() = default;
};

struct ServerBackend::Impl {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr; // replaced by the main-loop thread, under its lock, when the server is back
    std::atomic<bool> ready{false};
    bool reconnects = false;   // under the main loop's lock: once the first connection is over, lost ones come back
    bool reconnectDue = false; // under the main loop's lock: a timer for the next attempt runs

    // Main-loop thread (and the constructor before subscribing).
    std::map<uint32_t, std::string> sinkNames;
    std::map<uint32_t, std::string> sourceNames;
    std::string defaultSink, defaultSource;
    // Our own writes of the defaults, under the main loop's lock: an answer to a query sent before one of
    // them is stale (the write's own change event brings a fresh query) and must not flip the defaults back.
    uint64_t defaultWrites = 0;
    std::string loopbackUID;
    uint32_t loopbackSink = PA_INVALID_INDEX;
    uint32_t loopbackMonitor = PA_INVALID_INDEX;

    ns::Lock sourcesMutex;
    // Loopback device UID → the source that is its input.
    std::map<std::string, std::string> monitorOf OVREL_GUARDED_BY(sourcesMutex);

    std::string pluginFolder;
    ns::Lock installMutex; // one load of the loopback device at a time, so that none loads it twice

    // The output the loopback device took the default from, kept beside the driver until the default is given
    // back: a kill in between leaves it there for the next start.
    std::string replacedOutputFile() const {
        return pluginFolder.empty() ? std::string() : pluginFolder + "/.output-replaced-by-loopback";
    }
    void rememberReplacedOutput(const std::string& uid) const;
    std::string replacedOutput() const;
    void forgetReplacedOutput() const;

    // Under the main loop's lock.
    std::list<std::unique_ptr<Pending>> pending;
    template <typename T> T* keep(std::unique_ptr<T> request) {
        T* raw = request.get();
        pending.push_back(std::move(request));
        return raw;
    }
    void done(const Pending* request) {
        pending.remove_if([&](const std::unique_ptr<Pending>& p) { return p.get() == request; });
    }

    // Under the main loop's lock: the runs with streams, so that a device that goes ends them first.
    std::vector<Run*> liveRuns;
    // Main-loop thread, under its lock: the runs that `end` picks call no proc from now on, and a call in
    // progress is over before the caller goes on to remove their devices.
    template <typename End> void endRuns(End end);

    ns::Lock ioMutex; // the two maps below, never on the IO thread
    std::map<AudioDeviceIOProcID, AudioObjectID> procs OVREL_GUARDED_BY(ioMutex);    // created procs
    std::map<AudioObjectID, std::shared_ptr<Run>> running OVREL_GUARDED_BY(ioMutex); // devices with started procs
    // Whether the proc was created, and for this device.
    bool created(AudioObjectID device, AudioDeviceIOProcID proc) const OVREL_REQUIRES(ioMutex) {
        const auto it = procs.find(proc);
        return proc && it != procs.end() && it->second == device;
    }

    bool connect();
    void sync();
    // Waits, under the main loop's lock, until the operation is done; false (the operation cancelled) when the
    // server has not answered within our deadline.
    bool wait(pa_operation* op);
    // Waits, under the main loop's lock, until done() holds or the deadline passes; whether it holds.
    template <typename Done> bool waitFor(Done done);

    // Main-loop thread: the context's state changed.
    void contextChanged();
    // The server went: every device goes with it, and a new connection is tried soon.
    void lost();
    void scheduleReconnect();
    void reconnect();
    void subscribe();

    // The server's rate of a device that our streams run on waits until they end: the streams keep the rate
    // they were opened with (the server converts), and that is the rate the world reports to whoever converts
    // from it.
    ns::Lock ratesMutex;
    std::map<std::string, unsigned> streamsOn OVREL_GUARDED_BY(ratesMutex); // device UID → runs with streams on it
    // Device UID → the server's rate, once no stream runs on it.
    std::map<std::string, uint32_t> laterRates OVREL_GUARDED_BY(ratesMutex);
    // Under the world's lock: false when the rate is kept for later.
    bool rateNow(const std::string& uid, uint32_t rate);
    void streamsStarted(const Run& run);
    void streamsEnded(const Run& run);
    bool runSuccess(pa_operation* (*start)(pa_context*, const char*, pa_context_success_cb_t, void*),
                    const std::string& name);

    void sinkChanged(const pa_sink_info& i);
    void sourceChanged(const pa_source_info& i);
    void serverChanged(const pa_server_info& i);
    void removed(bool sink, uint32_t index);
    void followDefaults();
    // The loopback device's clients: who plays into it and who records its monitor.
    void refreshClients();
    void publishClients(std::vector<std::string> clients);

    // The property writes that the server owns (ServerBackend::set): each asks the server, then the world follows.
    OSStatus setDefaultDevice(bool output, const AudioObjectPropertyAddress& a, UInt32 size, const void* data);
    OSStatus setDeviceVolume(AudioObjectID id, const AudioObjectPropertyAddress& a, UInt32 size, const void* data);
    // The volume of a sink on the server; whether the server took it.
    bool sendVolume(const std::string& uid, UInt32 channels, Float32 volume);

    OSStatus startRun(Run& run);
    void stopRun(Run& run);
};

template <typename Done> bool ServerBackend::Impl::waitFor(Done done) {
    if (done()) {
        return true;
    }
    // A timer of the main loop wakes the waiter at the deadline (on the monotonic clock).
    struct Deadline {
        pa_threaded_mainloop* loop;
        bool passed = false;
    } deadline{loop};
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
    pa_time_event* timer = pa_context_rttime_new(
        context, pa_rtclock_now() + kRequestDeadline,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* user) {
            auto* d = static_cast<Deadline*>(user);
            d->passed = true;
            pa_threaded_mainloop_signal(d->loop, 0);
        },
        &deadline);
    bool ok = false;
    while (!(ok = done()) && !deadline.passed) {
        pa_threaded_mainloop_wait(loop);
    }
    if (timer) {
        api->time_free(timer);
    }
    return ok;
}

template <typename End> void ServerBackend::Impl::endRuns(End end) {
    for (Run* run : liveRuns) {
        if (!end(*run)) {
            continue;
        }
        run->gone = true;
        sem_post(&run->wake);
        // The IO thread checks `gone` after announcing its call, so once no call shows here none begins. Bounded:
        // a proc that is itself starting or stopping a device waits for the main loop's lock we hold.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        while (run->inCall.load() != nullptr && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

// The libpulse callbacks and requests of one file of the backend that another file hands to the server too.
namespace pulse {

// What a success callback tells the thread that waits for it under the main loop's lock.
struct Waiter {
    pa_threaded_mainloop* loop;
    bool success = false;
};
// ServerConnection.cpp: the answer for a Waiter.
void successCallback(pa_context*, int success, void* user);
// ServerMirror.cpp: the server's description of a sink, for the world (user: the Impl).
void sinkInfo(pa_context*, const pa_sink_info* i, int eol, void* user);
// ServerMirror.cpp: asks the server for its defaults, answered unless one of our writes of them comes first.
pa_operation* queryServer(pa_context* c, ServerBackend::Impl* impl);
// IORun.cpp: the run whose IO thread this is, if any.
extern thread_local Run* tIORun;

} // namespace pulse

} // namespace halsim::detail
