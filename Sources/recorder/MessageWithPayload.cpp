/*
 * Turns one JSON text into a MessageWithPayload, or into nullopt as soon as something in it does
 * not fit. Small converters take a JSON value and return an optional; readOptional and
 * readRequired look up a key and apply a converter, and the converters for whole records are built
 * from those two. Nested records such as payload, recordingOptions and cropRect therefore follow
 * the same path, and a failure at any depth travels up and fails the message. Nothing is shared
 * between calls.
 */
#include "recorder/MessageWithPayload.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace {

using json = nlohmann::json;

// Whole numbers only, whatever their spelling: 30, 30.0 and 3e1 are the same value; 30.5 is not an integer.
std::optional<std::int64_t> asInt64(const json& v) {
    // The library's is_number_integer is true for unsigned values as well, so they are excluded
    // here and get their own range check below.
    if (v.is_number_integer() && !v.is_number_unsigned())
        return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        // The cast would turn a larger value negative: 9223372036854775807 passes,
        // 9223372036854775808 is refused.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_float()) {
        double d = v.get<double>();
        // Infinity equals its own floor, so the whole-number test alone would not stop it.
        if (!std::isfinite(d) || std::floor(d) != d)
            return std::nullopt;
        // 2^63 itself is out of range; -2^63 is in.
        if (d < -9223372036854775808.0 || d >= 9223372036854775808.0)
            return std::nullopt;
        // Converting a double that the target type cannot hold is undefined behaviour in C++, so
        // this cast depends on the checks above.
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

// Goes through asInt64 so that the range is tested on a signed 64-bit value before narrowing:
// 4294967295 passes, while 4294967296 and -1 give nullopt.
std::optional<std::uint32_t> asUInt32(const json& v) {
    auto i = asInt64(v);
    if (!i || *i < 0 || *i > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max()))
        return std::nullopt;
    return static_cast<std::uint32_t>(*i);
}

std::optional<std::string> asText(const json& v) {
    if (!v.is_string())
        return std::nullopt;
    return v.get<std::string>();
}

// Nothing is coerced: 0, 1 and the string "true" are refused.
std::optional<bool> asBool(const json& v) {
    if (!v.is_boolean())
        return std::nullopt;
    return v.get<bool>();
}

// One bad element fails the whole list, so [1, 2.5] gives nullopt and not [1]. An empty array
// gives an empty list, which stays distinct from an absent field.
std::optional<std::vector<std::int64_t>> asIntList(const json& v) {
    if (!v.is_array())
        return std::nullopt;
    std::vector<std::int64_t> list;
    list.reserve(v.size());
    for (const auto& element : v) {
        auto i = asInt64(element);
        if (!i)
            return std::nullopt;
        list.push_back(*i);
    }
    return list;
}

// An optional field: a missing key and null both leave it absent; any other value must convert.
template <typename T, typename Convert>
bool readOptional(const json& object, const char* key, std::optional<T>& out, Convert convert) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return true;
    auto value = convert(*it);
    if (!value)
        return false;
    // Assigned only after the conversion succeeded; a failing field leaves out as it was.
    out = std::move(value);
    return true;
}

// A required field: missing or null fails the message.
template <typename T, typename Convert>
bool readRequired(const json& object, const char* key, T& out, Convert convert) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return false;
    auto value = convert(*it);
    if (!value)
        return false;
    out = std::move(*value);
    return true;
}

// All four keys are required and matched with their capital letter, so "width" does not fill
// Width. Negative numbers are accepted here.
std::optional<CropRectFromMessage> asCropRect(const json& v) {
    if (!v.is_object())
        return std::nullopt;
    CropRectFromMessage r;
    if (readRequired(v, "Height", r.Height, asInt64) && readRequired(v, "Width", r.Width, asInt64) &&
        readRequired(v, "X", r.X, asInt64) && readRequired(v, "Y", r.Y, asInt64))
        return r;
    return std::nullopt;
}

