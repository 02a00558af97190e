// The command dispatcher against a recording channel and stand-in session handlers: which row runs for which
// type, what goes back, and what is only logged.
#include "recorder/Program/CommandDispatcher.h"

#include "recorder/InternalAudioSession/OvrelInternalAudio.h"
#include "recorder/NativeLayerError.h"

#include <AVFoundation/AVCaptureTesting.h>
#include <AppKit/NSWorkspace.h>
#include <ApplicationServices/AXTrust.h>

#include <TestSupport/Files.h>
#include <TestSupport/RecordingChannel.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

// A payload frame in comparable form: the text the channel recorded becomes a JSON value, so key
// order and spacing do not matter to a test.
struct Sent {
    std::string type;
    nlohmann::json payload; // null when the frame has none
};

// Decodes through the same function the program uses. A literal that does not decode fails the
// test without stopping it, and an empty message takes its place, so no empty optional is
// dereferenced.
MessageWithPayload message(std::string_view json) {
    auto m = decodeMessageWithPayload(json);
    EXPECT_TRUE(m) << json;
    return m.value_or(MessageWithPayload{});
}

class CommandDispatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        handlers.recorderInit = [this](const SessionChannelPtr& c, const MessageWithPayload& m) {
            // The path goes into the entry to show which message arrived: "/o" gives
            // "recorderInit:/o". The payload, its options and the path are each optional, and a
            // missing one leaves just "recorderInit:".
            calls.push_back(
                "recorderInit:" +
                m.payload.value_or(Payload{}).recordingOptions.value_or(RecordingOptions{}).outputPath.value_or(""));
            // Compares pointers: the handler must be given the very channel the dispatcher was
            // built with, not an equal one.
            EXPECT_EQ(c, channel);
        };
        handlers.recorderStart = [this](const SessionChannelPtr& c) { record("recorderStart", c); };
        handlers.pause = [this](const SessionChannelPtr& c) { record("pause", c); };
        handlers.resume = [this](const SessionChannelPtr& c) { record("resume", c); };
        handlers.cancel = [this](const SessionChannelPtr& c) { record("cancel", c); };
        // Takes no channel, so it cannot go through record(), which checks one.
        handlers.stopRecorder = [this] { calls.push_back("stopRecorder"); };
        // This and hasRecorder read the fixture's flags when called, so a test can change the
        // state between two messages without building a new dispatcher.
        handlers.isStopping = [this] { return stopping; };
        handlers.hasRecorder = [this] { return hasRecorder; };
        handlers.fps = [] { return std::int64_t{30}; };
        // Built last, once the handlers are filled in. A test that replaces a handler later has to
        // build a new dispatcher, as the one with throwing handlers does.
        dispatcher = std::make_unique<CommandDispatcher>(channel, std::make_shared<WindowManager>(), handlers);
    }
    void TearDown() override {
        // This session and the trust setting below belong to the process, not the fixture. A
        // session left here would make a recorder-init in a later test wait instead of run.
        ovrelInternalAudio.store(std::shared_ptr<OvrelInternalAudio>());
        ax::testing::setProcessTrusted(std::nullopt);
    }
    void record(const std::string& name, const SessionChannelPtr& c) {
        calls.push_back(name);
        EXPECT_EQ(c, channel);
    }
    // Dispatches and returns what went to standard error.
    std::string dispatchCapturingErrors(std::string_view json) {
        ::testing::internal::CaptureStderr();
        // Standard error only. A test that also wants standard output starts that capture itself
        // around this call; GoogleTest keeps one capture per stream, so the two can overlap.
        dispatcher->dispatch(message(json));
        return ::testing::internal::GetCapturedStderr();
    }

    // What went out: payload frames with their payload parsed, and the descriptions of the errors.
    std::vector<Sent> sent() const {
        // Built anew on each call from all frames the channel still holds. A test that loops over
        // cases either clears the frames per case or checks the total after the loop.
        std::vector<Sent> out;
        for (const auto& f : channel->frames)
            if (!f.isError)
                out.push_back({f.type, f.payload ? nlohmann::json::parse(*f.payload) : nlohmann::json()});
        return out;
    }
    // The other half of the frames: an error shows up here and not in sent(), so a test that
    // expects silence has to check both.
    std::vector<std::string> errors() const {
        std::vector<std::string> out;
        for (const auto& f : channel->frames)
            if (f.isError)
                out.push_back(f.errorDescription);
        return out;
    }

    // Kept under its concrete type so that tests can read and clear its frames; the dispatcher and
    // the handlers see it as a SessionChannelPtr.
    std::shared_ptr<testsupport::RecordingChannel> channel = std::make_shared<testsupport::RecordingChannel>(false);
    RecordingHandlers handlers;
    std::unique_ptr<CommandDispatcher> dispatcher;
    std::vector<std::string> calls;
    bool stopping = false, hasRecorder = false;
};

