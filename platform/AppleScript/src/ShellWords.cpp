/*
 * Turns a command line into its words and a text into one word that survives that split. The line
 * is scanned once from left to right, and a character that would need a real shell gives up the
 * whole line, not just the rest. Text made by shellQuoted comes back from splitShellWords as one
 * word with the same characters.
 */
#include "ShellWords.h"

#include <cstring>

namespace asx {

std::optional<std::vector<std::string>> splitShellWords(std::string_view line) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == ' ' || c == '\t') {
            if (inWord)
                words.push_back(std::move(word));
            // A moved-from string has unspecified content, so it is cleared before the next word.
            word.clear();
            inWord = false;
        } else if (c == '\'') {
            auto end = line.find('\'', i + 1);
            if (end == std::string_view::npos)
                return std::nullopt;
            word.append(line.substr(i + 1, end - i - 1));
            i = end;
            // Quotes make a word even with nothing between them: a '' b gives three words, the
            // middle one empty.
            inWord = true;
        } else if (c == '"') {
            ++i;
            for (; i < line.size() && line[i] != '"'; ++i) {
                if (line[i] == '\\' && i + 1 < line.size() && std::strchr("\\\"$`", line[i + 1])) {
                    word += line[++i];
                } else if (line[i] == '$' || line[i] == '`') {
                    return std::nullopt;
                } else {
                    word += line[i];
                }
            }
            if (i >= line.size())
                return std::nullopt;
            inWord = true;
        } else if (c == '\\') {
            if (i + 1 >= line.size() || line[i + 1] == '\n')
                return std::nullopt;
            word += line[++i];
            inWord = true;
        } else if (std::strchr("$`|&;<>()*?[]{}~#!\n\r", c)) {
            return std::nullopt;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord)
        words.push_back(std::move(word));
    return words;
}

std::string shellQuoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        // Nothing can be escaped inside single quotes, so the quote is closed, escaped and
        // reopened: it's becomes 'it'\''s'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

} // namespace asx
