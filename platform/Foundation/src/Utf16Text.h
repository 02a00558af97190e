#pragma once
// A UTF-8 text as UTF-16 units for ICU, with the byte offset where each unit's code point starts. A byte
// that is not part of a valid sequence becomes one U+FFFD of its own, so every unit maps back to bytes.

#include <unicode/utypes.h>

#include <cstddef>
#include <string_view>
#include <vector>

namespace ns::detail {

struct Utf16Text {
    std::vector<UChar> units;
    // offsets[i]: byte where the code point of unit i starts; offsets[units.size()] is the text's size.
    // The second unit of a surrogate pair gets npos, as no byte boundary lies there.
    std::vector<std::size_t> offsets;
    static constexpr std::size_t npos = std::size_t(-1);

    explicit Utf16Text(std::string_view utf8);
};

// Length of the valid UTF-8 sequence at byte p (1 to 4) with its code point, or 0 when the bytes there are
// not one.
std::size_t decodeUtf8(std::string_view utf8, std::size_t p, char32_t& cp);

} // namespace ns::detail
