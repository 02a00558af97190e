#pragma once
// Value renderings as the system's log lines show them.

#include <cstdint>
#include <string>
#include <string_view>

namespace ns {

// Shortest text that reads back to the same value; integral values keep ".0" ("5.0"), exponent form below
// 1e-4 and from 1e16 on ("1e-05", "1e+16"); "inf", "-inf", "nan".
std::string describing(double value);
std::string describing(float value);
inline std::string describing(std::int64_t value) {
    return std::to_string(value);
}
inline std::string describing(bool value) {
    return value ? "true" : "false";
}

// A text as it appears inside an error's or a collection's description: double-quoted, with \" \\ \n \r \t
// \0 escaped and other control characters as \u{hex}.
std::string debugDescribing(std::string_view text);

} // namespace ns
