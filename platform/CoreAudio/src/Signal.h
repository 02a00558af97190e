#pragma once
// Test signals by time, WAV files in and out.

#include <CoreAudio/AudioWorld.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace halsim::detail {

struct WavData {
    double sampleRate = 0;
    UInt32 channels = 0;
    std::vector<float> samples; // interleaved
    std::size_t frames() const { return channels ? samples.size() / channels : 0; }
};

// Null when the file cannot be read or is not 16-bit or float PCM.
std::shared_ptr<const WavData> readWav(const std::string& path);

// A signal ready to sample: the spec with its file loaded.
class Signal {
public:
    Signal() = default;
    explicit Signal(const SignalSpec& spec);
    const SignalSpec& spec() const { return spec_; }
    // The sample of a channel at a time in seconds from the signal's start; 0 before the start.
    float sample(UInt32 channel, double seconds) const;
    // The sample of a channel at a host time (nanoseconds) for a signal started at host time `start`.
    float sampleAtHost(UInt32 channel, double host, double start) const;

private:
    SignalSpec spec_;
    std::shared_ptr<const WavData> wav_;
};

// A 32-bit float WAV file whose header is kept current, so that it can be read while it grows.
class WavWriter {
public:
    WavWriter(const std::string& path, double sampleRate, UInt32 channels);
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;
    bool ok() const { return file_ != nullptr; }
    void write(const float* interleaved, std::size_t frames);

private:
    void patchHeader();
    std::FILE* file_ = nullptr;
    UInt32 channels_ = 0;
    UInt64 dataBytes_ = 0;
};

} // namespace halsim::detail
