#pragma once
// The ring between a server stream's callbacks and the IO thread of its run.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <vector>

namespace halsim::detail {

// Single producer, single consumer, of interleaved samples; no lock, no allocation after construction.
class SampleRing {
public:
    explicit SampleRing(std::size_t capacity) : data_(capacity) {}
    std::size_t available() const {
        return written_.load(std::memory_order_acquire) - read_.load(std::memory_order_relaxed);
    }
    std::size_t space() const {
        return data_.size() - (written_.load(std::memory_order_relaxed) - read_.load(std::memory_order_acquire));
    }
    // What does not fit is dropped.
    void push(const float* samples, std::size_t count) {
        const std::size_t w = written_.load(std::memory_order_relaxed);
        count = std::min(count, space());
        for (std::size_t i = 0; i < count; ++i) {
            data_[(w + i) % data_.size()] = samples ? samples[i] : 0.0f;
        }
        written_.store(w + count, std::memory_order_release);
    }
    // Fills what is missing with silence; returns how many samples were there.
    std::size_t pop(float* out, std::size_t count) {
        const std::size_t r = read_.load(std::memory_order_relaxed);
        const std::size_t n = std::min(count, available());
        for (std::size_t i = 0; i < n; ++i) {
            out[i] = data_[(r + i) % data_.size()];
        }
        std::fill(out + n, out + count, 0.0f);
        read_.store(r + n, std::memory_order_release);
        return n;
    }
    void skip(std::size_t count) {
        read_.store(read_.load(std::memory_order_relaxed) + std::min(count, available()), std::memory_order_release);
    }

private:
    std::vector<float> data_;
    std::atomic<std::size_t> written_{0};
    std::atomic<std::size_t> read_{0};
};

} // namespace halsim::detail
