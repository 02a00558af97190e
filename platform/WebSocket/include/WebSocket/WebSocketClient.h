#pragma once

#include <Foundation/Error.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace websocket {

// Thrown by the constructor for a URL the client will not connect to.
class WebSocketClientError : public ns::ErrorCopyable<WebSocketClientError> {
public:
    enum class Case { invalidURL };
    static WebSocketClientError invalidURL(std::string url) { return WebSocketClientError(std::move(url)); }
    Case kind() const { return Case::invalidURL; }
    const std::string& url() const { return url_; }
    std::string description() const override;
    std::string domain() const override { return "WebSocket.WebSocketClientError"; }
    long code() const override { return 0; }

private:
    explicit WebSocketClientError(std::string url) : url_(std::move(url)) {}
    std::string url_;
};

// The client side of one WebSocket connection to a local server: connect once, receive text frames, write
// text frames from any thread. Network work runs on a thread of its own; the open and text callbacks are
// handed to the callback queue, in arrival order.
class WebSocketClient {
public:
    // Runs a callback on the queue that owns the client's callbacks.
    using CallbackQueue = std::function<void(std::function<void()>)>;
    // The main queue, where the program takes its callbacks.
    static CallbackQueue mainQueue();

    // Larger incoming messages are refused with a log line; the connection stays open.
    static constexpr std::size_t maxIncomingMessageSize = 16 * 1024 * 1024;

    // Accepts only "ws://<loopback address>:<1-65535>" with an optional path ("/" when absent); throws
    // WebSocketClientError.invalidURL for anything else. Does not connect.
    explicit WebSocketClient(const std::string& url, CallbackQueue callbackQueue = mainQueue());
    ~WebSocketClient();
    WebSocketClient(const WebSocketClient&) = delete;
    WebSocketClient& operator=(const WebSocketClient&) = delete;

    // Set before connect(); called on the callback queue.
    void setOnOpen(std::function<void()> onOpen);
    void setOnText(std::function<void(std::string)> onText);

    // One attempt, without retry; connecting and the opening handshake are bounded by 5 s together.
    void connect();

    // True once the open callback has returned (so that what it writes goes first; inside the callback too),
    // until the connection fails or closes.
    bool isConnected() const;

    // Queues one text frame; frames leave whole and in call order. Dropped when the connection is not open.
    void writeText(std::string text);

    // Waits until every frame handed to writeText() has been written or dropped, at most `bound`. True when
    // none is left.
    bool waitForPendingWrites(std::chrono::milliseconds bound);

    // Calls `done` once on the callback queue: true as soon as every frame handed to writeText() before this
    // call (and after it, until then) has been written or dropped, false when `bound` passes first. Does not
    // block; callable from any thread.
    void whenWritesDrained(std::chrono::milliseconds bound, std::function<void(bool drained)> done);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

} // namespace websocket
