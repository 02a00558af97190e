/*
 * Checks decodeMessageWithPayload() with a table of JSON texts, from well-formed messages to text
 * that is not JSON. A row carries either a check to run on the decoded message or a null check,
 * which means that decoding must fail. One test walks the table, so a further rule needs just
 * another row. Together the rows describe a strict decoder: a wrong type in a known field refuses
 * the whole message, null in an optional field counts as absent, and unknown keys are ignored.
 */
#include "recorder/MessageWithPayload.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// A decoding case: the check runs on the decoded message; without a check the text must fail to decode.
struct DecodeCase {
    const char* name;
    std::string text;
    // A row that should decode needs a check even if it verifies little, because leaving this null
    // turns it into a refusal case.
    std::function<void(const MessageWithPayload&)> check;
};

std::string withOptions(const std::string& options) {
    // The argument is pasted in unescaped, so it can be any JSON value, including a wrong one such
    // as []. With {"fps":30} the result is
    // {"type":"recorder-init","payload":{"recordingOptions":{"fps":30}}}; the two closing braces
    // end the payload and the message.
    return R"({"type":"recorder-init","payload":{"recordingOptions":)" + options + "}}";
}

const RecordingOptions& options(const MessageWithPayload& m) {
    // The function returns a reference, so the fallback has to outlive the call. An empty object
    // lets the caller's comparisons go on and fail normally instead of reading an empty optional.
    static const RecordingOptions none;
    if (!m.payload || !m.payload->recordingOptions) {
        // ASSERT macros return without a value and cannot be used in a function that returns one,
        // hence ADD_FAILURE with an explicit return.
        ADD_FAILURE() << "no recordingOptions";
        return none;
    }
    return *m.payload->recordingOptions;
}

