// A stand-in for the program on the control channel: connects like start-up does and, for each message,
//   "error-case"       sendError with the NativeLayerError case numbered kCGWindowNumber, text cameraId
//   "burst"            kCGWindowOwnerPID queues (0: the main thread) each send kCGWindowNumber "burst-item"
//                      messages {"thread", "seq"}
//   "burst-exit"       kCGWindowNumber "burst-item" messages and "will-close-expectedly", then waits for the
//                      frames to be written and exits at once
//   "tick-after-close" from now on sends a "tick" payload and an error every 200 ms
//   anything else      sends the message's type back with {"cameraId", "kCGWindowName"} of its payload
// SIGTERM and SIGINT end it with status 0.
#include "ProbeSupport.h"
#include "recorder/MessageConstants.h"
#include "recorder/MessageWithPayload.h"
#include "recorder/NativeLayerError.h"
#include "recorder/SocketManagerError.h"
#include "recorder/UICommunication.h"

#include <Foundation/DispatchQueue.h>
#include <Foundation/RunLoop.h>

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

NativeLayerError errorCase(std::int64_t index, const std::string& text) {
    auto inner = SocketManagerError::noWindowInfo().copy();
    switch (index) {
    case 0:
        return NativeLayerError::badSocketMessageType(text);
    case 1:
        return NativeLayerError::cameraNotFound(text);
    case 2:
        return NativeLayerError::errorSendingPayload(text);
    case 3:
        return NativeLayerError::badMessageParameters(text);
    case 4:
        return NativeLayerError::clientConnectionNotInitialized(text);
    case 5:
        return NativeLayerError::recorderNotInitialized(text);
    case 6:
        return NativeLayerError::screenInputError(inner);
    default:
        return NativeLayerError::captureError(inner);
    }
}

void sendBurstItems(int thread, std::int64_t count) {
    for (std::int64_t i = 0; i < count; ++i)
        uiCommunication->sendPayload(
            EncodableMessageWithPayload("burst-item", nlohmann::json{{"thread", thread}, {"seq", i}}));
}

void tick() {
    uiCommunication->sendPayload(EncodableMessageWithPayload("tick", nlohmann::json{{"n", 1}}));
    uiCommunication->sendError(NativeLayerError::recorderNotInitialized("tick"));
    dispatch::DispatchQueue::main()->asyncAfter(dispatch::DispatchTime::now() + 0.2, tick);
}

void handle(const MessageWithPayload& message) {
    const std::string type = message.type.value_or("");
    const Payload payload = message.payload.value_or(Payload{});
    const std::int64_t count = payload.kCGWindowNumber.value_or(0);
    if (type == "error-case") {
        uiCommunication->sendError(errorCase(count, payload.cameraId.value_or("")));
    } else if (type == "burst") {
        const std::int64_t threads = payload.kCGWindowOwnerPID.value_or(0);
        if (threads == 0)
            sendBurstItems(0, count);
        for (int t = 0; t < threads; ++t)
            dispatch::DispatchQueue::global()->async([t, count] { sendBurstItems(t, count); });
    } else if (type == "burst-exit") {
        sendBurstItems(0, count);
        uiCommunication->sendPayload(EncodableMessageWithPayload(MessageConstants::WILL_CLOSE_EXPECTEDLY));
        bool drained = uiCommunication->socket->socket->waitForPendingWrites(std::chrono::seconds(10));
        std::exit(drained ? 0 : 3);
    } else if (type == "tick-after-close") {
        tick();
    } else {
        nlohmann::json echo = nlohmann::json::object();
        if (payload.cameraId)
            echo["cameraId"] = *payload.cameraId;
        if (payload.kCGWindowName)
            echo["kCGWindowName"] = *payload.kCGWindowName;
        uiCommunication->sendPayload(EncodableMessageWithPayload(type, echo));
    }
}

} // namespace

int main(int argc, char** argv) {
    // Signals arrive on a thread of their own and end the process from the main queue.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread([signals] {
        int signal = 0;
        sigwait(&signals, &signal);
        dispatch::DispatchQueue::main()->async([] { std::exit(0); });
    }).detach();

    const auto start = probeStartMessage(argc, argv);
    if (!start) {
        return 2;
    }
    return serveUIPeer(uiCommunication, *start->payload->daemonOptions, handle);
}
