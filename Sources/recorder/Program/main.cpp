// The program entry of `recorder`: started by the UI application with one JSON argument, it repairs what an
// earlier run may have left, opens the control channel back to the UI and serves its commands on the main run
// loop until one of the four shutdown signals arrives.
#include "recorder/Program/CommandDispatcher.h"
#include "recorder/Program/ProgramShutdown.h"
#include "recorder/Program/RecordingHandlers.h"
#include "recorder/Program/ShutdownCoordinator.h"
#include "recorder/Program/Usage.h"

#include "recorder/EncodableMessageWithPayload.h"
#include "recorder/MessageConstants.h"
#include "recorder/MessageWithPayload.h"
#include "recorder/Session/RecordingSession.h"
#include "recorder/UICommunication.h"
#include "recorder/WindowManager.h"

#include "ZovovereZuv/InternalAudio.h"
#include "ZovovereZuv/PrintWithPrepend.h"

#include <Foundation/DispatchQueue.h>
#include <Foundation/RunLoop.h>
#include <Foundation/SignalSource.h>

#include <signal.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace {

// Process-wide state of the program, main thread only. Never destroyed: the process ends without running
// destructors, while other threads may still be using what these hold.
std::shared_ptr<WindowManager>& windowManager = *new std::shared_ptr<WindowManager>();
std::shared_ptr<CommandDispatcher>& dispatcher = *new std::shared_ptr<CommandDispatcher>();
std::shared_ptr<ShutdownCoordinator>& shutdown = *new std::shared_ptr<ShutdownCoordinator>();
std::vector<std::shared_ptr<dispatch::SignalSource>>& signalSources =
    *new std::vector<std::shared_ptr<dispatch::SignalSource>>();

// Exit statuses of the two start-up failures.
constexpr int temporaryFolderFailure = 2;
constexpr int controlChannelFailure = 3;

constexpr std::string_view startup = "recorder";

// The usage paths end here. The thumbnails folder of this run is already there: remove it, as nothing will use it.
[[noreturn]] void usageAndExit() {
    usage();
    windowManager->cleanup();
    exitWithoutDestructors(0);
}

// One line on standard error.
[[noreturn]] void startupFailure(int status, const std::string& what) {
    std::fprintf(stderr, "recorder: %s\n", what.c_str());
    exitWithoutDestructors(status);
}

void quit(int signal) {
    shutdown->quit(signal);
}

} // namespace

int main(int argc, char** argv) {
    // A write to a control connection the UI has closed must not end the process; the channel sees the error.
    ::signal(SIGPIPE, SIG_IGN);
    // Nor may a file-size limit: the write fails with EFBIG instead, and the recording ends with that error.
    ::signal(SIGXFSZ, SIG_IGN);

    dispatch::mainThread.assertCurrent();
    fps = 30;
    isStarting = false;
    isStopping = false;
    recorder = nullptr;

    windowManager = std::make_shared<WindowManager>();

    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));

    printWithPrepend("START InternalAudio.preflightCleanup", startup);
    InternalAudio::preflightCleanup();
    printWithPrepend("FINISH InternalAudio.preflightCleanup", startup);

    try {
        windowManager->setup();
    } catch (const ns::Error& error) {
        // Whatever is at that path is not this run's: it stays.
        startupFailure(temporaryFolderFailure, "cannot create the thumbnails folder: " + error.description());
    }

    if (arguments.empty() || arguments[0] == "help" || arguments[0] == "--help")
        usageAndExit();
    // Neither the argument nor the decoded message is ever logged: it carries the secret.
    const auto messageWithOptions = decodeMessageWithPayload(arguments[0]);
    if (!messageWithOptions || messageWithOptions->type != MessageConstants::DAEMON_START)
        usageAndExit();
    if (!messageWithOptions->payload || !messageWithOptions->payload->daemonOptions)
        usageAndExit();
    const DaemonOptions daemonOptions = *messageWithOptions->payload->daemonOptions;
    const std::int64_t port = daemonOptions.port;
    const std::string secret = daemonOptions.secret;

    const std::string webSocketUrl = "ws://127.0.0.1:" + std::to_string(port) + "/";

    try {
        uiCommunication = std::make_shared<UICommunication>(webSocketUrl, secret);
    } catch (const ns::Error& error) {
        windowManager->cleanup();
        startupFailure(controlChannelFailure, "cannot open the control channel: " + error.description());
    } catch (const std::exception& error) {
        windowManager->cleanup();
        startupFailure(controlChannelFailure, std::string("cannot open the control channel: ") + error.what());
    }
    dispatcher = std::make_shared<CommandDispatcher>(SessionChannel::of(uiCommunication), windowManager,
                                                     sessionRecordingHandlers());
    uiCommunication->messageHandler = [](const MessageWithPayload& message) { dispatcher->dispatch(message); };

    auto steps = recorderShutdownSteps(dispatcher, windowManager, SessionChannel::of(uiCommunication));
    steps.drainWrites = [](std::chrono::milliseconds bound, std::function<void(bool)> done) {
        uiCommunication->socket->socket->whenWritesDrained(bound, std::move(done));
    };
    steps.exit = [](int status) { exitWithoutDestructors(status); };
    shutdown = std::make_shared<ShutdownCoordinator>(std::move(steps), ShutdownCoordinator::Bounds{});

    uiCommunication->socket->socket->connect();

    // Armed only now: until here a signal ends the process by its default action.
    for (int signal : {SIGHUP, SIGINT, SIGTERM, SIGQUIT})
        signalSources.push_back(
            dispatch::SignalSource::make(signal, dispatch::DispatchQueue::main(), [signal] { quit(signal); }));

    dispatch::RunLoop::runMain();
    exitWithoutDestructors(0);
}
