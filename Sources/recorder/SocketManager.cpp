#include "recorder/SocketManager.h"

#include "recorder/EncodableMessageWithPayload.h"
#include "recorder/LoggedText.h"
#include "recorder/MessageConstants.h"
#include "recorder/SocketManagerError.h"

#include "ZovovereZuv/PrintWithPrepend.h"

#include <algorithm>

namespace {

constexpr std::string_view secretMask = "<secret>";

// The text as it reads inside a JSON string, without the quotes.
std::string jsonEscaped(const std::string& text) {
    std::string quoted = nlohmann::json(text).dump();
    return quoted.substr(1, quoted.size() - 2);
}

std::string slashEscaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '/')
            out += '\\';
        out += c;
    }
    return out;
}

} // namespace

SocketManager::SocketManager(std::string url, std::string secret)
    : webSocketUrl(std::move(url)), secretMessage(std::move(secret)) {
    // The URL alone: the secret never reaches the log.
    printWithPrepend("setting up SocketManager with url " + webSocketUrl, "init(webSocketUrl:secretMessage:)");
    socket = std::make_unique<websocket::WebSocketClient>(webSocketUrl);
    if (!secretMessage.empty()) {
        // The secret as written, and as it reads inside one and two levels of JSON strings, each with or
        // without escaped slashes: an incoming frame, a payload text, an outgoing frame. The secret came
        // through the decoder, so it is valid UTF-8.
        std::vector<std::string> level = {secretMessage};
        secretForms_ = level;
        for (int depth = 0; depth < 2; ++depth) {
            std::vector<std::string> next;
            for (const auto& form : level) {
                next.push_back(jsonEscaped(form));
                next.push_back(slashEscaped(next.back()));
            }
            secretForms_.insert(secretForms_.end(), next.begin(), next.end());
            level = std::move(next);
        }
        // Longest first, so that a longer form is not left half masked by a shorter one inside it.
        std::sort(secretForms_.begin(), secretForms_.end(), [](const std::string& a, const std::string& b) {
            return a.size() != b.size() ? a.size() > b.size() : a < b;
        });
        secretForms_.erase(std::unique(secretForms_.begin(), secretForms_.end()), secretForms_.end());
    }
    // The client dies with this manager and never calls back after that, so `this` stays valid in these.
    socket->setOnOpen([this] {
        printWithPrepend("socket in SocketManager connected!", "init(webSocketUrl:secretMessage:)");
        onConnect();
    });
    socket->setOnText([this](std::string text) { onMessage(text); });
}

void SocketManager::onConnect() {
    EncodableMessageWithPayload message(MessageConstants::PROVIDE_SECRET, nlohmann::json{{"secret", secretMessage}});
    std::optional<std::string> frame;
    if (message.payload)
        frame = message.encode();
    if (frame)
        socket->writeText(*frame); // never logged: it carries the secret
    else
        printErr(SocketManagerError::secretMessage("the secret cannot be written as JSON text"));
    if (onSocketConnect)
        onSocketConnect();
}

void SocketManager::onMessage(const std::string& message) {
    printWithPrepend("got message in SocketManager: " + loggedText(redacted(message)), "onMessage(message:)");
    if (!onSocketMessage)
        return;
    auto decoded = decodeMessageWithPayload(message);
    if (!decoded) {
        printErr(SocketManagerError::deserializingMessage(redacted(message)));
        return;
    }
    onSocketMessage(*decoded);
}

std::string SocketManager::redacted(std::string_view text) const {
    std::string out(text);
    for (const auto& form : secretForms_) {
        for (std::size_t at = out.find(form); at != std::string::npos; at = out.find(form, at + secretMask.size()))
            out.replace(at, form.size(), secretMask);
    }
    return out;
}
