// The world object: its life (the engine thread, the process's world file at start-up, shutdown at exit)
// and its small records.

#include "World.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace halsim::detail {

// Creates the single world on first use, keeps it until the process exits, and does the arithmetic
// of its ring of rendered frames. Construction starts the engine thread, then loads the world file
// under the world's lock. An exit handler calls shutdown(), which wakes and joins that thread
// before it closes the recordings. In the ring, clear() opens a span of frames, add() mixes into
// it and at() reads it back; outside the valid range, writes are dropped and reads give 0.
UInt64 monotonicNanos() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<UInt64>(ts.tv_sec) * 1000000000ull + static_cast<UInt64>(ts.tv_nsec);
}

UInt32 Device::inputChannels() const {
    UInt32 n = 0;
    for (const auto& s : input) {
        n += s.channels;
    }
    return n;
}

UInt32 Device::outputChannels() const {
    UInt32 n = 0;
    for (const auto& s : output) {
        n += s.channels;
    }
    return n;
}

void FrameHistory::reset(std::size_t capacityFrames, UInt32 channels) {
    capacity_ = std::max<std::size_t>(capacityFrames, 1);
    channels_ = channels;
    data_.assign(capacity_ * channels_, 0.0f);
    validFrom_ = validTo_ = 0;
}

// Moves the valid range on to `to`, keeping at most one capacity of frames. With capacity 4,
// clear(0, 3) and then clear(3, 6) zeroes slots 3, 0 and 1 and leaves [2, 6) valid, so frame 2
// keeps its sound.
void FrameHistory::clear(SInt64 from, SInt64 to) {
    if (channels_ == 0 || to <= from) {
        return;
    }
    if (from > validTo_ || validTo_ - validFrom_ <= 0) {
        validFrom_ = from; // a gap: nothing before it is known
    }
    from = std::max(from, to - static_cast<SInt64>(capacity_));
    for (SInt64 f = from; f < to; ++f) {
        float* frame = &data_[static_cast<std::size_t>(f % static_cast<SInt64>(capacity_)) * channels_];
        std::fill(frame, frame + channels_, 0.0f);
    }
    validTo_ = std::max(validTo_, to);
    validFrom_ = std::max(validFrom_, validTo_ - static_cast<SInt64>(capacity_));
}

void FrameHistory::add(SInt64 frame, UInt32 channel, float value) {
    if (frame < validFrom_ || frame >= validTo_ || channel >= channels_ || frame < 0) {
        return;
    }
    data_[static_cast<std::size_t>(frame % static_cast<SInt64>(capacity_)) * channels_ + channel] += value;
}

float FrameHistory::at(SInt64 frame, UInt32 channel) const {
    if (frame < validFrom_ || frame >= validTo_ || channels_ == 0 || frame < 0) {
        return 0.0f;
    }
    // The channel wraps here, so channel 3 of a stereo ring reads channel 1, while add() drops
    // such a channel.
    return data_[static_cast<std::size_t>(frame % static_cast<SInt64>(capacity_)) * channels_ + channel % channels_];
}

World& World::shared() {
    static World* world = [] {
        auto* w = new World();
        std::atexit([] { World::shared().shutdown(); });
        return w;
    }();
    return *world;
}

World::World() {
    engine_ = std::thread([this] { engineLoop(); });
    const char* path = std::getenv("OVREL_SIM_AUDIO_WORLD");
    std::string text;
    if (path && *path) {
        std::FILE* f = std::fopen(path, "rb");
        if (f) {
            char buffer[4096];
            std::size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
                text.append(buffer, n);
            }
            std::fclose(f);
        }
    }
    std::lock_guard lock(mutex);
    try {
        reset(text, path ? path : "");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "audio world: %s; using the built-in world\n", e.what());
        // The empty path keeps persist() from overwriting the file that was refused.
        reset("", "");
    }
}

void World::shutdown() {
    {
        ns::LockGuard lock(wakeMutex_);
        stopping_ = true;
        ++wakeGeneration_;
    }
    wakeCondition_.notify_all();
    if (engine_.joinable()) {
        // A thread cannot join itself, so a shutdown that runs on the engine thread detaches it
        // instead.
        if (std::this_thread::get_id() == engine_.get_id()) {
            engine_.detach();
        } else {
            engine_.join();
        }
    }
    notifier.shutdown();
    std::lock_guard lock(mutex);
    for (auto& [id, d] : devices_) {
        d->wav.reset();
    }
}

} // namespace halsim::detail
