// The backend's context on the server: its first connection, the waits on the main loop with our own deadline,
// and a lost server, whose devices go until a new context reaches it.

#include "ServerBackendImpl.h"

#include <cerrno>
#include <cstdio>

namespace halsim::detail {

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
        ns::LockGuard lock(sourcesMutex);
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

} // namespace halsim::detail
