/*
 * Spells a 32-bit code as four characters, highest byte first, in UTF-8.
 */
#include "ZovovereZuv/UInt32Extension.h"

std::string toString(std::uint32_t value) {
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto code = static_cast<unsigned char>((value >> shift) & 0xFF);
        if (code < 0x80) {
            text += static_cast<char>(code);
        } else {
            // Codes from 0x80 up need two bytes: 0xA9 becomes 0xC2 0xA9.
            text += static_cast<char>(0xC0 | (code >> 6));
            text += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return text;
}
