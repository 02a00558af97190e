#pragma once
// The main thread's run loop: it runs the tasks of DispatchQueue::main(), including timer handlers and
// asyncAfter work aimed at the main queue.
//
//     dispatch::RunLoop::runMain();                       // the program: serve until stopMain()
//     dispatch::RunLoop::runMainUntil([&] { return done; }, 10.0);   // tests: bounded
//     dispatch::RunLoop::runMainFor(0.2);
//
// Call these on the main thread. runMainUntil checks the condition before and after every task and at
// least every few milliseconds, so a condition set by another thread is seen without posting anything.

#include <functional>

namespace dispatch {

class RunLoop {
public:
    static void runMain();
    // Makes runMain return after the task that is running; callable from any thread.
    static void stopMain();
    // Returns whether the condition became true before the time-out.
    static bool runMainUntil(const std::function<bool()>& condition, double timeoutSeconds);
    static void runMainFor(double seconds);
};

} // namespace dispatch