// Whole numbers are judged by value and not by spelling: 30.0 and 3e1 both give fps 30, while
// 29.97, "30" and true are refused. For displayId, -1 and 4294967296 are refused and 4294967295 is
// accepted, the largest unsigned 32-bit value. A cropRect that is present needs its four numbers
// under capitalised keys; null does not count as absent there.
std::vector<DecodeCase> decodeCases() {
    return {
        {"empty object", "{}",
         [](const MessageWithPayload& m) {
             // Even the type is optional for the decoder, so an empty object is a valid message.
             EXPECT_FALSE(m.type);
             EXPECT_FALSE(m.payload);
         }},
        {"no payload", R"({"type":"pause"})",
         [](const MessageWithPayload& m) {
             // Comparing an optional with a value is false when it is empty, so a missing field
             // fails here without being dereferenced.
             EXPECT_EQ(m.type, "pause");
             EXPECT_FALSE(m.payload);
         }},
        {"null payload is absent", R"({"type":"pause","payload":null})",
         [](const MessageWithPayload& m) { EXPECT_FALSE(m.payload); }},
        {"empty payload", R"({"type":"x","payload":{}})",
         [](const MessageWithPayload& m) {
             // ASSERT_TRUE leaves the lambda alone, which is enough to protect the dereference
             // below; the loop then goes on with the next row.
             ASSERT_TRUE(m.payload);
             const Payload& p = *m.payload;
             // In this condition an optional counts as true when it holds something, even false or
             // 0, so the line tests presence and not values.
             EXPECT_FALSE(p.cameraId || p.daemonOptions || p.recordingOptions || p.takeScreenshots ||
                          p.kCGWindowOwnerName || p.kCGWindowName || p.kCGWindowNumber || p.displayIdsFromElectron ||
                          p.kCGWindowOwnerPID);
         }},
        {"every payload field",
         R"({"type":"t","payload":{"cameraId":"c","takeScreenshots":true,"kCGWindowOwnerName":"o",)"
         R"("kCGWindowName":"n","kCGWindowNumber":7,"displayIdsFromElectron":[1,2],"kCGWindowOwnerPID":-3,)"
         R"("daemonOptions":{"port":8080,"secret":"s"}}})",
         [](const MessageWithPayload& m) {
             ASSERT_TRUE(m.payload);
             const Payload& p = *m.payload;
             EXPECT_EQ(p.cameraId, "c");
             // Compared with true on purpose: EXPECT_TRUE on the optional would also pass for a
             // stored false.
             EXPECT_EQ(p.takeScreenshots, true);
             EXPECT_EQ(p.kCGWindowOwnerName, "o");
             EXPECT_EQ(p.kCGWindowName, "n");
             EXPECT_EQ(p.kCGWindowNumber, 7);
             EXPECT_EQ(p.displayIdsFromElectron, (std::vector<std::int64_t>{1, 2}));
             // A negative number is accepted here, unlike for displayId.
             EXPECT_EQ(p.kCGWindowOwnerPID, -3);
             ASSERT_TRUE(p.daemonOptions);
             EXPECT_EQ(p.daemonOptions->port, 8080);
             EXPECT_EQ(p.daemonOptions->secret, "s");
         }},
        {"every recording option",
         withOptions(R"({"avgBitRate":10000000,"fps":30,"camOnly":false,"cropRect":{"X":1,"Y":2,"Width":640,)"
                     R"("Height":480},"width":100,"height":50,"showCursor":true,"hdEnabled":false,)"
                     R"("highlightClicks":true,"displayId":69733632,"audioDeviceId":"a","videoDeviceId":"v",)"
                     R"("outputPath":"/tmp/rec","recordInMono":true,"recordInternalAudio":false,"enableDND":true,)"
                     R"("doNativeHls":false})"),
         [](const MessageWithPayload& m) {
             const RecordingOptions& o = options(m);
             EXPECT_EQ(o.avgBitRate, 10000000);
             EXPECT_EQ(o.fps, 30);
             // EXPECT_FALSE on the optional would pass for a missing field, while this comparison
             // needs a false that was really decoded.
             EXPECT_EQ(o.camOnly, false);
             ASSERT_TRUE(o.cropRect);
             EXPECT_EQ(o.cropRect->X, 1);
             EXPECT_EQ(o.cropRect->Y, 2);
             EXPECT_EQ(o.cropRect->Width, 640);
             EXPECT_EQ(o.cropRect->Height, 480);
             EXPECT_EQ(o.width, 100);
             EXPECT_EQ(o.height, 50);
             EXPECT_EQ(o.showCursor, true);
             EXPECT_EQ(o.hdEnabled, false);
             EXPECT_EQ(o.highlightClicks, true);
             EXPECT_EQ(o.displayId, 69733632u);
             EXPECT_EQ(o.audioDeviceId, "a");
             EXPECT_EQ(o.videoDeviceId, "v");
             EXPECT_EQ(o.outputPath, "/tmp/rec");
             EXPECT_EQ(o.recordInMono, true);
             EXPECT_EQ(o.recordInternalAudio, false);
             EXPECT_EQ(o.enableDND, true);
             EXPECT_EQ(o.doNativeHls, false);
         }},
        {"crop rect missing Height", withOptions(R"({"cropRect":{"X":0,"Y":0,"Width":640}})"), nullptr},
        {"crop rect with lower-case keys", withOptions(R"({"cropRect":{"x":0,"y":0,"width":640,"height":480}})"),
         nullptr},
        {"crop rect with a null value", withOptions(R"({"cropRect":{"X":0,"Y":0,"Width":640,"Height":null}})"),
         nullptr},
        {"fps 30.0 is 30", withOptions(R"({"fps":30.0})"),
         [](const MessageWithPayload& m) { EXPECT_EQ(options(m).fps, 30); }},
        {"fps 3e1 is 30", withOptions(R"({"fps":3e1})"),
         [](const MessageWithPayload& m) { EXPECT_EQ(options(m).fps, 30); }},
        {"fps 29.97", withOptions(R"({"fps":29.97})"), nullptr},
        {"fps as text", withOptions(R"({"fps":"30"})"), nullptr},
        {"fps true", withOptions(R"({"fps":true})"), nullptr},
        {"null option is absent", withOptions(R"({"fps":null})"),
         [](const MessageWithPayload& m) { EXPECT_FALSE(options(m).fps); }},
        {"enableDND 1", withOptions(R"({"enableDND":1})"), nullptr},
        {"enableDND as text", withOptions(R"({"enableDND":"true"})"), nullptr},
        {"enableDND true", withOptions(R"({"enableDND":true})"),
         [](const MessageWithPayload& m) { EXPECT_EQ(options(m).enableDND, true); }},
        {"displayId -1", withOptions(R"({"displayId":-1})"), nullptr},
        {"displayId 2^32", withOptions(R"({"displayId":4294967296})"), nullptr},
        {"displayId 2^32-1", withOptions(R"({"displayId":4294967295})"),
         [](const MessageWithPayload& m) { EXPECT_EQ(options(m).displayId, 4294967295u); }},
        {"int64 limits", withOptions(R"({"avgBitRate":9223372036854775807,"fps":-9223372036854775808})"),
         [](const MessageWithPayload& m) {
             // Both ends of the 64-bit range must survive exactly. A detour through double would
             // turn 9223372036854775807 into 9223372036854775808, which no longer fits. The next
             // rows go past the upper end, once as an integer and once as 9.3e18, and are refused,
             // not clamped.
             EXPECT_EQ(options(m).avgBitRate, INT64_MAX);
             EXPECT_EQ(options(m).fps, INT64_MIN);
         }},
        {"int64 overflow", withOptions(R"({"avgBitRate":9223372036854775808})"), nullptr},
        {"int64 overflow as float", withOptions(R"({"avgBitRate":9.3e18})"), nullptr},
        {"port past int64",
         R"({"type":"daemon-start","payload":{"daemonOptions":{"port":9223372036854775808,)"
         R"("secret":"s"}}})",
         nullptr},
        {"daemonOptions without secret", R"({"type":"daemon-start","payload":{"daemonOptions":{"port":1}}})", nullptr},
        {"daemonOptions with numeric secret",
         R"({"type":"daemon-start","payload":{"daemonOptions":{"port":1,"secret":5}}})", nullptr},
        {"empty id list", R"({"type":"get-display-screenshots","payload":{"displayIdsFromElectron":[]}})",
         [](const MessageWithPayload& m) {
             // An empty list is present but has no elements, which differs from an absent one. A
             // null inside the list refuses the message, as the next row shows.
             ASSERT_TRUE(m.payload && m.payload->displayIdsFromElectron);
             EXPECT_TRUE(m.payload->displayIdsFromElectron->empty());
         }},
        {"null in id list", R"({"type":"get-display-screenshots","payload":{"displayIdsFromElectron":[1,null]}})",
         nullptr},
        {"id list not an array", R"({"type":"g","payload":{"displayIdsFromElectron":1}})", nullptr},
        {"unknown keys at every level",
         R"({"type":"t","extra":[1],"payload":{"other":{"x":1},"recordingOptions":{"videoCodec":"h264",)"
         R"("cropRect":{"X":0,"Y":0,"Width":1,"Height":1,"Z":9}}}})",
         [](const MessageWithPayload& m) { EXPECT_TRUE(options(m).cropRect); }},
        {"unread field kCGWindowNumber is type-checked", R"({"type":"t","payload":{"kCGWindowNumber":"12"}})", nullptr},
        {"unread field recordInMono is type-checked", withOptions(R"({"recordInMono":0})"), nullptr},
        {"type not text", R"({"type":5})", nullptr},
        {"payload not an object", R"({"type":"t","payload":"{}"})", nullptr},
        {"recordingOptions not an object", withOptions("[]"), nullptr},
        {"top-level array", "[]", nullptr},
        {"top-level null", "null", nullptr},
        {"top-level string", R"("{}")", nullptr},
        {"empty text", "", nullptr},
        {"not JSON", "not json", nullptr},
        {"trailing garbage", R"({"type":"pause"} x)", nullptr},
        {"invalid UTF-8", "{\"type\":\"\xff\"}", nullptr},
        {"non-ASCII text kept as UTF-8", R"({"type":"t","payload":{"kCGWindowName":"日本語 é \u00e9"}})",
         [](const MessageWithPayload& m) { EXPECT_EQ(m.payload->kCGWindowName, "日本語 é é"); }},
    };
}

TEST(MessageWithPayloadTest, DecodesStrictly) {
    // The loop keeps the temporary vector alive, so c stays valid throughout the body.
    for (const auto& c : decodeCases()) {
        SCOPED_TRACE(c.name);
        auto decoded = decodeMessageWithPayload(c.text);
        if (!c.check) {
            EXPECT_FALSE(decoded) << c.text;
            // Calling an empty std::function throws, so a refusal row must not reach the call
            // below.
            continue;
        }
        // A row that unexpectedly fails to decode ends the whole test, and the rows after it are
        // not run.
        ASSERT_TRUE(decoded) << c.text;
        c.check(*decoded);
    }
}

} // namespace
