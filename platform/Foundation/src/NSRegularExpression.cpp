/*
 * Compiles patterns with ICU and finds their matches in UTF-8 text. ICU works on UTF-16, so
 * patterns and subjects go through Utf16Text, and the ranges in and out of matches count UTF-16
 * units, not bytes. byteRange takes such a range back to byte offsets in the same UTF-8 text. The
 * compiled expression is shared through Impl and is only cloned after create, while firstMatch
 * builds on matches.
 */
#include "Foundation/NSRegularExpression.h"

#include "Foundation/NSError.h"

#include "Utf16Text.h"

#include <unicode/uregex.h>

namespace ns {

std::optional<std::pair<std::size_t, std::size_t>> byteRange(NSRange range, std::string_view utf8) {
    if (range.location == NSNotFound)
        return std::nullopt;
    detail::Utf16Text text(utf8);
    const std::size_t units = text.units.size();
    // Written as a subtraction so that a huge length can't wrap round: with 10 units and location
    // 4, any length above 6 is refused. The first test keeps the subtraction itself from going
    // below zero.
    if (range.location > units || range.length > units - range.location)
        return std::nullopt;
    const std::size_t from = text.offsets[range.location], to = text.offsets[range.location + range.length];
    // An end on the second half of a surrogate pair has no byte offset, since it would cut a
    // four-byte character in two.
    if (from == detail::Utf16Text::npos || to == detail::Utf16Text::npos)
        return std::nullopt;
    return std::make_pair(from, to);
}

// Owns the ICU handle, so the failure path of create and the destructor both close it without a
// call of their own.
struct NSRegularExpression::Impl {
    URegularExpression* regex = nullptr;
    ~Impl() {
        if (regex)
            uregex_close(regex);
    }
};

NSRegularExpression::NSRegularExpression(std::string pattern, std::unique_ptr<Impl> impl)
    : pattern_(std::move(pattern)), impl_(std::move(impl)) {}

NSRegularExpression::~NSRegularExpression() = default;

std::shared_ptr<NSRegularExpression> NSRegularExpression::create(std::string_view pattern, unsigned options,
                                                                 ErrorPtr* error) {
    uint32_t flags = 0;
    if (options & caseInsensitive)
        flags |= UREGEX_CASE_INSENSITIVE;
    if (options & dotMatchesLineSeparators)
        flags |= UREGEX_DOTALL;
    if (options & anchorsMatchLines)
        flags |= UREGEX_MULTILINE;
    detail::Utf16Text text(pattern);
    UErrorCode status = U_ZERO_ERROR;
    auto impl = std::make_unique<Impl>();
    impl->regex = uregex_open(text.units.data(), int32_t(text.units.size()), flags, nullptr, &status);
    if (U_FAILURE(status) || !impl->regex) {
        // The platform reports a bad pattern as error 2048 of its Cocoa domain.
        if (error)
            *error =
                std::make_shared<NSError>(NSCocoaErrorDomain, 2048, UserInfo{{"NSInvalidValue", std::string(pattern)}});
        return nullptr;
    }
    return std::shared_ptr<NSRegularExpression>(new NSRegularExpression(std::string(pattern), std::move(impl)));
}

std::vector<NSTextCheckingResult> NSRegularExpression::matches(std::string_view utf8, unsigned, NSRange range) const {
    std::vector<NSTextCheckingResult> out;
    detail::Utf16Text text(utf8);
    const std::size_t units = text.units.size();
    if (range.location == NSNotFound || range.location > units || range.length > units - range.location)
        return out;
    // A clone per call: an ICU expression holds its subject and match state.
    UErrorCode status = U_ZERO_ERROR;
    URegularExpression* re = uregex_clone(impl_->regex, &status);
    if (U_FAILURE(status) || !re)
        return out;
    // ICU keeps a pointer to these units rather than a copy, so text has to outlive every use of
    // re.
    uregex_setText(re, text.units.data(), int32_t(units), &status);
    uregex_setRegion(re, int32_t(range.location), int32_t(range.location + range.length), &status);
    const int32_t groups = uregex_groupCount(re, &status);
    while (U_SUCCESS(status) && uregex_findNext(re, &status) && U_SUCCESS(status)) {
        std::vector<NSRange> ranges;
        for (int32_t g = 0; g <= groups; ++g) {
            const int32_t s = uregex_start(re, g, &status), e = uregex_end(re, g, &status);
            if (U_FAILURE(status))
                break;
            // ICU gives -1 for a group that took no part in the match. A default range fills its
            // place, so the index in ranges stays the group number, with 0 for the whole match.
            ranges.push_back(s < 0 ? NSRange{} : NSRange{std::size_t(s), std::size_t(e - s)});
        }
        if (U_FAILURE(status))
            break;
        out.emplace_back(std::move(ranges));
    }
    uregex_close(re);
    return out;
}

std::optional<NSTextCheckingResult> NSRegularExpression::firstMatch(std::string_view utf8, unsigned matchingOptions,
                                                                    NSRange range) const {
    // Collects all the matches in the range first, so it costs as much as matches itself.
    auto all = matches(utf8, matchingOptions, range);
    if (all.empty())
        return std::nullopt;
    return all.front();
}

} // namespace ns
