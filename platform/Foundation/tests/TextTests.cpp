#include "Foundation/NSRegularExpression.h"
#include "Foundation/StringCharacters.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using ns::NSRange;
using ns::NSRegularExpression;

TEST(Characters, CountsGraphemeClustersNotBytesOrCodePoints) {
    struct Case {
        std::string text;
        std::size_t count;
    } cases[] = {
        {"", 0},
        {"abc", 3},
        {"Caf\u00e9", 4},                                  // precomposed
        {"Cafe\u0301", 4},                                 // e + combining acute: one character
        {"\U0001F468\u200D\U0001F469\u200D\U0001F467", 1}, // family emoji joined by ZWJ
        {"\U0001F1E9\U0001F1EA!", 2},                      // flag (two regional indicators) and "!"
        {"a\r\nb", 3},                                     // CR LF is one character
        {std::string("a\xff"
                     "b",
                     3),
         3}, // a stray byte stands alone
    };
    for (const auto& c : cases)
        EXPECT_EQ(ns::characterCount(c.text), c.count) << c.text;
}

TEST(Characters, LastCharactersKeepWholeClusters) {
    EXPECT_EQ(ns::lastCharacters("Cafe\u0301", 1), "e\u0301");
    EXPECT_EQ(ns::lastCharacters("x:AB\U0001F600", 2), "B\U0001F600");
    EXPECT_EQ(ns::lastCharacters("abc", 5), "abc");
    EXPECT_EQ(ns::lastCharacters("abc", 0), "");
    EXPECT_EQ(ns::lastCharacters(std::string("ab\xc3", 3), 1), std::string("\xc3", 1)); // truncated sequence
}

TEST(Characters, LowercasedUsesUnicodeMappings) {
    EXPECT_EQ(ns::lowercased("ABC:12AB"), "abc:12ab");
    EXPECT_EQ(ns::lowercased("\u00c4RGER \u0394"), "\u00e4rger \u03b4");
    EXPECT_EQ(ns::lowercased("\u0130"), "i\u0307"); // full mapping, not the Turkish one
    EXPECT_EQ(ns::lowercased(std::string("A\xff"
                                         "B",
                                         3)),
              std::string("a\xff"
                          "b",
                          3));
}

TEST(Characters, Utf16LengthCountsSurrogatePairsTwice) {
    EXPECT_EQ(ns::utf16Length("ab"), 2u);
    EXPECT_EQ(ns::utf16Length("\u00e9"), 1u);
    EXPECT_EQ(ns::utf16Length("\U0001F600"), 2u);
}

TEST(RegularExpression, GroupsAreUtf16RangesThatMapBackToBytes) {
    auto re = NSRegularExpression::create(".+\\((.+)\\)", NSRegularExpression::caseInsensitive);
    ASSERT_TRUE(re);
    const std::string text = "\U0001F600 Mic (A) (B\u00e9)";
    auto m = re->firstMatch(text, NSRegularExpression::none, NSRange{0, ns::utf16Length(text)});
    ASSERT_TRUE(m);
    ASSERT_EQ(m->numberOfRanges(), 2u);
    // The emoji is two units, so the group "Bé" starts at unit 12 (not at byte 14) and is two units long.
    EXPECT_EQ(m->rangeAtIndex(1).location, 12u);
    EXPECT_EQ(m->rangeAtIndex(1).length, 2u);
    auto bytes = ns::byteRange(m->rangeAtIndex(1), text);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(text.substr(bytes->first, bytes->second - bytes->first), "B\u00e9");
}

TEST(RegularExpression, MatchesFindsEveryMatchAndHonoursOptions) {
    auto digits = NSRegularExpression::create("\\d{2}", 0);
    ASSERT_TRUE(digits);
    const std::string text = "a12b345c6";
    auto all = digits->matches(text, 0, NSRange{0, text.size()});
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].range().location, 1u);
    EXPECT_EQ(all[1].range().location, 4u);
    EXPECT_TRUE(digits->matches(text, 0, NSRange{2, 2}).empty()); // "2b" holds no two digits
    EXPECT_TRUE(digits->matches(text, 0, NSRange{8, 5}).empty()); // past the end

    auto word = NSRegularExpression::create("usb", 0);
    auto anyCase = NSRegularExpression::create("usb", NSRegularExpression::caseInsensitive);
    EXPECT_FALSE(word->firstMatch("Mic (USB)", 0, NSRange{0, 9}));
    EXPECT_TRUE(anyCase->firstMatch("Mic (USB)", 0, NSRange{0, 9}));

    auto dot = NSRegularExpression::create("a.b", 0);
    EXPECT_FALSE(dot->firstMatch("a\nb", 0, NSRange{0, 3})); // "." stops at a line end
}

TEST(RegularExpression, InvalidPatternGivesNullAndAnError) {
    ns::ErrorPtr error;
    EXPECT_FALSE(NSRegularExpression::create("(unclosed", 0, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "NSCocoaErrorDomain");
    EXPECT_EQ(error->code(), 2048);
}

TEST(RegularExpression, ByteRangeRejectsWhatDoesNotFit) {
    const std::string text = "a\U0001F600b";          // units: a, high, low, b
    EXPECT_FALSE(ns::byteRange(NSRange{2, 1}, text)); // starts inside the pair
    EXPECT_FALSE(ns::byteRange(NSRange{1, 1}, text)); // ends inside it
    EXPECT_FALSE(ns::byteRange(NSRange{3, 2}, text)); // past the end
    EXPECT_FALSE(ns::byteRange(NSRange{}, text));     // not found
    auto all = ns::byteRange(NSRange{1, 2}, text);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->first, 1u);
    EXPECT_EQ(all->second, 5u);
}

} // namespace
