/*
 * Turns floating-point numbers and strings into readable text. Both number overloads share one
 * template, so a float is printed with the digits a float needs rather than those of the double it
 * would widen to; strings are quoted and escaped in one pass.
 */
#include "Foundation/Describing.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace ns {

namespace {

template <class T> std::string shortest(T value) {
    if (std::isnan(value))
        return "nan";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";
    const T magnitude = std::fabs(value);
    // Zero stays out of the exponent form and gives "0.0", while 0.00005 gives "5e-05" and 1e16
    // gives "1e+16".
    const bool exponent = magnitude != 0 && (magnitude < T(1e-4) || magnitude >= T(1e16));
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value,
                             exponent ? std::chars_format::scientific : std::chars_format::fixed);
    std::string s(buf, res.ptr);
    // to_chars writes the fewest digits that read back as the same T, so 3.0 arrives as "3" and
    // becomes "3.0".
    if (!exponent && s.find('.') == std::string::npos)
        s += ".0";
    return s;
}

} // namespace

std::string describing(double value) {
    return shortest(value);
}
std::string describing(float value) {
    return shortest(value);
}

std::string debugDescribing(std::string_view text) {
    std::string s;
    s.reserve(text.size() + 2);
    s += '"';
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"':
            s += "\\\"";
            break;
        case '\\':
            s += "\\\\";
            break;
        case '\n':
            s += "\\n";
            break;
        case '\r':
            s += "\\r";
            break;
        case '\t':
            s += "\\t";
            break;
        case '\0':
            s += "\\0";
            break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char buf[16];
                std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                s += buf;
            } else {
                s += ch;
            }
        }
    }
    s += '"';
    return s;
}

} // namespace ns