TEST_F(CommandDispatcherTest, RecordingCommandsGoToTheSessionWithTheChannelAndSendNothingThemselves) {
    const struct {
        const char* json;
        const char* call;
    } cases[] = {
        {R"({"type":"cancel"})", "cancel"},
        {R"({"type":"pause"})", "pause"},
        {R"({"type":"recorder-start"})", "recorderStart"},
        {R"({"type":"resume"})", "resume"},
        {R"({"type":"recorder-init","payload":{"recordingOptions":{"outputPath":"/o"}}})", "recorderInit:/o"},
    };
    for (const auto& c : cases) {
        calls.clear();
        dispatcher->dispatch(message(c.json));
        // Compares the whole list, so a second handler run by the same message fails as well as a
        // wrong one.
        EXPECT_EQ(calls, std::vector<std::string>{c.call}) << c.json;
    }
    // The loop clears calls but not the frames, so these two checks cover all five commands
    // together.
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(errors().empty());
}

TEST_F(CommandDispatcherTest, UnknownTypesAreLoggedAndDropped) {
    // Near misses: "Finish" differs from the real command in case and "finish " by a trailing
    // space, so the match has to be exact. "daemon-start" belongs to the command line, and
    // "recorder-finished" is a message the UI receives.
    for (const char* json : {R"({"type":"Finish"})", R"({"type":"daemon-start"})", R"({"type":"recorder-finished"})",
                             R"({"type":""})", R"({"type":"finish "})"}) {
        ::testing::internal::CaptureStdout();
        const std::string err = dispatchCapturingErrors(json);
        const std::string out = ::testing::internal::GetCapturedStdout();
        const std::string type = *message(json).type;
        // Both lines are expected: the type is logged as received on standard output, then
        // rejected on standard error.
        EXPECT_NE(out.find("setupSocketCallbacks(): mac binary received message " + type + "\n"), std::string::npos)
            << out;
        EXPECT_NE(err.find("badSocketMessageType(\"" + type + "\")"), std::string::npos) << err;
    }
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(errors().empty());
}

TEST_F(CommandDispatcherTest, ATypeCannotStartALogLineOfItsOwn) {
    ::testing::internal::CaptureStdout();
    // The raw literal hands the escapes to the JSON decoder, which turns them into a real line
    // feed and carriage return. The surrogate pair d83c df4e decodes to U+1F34E, the sign searched
    // for below.
    const std::string err = dispatchCapturingErrors(R"({"type":"x\n\ud83c\udf4e mac binary: forged\r"})");
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The control characters must come out as a visible backslash with n or r. The one real line
    // feed is the one that ends the log line.
    EXPECT_NE(out.find("received message x\\n\U0001F34E mac binary: forged\\r\n"), std::string::npos) << out;
    // A real line feed right before the sign would mean the sender's text had begun a line. Both
    // streams are searched because the type is written to both.
    EXPECT_EQ(out.find("\n\U0001F34E mac binary: forged"), std::string::npos) << out;
    EXPECT_EQ(err.find("\n\U0001F34E mac binary: forged"), std::string::npos) << err;
}

TEST_F(CommandDispatcherTest, AMessageWithoutTypeIsDroppedBeforeItIsLoggedAsReceived) {
    ::testing::internal::CaptureStdout();
    // The payload is there, so only the missing type can be the reason for the drop.
    const std::string err = dispatchCapturingErrors(R"({"payload":{"cameraId":"x"}})");
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("received message"), std::string::npos) << out;
    EXPECT_NE(err.find("badSocketMessageType(\"missing type\")"), std::string::npos) << err;
    EXPECT_TRUE(sent().empty());
}

