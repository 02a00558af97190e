#pragma once
// The world's lock: recursive, and the world file is written only once its outermost level is left, so that
// nobody waiting for the lock (an IO cycle above all) waits for a file write. Changes made under the lock
// stage the file's new text; the thread that leaves the lock writes the latest text before it returns, so a
// change is on disk when the call that made it returns.

#include <CoreAudio/AudioHardware.h>

#include <mutex>
#include <optional>
#include <string>

namespace halsim::detail {

class WorldMutex {
public:
    void lock();
    void unlock();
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
    void write(const Staged& staged);

    std::recursive_mutex mutex_;
    std::optional<Staged> staged_; // guarded by mutex_
    UInt64 generation_ = 0;        // guarded by mutex_
    std::mutex fileMutex_;
    UInt64 written_ = 0; // guarded by fileMutex_
};

} // namespace halsim::detail
