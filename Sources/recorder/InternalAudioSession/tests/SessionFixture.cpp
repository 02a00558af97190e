/*
 * Runs one capture-device set-up with stdout captured and condenses it into an Outcome for the
 * tests to query. The completion prints a marker line of its own, so its index among the session's
 * log lines shows when it ran. The completion and the caller's side share one Outcome, and the
 * test gets a copy of it.
 */
#include "SessionFixture.h"

#include "recorder/NativeLayerError.h"

#include <TestSupport/TextLines.h>

std::string SessionTest::Outcome::errorText() const {
    if (!result || result->isSuccess() || !result->error()) {
        return {};
    }
    // A wrong error type or kind yields a marked text instead of an empty one, so a comparison
    // with the expected text fails and shows what came.
    const auto* error = dynamic_cast<const NativeLayerError*>(result->error().get());
    if (!error || error->kind() != NativeLayerError::Case::recorderNotInitialized) {
        return "<not recorderNotInitialized: " + result->error()->description() + ">";
    }
    return error->text();
}

int SessionTest::Outcome::lineIndex(const std::string& text) const {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find(text) != std::string::npos) {
            return int(i);
        }
    }
    return -1;
}

SessionTest::Outcome SessionTest::createCaptureDevice(const std::shared_ptr<OvrelInternalAudio>& session,
                                                      std::optional<std::string> audioDeviceId,
                                                      bool waitForLateCompletion) {
    auto outcome = std::make_shared<Outcome>();
    RecordingOptions options;
    options.audioDeviceId = std::move(audioDeviceId);
    ::testing::internal::CaptureStdout();
    // Holds the outcome by shared pointer, since without waiting the completion may run after this
    // function has returned.
    session->createInternalAudioCaptureDevice(options, [outcome](OvrelInternalAudio::CaptureDeviceResult result) {
        EXPECT_TRUE(dispatch::DispatchQueue::main()->isCurrent());
        printPlainLine(kCompletionLine);
        ++outcome->calls;
        outcome->result = std::move(result);
    });
    if (waitForLateCompletion && outcome->calls == 0) {
        dispatch::RunLoop::runMainUntil([&] { return outcome->calls > 0; }, 20.0);
        // A second call would come from the same queue; give it the chance to show.
        dispatch::RunLoop::runMainFor(0.05);
    }
    // Capture ends only after the wait, so a late completion's lines are included.
    outcome->lines = testsupport::splitLines(::testing::internal::GetCapturedStdout());
    return *outcome;
}
