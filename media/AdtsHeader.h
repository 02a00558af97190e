#pragma once
// The 7-byte ADTS header (MPEG-2 ID, AAC LC, no CRC) that puts one raw AAC packet into a transport stream.

#include <cstdint>
#include <vector>

// Empty for a rate outside the 13 ADTS sampling frequencies or a channel count outside 0-255.
std::vector<std::uint8_t> createAdtsHeader(std::int64_t aacFrameLength, std::int64_t sampleFrequency,
                                           std::int64_t numChannels);

// The ADTS sampling_frequency_index of a rate, or -1.
int adtsSamplingFrequencyIndex(std::int64_t sampleFrequency);
