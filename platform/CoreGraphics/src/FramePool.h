#pragma once
// Frame memory that comes back to its source when the last holder of a frame lets go, so that steady capture
// allocates nothing and a frame still held is never written again.

#include <Foundation/Locks.h>

#include <cstddef>
#include <memory>
#include <vector>

namespace cgx {

// Enough for the frames a capture pipeline holds at once; more are made for one use each.
inline constexpr std::size_t kFramePoolLimit = 8;

template <typename Item> class FramePool {
public:
    explicit FramePool(std::size_t limit) : state_(std::make_shared<State>()), limit_(limit) {}
    // Frames held after their source is gone free their own memory.
    ~FramePool() {
        std::vector<std::unique_ptr<Item>> idle;
        ns::LockGuard lock(state_->mutex);
        state_->open = false;
        idle.swap(state_->idle);
    }
    FramePool(const FramePool&) = delete;
    FramePool& operator=(const FramePool&) = delete;

    // An item no one holds, or a new one from make() while fewer than the limit exist; null otherwise.
    template <typename Make> std::unique_ptr<Item> take(Make&& make) {
        {
            ns::LockGuard lock(state_->mutex);
            if (!state_->idle.empty()) {
                auto item = std::move(state_->idle.back());
                state_->idle.pop_back();
                return item;
            }
        }
        if (made_ >= limit_)
            return nullptr;
        auto item = make();
        if (item)
            ++made_;
        return item;
    }

    // Hands an item out: it returns to the pool when the last copy of the result goes, on whichever thread.
    std::shared_ptr<Item> lend(std::unique_ptr<Item> item) {
        return std::shared_ptr<Item>(item.release(), [state = state_](Item* raw) {
            std::unique_ptr<Item> owned(raw); // freed after the lock is let go when the pool is closed
            ns::LockGuard lock(state->mutex);
            if (state->open)
                state->idle.push_back(std::move(owned));
        });
    }

    // Back without having been lent (a grab that failed).
    void giveBack(std::unique_ptr<Item> item) {
        ns::LockGuard lock(state_->mutex);
        state_->idle.push_back(std::move(item));
    }

private:
    struct State {
        ns::Lock mutex;
        std::vector<std::unique_ptr<Item>> idle OVREL_GUARDED_BY(mutex);
        bool open OVREL_GUARDED_BY(mutex) = true;
    };
    std::shared_ptr<State> state_;
    std::size_t limit_;
    std::size_t made_ = 0; // the source's thread only
};

} // namespace cgx
