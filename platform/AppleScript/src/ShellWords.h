#pragma once
// Splitting a command line into words the way a POSIX shell does for plain commands: blanks separate
// words, single quotes keep everything literally, double quotes keep everything but \\ \" \$ \` escapes,
// and a backslash outside quotes keeps the next character. There is no expansion: a line that would need
// one (unquoted $ ` | & ; < > ( ) * ? [ ] { } ~ # ! or a line break) gives nothing.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace asx {

std::optional<std::vector<std::string>> splitShellWords(std::string_view line);

// The text as one single-quoted shell word.
std::string shellQuoted(std::string_view text);

} // namespace asx
