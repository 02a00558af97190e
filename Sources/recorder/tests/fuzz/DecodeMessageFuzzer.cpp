// libFuzzer target: any bytes a peer or a command line can hand to the decoder.
#include "recorder/EncodableMessageWithPayload.h"
#include "recorder/MessageWithPayload.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto message = decodeMessageWithPayload(text);
    // The writer must take any text a decoded message can hold, valid or not, without throwing.
    if (message && message->type) {
        nlohmann::json payload = {{"echo", *message->type}};
        if (message->payload && message->payload->kCGWindowName)
            payload["title"] = *message->payload->kCGWindowName;
        (void)EncodableMessageWithPayload(*message->type, payload).encode();
    }
    (void)toJSONString(nlohmann::json::array({std::string(text)}));
    return 0;
}
