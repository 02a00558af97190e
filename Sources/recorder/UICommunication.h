#pragma once

#include "recorder/EncodableMessageWithPayload.h"
#include "recorder/MessageWithPayload.h"
#include "recorder/SocketManager.h"

#include <Foundation/Error.h>

#include <functional>
#include <memory>
#include <string>

// The recorder's side of the control channel as every component sees it: the two send operations, and the
// dispatcher of incoming messages.
class UICommunication {
public:
    // Creates the SocketManager and installs the dispatcher; throws when the manager cannot be created.
    UICommunication(std::string webSocketUrl, std::string secretMessage);
    UICommunication(const UICommunication&) = delete;
    UICommunication& operator=(const UICommunication&) = delete;

    // Set once by the constructor, only read afterwards. Start-up connects with `socket->socket->connect()`.
    std::unique_ptr<SocketManager> socket;

    // Where decoded messages go; the dispatcher of the commands. Set before connecting.
    std::function<void(const MessageWithPayload&)> messageHandler;

    // One outgoing message, logged as its frame text; dropped with a log line when not connected.
    // Callable from any thread.
    void sendPayload(const EncodableMessageWithPayload& messageToSend);
    // An "error" message whose "err" is the error's localized description; the error itself is only logged.
    // Callable from any thread.
    void sendError(const ns::Error& err);

private:
    void setupSocketCallbacks();
    bool isConnected() const;
};

// The process's control channel, set once at start-up for the life of the process. Never destroyed, not even
// at exit, as senders on other queues may still be running while the process ends.
extern std::shared_ptr<UICommunication>& uiCommunication;
