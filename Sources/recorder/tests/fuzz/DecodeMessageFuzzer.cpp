// libFuzzer target: any bytes a peer or a command line can hand to the decoder. Besides looking for crashes,
// it checks that decoding is stable: a decoded message written back as JSON text (by the program's own
// writer) decodes again to the same message.
#include "recorder/EncodableMessageWithPayload.h"
#include "recorder/MessageWithPayload.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

using json = nlohmann::json;

template <typename T> void put(json& object, const char* key, const std::optional<T>& value) {
    if (value)
        object[key] = *value;
}

// Every field the decoder fills, under the key it reads it from.
json asJSON(const MessageWithPayload& message) {
    json root = json::object();
    put(root, "type", message.type);
    if (!message.payload)
        return root;
    const Payload& p = *message.payload;
    json payload = json::object();
    put(payload, "cameraId", p.cameraId);
    if (p.daemonOptions)
        payload["daemonOptions"] = {{"port", p.daemonOptions->port}, {"secret", p.daemonOptions->secret}};
    if (p.recordingOptions) {
        const RecordingOptions& o = *p.recordingOptions;
        json options = json::object();
        put(options, "avgBitRate", o.avgBitRate);
        put(options, "fps", o.fps);
        put(options, "camOnly", o.camOnly);
        if (o.cropRect)
            options["cropRect"] = {{"Height", o.cropRect->Height},
                                   {"Width", o.cropRect->Width},
                                   {"X", o.cropRect->X},
                                   {"Y", o.cropRect->Y}};
        put(options, "width", o.width);
        put(options, "height", o.height);
        put(options, "showCursor", o.showCursor);
        put(options, "hdEnabled", o.hdEnabled);
        put(options, "highlightClicks", o.highlightClicks);
        put(options, "displayId", o.displayId);
        put(options, "audioDeviceId", o.audioDeviceId);
        put(options, "videoDeviceId", o.videoDeviceId);
        put(options, "outputPath", o.outputPath);
        put(options, "recordInMono", o.recordInMono);
        put(options, "recordInternalAudio", o.recordInternalAudio);
        put(options, "enableDND", o.enableDND);
        put(options, "doNativeHls", o.doNativeHls);
        payload["recordingOptions"] = options;
    }
    put(payload, "takeScreenshots", p.takeScreenshots);
    put(payload, "kCGWindowOwnerName", p.kCGWindowOwnerName);
    put(payload, "kCGWindowName", p.kCGWindowName);
    put(payload, "kCGWindowNumber", p.kCGWindowNumber);
    put(payload, "displayIdsFromElectron", p.displayIdsFromElectron);
    put(payload, "kCGWindowOwnerPID", p.kCGWindowOwnerPID);
    root["payload"] = payload;
    return root;
}

[[noreturn]] void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "round trip: %s\n%.2000s\n", what, detail.c_str());
    std::abort();
}

void checkRoundTrip(const MessageWithPayload& first) {
    const json expected = asJSON(first);
    // Decoded text is valid UTF-8 and every number fits its field, so the writer must take it.
    auto text = toJSONString(expected);
    if (!text)
        fail("the writer refused a decoded message", expected.dump(-1, ' ', true));
    auto second = decodeMessageWithPayload(*text);
    if (!second)
        fail("the written message does not decode", *text);
    if (asJSON(*second) != expected)
        fail("the written message decodes to another message", *text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto message = decodeMessageWithPayload(text);
    if (message) {
        checkRoundTrip(*message);
        // The outgoing writer must take any text a decoded message can hold without throwing.
        if (message->type) {
            json payload = {{"echo", *message->type}};
            if (message->payload && message->payload->kCGWindowName)
                payload["title"] = *message->payload->kCGWindowName;
            (void)EncodableMessageWithPayload(*message->type, payload).encode();
        }
    }
    (void)toJSONString(json::array({std::string(text)}));
    return 0;
}
