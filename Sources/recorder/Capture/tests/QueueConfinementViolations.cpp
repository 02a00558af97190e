// Touches from the wrong queue that the clang check must reject, one per VIOLATION_* definition (see
// CMakeLists.txt): each case is read by clang with -Wthread-safety and the test passes only on the expected
// complaint. Without any definition the file is correct and must be accepted.

#include "recorder/Capture/HLSCapture.h"

#include <Foundation/QueueRole.h>

#include <memory>

namespace {

// The shape of a confined class: a writer queue's state, a delivery queue's, and the main thread's.
class Pipeline {
public:
    Pipeline()
        : writer_(std::make_shared<dispatch::DispatchQueue>("test.writer")),
          delivery_(std::make_shared<dispatch::DispatchQueue>("test.delivery")) {}

    // Main thread.
    void start() {
        dispatch::mainThread.assertCurrent();
        ++starts_;
        writer_.queue()->sync([this] {
#if !defined(VIOLATION_BLOCK_WITHOUT_ASSERT)
            writer_.assertCurrent();
#endif
            recording_ = true;
        });
    }
    // Delivery queue.
    void deliver(int buffer) {
        delivery_.assertCurrent();
        ++delivered_;
#if defined(VIOLATION_WRONG_QUEUE)
        last_ = buffer;
#endif
        writer_.queue()->async([this, buffer] {
            writer_.assertCurrent();
            handle(buffer);
        });
    }
    // Writer queue, entered from elsewhere.
    void offer(int buffer) {
#if !defined(VIOLATION_CALL_WITHOUT_ROLE)
        writer_.assertCurrent();
#endif
        handle(buffer);
    }

private:
    void handle(int buffer) OVREL_REQUIRES(writer_) {
        if (recording_)
            last_ = buffer;
#if defined(VIOLATION_MAIN_THREAD_STATE_OFF_MAIN)
        ++starts_;
#endif
    }

    dispatch::QueueRole writer_;
    dispatch::QueueRole delivery_;
    int starts_ OVREL_GUARDED_BY(dispatch::mainThread) = 0;
    bool recording_ OVREL_GUARDED_BY(writer_) = false;
    int last_ OVREL_GUARDED_BY(writer_) = 0;
    int delivered_ OVREL_GUARDED_BY(delivery_) = 0;
};

// The capture's own media-writer state, read from outside it.
[[maybe_unused]] CMTime offsetOf(const HLSCapture& capture) {
#if !defined(VIOLATION_CAPTURE_OFF_ITS_QUEUE)
    capture.mediaWriter().assertCurrent();
#endif
    return capture.timeOffset();
}

} // namespace

int main() {
    Pipeline pipeline;
    pipeline.start();
    pipeline.deliver(1);
    pipeline.offer(2);
    return 0;
}
