/*
 * Produces well-formed UTF-8, either by copying the valid sequences of the input and substituting
 * the broken ones, or by widening Latin-1 bytes.
 */
#include "Utf8.h"

namespace cgx {

std::string sanitizeUtf8(const std::string& in) {
    static const char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(in.size());
    const auto* s = reinterpret_cast<const unsigned char*>(in.data());
    size_t n = in.size(), i = 0;
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) {
            out.push_back(char(c));
            ++i;
            continue;
        }
        size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF; // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            // The second byte's range is what rules out bad values: E0 and F0 raise the lower
            // bound against overlong forms, ED lowers the upper one against surrogates, F4 against
            // values past U+10FFFF.
            if (c == 0xE0)
                lo = 0xA0;
            if (c == 0xED)
                hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0)
                lo = 0x90;
            if (c == 0xF4)
                hi = 0x8F;
        }
        // Counts the bytes that fit so far; it stays 0 when c cannot start a sequence.
        size_t valid = 0;
        if (len) {
            valid = 1;
            while (valid < len && i + valid < n) {
                unsigned char b = s[i + valid];
                bool ok = valid == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
                if (!ok)
                    break;
                ++valid;
            }
        }
        if (len && valid == len) {
            out.append(in, i, len);
            i += len;
        } else {
            // A maximal ill-formed prefix becomes one replacement character.
            out += kReplacement;
            // The byte that broke the sequence is looked at again: E2 82 41 gives one replacement,
            // then 'A'. A stray 80 is skipped alone.
            i += valid ? valid : 1;
        }
    }
    return out;
}

std::string latin1ToUtf8(const std::string& in) {
    std::string out;
    out.reserve(in.size());
    for (unsigned char c : in) {
        if (c < 0x80) {
            out.push_back(char(c));
        } else {
            // The code point's top two bits go here, the lower six in the next byte: E9 becomes C3
            // A9.
            out.push_back(char(0xC0 | (c >> 6)));
            out.push_back(char(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

} // namespace cgx
