#pragma once

#include <string>

namespace cgx {

// Replaces every ill-formed sequence (RFC 3629: no overlongs, surrogates or values past U+10FFFF) by U+FFFD.
std::string sanitizeUtf8(const std::string& bytes);
std::string latin1ToUtf8(const std::string& bytes);

} // namespace cgx
