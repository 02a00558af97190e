// Locking mistakes that the clang check must reject, one per VIOLATION_* definition (see CMakeLists.txt): each
// case is read by clang with -Wthread-safety and the test passes only on the expected complaint. Without any
// definition the file is correct and must be accepted.

#include "Foundation/Locks.h"
#include "media/Mutex.h"
#include "media/SegmentedEncoder.h"
#include "media/Synchronized.h"

#include <deque>

namespace {

class Counter {
public:
    void add() OVREL_EXCLUDES(mutex) {
#if !defined(VIOLATION_UNLOCKED_WRITE)
        MutexLock hold(mutex);
#endif
        ++count;
    }
    int read() OVREL_EXCLUDES(mutex) {
#if defined(VIOLATION_WRONG_LOCK)
        ns::LockGuard hold(other);
#else
        MutexLock hold(mutex);
#endif
        return count;
    }
    void drain() OVREL_EXCLUDES(lock) {
        ns::UniqueLock hold(lock);
        while (tasks.empty()) {
            hold.wait(ready);
        }
        tasks.pop_front();
    }
    void push(int task) {
#if !defined(VIOLATION_UNLOCKED_QUEUE)
        ns::LockGuard hold(lock);
#endif
        tasks.push_back(task);
        ready.notify_one();
    }

private:
    Mutex mutex;
    ns::Lock other;
    int count OVREL_GUARDED_BY(mutex) = 0;
    ns::Lock lock;
    std::condition_variable ready;
    std::deque<int> tasks OVREL_GUARDED_BY(lock);
};

ns::URL nextSegment(media::SegmentedEncoderCore& segments) {
#if !defined(VIOLATION_CORE_WITHOUT_LOCK)
    ns::LockGuard hold(segments.lock);
#endif
    return segments.nextSegmentUrl();
}

} // namespace

int main() {
    Counter counter;
    counter.add();
    counter.push(1);
    counter.drain();
    Synchronized<int> value(1);
    value.setWrappedValue(value.wrappedValue() + counter.read());
    media::SegmentedEncoderCore segments(ns::URL::fileURLWithPath("/tmp/playlist.m3u8"), ".ts", 30, 5.0);
    nextSegment(segments);
    return 0;
}
