/*
 * Joins the rest of the recorder to the socket: decoded messages arrive through the callback
 * installed at construction and go on to `messageHandler`, while payloads and errors leave as
 * encoded text frames. Both send operations check the connection before they encode and write, and
 * each masks the secret in the line that logs the outgoing message.
 */
#include "recorder/UICommunication.h"

#include "recorder/LoggedText.h"
#include "recorder/MessageConstants.h"
#include "recorder/NativeLayerError.h"

#include "ZovovereZuv/PrintWithPrepend.h"

std::shared_ptr<UICommunication>& uiCommunication = *new std::shared_ptr<UICommunication>();

UICommunication::UICommunication(std::string webSocketUrl, std::string secretMessage)
    : socket(std::make_unique<SocketManager>(std::move(webSocketUrl), std::move(secretMessage))) {
    setupSocketCallbacks();
}

void UICommunication::setupSocketCallbacks() {
    // In place before start-up connects, so no frame can arrive without it.
    socket->onSocketMessage = [this](const MessageWithPayload& message) {
        // Read again for each message, so a handler set after construction is used; while none is
        // set, messages are dropped.
        if (messageHandler)
            messageHandler(message);
    };
}

bool UICommunication::isConnected() const {
    return socket && socket->socket->isConnected();
}

void UICommunication::sendPayload(const EncodableMessageWithPayload& messageToSend) {
    if (!isConnected()) {
        printErr(NativeLayerError::clientConnectionNotInitialized(""));
        return;
    }
    auto frame = messageToSend.encode();
    if (!frame) {
        // Sends only the type name, not the payload that failed to encode. sendError() merely logs
        // when its own frame fails, so the two cannot call each other in a loop.
        sendError(
            NativeLayerError::errorSendingPayload("error sending payload for message type: " + messageToSend.type));
        return;
    }
    printWithPrepend(loggedText(socket->redacted(*frame)), "sendPayload(messageToSend:)");
    // Moves the frame out, so the log line has to come first.
    socket->socket->writeText(std::move(*frame));
}

void UICommunication::sendError(const ns::Error& err) {
    if (!isConnected()) {
        printErr(NativeLayerError::clientConnectionNotInitialized(err.localizedDescription()));
        return;
    }
    printWithPrepend("sending error to electron layer: " + socket->redacted(err.description()), "sendError(err:)");
    auto frame =
        EncodableMessageWithPayload(MessageConstants::ERROR, nlohmann::json{{"err", err.localizedDescription()}})
            .encode();
    if (!frame) {
        printErr(NativeLayerError::errorSendingPayload("error sending payload for message type: error"));
        return;
    }
    socket->socket->writeText(std::move(*frame));
}
