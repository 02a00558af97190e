#pragma once
// Texts counted and changed as the platform's strings do it: by characters (extended grapheme clusters),
// with Unicode's case mappings. Texts are UTF-8; a byte that is not part of a valid UTF-8 sequence counts
// as a character of its own and is kept as it is.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ns {

// The characters of the text in order, each a view into it.
std::vector<std::string_view> characters(std::string_view utf8);
std::size_t characterCount(std::string_view utf8);
// The last `count` characters (the whole text when it has fewer), as a view into it.
std::string_view lastCharacters(std::string_view utf8, std::size_t count);
// Unicode's full lower-case mapping, the same in every locale.
std::string lowercased(std::string_view utf8);

// Number of UTF-16 units of the text, the length unit of NSRange.
std::size_t utf16Length(std::string_view utf8);

} // namespace ns
