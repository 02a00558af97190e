#pragma once
// Text of a four-character code ('soun' -> "soun"), most significant byte first.

#include <cstdint>
#include <string>

// Each byte becomes the character of that code point (0 to 255), written as UTF-8.
std::string toString(std::uint32_t value);
