#pragma once

#include "recorder/Payload.h"

#include <optional>
#include <string>
#include <string_view>

// Every incoming command: the command-line argument and each text frame of the control channel.
struct MessageWithPayload {
    std::optional<std::string> type;
    std::optional<Payload> payload;
};

// Strict decoding of UTF-8 JSON text: a field of the wrong type, a number out of its field's range or a
// missing required field fails the whole message. Keys no record names are ignored; nothing is defaulted.
std::optional<MessageWithPayload> decodeMessageWithPayload(std::string_view utf8);
