#include "Foundation/StandardStreams.h"

#include "Foundation/Locks.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

namespace ns {

namespace {

using Clock = std::chrono::steady_clock;

// A write that has not finished after this long means the reader has stopped: callers stop waiting.
constexpr auto kStalledAfter = std::chrono::milliseconds(20);
// A caller never waits longer than this, whatever the reason (a writer thread that is not scheduled).
constexpr auto kLongestWait = std::chrono::milliseconds(1000);

// Real-time texts: a bounded queue of fixed slots for any number of producers and the one writer
// (a sequence number per slot tells whose turn it is), so that a producer neither locks nor allocates.
class RealtimeSlots {
public:
    static constexpr std::size_t kCount = 64; // a power of two

    RealtimeSlots() {
        for (std::size_t i = 0; i < kCount; ++i)
            slots_[i].sequence.store(i, std::memory_order_relaxed);
    }

    bool push(std::string_view text) noexcept {
        std::uint64_t position = head_.load(std::memory_order_relaxed);
        Slot* slot;
        for (;;) {
            slot = &slots_[position % kCount];
            const std::uint64_t sequence = slot->sequence.load(std::memory_order_acquire);
            const auto difference = std::int64_t(sequence - position);
            if (difference == 0) {
                if (head_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed))
                    break;
            } else if (difference < 0) {
                return false; // full
            } else {
                position = head_.load(std::memory_order_relaxed);
            }
        }
        slot->length = std::min(text.size(), kRealtimeTextLimit);
        std::memcpy(slot->text, text.data(), slot->length);
        slot->sequence.store(position + 1, std::memory_order_release);
        return true;
    }

    // The writer only: appends every text queued so far to `out`; returns how many.
    std::uint64_t drainInto(std::string& out) {
        for (std::uint64_t count = 0;; ++count) {
            Slot& slot = slots_[tail_ % kCount];
            if (slot.sequence.load(std::memory_order_acquire) != tail_ + 1)
                return count;
            out.append(slot.text, slot.length);
            slot.sequence.store(tail_ + kCount, std::memory_order_release);
            ++tail_;
        }
    }

private:
    struct Slot {
        std::atomic<std::uint64_t> sequence{0};
        std::size_t length = 0;
        char text[kRealtimeTextLimit];
    };
    std::array<Slot, kCount> slots_;
    std::atomic<std::uint64_t> head_{0};
    std::uint64_t tail_ = 0; // the writer's
};

// Set in a child made by fork(): the writer threads are not there, so the child writes directly.
std::atomic<bool> forkedChild{false};

// Writes all of `text` to `fd`, resuming interrupted and partial writes; what a closed or failing descriptor
// does not take is lost, as it would be with a direct write.
void writeAll(int fd, std::string_view text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN) { // a descriptor made non-blocking by someone else: wait here instead
                pollfd ready{fd, POLLOUT, 0};
                ::poll(&ready, 1, -1);
                continue;
            }
            return;
        }
        p += n;
        left -= std::size_t(n);
    }
}

// One standard stream: a bounded queue of text and the thread that writes it to the descriptor.
class BoundedStream {
public:
    BoundedStream(int fd, std::size_t capacity, std::string_view name) : fd_(fd), capacity_(capacity), name_(name) {
        // Both buffers keep their room, so that the steady state allocates nothing.
        ns::LockGuard lock(mutex_);
        pending_.reserve(capacity_);
        batch_.reserve(capacity_ + RealtimeSlots::kCount * kRealtimeTextLimit + 128);
    }

    void write(std::string_view text) {
        if (forkedChild.load(std::memory_order_relaxed)) {
            writeAll(fd_, text);
            return;
        }
        start();
        ns::UniqueLock lock(mutex_);
        if (pending_.size() + text.size() > capacity_) {
            ++dropped_;
            return;
        }
        pending_.append(text);
        enqueued_ += text.size();
        const std::uint64_t mine = enqueued_;
        wakeWriter();
        if (stalled_)
            return;
        const auto giveUp = Clock::now() + kLongestWait;
        while (written_ < mine) {
            const auto now = Clock::now();
            if (writingSince_ && now - *writingSince_ >= kStalledAfter) {
                stalled_ = true; // until the writer has caught up with the queue
                return;
            }
            if (now >= giveUp)
                return;
            const auto next = writingSince_ ? *writingSince_ + kStalledAfter : now + kStalledAfter;
            lock.waitUntil(written_changed_, std::min(next, giveUp));
        }
    }

