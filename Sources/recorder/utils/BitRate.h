#pragma once
// Default average bit rates of the video encoder by picture size, in bit/s.

#include <cstdint>

inline constexpr std::int64_t numPixels480p = 640 * 480;
inline constexpr std::int64_t numPixels720p = 1280 * 720;
inline constexpr std::int64_t numPixels1080p = 1920 * 1080;
inline constexpr std::int64_t numPixels1440p = 2560 * 1440;
inline constexpr std::int64_t numPixels2160p = 3840 * 2160;

// Each rate is named after the size class below the threshold that selects it.
inline constexpr std::int64_t avgBitRate360p = 1000000;
inline constexpr std::int64_t avgBitRate480p = 2500000;
inline constexpr std::int64_t avgBitRate720p = 4000000;
inline constexpr std::int64_t avgBitRate1080p = 7000000;
inline constexpr std::int64_t avgBitRate1440p = 10000000;
inline constexpr std::int64_t avgBitRate2160p = 15000000;

// The rate of the first threshold above the pixel count; zero and negative counts get the lowest.
std::int64_t getBitRateForNumPixels(std::int64_t numPixels);
