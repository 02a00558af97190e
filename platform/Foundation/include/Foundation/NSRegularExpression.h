#pragma once
// Regular expressions with the platform's syntax and semantics (ICU). Ranges count UTF-16 units of the
// text, as the platform's do; byteRange() turns one back into a range of the UTF-8 text.

#include "Foundation/Error.h"

#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ns {

inline constexpr std::size_t NSNotFound = std::size_t(std::numeric_limits<long>::max());

struct NSRange {
    std::size_t location = NSNotFound;
    std::size_t length = 0;
};

// The bytes [first, second) of the text that a UTF-16 range covers; none when the range is not found,
// reaches past the end or cuts a code point in two.
std::optional<std::pair<std::size_t, std::size_t>> byteRange(NSRange range, std::string_view utf8);

class NSTextCheckingResult {
public:
    explicit NSTextCheckingResult(std::vector<NSRange> ranges) : ranges_(std::move(ranges)) {}
    NSRange range() const { return rangeAtIndex(0); }
    std::size_t numberOfRanges() const { return ranges_.size(); }
    // A group that took part in no match has location NSNotFound.
    NSRange rangeAtIndex(std::size_t index) const { return index < ranges_.size() ? ranges_[index] : NSRange{}; }

private:
    std::vector<NSRange> ranges_;
};

class NSRegularExpression {
public:
    enum Options : unsigned {
        caseInsensitive = 1u << 0,
        dotMatchesLineSeparators = 1u << 3,
        anchorsMatchLines = 1u << 4,
    };
    enum MatchingOptions : unsigned { none = 0 };

    // Null, with an NSError in the NSCocoaErrorDomain when asked, for a pattern that does not compile.
    static std::shared_ptr<NSRegularExpression> create(std::string_view pattern, unsigned options,
                                                       ErrorPtr* error = nullptr);
    ~NSRegularExpression();

    const std::string& pattern() const { return pattern_; }

    // Every non-overlapping match within the range, in order; an empty list for a range outside the text.
    std::vector<NSTextCheckingResult> matches(std::string_view utf8, unsigned matchingOptions, NSRange range) const;
    std::optional<NSTextCheckingResult> firstMatch(std::string_view utf8, unsigned matchingOptions,
                                                   NSRange range) const;

    NSRegularExpression(const NSRegularExpression&) = delete;
    NSRegularExpression& operator=(const NSRegularExpression&) = delete;

private:
    struct Impl;
    NSRegularExpression(std::string pattern, std::unique_ptr<Impl> impl);
    std::string pattern_;
    std::unique_ptr<Impl> impl_;
};

} // namespace ns