    bool writeRealtime(std::string_view text) noexcept {
        if (!realtime_.push(text)) {
            realtimeDropped_.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        realtimePushed_.fetch_add(1, std::memory_order_release);
        wakeWriter();
        return true;
    }

    bool flush(std::chrono::milliseconds bound) {
        if (forkedChild.load(std::memory_order_relaxed) ||
            (!started_.load(std::memory_order_acquire) && realtimePushed_.load(std::memory_order_acquire) == 0))
            return true;
        start();
        const auto deadline = Clock::now() + bound;
        const std::uint64_t realtimeWanted = realtimePushed_.load(std::memory_order_acquire);
        ns::UniqueLock lock(mutex_);
        const std::uint64_t wanted = enqueued_;
        wakeWriter();
        return lock.waitUntil(written_changed_, deadline, [&]() OVREL_REQUIRES(mutex_) {
            return written_ >= wanted && realtimeWritten_ >= realtimeWanted;
        });
    }

private:
    void start() {
        std::call_once(startOnce_, [this] {
            ::pthread_atfork(nullptr, nullptr, [] { forkedChild.store(true, std::memory_order_relaxed); });
            std::thread([this] { run(); }).detach();
            started_.store(true, std::memory_order_release);
        });
    }

    void wakeWriter() noexcept {
        wake_.fetch_add(1, std::memory_order_release);
        wake_.notify_one();
    }

    void run() {
        // Signals are for the program's other threads; a fault still reaches this one.
        sigset_t all;
        sigfillset(&all);
        for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP})
            sigdelset(&all, fault);
        ::pthread_sigmask(SIG_BLOCK, &all, nullptr);

        for (;;) {
            const std::uint32_t seen = wake_.load(std::memory_order_acquire);
            std::uint64_t taken = 0, realtimeTaken = 0;
            {
                ns::LockGuard lock(mutex_);
                batch_.clear();
                batch_.swap(pending_);
                taken = batch_.size();
                realtimeTaken = realtime_.drainInto(batch_);
                const std::uint64_t lost = dropped_ + realtimeDropped_.exchange(0, std::memory_order_relaxed);
                dropped_ = 0;
                if (lost > 0) {
                    batch_ += "log: dropped ";
                    batch_ += std::to_string(lost);
                    batch_ += " message(s) while ";
                    batch_ += name_;
                    batch_ += " was not read\n";
                }
                if (!batch_.empty())
                    writingSince_ = Clock::now();
            }
            if (batch_.empty()) {
                wake_.wait(seen, std::memory_order_acquire);
                continue;
            }
            writeAll(fd_, batch_);
            {
                ns::LockGuard lock(mutex_);
                writingSince_.reset();
                written_ += taken;
                realtimeWritten_ += realtimeTaken;
                if (pending_.empty())
                    stalled_ = false;
            }
            written_changed_.notify_all();
        }
    }

    const int fd_;
    const std::size_t capacity_;
    const std::string_view name_;

    ns::Lock mutex_;
    std::condition_variable written_changed_;
    std::string pending_ OVREL_GUARDED_BY(mutex_);
    std::string batch_; // the writer's: swapped with pending_ under the lock, written outside it
    std::uint64_t enqueued_ OVREL_GUARDED_BY(mutex_) = 0; // bytes ever queued
    std::uint64_t written_ OVREL_GUARDED_BY(mutex_) = 0;  // of those, bytes whose write(2) has returned
    std::uint64_t dropped_ OVREL_GUARDED_BY(mutex_) = 0;  // texts dropped since the last count was written
    std::uint64_t realtimeWritten_ OVREL_GUARDED_BY(mutex_) = 0;
    std::optional<Clock::time_point> writingSince_ OVREL_GUARDED_BY(mutex_);
    bool stalled_ OVREL_GUARDED_BY(mutex_) = false;

    RealtimeSlots realtime_;
    std::atomic<std::uint64_t> realtimePushed_{0};
    std::atomic<std::uint64_t> realtimeDropped_{0};

    std::atomic<std::uint32_t> wake_{0};
    std::once_flag startOnce_;
    std::atomic<bool> started_{false};
};

// Never destroyed: other threads may log while the process exits.
BoundedStream& standardOutput() {
    static BoundedStream& stream = *new BoundedStream(STDOUT_FILENO, std::size_t(1) << 20, "standard output");
    return stream;
}

BoundedStream& standardError() {
    static BoundedStream& stream = *new BoundedStream(STDERR_FILENO, std::size_t(512) << 10, "standard error");
    return stream;
}

// Both made before main(), so that a real-time thread never makes one; exit() writes what is still queued,
// within a bound, so that an orderly end loses nothing a reader reads.
[[maybe_unused]] const int flushAtExit =
    (standardOutput(), standardError(), std::atexit([] { flushStandardStreams(); }));

} // namespace

void writeToStandardError(std::string_view text) {
    standardError().write(text);
}

void writeStandardOutputLine(std::string_view text) {
    standardOutput().write(text);
}

bool writeStandardOutputRealtime(std::string_view text) noexcept {
    return standardOutput().writeRealtime(text);
}

bool flushStandardStreams(std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    const bool out = standardOutput().flush(bound);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return standardError().flush(std::max(left, std::chrono::milliseconds(0))) && out;
}

void appendCallSite(std::string& text, std::string_view file, int line, std::string_view function) {
    const auto slash = file.rfind('/');
    text += slash == std::string_view::npos ? file : file.substr(slash + 1);
    text += ':';
    text += std::to_string(line);
    text += " : ";
    text += function;
    text += ": ";
}

} // namespace ns
