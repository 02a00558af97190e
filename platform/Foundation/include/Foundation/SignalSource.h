#pragma once
// Delivers a POSIX signal as a task on a queue instead of running code inside a signal handler.
//
// While the source exists the signal's default action is off; each arrival queues the handler once (arrivals
// that come while one is still queued are merged). Cancelling restores the default action.

#include <functional>
#include <memory>

namespace dispatch {

class DispatchQueue;

class SignalSource {
public:
    static std::shared_ptr<SignalSource> make(int signalNumber, std::shared_ptr<DispatchQueue> queue,
                                              std::function<void()> handler);
    ~SignalSource();
    void cancel();
    int signalNumber() const { return signal_; }

private:
    struct Key {};

public:
    SignalSource(Key, int signalNumber, std::shared_ptr<DispatchQueue> queue, std::function<void()> handler);

    struct Shared;

private:
    int signal_;
    std::shared_ptr<Shared> shared_;
};

} // namespace dispatch
