/*
 * Builds ADTS headers from a frame length, a rate and a channel count. The rate lookup serves both
 * the header and callers that check a rate beforehand.
 */
#include "media/AdtsHeader.h"

// The position in the table is the index itself, so the order matters: 48000 gives 3.
int adtsSamplingFrequencyIndex(std::int64_t rate) {
    static const std::int64_t rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                         22050, 16000, 12000, 11025, 8000,  7350};
    for (int i = 0; i < 13; ++i) {
        if (rates[i] == rate) {
            return i;
        }
    }
    return -1;
}

std::vector<std::uint8_t> createAdtsHeader(std::int64_t aacFrameLength, std::int64_t sampleFrequency,
                                           std::int64_t numChannels) {
    const int sfi = adtsSamplingFrequencyIndex(sampleFrequency);
    if (sfi < 0 || numChannels < 0 || numChannels > 255) {
        return {};
    }
    const auto length = static_cast<std::uint32_t>((aacFrameLength + 7) & 0x1FFF);
    const auto channels = static_cast<std::uint32_t>(numChannels);
    // Length counts the header and spans three bytes as 2, 8 and 3 bits. A 200-byte stereo packet
    // at 48000 has length 207 and gives FF F9 4C 80 19 E0 00.
    return {
        0xFF,
        0xF9, // sync low bits, ID 1 (MPEG-2), layer 0, no CRC
        static_cast<std::uint8_t>((1u << 6) | (std::uint32_t(sfi) << 2)), // profile LC; channel bit 2 stays 0
        static_cast<std::uint8_t>(((channels & 3u) << 6) | (length >> 11)),
        static_cast<std::uint8_t>((length >> 3) & 0xFFu),
        static_cast<std::uint8_t>((length & 7u) << 5), // buffer fullness 0
        0x00,
    };
}
