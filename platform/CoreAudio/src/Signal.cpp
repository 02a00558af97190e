/*
 * Computes audio samples from a channel and a time, and reads and writes WAV files. Signal keeps
 * no playback position: each sample follows from its time alone, so times may be asked for in any
 * order, and a WAV source is loaded once in the constructor. sampleAtHost() turns host nanoseconds
 * into seconds and hands over to sample(). WavWriter works on its own, appending float frames and
 * updating the sizes in the header after each write.
 */
#include "Signal.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>

namespace halsim::detail {

namespace {
UInt32 le32(const unsigned char* p) {
    return UInt32(p[0]) | UInt32(p[1]) << 8 | UInt32(p[2]) << 16 | UInt32(p[3]) << 24;
}
UInt16 le16(const unsigned char* p) {
    return UInt16(p[0] | p[1] << 8);
}
void put32(unsigned char* p, UInt32 v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<unsigned char>(v >> (8 * i));
    }
}
void put16(unsigned char* p, UInt16 v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

// A reproducible white noise: the same time gives the same sample in every run.
float noiseAt(UInt64 index, UInt32 channel) {
    // The added 1 keeps index 0 on channel 0 from starting at zero, which the steps below would
    // leave at zero.
    UInt64 x = index * 0x9E3779B97F4A7C15ull + channel * 0xBF58476D1CE4E5B9ull + 1;
    x ^= x >> 31;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 29;
    // The top 53 bits fit a double exactly. Dividing by 2^53 gives 0 up to just under 1, which is
    // then stretched to the range from -1 to 1.
    return static_cast<float>(static_cast<double>(x >> 11) / double(1ull << 53) * 2.0 - 1.0);
}
} // namespace

// Accepts 16-bit PCM and 32-bit float and returns null for anything else. Chunks are walked in
// file order, and those with other names are skipped.
std::shared_ptr<const WavData> readWav(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return nullptr;
    }
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
        std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
        return nullptr;
    }
    UInt16 format = 0;
    UInt16 channels = 0;
    UInt16 bits = 0;
    UInt32 rate = 0;
    const unsigned char* data = nullptr;
    std::size_t dataSize = 0;
    for (std::size_t pos = 12; pos + 8 <= bytes.size();) {
        const UInt32 size = le32(&bytes[pos + 4]);
        const unsigned char* body = &bytes[pos + 8];
        // A chunk may claim more bytes than the file has; only those present are used.
        const std::size_t available = std::min<std::size_t>(size, bytes.size() - pos - 8);
        if (std::memcmp(&bytes[pos], "fmt ", 4) == 0 && available >= 16) {
            format = le16(body);
            channels = le16(body + 2);
            rate = le32(body + 4);
            bits = le16(body + 14);
            if (format == 0xFFFE && available >= 26) { // extensible: the sub-format's first two bytes
                format = le16(body + 24);
            }
        } else if (std::memcmp(&bytes[pos], "data", 4) == 0) {
            data = body;
            dataSize = available;
        }
        // Chunks are padded to an even length: one of 5 bytes advances by 8 + 5 + 1 = 14.
        pos += 8 + size + (size & 1);
    }
    const bool pcm16 = format == 1 && bits == 16;
    const bool float32 = format == 3 && bits == 32;
    if (!data || channels == 0 || rate == 0 || !(pcm16 || float32)) {
        return nullptr;
    }
    auto wav = std::make_shared<WavData>();
    wav->sampleRate = rate;
    wav->channels = channels;
    // Rounds down to whole frames. Ten bytes of 16-bit stereo are 5 samples, so 5 / 2 * 2 = 4 are
    // kept.
    const std::size_t count = dataSize / (bits / 8) / channels * channels;
    wav->samples.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (pcm16) {
            // -32768 becomes -1.0, and 32767 ends just under 1.0.
            wav->samples[i] = static_cast<float>(static_cast<SInt16>(le16(data + 2 * i))) / 32768.0f;
        } else {
            std::memcpy(&wav->samples[i], data + 4 * i, 4);
        }
    }
    return wav;
}

Signal::Signal(const SignalSpec& spec) : spec_(spec) {
    if (spec.kind == SignalSpec::Kind::wav) {
        wav_ = readWav(spec.path);
        if (!wav_) {
            std::fprintf(stderr, "audio world: cannot read WAV file %s, playing silence\n", spec.path.c_str());
        }
    }
}

