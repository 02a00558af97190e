#pragma once
// A plain, non-recursive lock with a run-under-lock operation: Foundation's ns::Lock (Foundation/Locks.h), so it
// waits on a condition variable through ns::UniqueLock as any lock does. A block run under it must not take the
// same Mutex again (that deadlocks); code that re-enters needs a recursive lock instead.
//
// Fields it guards are declared OVREL_GUARDED_BY(mutex) and touched inside a MutexLock scope, which clang's
// -Wthread-safety checks; a block run by executeWithLocking is not seen as holding the lock by that check.

#include "Foundation/Locks.h"
#include "Foundation/ThreadSafety.h"

#include <type_traits>
#include <utility>

class OVREL_CAPABILITY("mutex") Mutex : public ns::Lock {
public:
    // Runs block with the lock held and returns its result; the lock is released on return and on a throw.
    template <class Block> std::invoke_result_t<Block&> executeWithLocking(Block&& block) OVREL_EXCLUDES(this) {
        ns::LockGuard hold(*this);
        return block();
    }
};

// Holds a Mutex for its scope.
using MutexLock = ns::LockGuard<Mutex>;
