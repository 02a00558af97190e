/*
 * Turns process signals into handler calls on a dispatch queue. The signal handler writes a byte
 * to a pipe, the Hub's thread reads it, looks up the sources for that signal and queues one task
 * for each. make registers a source with the Hub, and cancel or destruction takes it out. The Hub
 * and the queued tasks hold only the Shared part, so they don't keep the SignalSource itself
 * alive.
 */
#include "Foundation/SignalSource.h"

#include "DispatchCore.h"
#include "Foundation/DispatchQueue.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>
#include <vector>

namespace dispatch {

struct SignalSource::Shared {
    int signal = 0;
    std::shared_ptr<DispatchQueue> queue;
    std::function<void()> handler;
    std::atomic<bool> cancelled{false};
    // True from the queueing of a task until it starts, which merges arrivals: three signals
    // before the queue gets to run give one handler call.
    std::atomic<bool> pending{false};
};

namespace {

// The handler only writes the signal number into a pipe; a thread of ours turns it into queue work.
int pipeWriteEnd = -1;

// Runs in signal context, where only async-signal-safe calls such as write are allowed, so it
// takes no lock and allocates nothing. errno is put back because the interrupted code may be about
// to read it. Linux signal numbers go up to 64, so one byte holds any of them.
void onSignal(int signalNumber) {
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(signalNumber);
    [[maybe_unused]] const ssize_t n = ::write(pipeWriteEnd, &byte, 1);
    errno = saved;
}

class Hub {
public:
    static Hub& instance() {
        static auto* hub = new Hub(); // never destroyed: its thread outlives static objects
        return *hub;
    }

    void add(const std::shared_ptr<SignalSource::Shared>& s) {
        ns::LockGuard lock(mutex_);
        auto& list = sources_[s->signal];
        list.push_back(s);
        // The system handler goes in with the first source for a signal and comes out with the
        // last. Both happen under the lock, so the list and the installed handler change together.
        if (list.size() == 1) {
            struct sigaction sa {};
            sa.sa_handler = onSignal;
            sigemptyset(&sa.sa_mask);
            sa.sa_flags = SA_RESTART;
            ::sigaction(s->signal, &sa, nullptr);
        }
    }

    void remove(const SignalSource::Shared* s) {
        ns::LockGuard lock(mutex_);
        auto it = sources_.find(s->signal);
        if (it == sources_.end())
            return;
        std::erase_if(it->second, [&](const auto& p) { return p.get() == s; });
        if (it->second.empty()) {
            ::signal(s->signal, SIG_DFL);
            sources_.erase(it);
        }
    }

private:
    Hub() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return;
        ::fcntl(fds[1], F_SETFL, O_NONBLOCK); // a full pipe drops an arrival rather than block the handler
        pipeWriteEnd = fds[1];
        // The reader never takes signals itself: one arriving while it sits in read() might otherwise wait
        // (under some runtimes) until the read returns, which it never would. The mask is inherited.
        sigset_t all, previous;
        sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, &previous);
        // The thread starts between the two mask calls to inherit the full mask, after which the
        // creating thread gets its own mask back.
        std::thread([this, readEnd = fds[0]] { run(readEnd); }).detach();
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }

    void run(int readEnd) {
        detail::nameCurrentThread("dispatch.signals");
        for (;;) {
            unsigned char byte = 0;
            const ssize_t n = ::read(readEnd, &byte, 1);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            std::vector<std::shared_ptr<SignalSource::Shared>> targets;
            {
                ns::LockGuard lock(mutex_);
                if (auto it = sources_.find(byte); it != sources_.end())
                    targets = it->second;
            }
            // Works on a copy without the lock, so queueing doesn't hold up add and remove, and a
            // source removed meanwhile stays valid through its shared pointer.
            for (auto& s : targets) {
                if (s->cancelled || s->pending.exchange(true))
                    continue;
                s->queue->async([s] {
                    // Cleared before the handler runs, so a signal that arrives during the handler
                    // queues another call instead of being lost.
                    s->pending = false;
                    if (!s->cancelled)
                        s->handler();
                });
            }
        }
    }

    ns::Lock mutex_;
    std::map<int, std::vector<std::shared_ptr<SignalSource::Shared>>> sources_ OVREL_GUARDED_BY(mutex_);
};

} // namespace

SignalSource::SignalSource(Key, int signalNumber, std::shared_ptr<DispatchQueue> queue, std::function<void()> handler)
    : signal_(signalNumber), shared_(std::make_shared<Shared>()) {
    shared_->signal = signalNumber;
    shared_->queue = std::move(queue);
    shared_->handler = std::move(handler);
}

std::shared_ptr<SignalSource> SignalSource::make(int signalNumber, std::shared_ptr<DispatchQueue> queue,
                                                 std::function<void()> handler) {
    auto source = std::make_shared<SignalSource>(Key{}, signalNumber, std::move(queue), std::move(handler));
    Hub::instance().add(source->shared_);
    return source;
}

SignalSource::~SignalSource() {
    cancel();
}

void SignalSource::cancel() {
    // The exchange lets only the first call reach the Hub, so an explicit cancel followed by the
    // destructor unregisters once.
    if (shared_->cancelled.exchange(true))
        return;
    Hub::instance().remove(shared_.get());
}

} // namespace dispatch
