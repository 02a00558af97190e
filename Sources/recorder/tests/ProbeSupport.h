#pragma once
// What the control-channel probes share: reading their start message and serving the UI peer it names.

#include "recorder/MessageWithPayload.h"
#include "recorder/UICommunication.h"

#include <Foundation/RunLoop.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// The daemon-start message of the command line, or nothing (after printing the usage) when it is missing.
inline std::optional<MessageWithPayload> probeStartMessage(int argc, char** argv) {
    auto start = argc > 1 ? decodeMessageWithPayload(argv[1]) : std::nullopt;
    if (!start || !start->payload || !start->payload->daemonOptions) {
        std::fprintf(stderr, "usage: %s '{\"type\":\"daemon-start\",\"payload\":{\"daemonOptions\":{...}}}'\n",
                     argv[0]);
        return std::nullopt;
    }
    return start;
}

// Connects like start-up does and runs the main loop, which only exit() ends.
inline int serveUIPeer(std::shared_ptr<UICommunication>& communication, const DaemonOptions& options,
                       std::function<void(const MessageWithPayload&)> handler) {
    communication =
        std::make_shared<UICommunication>("ws://127.0.0.1:" + std::to_string(options.port) + "/", options.secret);
    communication->messageHandler = std::move(handler);
    communication->socket->socket->connect();
    dispatch::RunLoop::runMain();
    return 0;
}
