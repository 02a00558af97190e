/*
 * Checks that window titles of any byte content come out as well-formed UTF-8, either by replacing
 * bad bytes or by converting from Latin-1.
 */
#include "Utf8.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

struct Case {
    const char* name;
    std::string in;
    std::string out;
};

TEST(Utf8, IllFormedSequencesBecomeReplacementCharacters) {
    const std::string R = "\xEF\xBF\xBD";
    // The number of marks matters. E2 82 is a valid start cut short and yields one, whereas A0 may
    // not follow ED, so each of the surrogate's three bytes yields its own.
    const Case cases[] = {
        {"ascii", "Terminal", "Terminal"},
        {"valid multibyte", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA4", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA4"},
        {"lone continuation",
         "a\x80"
         "b",
         "a" + R + "b"},
        {"latin-1 byte", "caf\xE9", "caf" + R},
        {"truncated at end", "x\xE2\x82", "x" + R},
        {"overlong slash", "\xC0\xAF", R + R},
        {"surrogate", "\xED\xA0\x80", R + R + R},
        {"past U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
        {"truncated then ascii",
         "\xE2\x82"
         "A",
         R + "A"},
    };
    for (const auto& c : cases) {
        std::string s = cgx::sanitizeUtf8(c.in);
        EXPECT_EQ(s, c.out) << c.name;
        // The window list is serialised as JSON; that must never throw on a title.
        EXPECT_NO_THROW((void)nlohmann::json(s).dump()) << c.name;
    }
}

TEST(Utf8, Latin1IsConverted) {
    // Latin-1 bytes equal their code points, so E9 splits into C3 A9.
    EXPECT_EQ(cgx::latin1ToUtf8("caf\xE9 \xFF"), "caf\xC3\xA9 \xC3\xBF");
}

} // namespace
