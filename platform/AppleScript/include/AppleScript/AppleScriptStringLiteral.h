#pragma once
// Writing a text into a script's source as one string literal.

#include <string>
#include <string_view>

namespace ns {

// The text in double quotes with \ and " escaped; every other byte, a line break too, stands as it is. Read
// back by the script host, the literal is the text again whatever it holds, so no part of it becomes script.
std::string appleScriptStringLiteral(std::string_view text);

} // namespace ns
