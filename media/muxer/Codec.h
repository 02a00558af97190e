#pragma once

#include <cstdint>

namespace tsmuxer {

// The two elementary streams of the program; the native multiplexer and the media library's TsMuxer share it.
enum class Codec : int32_t { AAC = 0, H264 = 1 };

} // namespace tsmuxer
