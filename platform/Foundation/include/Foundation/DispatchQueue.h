#pragma once
// Dispatch queues.
//
// - A serial queue runs its tasks one at a time in the order they were queued, on a thread of its own that
//   it starts when work arrives. Releasing the last reference (also from inside one of its own tasks) lets the
//   tasks already queued run and then ends the thread; nothing waits for it.
// - sync runs the work on the calling thread once everything queued before it has run, and returns its
//   result. Called from inside the queue itself (directly or through nested sync calls) it runs the work at
//   once instead of deadlocking.
// - main() is drained by the main thread's run loop (RunLoop); main()->sync from the main thread runs inline.
// - global() is a concurrent queue on a pool of threads that grows while all are busy.
// - The quality of service is kept as a name only.

#include "Foundation/DispatchTime.h"

#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <type_traits>

namespace dispatch {

enum class QoS { unspecified, background, utility, default_, userInitiated, userInteractive };
const char* qosName(QoS qos);

class DispatchGroup;

namespace detail {
class QueueCore;
}

class DispatchQueue {
public:
    explicit DispatchQueue(std::string label, QoS qos = QoS::unspecified);
    ~DispatchQueue();
    DispatchQueue(const DispatchQueue&) = delete;
    DispatchQueue& operator=(const DispatchQueue&) = delete;

    static std::shared_ptr<DispatchQueue> main();
    static std::shared_ptr<DispatchQueue> global(QoS qos = QoS::default_);

    const std::string& label() const { return label_; }
    QoS qos() const { return qos_; }

    void async(std::function<void()> work);
    // Enters the group now and leaves it when the work has run.
    void async(DispatchGroup& group, std::function<void()> work);
    // Queues the work once the deadline has passed; the queue is kept alive until then.
    void asyncAfter(DispatchTime deadline, std::function<void()> work);

    template <class F> std::invoke_result_t<F&> sync(F&& work) {
        using R = std::invoke_result_t<F&>;
        if constexpr (std::is_void_v<R>) {
            syncImpl([&work] { work(); });
        } else {
            std::optional<R> result;
            syncImpl([&work, &result] { result.emplace(work()); });
            return std::move(*result);
        }
    }

    // Whether the calling thread is running a task of this queue (also inside nested sync calls); for the
    // main queue also whether the caller is the main thread.
    bool isCurrent() const;
    // Ends the process with a line naming the queue and the caller when the caller is not on this queue:
    // methods that belong to one queue call it on entry, so a wrong-thread call fails where it is made.
    // State of one queue is guarded by a QueueRole of it (Foundation/QueueRole.h), which the compiler checks.
    void assertCurrent(std::source_location where = std::source_location::current()) const;

private:
    DispatchQueue(std::string label, QoS qos, std::shared_ptr<detail::QueueCore> core);
    void syncImpl(const std::function<void()>& work);

    std::string label_;
    QoS qos_;
    std::shared_ptr<detail::QueueCore> core_;
};

using DispatchQueuePtr = std::shared_ptr<DispatchQueue>;

} // namespace dispatch
