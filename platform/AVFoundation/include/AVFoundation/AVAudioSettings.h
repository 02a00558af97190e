#pragma once
// Keys of audio output settings dictionaries (the dictionary type is in AVVideoSettings.h).

#include <AVFoundation/AVVideoSettings.h>

namespace avf {

inline constexpr std::string_view AVFormatIDKey = "AVFormatIDKey";                 // integer four-character code
inline constexpr std::string_view AVSampleRateKey = "AVSampleRateKey";             // number, Hz
inline constexpr std::string_view AVNumberOfChannelsKey = "AVNumberOfChannelsKey"; // integer
inline constexpr std::string_view AVEncoderBitRateKey = "AVEncoderBitRateKey";     // integer, bits per second

} // namespace avf
