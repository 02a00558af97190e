#pragma once
// A 16-bit PCM WAV file of one channel, as the simulated audio world plays it back.

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace testsupport {

inline void writeMonoPcm16Wav(const std::string& path, std::uint32_t rate, const std::vector<std::uint16_t>& samples) {
    std::string bytes = "RIFF____WAVEfmt ";
    auto put = [&](std::uint32_t v, int size) {
        for (int i = 0; i < size; ++i) {
            bytes.push_back(static_cast<char>(v >> (8 * i)));
        }
    };
    put(16, 4);
    put(1, 2); // PCM
    put(1, 2);
    put(rate, 4);
    put(rate * 2, 4);
    put(2, 2);
    put(16, 2);
    bytes += "data";
    put(static_cast<std::uint32_t>(samples.size() * 2), 4);
    for (std::uint16_t s : samples) {
        put(s, 2);
    }
    const auto riff = static_cast<std::uint32_t>(bytes.size() - 8);
    for (int i = 0; i < 4; ++i) {
        bytes[4 + static_cast<std::size_t>(i)] = static_cast<char>(riff >> (8 * i));
    }
    std::ofstream(path, std::ios::binary) << bytes;
}

} // namespace testsupport
