#pragma once
// A recording stand-in for the UI channel of a recording session, for the recorder's tests.

#include "recorder/NativeLayerError.h"
#include "recorder/Session/RecordingSession.h"

#include <Foundation/DispatchQueue.h>
#include <Foundation/Error.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// One frame as the UI would read it. An error (sent with sendError) is a frame of type "error" with what the
// error says of itself, and the case and text of a native layer's error.
struct SentFrame {
    std::string type;
    std::optional<std::string> payload;
    bool isError = false;
    std::string errorDomain;
    long errorCode = 0;
    std::string errorDescription;
    std::optional<NativeLayerError::Case> errorCase;
    std::string errorText;
};

// Keeps what the session sends, in order, in `frames`; or hands each frame to a sink, for a test that merges
// them with other events. With onMainQueue, a frame sent from elsewhere fails the run, as the session sends from
// the main queue only.
class RecordingChannel : public SessionChannel {
public:
    using Sink = std::function<void(SentFrame)>;
    explicit RecordingChannel(bool onMainQueue = true, Sink sink = {})
        : onMainQueue_(onMainQueue), sink_(std::move(sink)) {}

    void sendPayload(const EncodableMessageWithPayload& message) override {
        record({message.type, message.payload});
    }
    void sendError(const ns::Error& err) override {
        SentFrame frame{"error", std::nullopt, true, err.domain(), err.code(), err.description()};
        if (const auto* native = dynamic_cast<const NativeLayerError*>(&err)) {
            frame.errorCase = native->kind();
            frame.errorText = native->text();
        }
        record(std::move(frame));
    }

    std::vector<SentFrame> frames;

private:
    void record(SentFrame frame) {
        if (onMainQueue_)
            dispatch::DispatchQueue::main()->assertCurrent();
        if (sink_)
            sink_(std::move(frame));
        else
            frames.push_back(std::move(frame));
    }

    bool onMainQueue_;
    Sink sink_;
};

} // namespace testsupport