// The table holds all four states. Stopping is decided first: while it is set, hasRecorder makes
// no difference and nothing is called or sent. Only with neither flag set does the UI get an
// error.
TEST_F(CommandDispatcherTest, FinishStopsARecordingReportsWhenThereIsNoneAndIsIgnoredWhileStopping) {
    const struct {
        bool stopping, hasRecorder;
        std::vector<std::string> calls;
        std::vector<std::string> errors;
    } cases[] = {
        {true, true, {}, {}},
        {true, false, {}, {}},
        {false, true, {"stopRecorder"}, {}},
        {false, false, {}, {"recorderNotInitialized(\"on stop\")"}},
    };
    for (const auto& c : cases) {
        calls.clear();
        // Without this an error from one row would still be in errors() for the next.
        channel->frames.clear();
        stopping = c.stopping;
        hasRecorder = c.hasRecorder;
        dispatcher->dispatch(message(R"({"type":"finish"})"));
        EXPECT_EQ(calls, c.calls) << c.stopping << c.hasRecorder;
        EXPECT_EQ(errors(), c.errors) << c.stopping << c.hasRecorder;
        EXPECT_TRUE(sent().empty());
    }
}

TEST_F(CommandDispatcherTest, RecorderInitWaitsForAFinishingInternalAudioSessionAndOnlyTheLatestRuns) {
    // An empty session is enough: its being stored is what makes recorder-init wait.
    auto finishing = std::make_shared<OvrelInternalAudio>();
    ovrelInternalAudio.store(finishing);
    dispatcher->dispatch(message(R"({"type":"recorder-init","payload":{"recordingOptions":{"outputPath":"/first"}}})"));
    dispatcher->dispatch(
        message(R"({"type":"recorder-init","payload":{"recordingOptions":{"outputPath":"/second"}}})"));
    // Neither request has run, and the UI has not been told that they wait.
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(sent().empty());
    // Fatal on purpose: without a hook, the call below would invoke an empty function and throw.
    ASSERT_TRUE(finishing->hasPostRecordingHook());

    // The session's teardown runs the hook; the message was copied, so it outlives the dispatch.
    ovrelInternalAudio.store(std::shared_ptr<OvrelInternalAudio>());
    auto hook = finishing->takePostRecordingHook();
    hook();
    // One entry, not two: the second request replaced the first, which is dropped without a call.
    EXPECT_EQ(calls, std::vector<std::string>{"recorderInit:/second"});
}

// A message without a payload is treated like one with an empty payload. change-active-window
// needs the owner's name and PID together, so either one alone gives the same error as neither.
TEST_F(CommandDispatcherTest, MissingRequiredFieldsAreLoggedAsBadParametersWithoutReply) {
    const struct {
        const char* json;
        const char* error;
    } cases[] = {
        {R"({"type":"get-camera-bounds"})", "No cameraId field"},
        {R"({"type":"get-camera-bounds","payload":{}})", "No cameraId field"},
        {R"({"type":"get-windows","payload":{"cameraId":"x"}})", "No takeScreenshots field"},
        {R"({"type":"get-display-screenshots","payload":{}})", "No displayIdsFromElectron field"},
        {R"({"type":"change-active-window","payload":{"kCGWindowOwnerName":"App"}})",
         "No ownerName or ownerPID fields"},
        {R"({"type":"change-active-window","payload":{"kCGWindowOwnerPID":12}})", "No ownerName or ownerPID fields"},
        {R"({"type":"change-active-window"})", "No ownerName or ownerPID fields"},
    };
    for (const auto& c : cases) {
        const std::string err = dispatchCapturingErrors(c.json);
        EXPECT_NE(err.find(std::string("badMessageParameters(\"") + c.error + "\")"), std::string::npos)
            << c.json << "\n"
            << err;
    }
    // Checked over all rows at once: a malformed request shows up in the log only, so the UI
    // cannot count on a reply to it.
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(errors().empty());
}

