#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

// Compact JSON text of a dictionary or an array, with every "/" written as "\/" as the UI's reader expects.
// Nothing when the value cannot be written as JSON: a scalar at the top, a non-finite number, text that is
// not UTF-8.
std::optional<std::string> toJSONString(const nlohmann::json& value);

// One outgoing message. The payload travels as a JSON string holding the payload's own JSON text.
struct EncodableMessageWithPayload {
    std::string type;
    std::optional<std::string> payload;

    // The payload is serialised at once; when that fails the message still goes out, without payload.
    explicit EncodableMessageWithPayload(std::string_view type, std::optional<nlohmann::json> payload = std::nullopt);

    // The text of one frame: "type", and "payload" only when present. Nothing when the type is not UTF-8.
    std::optional<std::string> encode() const;
};
