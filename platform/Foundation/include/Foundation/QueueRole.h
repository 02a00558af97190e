#pragma once
// Queue roles: which queue a piece of state belongs to, in a form that clang's thread-safety analysis checks as
// it checks locks (Foundation/ThreadSafety.h). A role is a capability named "queue"; holding it means running
// on its queue.
//
//     class Capture {
//     public:
//         void offer(Buffer b) {            // entered from elsewhere: asserts, then holds the role
//             writer_.assertCurrent();
//             handle(b);
//         }
//     private:
//         void handle(Buffer b) OVREL_REQUIRES(writer_);
//         dispatch::QueueRole writer_;
//         bool recording_ OVREL_GUARDED_BY(writer_) = false;
//     };
//
// assertCurrent() ends the process, naming the queue and the caller, when the caller is on another queue, and
// tells the analysis that the role is held from there to the end of the function. The analysis reads each
// block on its own, not as part of the function that queues it, so a block given to async or sync that touches
// the role's state begins with assertCurrent() as well. Roles of two objects are two capabilities to the
// analysis even when they name one queue: a call into another object's confined functions goes through one of
// its entry points, which asserts its own role.

#include "Foundation/DispatchQueue.h"
#include "Foundation/ThreadSafety.h"

#include <source_location>
#include <utility>

namespace dispatch {

class OVREL_CAPABILITY("queue") QueueRole {
public:
    explicit QueueRole(DispatchQueuePtr queue) : queue_(std::move(queue)) {}
    QueueRole(const QueueRole&) = delete;
    QueueRole& operator=(const QueueRole&) = delete;

    // The queue to hand work to; its blocks assert the role before they touch its state.
    const DispatchQueuePtr& queue() const { return queue_; }
    bool isCurrent() const { return queue_->isCurrent(); }
    void assertCurrent(std::source_location where = std::source_location::current()) const
        OVREL_ASSERT_CAPABILITY(this) {
        queue_->assertCurrent(where);
    }

private:
    const DispatchQueuePtr queue_;
};

// The main thread, which runs the main run loop and drains DispatchQueue::main(). State of the main thread is
// OVREL_GUARDED_BY(dispatch::mainThread).
class OVREL_CAPABILITY("queue") MainThreadRole {
public:
    bool isCurrent() const { return DispatchQueue::main()->isCurrent(); }
    void assertCurrent(std::source_location where = std::source_location::current()) const
        OVREL_ASSERT_CAPABILITY(this) {
        DispatchQueue::main()->assertCurrent(where);
    }
};

inline constexpr MainThreadRole mainThread{};

} // namespace dispatch
