#pragma once

#include <string>

namespace avf {

// A media type is its platform string.
using AVMediaType = std::string;
inline const AVMediaType AVMediaTypeVideo = "vide";
inline const AVMediaType AVMediaTypeAudio = "soun";
inline const AVMediaType AVMediaTypeMuxed = "muxx";

} // namespace avf
