/*
 * Texts staged under the lock get rising generations, and the outermost unlock carries the latest
 * one out. Writes then run under a separate file lock, which drops a staged text once a newer one
 * is on disk.
 */
#include "WorldMutex.h"

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace halsim::detail {

namespace {
thread_local int tHeld = 0;
} // namespace

void WorldMutex::lock() {
    mutex_.lock();
    ++tHeld;
}

void WorldMutex::unlock() {
    std::optional<Staged> staged;
    if (tHeld == 1 && staged_) {
        staged = std::move(staged_);
        // A moved-from optional still holds a value; without the reset the next outermost unlock
        // would write again.
        staged_.reset();
    }
    --tHeld;
    mutex_.unlock();
    if (staged) {
        write(*staged);
    }
}

int WorldMutex::heldLevels() {
    return tHeld;
}

void WorldMutex::stageFileWrite(std::string path, std::string text) {
    if (tHeld == 0) {
        write(Staged{std::move(path), std::move(text), 0});
        return;
    }
    assertHeld();
    staged_ = Staged{std::move(path), std::move(text), ++generation_};
}

void WorldMutex::write(const Staged& staged) {
    // If generation 2 gets here before 1, written_ is 2 and 1 is skipped.
    ns::LockGuard lock(fileMutex_);
    // A later text already on disk holds this change too.
    if (staged.generation != 0 && staged.generation <= written_) {
        return;
    }
    const std::string temp = staged.path + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << staged.text;
        if (!out) {
            std::fprintf(stderr, "audio world: cannot write %s\n", temp.c_str());
            return;
        }
    }
    if (std::rename(temp.c_str(), staged.path.c_str()) != 0) {
        std::fprintf(stderr, "audio world: cannot replace %s\n", staged.path.c_str());
        return;
    }
    // Failures return earlier and leave written_ alone; max keeps an unlocked write's 0 from
    // lowering it.
    written_ = std::max(written_, staged.generation);
}

} // namespace halsim::detail
