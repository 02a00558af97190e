#pragma once
// Status of an asset writer, also used by the transport-stream writers that follow its life cycle.

namespace avf {

enum class AVAssetWriterStatus { unknown = 0, writing = 1, completed = 2, failed = 3, cancelled = 4 };

} // namespace avf