TEST_F(CommandDispatcherTest, PermissionQueriesAnswerWithTheirOwnType) {
    dispatcher->dispatch(message(R"({"type":"check-camera-permissions"})"));
    dispatcher->dispatch(message(R"({"type":"check-mic-permissions"})"));
    dispatcher->dispatch(message(R"({"type":"check-accessibility-permissions"})"));
    dispatcher->dispatch(message(R"({"type":"check-screen-recording-permission"})"));
    dispatcher->dispatch(message(R"({"type":"request-screen-recording-permission"})"));
    dispatcher->dispatch(message(R"({"type":"check-all-permissions"})"));
    // Fatal, because the checks below index the six answers by position, in the order of the
    // requests above.
    ASSERT_EQ(sent().size(), 6u);
    const std::vector<std::string> types = {"check-camera-permissions",
                                            "check-mic-permissions",
                                            "check-accessibility-permissions",
                                            "check-screen-recording-permission",
                                            "request-screen-recording-permission",
                                            "check-all-permissions"};
    for (std::size_t i = 0; i < types.size(); ++i)
        EXPECT_EQ(sent()[i].type, types[i]);
    EXPECT_TRUE(sent()[0].payload.contains("status"));
    EXPECT_TRUE(sent()[0].payload["granted"].is_boolean());
    EXPECT_TRUE(sent()[2].payload["granted"].is_boolean());
    // The request's answer carries no status, unlike that of the check before it.
    EXPECT_EQ(sent()[4].payload, nlohmann::json::array());
    // A copy, since sent() returns a temporary; a reference into it would dangle after this
    // statement.
    const auto all = sent()[5].payload;
    // The combined answer must hold the same objects as the single queries, so a field added to
    // one of them has to appear in both places.
    EXPECT_EQ(all["camera"], sent()[0].payload);
    EXPECT_EQ(all["mic"], sent()[1].payload);
    EXPECT_EQ(all["accessibility"], sent()[2].payload);
    EXPECT_EQ(all["screenRecording"], sent()[3].payload);
}

TEST_F(CommandDispatcherTest, CameraBoundsComeFromTheNamedOrFirstCameraAndAnErrorOnlyWithoutAnyCamera) {
    const auto dir = testsupport::tempDir("dispatcher-cameras");
    std::ofstream(dir / "two.json") << R"({"cameras": [
        {"name": "Small", "uid": "s", "formats": [{"width": 640, "height": 480, "fps": 30}], "active": 0},
        {"name": "Big", "uid": "b", "formats": [{"width": 1920, "height": 1080, "fps": 30},
                                                {"width": 3840, "height": 2160, "fps": 60}], "active": 0}]})";
    std::ofstream(dir / "none.json") << R"({"cameras": []})";
    const struct {
        const char* devices;
        const char* cameraId;
        nlohmann::json bounds; // null: an error instead
    } cases[] = {
        {"two.json", "Big", {{"width", 1920}, {"height", 1080}}}, // the 60 fps format is over the ceiling of 30
        {"two.json", "Small", {{"width", 640}, {"height", 480}}},
        {"two.json", "nobody", {{"width", 640}, {"height", 480}}}, // unknown names fall back to the first camera
        {"none.json", "Big", nullptr},
    };
    for (const auto& c : cases) {
        ::setenv("OVREL_CAPTURE_DEVICES", (dir / c.devices).c_str(), 1);
        // Follows the change of the variable, so that each row works with the cameras of its own
        // file.
        avf::testing::reset();
        channel->frames.clear();
        // The first literal stops just after the quote that opens the camera's name, and the last
        // piece closes it. Names are pasted in unescaped, so a name with a quote or backslash
        // would break the JSON.
        dispatcher->dispatch(
            message(std::string(R"({"type":"get-camera-bounds","payload":{"cameraId":")") + c.cameraId + "\"}}"));
        if (c.bounds.is_null()) {
            EXPECT_TRUE(sent().empty()) << c.cameraId;
            // The error names the camera that was asked for, although any camera at all would have
            // been accepted in its place.
            EXPECT_EQ(errors(), std::vector<std::string>{std::string("cameraNotFound(\"") + c.cameraId + "\")"});
        } else {
            ASSERT_EQ(sent().size(), 1u) << c.cameraId;
            EXPECT_EQ(sent()[0].type, "camera-bounds-info");
            EXPECT_EQ(sent()[0].payload, c.bounds) << c.cameraId;
            EXPECT_TRUE(errors().empty());
        }
    }
    ::unsetenv("OVREL_CAPTURE_DEVICES");
    // Done after the variable is gone, so later tests do not see the cameras of the last row.
    avf::testing::reset();
    std::filesystem::remove_all(dir);
}

