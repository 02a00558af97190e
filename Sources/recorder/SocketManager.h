#pragma once

#include "recorder/MessageWithPayload.h"

#include <WebSocket/WebSocketClient.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Owns the WebSocket client of the control channel: sends the secret as soon as the connection opens and
// turns each received text frame into a MessageWithPayload. Start-up connects through `socket`.
class SocketManager {
public:
    // Throws websocket::WebSocketClientError when the URL is not one the client can use. Does not connect.
    SocketManager(std::string webSocketUrl, std::string secretMessage);
    SocketManager(const SocketManager&) = delete;
    SocketManager& operator=(const SocketManager&) = delete;

    const std::string webSocketUrl;
    const std::string secretMessage;
    // The client; created by the constructor and never replaced.
    std::unique_ptr<websocket::WebSocketClient> socket;

    // Run after the secret was sent; nothing in the program sets it.
    std::function<void()> onSocketConnect;
    // Receives every decoded message, on the main queue, one at a time in arrival order.
    std::function<void(const MessageWithPayload&)> onSocketMessage;

    void onConnect();
    void onMessage(const std::string& message);

    // The text with every occurrence of the secret (as written and as JSON escapes it) masked, for log lines
    // that carry text from outside.
    std::string redacted(std::string_view text) const;

private:
    std::vector<std::string> secretForms_;
};
