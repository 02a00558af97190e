/*
 * Splits, counts and lowercases UTF-8 text by way of ICU, which works on UTF-16. decodeUtf8 checks
 * and reads one sequence, and Utf16Text uses it to build the UTF-16 units with a table back to
 * byte offsets. characters finds the boundaries in the units and uses the table to return views
 * into the caller's bytes, so those bytes must outlive the result. characterCount and
 * lastCharacters rest on characters.
 */
#include "Foundation/StringCharacters.h"

#include "Utf16Text.h"

#include <unicode/ubrk.h>
#include <unicode/ustring.h>

#include <memory>

namespace ns {

namespace detail {

// Length of the valid UTF-8 sequence at p (1 to 4) and its code point, or 0 when the bytes there are not one.
std::size_t decodeUtf8(std::string_view s, std::size_t p, char32_t& cp) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(p);
    std::size_t n;
    char32_t min;
    if (c < 0x80) {
        cp = c;
        return 1;
    } else if ((c & 0xe0) == 0xc0) {
        n = 2, cp = c & 0x1f, min = 0x80;
    } else if ((c & 0xf0) == 0xe0) {
        n = 3, cp = c & 0x0f, min = 0x800;
    } else if ((c & 0xf8) == 0xf0) {
        n = 4, cp = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (p + n > s.size())
        return 0;
    for (std::size_t i = 1; i < n; ++i) {
        if ((b(p + i) & 0xc0) != 0x80)
            return 0;
        cp = (cp << 6) | (b(p + i) & 0x3f);
    }
    // Refuses overlong forms, values past the end of Unicode and surrogates. The bytes C0 80
    // decode to 0, below the two-byte minimum of 0x80, so they are not accepted as a second
    // spelling of NUL.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
        return 0;
    return n;
}

// Keeps one offset per unit plus a final one for the end of the text. The second unit of a
// surrogate pair has npos, as no byte position belongs to it. "é" followed by U+1F600 takes 2 + 4
// bytes and gives three units with the offsets 0, 2, npos and 6.
Utf16Text::Utf16Text(std::string_view utf8) {
    units.reserve(utf8.size());
    offsets.reserve(utf8.size() + 1);
    for (std::size_t p = 0; p < utf8.size();) {
        char32_t cp = 0;
        std::size_t n = decodeUtf8(utf8, p, cp);
        // A bad byte becomes one replacement character and moves on by a single byte, so decoding
        // picks up again at the next byte and the offsets still point into the original text.
        if (n == 0)
            cp = 0xfffd, n = 1;
        if (cp >= 0x10000) {
            // U+1F600 less 0x10000 is 0xF600; its upper bits give 0xD83D and its lower ten bits
            // 0xDE00.
            units.push_back(UChar(0xd800 + ((cp - 0x10000) >> 10)));
            units.push_back(UChar(0xdc00 + ((cp - 0x10000) & 0x3ff)));
            offsets.push_back(p);
            offsets.push_back(npos);
        } else {
            units.push_back(UChar(cp));
            offsets.push_back(p);
        }
        p += n;
    }
    offsets.push_back(utf8.size());
}

} // namespace detail

std::vector<std::string_view> characters(std::string_view utf8) {
    std::vector<std::string_view> out;
    if (utf8.empty())
        return out;
    detail::Utf16Text text(utf8);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> it(
        ubrk_open(UBRK_CHARACTER, "", text.units.data(), int32_t(text.units.size()), &status), &ubrk_close);
    if (U_FAILURE(status) || !it) {
        // Without break rules every code point stands alone.
        for (std::size_t i = 0; i < text.units.size(); ++i) {
            if (text.offsets[i] == detail::Utf16Text::npos)
                continue;
            std::size_t next = i + 1;
            // Steps over the second half of a pair. The search ends at the latest at the final
            // offset, which is never npos.
            while (text.offsets[next] == detail::Utf16Text::npos)
                ++next;
            out.push_back(utf8.substr(text.offsets[i], text.offsets[next] - text.offsets[i]));
        }
        return out;
    }
    int32_t start = ubrk_first(it.get());
    for (int32_t end = ubrk_next(it.get()); end != UBRK_DONE; start = end, end = ubrk_next(it.get())) {
        // Boundaries don't fall inside a surrogate pair, so neither offset is npos.
        const std::size_t from = text.offsets[std::size_t(start)], to = text.offsets[std::size_t(end)];
        out.push_back(utf8.substr(from, to - from));
    }
    return out;
}

std::size_t characterCount(std::string_view utf8) {
    return characters(utf8).size();
}

std::string_view lastCharacters(std::string_view utf8, std::size_t count) {
    auto chars = characters(utf8);
    if (count >= chars.size())
        return utf8;
    if (count == 0)
        return utf8.substr(utf8.size());
    // With five characters and a count of 2, the result starts at the character with index 3 and
    // runs to the end.
    const std::size_t from = std::size_t(chars[chars.size() - count].data() - utf8.data());
    return utf8.substr(from);
}

namespace {

std::string lowercasedValid(std::string_view utf8) {
    detail::Utf16Text text(utf8);
    if (text.units.empty())
        return {};
    std::vector<UChar> lower(text.units.size() + 8);
    UErrorCode status = U_ZERO_ERROR;
    int32_t n =
        u_strToLower(lower.data(), int32_t(lower.size()), text.units.data(), int32_t(text.units.size()), "", &status);
    // Lowercasing can lengthen a text beyond the eight spare units. ICU then returns the length it
    // needs, and the second call uses a buffer of that size.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        lower.resize(std::size_t(n));
        status = U_ZERO_ERROR;
        n = u_strToLower(lower.data(), int32_t(lower.size()), text.units.data(), int32_t(text.units.size()), "",
                         &status);
    }
    if (U_FAILURE(status))
        return std::string(utf8);
    // A UTF-16 unit needs at most three bytes in UTF-8, as a pair takes four for its two units, so
    // this buffer is large enough.
    std::string out(std::size_t(n) * 3 + 1, '\0');
    int32_t written = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), int32_t(out.size()), &written, lower.data(), n, &status);
    if (U_FAILURE(status))
        return std::string(utf8);
    out.resize(std::size_t(written));
    return out;
}

} // namespace

std::string lowercased(std::string_view utf8) {
    // Valid runs are mapped as a whole (some mappings depend on the neighbours); stray bytes stay.
    std::string out;
    std::size_t run = 0;
    for (std::size_t p = 0; p < utf8.size();) {
        char32_t cp = 0;
        const std::size_t n = detail::decodeUtf8(utf8, p, cp);
        if (n != 0) {
            p += n;
            continue;
        }
        // For "AB", the stray byte FF and "C", this adds "ab" when the loop meets FF, the next
        // line copies FF as it is, and the call after the loop adds "c".
        out += lowercasedValid(utf8.substr(run, p - run));
        out += utf8[p];
        run = ++p;
    }
    out += lowercasedValid(utf8.substr(run));
    return out;
}

std::size_t utf16Length(std::string_view utf8) {
    return detail::Utf16Text(utf8).units.size();
}

} // namespace ns
