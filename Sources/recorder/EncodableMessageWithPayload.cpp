#include "recorder/EncodableMessageWithPayload.h"

#include <cmath>

namespace {

// Only what the platform's writer accepts: no NaN or infinity (nlohmann would write them as null, changing
// what the UI reads), no binary values.
bool isWritable(const nlohmann::json& v) {
    switch (v.type()) {
    case nlohmann::json::value_t::number_float:
        return std::isfinite(v.get<double>());
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
        return false;
    case nlohmann::json::value_t::object:
    case nlohmann::json::value_t::array:
        for (const auto& element : v)
            if (!isWritable(element))
                return false;
        return true;
    default:
        return true;
    }
}

// "/" occurs in JSON text only inside strings, so escaping every one of them is safe.
std::string escapeSlashes(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        if (c == '/')
            out += '\\';
        out += c;
    }
    return out;
}

template <typename Json> std::optional<std::string> dumpEscaped(const Json& v) {
    try {
        return escapeSlashes(v.dump());
    } catch (const nlohmann::json::exception&) {
        // Text that is not UTF-8.
        return std::nullopt;
    }
}

} // namespace

std::optional<std::string> toJSONString(const nlohmann::json& value) {
    if (!(value.is_object() || value.is_array()) || !isWritable(value))
        return std::nullopt;
    return dumpEscaped(value);
}

EncodableMessageWithPayload::EncodableMessageWithPayload(std::string_view type, std::optional<nlohmann::json> payload)
    : type(type) {
    if (payload)
        this->payload = toJSONString(*payload);
}

std::optional<std::string> EncodableMessageWithPayload::encode() const {
    // Ordered so that "type" reads first in logs; readers must not rely on it.
    nlohmann::ordered_json envelope;
    envelope["type"] = type;
    if (payload)
        envelope["payload"] = *payload;
    return dumpEscaped(envelope);
}