float Signal::sample(UInt32 channel, double seconds) const {
    if (seconds < 0) {
        return 0.0f;
    }
    switch (spec_.kind) {
    case SignalSpec::Kind::silence:
        return 0.0f;
    case SignalSpec::Kind::tone:
        return static_cast<float>(spec_.amplitude * std::sin(2.0 * std::numbers::pi * spec_.frequency * seconds));
    case SignalSpec::Kind::noise:
        // Time is rounded to the nearest 1/48000 second, so 0.001 s uses index 48.
        return static_cast<float>(spec_.amplitude) *
               noiseAt(static_cast<UInt64>(std::llround(seconds * 48000.0)), channel);
    case SignalSpec::Kind::wav: {
        if (!wav_ || wav_->frames() == 0) {
            return 0.0f;
        }
        // The small addition keeps a product such as 47.9999999999 from being cut down to frame 47
        // instead of 48.
        auto frame = static_cast<std::size_t>(seconds * wav_->sampleRate + 1e-9);
        if (frame >= wav_->frames()) {
            if (!spec_.loop) {
                return 0.0f;
            }
            frame %= wav_->frames();
        }
        // Channels beyond the file's wrap round: a mono file feeds every channel, and channel 3 of
        // a stereo file takes channel 1.
        return wav_->samples[frame * wav_->channels + channel % wav_->channels];
    }
    }
    return 0.0f;
}

// On the host clock time counts from host zero, so the start has no influence. Otherwise it counts
// from start: host 2.5e9 with start 2e9 gives 0.5 s.
float Signal::sampleAtHost(UInt32 channel, double host, double start) const {
    const double origin = spec_.clock == SignalSpec::Clock::host ? 0.0 : start;
    return sample(channel, (host - origin) / 1e9);
}

WavWriter::WavWriter(const std::string& path, double sampleRate, UInt32 channels) : channels_(channels) {
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) {
        std::fprintf(stderr, "audio world: cannot write WAV file %s\n", path.c_str());
        return;
    }
    unsigned char header[44] = {};
    std::memcpy(header, "RIFF", 4);
    std::memcpy(header + 8, "WAVEfmt ", 8);
    put32(header + 16, 16);
    put16(header + 20, 3); // IEEE float
    put16(header + 22, static_cast<UInt16>(channels));
    put32(header + 24, static_cast<UInt32>(sampleRate));
    // Bytes per second: 48000 Hz with 2 channels gives 48000 * 2 * 4 = 384000.
    put32(header + 28, static_cast<UInt32>(sampleRate) * channels * 4);
    put16(header + 32, static_cast<UInt16>(channels * 4));
    put16(header + 34, 32);
    std::memcpy(header + 36, "data", 4);
    std::fwrite(header, 1, sizeof header, file_);
    patchHeader();
}

WavWriter::~WavWriter() {
    if (file_) {
        patchHeader();
        std::fclose(file_);
    }
}

void WavWriter::write(const float* interleaved, std::size_t frames) {
    if (!file_ || frames == 0) {
        return;
    }
    const std::size_t bytes = frames * channels_ * 4;
    // patchHeader() leaves the file position inside the header, so new frames must first seek back
    // to the end.
    std::fseek(file_, 0, SEEK_END);
    std::fwrite(interleaved, 1, bytes, file_);
    dataBytes_ += bytes;
    patchHeader();
}

void WavWriter::patchHeader() {
    unsigned char size[4];
    // The outer size leaves out its own first 8 bytes, hence 44 - 8 = 36 plus the data. Both sizes
    // stop at the 32-bit maximum instead of wrapping round.
    put32(size, static_cast<UInt32>(std::min<UInt64>(dataBytes_ + 36, 0xFFFFFFFFu)));
    std::fseek(file_, 4, SEEK_SET);
    std::fwrite(size, 1, 4, file_);
    put32(size, static_cast<UInt32>(std::min<UInt64>(dataBytes_, 0xFFFFFFFFu)));
    std::fseek(file_, 40, SEEK_SET);
    std::fwrite(size, 1, 4, file_);
    std::fflush(file_);
}

} // namespace halsim::detail