// The field daemonOptions may be absent, but once it is an object it must carry both keys.
std::optional<DaemonOptions> asDaemonOptions(const json& v) {
    if (!v.is_object())
        return std::nullopt;
    DaemonOptions d;
    if (readRequired(v, "port", d.port, asInt64) && readRequired(v, "secret", d.secret, asText))
        return d;
    return std::nullopt;
}

std::optional<RecordingOptions> asRecordingOptions(const json& v) {
    if (!v.is_object())
        return std::nullopt;
    RecordingOptions o;
    // The chain stops at the first field that fails and leaves the rest unread, which does not
    // matter because the partly filled record is then dropped. An empty object succeeds with every
    // field absent.
    bool ok =
        readOptional(v, "avgBitRate", o.avgBitRate, asInt64) && readOptional(v, "fps", o.fps, asInt64) &&
        readOptional(v, "camOnly", o.camOnly, asBool) && readOptional(v, "cropRect", o.cropRect, asCropRect) &&
        readOptional(v, "width", o.width, asInt64) && readOptional(v, "height", o.height, asInt64) &&
        readOptional(v, "showCursor", o.showCursor, asBool) && readOptional(v, "hdEnabled", o.hdEnabled, asBool) &&
        readOptional(v, "highlightClicks", o.highlightClicks, asBool) &&
        readOptional(v, "displayId", o.displayId, asUInt32) &&
        readOptional(v, "audioDeviceId", o.audioDeviceId, asText) &&
        readOptional(v, "videoDeviceId", o.videoDeviceId, asText) &&
        readOptional(v, "outputPath", o.outputPath, asText) &&
        readOptional(v, "recordInMono", o.recordInMono, asBool) &&
        readOptional(v, "recordInternalAudio", o.recordInternalAudio, asBool) &&
        readOptional(v, "enableDND", o.enableDND, asBool) && readOptional(v, "doNativeHls", o.doNativeHls, asBool);
    if (!ok)
        return std::nullopt;
    return o;
}

std::optional<Payload> asPayload(const json& v) {
    if (!v.is_object())
        return std::nullopt;
    Payload p;
    // Whether a field is needed depends on the message type, so its absence is left to the
    // handler: handleGetCameraBoundsMessage, for one, throws without cameraId.
    bool ok = readOptional(v, "cameraId", p.cameraId, asText) &&
              readOptional(v, "daemonOptions", p.daemonOptions, asDaemonOptions) &&
              readOptional(v, "recordingOptions", p.recordingOptions, asRecordingOptions) &&
              readOptional(v, "takeScreenshots", p.takeScreenshots, asBool) &&
              readOptional(v, "kCGWindowOwnerName", p.kCGWindowOwnerName, asText) &&
              readOptional(v, "kCGWindowName", p.kCGWindowName, asText) &&
              readOptional(v, "kCGWindowNumber", p.kCGWindowNumber, asInt64) &&
              readOptional(v, "displayIdsFromElectron", p.displayIdsFromElectron, asIntList) &&
              readOptional(v, "kCGWindowOwnerPID", p.kCGWindowOwnerPID, asInt64);
    if (!ok)
        return std::nullopt;
    return p;
}

} // namespace

std::optional<MessageWithPayload> decodeMessageWithPayload(std::string_view utf8) {
    // With exceptions off, malformed text comes back as a discarded value, which the next test
    // turns into nullopt.
    json root = json::parse(utf8.begin(), utf8.end(), nullptr, /*allow_exceptions=*/false);
    if (root.is_discarded() || !root.is_object())
        return std::nullopt;
    MessageWithPayload message;
    // The text {} decodes to a message with both fields empty; CommandDispatcher::dispatch is what
    // reports the missing type.
    if (!readOptional(root, "type", message.type, asText) || !readOptional(root, "payload", message.payload, asPayload))
        return std::nullopt;
    return message;
}
