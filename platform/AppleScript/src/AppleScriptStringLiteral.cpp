/*
 * Quotes a text byte by byte: a"b becomes "a\"b" with its outer quotes.
 */
#include <AppleScript/AppleScriptStringLiteral.h>

namespace ns {

std::string appleScriptStringLiteral(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

} // namespace ns
