#pragma once
// The units' sample-rate converter: a planar FIFO with linear interpolation between the device's rate and the
// client's. Used on the IO thread only; allocates only in configure().

#include <CoreAudioTypes/CoreAudioTypes.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace audiotoolbox::detail {

// A planar FIFO with linear interpolation between two rates: frames go in at `in` rate and come out at `out`.
class Converter {
public:
    void configure(UInt32 channels, double inRate, double outRate, UInt32 capacity) {
        channels_ = channels;
        step_ = inRate / outRate;
        fifo_.assign(channels, std::vector<float>(capacity, 0.0f));
        count_ = 0;
        pos_ = 0;
    }
    // The device changed its rate: convert at the new ratio from here on. No allocation (IO thread).
    void retune(double inRate, double outRate) {
        step_ = inRate / outRate;
        pos_ = 0;
    }
    bool passthrough() const { return step_ == 1.0; }
    UInt32 count() const { return count_; }
    UInt32 space() const { return fifo_.empty() ? 0 : static_cast<UInt32>(fifo_[0].size()) - count_; }
    float* tail(UInt32 channel) { return fifo_[channel].data() + count_; }
    void commit(UInt32 frames) { count_ += frames; }
    // Input frames needed before `frames` output frames can be produced.
    UInt32 needed(UInt32 frames) const {
        if (passthrough()) {
            return frames > count_ ? frames - count_ : 0;
        }
        const auto last = static_cast<UInt32>(std::floor(pos_ + (frames - 1) * step_));
        return last + 2 > count_ ? last + 2 - count_ : 0;
    }
    // Output frames available now.
    UInt32 available() const {
        if (passthrough()) {
            return count_;
        }
        if (count_ < 2) {
            return 0;
        }
        return static_cast<UInt32>(std::floor((count_ - 1 - pos_) / step_ - 1e-9)) + 1;
    }
    void produce(UInt32 frames, float* const* out) {
        for (UInt32 k = 0; k < frames; ++k) {
            const double p = pos_ + k * step_;
            const auto i = static_cast<UInt32>(p);
            const float t = static_cast<float>(p - i);
            for (UInt32 c = 0; c < channels_; ++c) {
                out[c][k] = t == 0.0f ? fifo_[c][i] : fifo_[c][i] * (1.0f - t) + fifo_[c][i + 1] * t;
            }
        }
        pos_ += frames * step_;
        const auto consumed = std::min<UInt32>(static_cast<UInt32>(pos_), count_);
        pos_ -= consumed;
        for (auto& ch : fifo_) {
            std::memmove(ch.data(), ch.data() + consumed, (count_ - consumed) * sizeof(float));
        }
        count_ -= consumed;
    }

private:
    UInt32 channels_ = 0;
    double step_ = 1.0;
    double pos_ = 0;
    UInt32 count_ = 0;
    std::vector<std::vector<float>> fifo_;
};

} // namespace audiotoolbox::detail