TEST_F(CommandDispatcherTest, AccessibilityRequestPromptsAnUntrustedProcessAndAnswersWithAnEmptyArray) {
    ax::testing::setProcessTrusted(false);
    // The prompt count is kept outside the fixture; starting from zero makes the 1 expected below
    // this test's own.
    ax::testing::resetPrompts();
    ::testing::internal::CaptureStdout();
    dispatcher->dispatch(message(R"({"type":"request-accessibility-permissions"})"));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("handleRequestAccessibilityPermissionsMessage(): \U0001F579 Requesting to open accessibility "
                       "privacy menu\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(ax::testing::promptCount(), 1);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].type, "request-accessibility-permissions");
    // An empty array only acknowledges the request; whether access was granted has to be asked
    // with check-accessibility-permissions.
    EXPECT_EQ(sent()[0].payload, nlohmann::json::array());
}

TEST_F(CommandDispatcherTest, PrivacyPanesAreOpenedWithoutReply) {
    const struct {
        const char* type;
        std::string_view address;
    } cases[] = {
        {"launch-screen-recording-privacy-menu", CommandDispatcher::screenRecordingPrivacyPane},
        {"launch-accessibility-menu", CommandDispatcher::accessibilityPrivacyPane},
        {"launch-camera-privacy-menu", CommandDispatcher::cameraPrivacyPane},
        {"launch-mic-privacy-menu", CommandDispatcher::micPrivacyPane},
    };
    for (const auto& c : cases) {
        dispatcher->dispatch(message(std::string(R"({"type":")") + c.type + "\"}"));
        const auto opened = ns::Workspace::sharedWorkspace().openedURLs();
        // Guards back(), which is undefined on an empty list.
        ASSERT_FALSE(opened.empty());
        EXPECT_EQ(opened.back(), c.address);
    }
    // The list belongs to the shared workspace and grows over the loop, so 4 means one address per
    // command. Another test in this process that opens an address through it would change this
    // number.
    EXPECT_EQ(ns::Workspace::sharedWorkspace().openedURLs().size(), 4u);
    EXPECT_TRUE(sent().empty());
}

TEST_F(CommandDispatcherTest, AHandlerThatThrowsIsLoggedAndTheNextMessageIsServed) {
    // Two kinds of exception: a standard one here and the native layer's own error below. The text
    // of each must reach the log.
    handlers.cancel = [](const SessionChannelPtr&) { throw std::runtime_error("broken stand-in"); };
    handlers.pause = [](const SessionChannelPtr&) { throw NativeLayerError::captureError(nullptr); };
    dispatcher = std::make_unique<CommandDispatcher>(channel, std::make_shared<WindowManager>(), handlers);
    EXPECT_NE(dispatchCapturingErrors(R"({"type":"cancel"})").find("broken stand-in"), std::string::npos);
    EXPECT_NE(dispatchCapturingErrors(R"({"type":"pause"})").find("captureError"), std::string::npos);
    dispatcher->dispatch(message(R"({"type":"resume"})"));
    EXPECT_EQ(calls, std::vector<std::string>{"resume"});
    EXPECT_TRUE(sent().empty());
}

TEST_F(CommandDispatcherTest, NothingIsDispatchedOnceShutdownHasBegun) {
    dispatcher->stopDispatching();
    // One of each kind: a session command, a query that would be answered, finish, and an unknown
    // type. Even the last leaves no log line, so the check for shutdown comes before the received
    // line is written.
    for (const char* json : {R"({"type":"recorder-init","payload":{"recordingOptions":{"outputPath":"/o"}}})",
                             R"({"type":"check-camera-permissions"})", R"({"type":"finish"})", R"({"type":"nope"})"}) {
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(dispatchCapturingErrors(json), "");
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    }
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(errors().empty());
}

} // namespace
