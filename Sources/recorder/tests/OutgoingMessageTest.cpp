/*
 * Checks the frames written by EncodableMessageWithPayload, where the payload is first turned into
 * JSON text and that text is then stored as a string in the outer object. The tests compare exact
 * frames, drop payloads that cannot be written, and read a mixed payload back through both layers.
 */
#include "recorder/EncodableMessageWithPayload.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using json = nlohmann::json;

// Reads a frame as the UI does: the frame first, then the text under "payload".
json payloadOf(const std::string& frame) {
    // Both steps throw when the layering is wrong: at() when "payload" is missing, get() when it
    // is an object and not text.
    json envelope = json::parse(frame);
    return json::parse(envelope.at("payload").get<std::string>());
}

TEST(EncodableMessageWithPayloadTest, WritesExactFrames) {
    struct Case {
        const char* name;
        EncodableMessageWithPayload message;
        std::string frame;
    };
    // The escaping is applied twice. The slash in /tmp/a becomes \/ in the inner text, and the
    // outer layer escapes that backslash and slash again, giving \\\/. The exact comparison also
    // fixes "type" before "payload".
    const Case cases[] = {
        {"no payload", EncodableMessageWithPayload("recorder-started"), R"({"type":"recorder-started"})"},
        {"worked example", EncodableMessageWithPayload("check-install-internal-audio", json{{"installed", true}}),
         R"({"type":"check-install-internal-audio","payload":"{\"installed\":true}"})"},
        {"empty array", EncodableMessageWithPayload("request-accessibility-permissions", json::array()),
         R"({"type":"request-accessibility-permissions","payload":"[]"})"},
        {"slashes escaped in both layers",
         EncodableMessageWithPayload("hls-part-written", json{{"filePath", "/tmp/a"}}),
         R"({"type":"hls-part-written","payload":"{\"filePath\":\"\\\/tmp\\\/a\"}"})"},
        {"non-ASCII stays UTF-8", EncodableMessageWithPayload("t", json{{"n", "日本語 é"}}),
         R"({"type":"t","payload":"{\"n\":\"日本語 é\"}"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.message.encode(), c.frame);
    }
}

TEST(EncodableMessageWithPayloadTest, PayloadThatCannotBeWrittenIsLeftOut) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        json payload;
    };
    // One bad value, however deep, drops the whole payload, not just its entry. A top-level number
    // or text is refused too, while an empty array is a valid payload.
    const Case cases[] = {
        {"NaN", json{{"duration", nan}}},
        {"infinity deep inside", json{{"a", json::array({1, json{{"b", -inf}}})}}},
        {"text that is not UTF-8", json{{"title", "bad \xc3\x28 byte"}}},
        {"key that is not UTF-8", json{{"\xff", 1}}},
        {"scalar at the top", json(5)},
        {"text at the top", json("x")},
        {"binary value", json{{"b", json::binary({1, 2})}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EncodableMessageWithPayload message("error", c.payload);
        // The payload is already gone after construction, before encode() runs.
        EXPECT_FALSE(message.payload);
        EXPECT_EQ(message.encode(), R"({"type":"error"})");
    }
}

TEST(EncodableMessageWithPayloadTest, RoundTripsThroughBothLayers) {
    const json payload = {
        {"filePath", "/rec/a b/0.ts"},
        {"title", "Ελληνικά – 中文 \"quoted\" back\\slash\nnew line\ttab \x01"},
        {"app", "Zoom"},
        {"configuration", {{"type", "unknown"}, {"duration", 12.25}}},
        {"windowsInfoArrayString", json::array({json{{"kCGWindowNumber", 42}, {"ok", false}}})},
        {"big", INT64_MAX},
    };
    auto frame = EncodableMessageWithPayload("internal-audio-special-app-status", payload).encode();
    ASSERT_TRUE(frame);
    // The title contains a real line break, so this shows that it was escaped.
    EXPECT_EQ(frame->find('\n'), std::string::npos) << "compact, one line";
    EXPECT_EQ(payloadOf(*frame), payload);
    EXPECT_EQ(json::parse(*frame).at("type"), "internal-audio-special-app-status");
}

TEST(EncodableMessageWithPayloadTest, TypeThatIsNotUtf8CannotBeEncoded) {
    // A bad type has no fallback: there is no frame at all, unlike with a bad payload.
    EXPECT_FALSE(EncodableMessageWithPayload("bad\xff").encode());
}

} // namespace
