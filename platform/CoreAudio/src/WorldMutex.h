#pragma once
// The world's lock: recursive, and the world file is written only once its outermost level is left, so that
// nobody waiting for the lock (an IO cycle above all) waits for a file write. Changes made under the lock
// stage the file's new text; the thread that leaves the lock writes the latest text before it returns, so a
// change is on disk when the call that made it returns.

#include <CoreAudio/AudioHardware.h>
#include <Foundation/Locks.h>
#include <Foundation/ThreadSafety.h>

#include <optional>
#include <string>

namespace halsim::detail {

class WorldMutex {
public:
    // The lock's own implementation: mutex_ is taken in one and left in the other, which the analysis would read
    // as two unbalanced functions. Its holders use std::lock_guard, which the analysis does not follow.
    void lock() OVREL_NO_THREAD_SAFETY_ANALYSIS;
    void unlock() OVREL_NO_THREAD_SAFETY_ANALYSIS;
    // The levels the calling thread holds.
    static int heldLevels();
    // Under the lock: what the file at path is to hold. Without the lock held, written at once.
    void stageFileWrite(std::string path, std::string text);

private:
    struct Staged {
        std::string path;
        std::string text;
        UInt64 generation = 0;
    };
    void write(const Staged& staged) OVREL_EXCLUDES(fileMutex_);
    // What a level held by the calling thread (heldLevels() > 0) means, told to the analysis.
    void assertHeld() const OVREL_ASSERT_CAPABILITY(mutex_) {}

    ns::RecursiveLock mutex_;
    std::optional<Staged> staged_ OVREL_GUARDED_BY(mutex_);
    UInt64 generation_ OVREL_GUARDED_BY(mutex_) = 0;
    ns::Lock fileMutex_;
    UInt64 written_ OVREL_GUARDED_BY(fileMutex_) = 0;
};

} // namespace halsim::detail
