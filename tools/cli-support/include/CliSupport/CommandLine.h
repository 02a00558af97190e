#pragma once
// Command-line values and input files of the programs a user runs. A number is the whole text or nothing (no
// "30x" read as 30, no nan or inf); a file that cannot be read comes back with a reason, never an exception.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace clisupport {

// The whole text as a finite decimal number ("5", "+2.5", "-1e-3"); nothing for an empty text, leading blanks,
// trailing characters, hexadecimal, nan, inf or a value outside double's range ("1e999").
std::optional<double> parseNumber(std::string_view text);

// The whole text as a decimal integer in int64's range ("30", "+30", "-4"); nothing otherwise ("30.5", "3e1").
std::optional<std::int64_t> parseInteger(std::string_view text);

// The message for a refused value, naming the option and the value as given:
//   bad value "30x" for --seconds: wants a positive number
std::string badValue(std::string_view option, std::string_view value, std::string_view wanted);

// The reason an errno value gives a user, such as "Permission denied".
std::string reason(int error);

// Reads the whole file (a regular file, a pipe or a device; not a directory). On failure returns false and
// sets `why` to the reason, such as "No such file or directory" or "Is a directory".
bool readWholeFile(const std::string& path, std::vector<std::uint8_t>& bytes, std::string& why);

} // namespace clisupport
