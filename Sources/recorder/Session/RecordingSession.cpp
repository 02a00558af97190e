#include "recorder/Session/RecordingSession.h"

#include "recorder/Session/SessionBook.h"
#include "recorder/Session/SessionTesting.h"

#include "recorder/Capture/HLSRecorder.h"
#include "recorder/DoNotDisturb.h"
#include "recorder/InternalAudioSession/OvrelInternalAudio.h"
#include "recorder/LoggedText.h"
#include "recorder/MessageConstants.h"
#include "recorder/NativeLayerError.h"
#include "recorder/UICommunication.h"
#include "recorder/utils/CaptureDeviceForElectronId.h"

#include "ZovovereZuv/InternalAudioDebugging.h"
#include "ZovovereZuv/PrintWithPrepend.h"

#include <Foundation/DispatchQueue.h>
#include <Foundation/DispatchTime.h>
#include <Foundation/QueueRole.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

std::shared_ptr<HLSRecorder>& recorder = *new std::shared_ptr<HLSRecorder>();
bool& isStarting = *new bool(false);
bool& isStopping = *new bool(false);
std::int64_t& fps = *new std::int64_t(30);

namespace {

class UICommunicationChannel final : public SessionChannel {
public:
    // A null UICommunication is accepted: both sends then do nothing.
    explicit UICommunicationChannel(std::shared_ptr<UICommunication> ui) : ui_(std::move(ui)) {}
    void sendPayload(const EncodableMessageWithPayload& messageToSend) override {
        if (ui_)
            ui_->sendPayload(messageToSend);
    }
    void sendError(const ns::Error& err) override {
        if (ui_)
            ui_->sendError(err);
    }

private:
    std::shared_ptr<UICommunication> ui_;
};

void assertMain(std::source_location where = std::source_location::current())
    OVREL_ASSERT_CAPABILITY(dispatch::mainThread) {
    dispatch::mainThread.assertCurrent(where);
}

// A request may come without a sender; its messages are then dropped.
void send(const SessionChannelPtr& sender, std::string_view type) {
    if (sender)
        sender->sendPayload(EncodableMessageWithPayload(type));
}

void sendError(const SessionChannelPtr& sender, const ns::Error& error) {
    if (sender)
        sender->sendError(error);
}

// One "recorder-init": its options, its sender and, with internal audio, the session it created.
struct InitRequest {
    RecordingOptions options;
    SessionChannelPtr sender;
    std::shared_ptr<OvrelInternalAudio> internalAudio;
    // Compared with Book::initGeneration once the audio device is there; a different number means
    // that a later request was accepted in between.
    std::uint64_t generation = 0;
};

// A recorder that a newer one replaced, kept until its files are finished.
struct Retired {
    std::shared_ptr<HLSRecorder> recorder;
    std::filesystem::path directory;
};

// A request whose folder a replaced recorder is still writing.
struct Waiting {
    InitRequest request;
    // Kept from the finished device set-up, so that resuming the request does not repeat it.
    avf::AVCaptureDeviceRef device;
    std::filesystem::path directory;
    // Ties the timeout to this one wait. If wait 1 ended early and wait 2 has begun, the timer of
    // wait 1 finds token 2 and leaves it alone.
    std::uint64_t token = 0;
};

struct Book {
    std::filesystem::path currentDirectory; // the folder of `recorder`
    std::vector<Retired> retired;
    std::optional<Waiting> waiting;
    std::uint64_t initGeneration = 0;
    std::uint64_t waitTokens = 0;
    // The process is ending: no recording is made any more, and nothing but the end of the last one is sent.
    bool ending = false;
};

Book& book() OVREL_REQUIRES(dispatch::mainThread) {
    static Book* b = new Book();
    return *b;
}

// Two spellings of one folder must compare equal. weakly_canonical resolves the part of the path
// that exists and keeps the rest, so it also works for a folder not created yet. If it fails, the
// path is only tidied as text.
std::filesystem::path normalFolder(const std::filesystem::path& path) {
    std::error_code ec;
    auto canonical = std::filesystem::weakly_canonical(path, ec);
    auto normal = (ec ? path : canonical).lexically_normal();
    // "a/b/" and "a/b" are the same folder.
    if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path())
        normal = normal.parent_path();
    return normal;
}

bool sameFolder(const std::filesystem::path& a, const std::filesystem::path& b) {
    return normalFolder(a) == normalFolder(b);
}

bool folderStillBeingFinished(const std::filesystem::path& directory) OVREL_REQUIRES(dispatch::mainThread) {
    return std::any_of(book().retired.begin(), book().retired.end(),
                       [&](const Retired& r) { return sameFolder(r.directory, directory); });
}

void switchOffOurDoNotDisturb() OVREL_REQUIRES(dispatch::mainThread) {
    if (DoNotDisturb::isOn() && DoNotDisturb::ovrelEnabledDND()) {
        DoNotDisturb::disable();
        DoNotDisturb::setOvrelEnabledDND(false);
    }
}

void logDroppedAtShutdown() {
    printWithPrepend("recorder-init dropped: the process is ending", "handleRecorderInitMessage(message:)");
}

// A "recorder-init" that fails leaves nothing to record: Do Not Disturb that it switched on goes off again.
void reportInitFailure(const SessionChannelPtr& sender, const ns::Error& error) OVREL_REQUIRES(dispatch::mainThread) {
    if (book().ending) {
        // The UI has been told that the process goes; the stop has switched Do Not Disturb back.
        logDroppedAtShutdown();
        return;
    }
    sendError(sender, error);
    session::releaseDoNotDisturbWhenNothingRecords();
}

// Tears down the request's own internal-audio session, if it still is the current one, before the error
// goes out; otherwise the error goes out at once.
void failSetUp(const InitRequest& request, ns::ErrorPtr error) OVREL_REQUIRES(dispatch::mainThread) {
    if (!error)
        error = std::make_shared<NativeLayerError>(NativeLayerError::recorderNotInitialized("internal audio"));
    if (request.internalAudio && ovrelInternalAudio.load() == request.internalAudio) {
        // Never inside the set-up's own call: the session may still be on its stack.
        dispatch::DispatchQueue::main()->async([session = request.internalAudio, sender = request.sender, error] {
            assertMain();
            if (ovrelInternalAudio.load() == session)
                ovrelInternalAudio.store(nullptr);
            sessionSeams().cleanupInternalAudio(*session);
            reportInitFailure(sender, *error);
        });
        return;
    }
    reportInitFailure(request.sender, *error);
}

// A request that will never record: its own internal-audio session, if it still is the current one, is torn
// down (which runs a request parked in it meanwhile); nothing is sent.
void abandon(const InitRequest& request) {
    if (!request.internalAudio || ovrelInternalAudio.load() != request.internalAudio)
        return;
    // Never inside the set-up's own call: the session may still be on its stack.
    dispatch::DispatchQueue::main()->async([session = request.internalAudio] {
        if (ovrelInternalAudio.load() != session)
            return;
        ovrelInternalAudio.store(nullptr);
        sessionSeams().cleanupInternalAudio(*session);
    });
}

void failCreation(const InitRequest& request) OVREL_REQUIRES(dispatch::mainThread) {
    failSetUp(request, std::make_shared<NativeLayerError>(
                           NativeLayerError::recorderNotInitialized("getInputAudioCaptureDevice failed")));
}

// Steps 2 to 5 of the continuation: build, start paused, report.
void buildAndStart(const InitRequest& request, const avf::AVCaptureDeviceRef& device)
    OVREL_REQUIRES(dispatch::mainThread) {
    try {
        createRecorder(request.options, device, request.sender);
    } catch (...) {
        // What the construction raised is in the log already; the UI learns only that there is no recorder.
        failCreation(request);
        return;
    }
    if (recorder)
        sessionSeams().startPaused(*recorder);
    printWithPrepend("initialized recorder...", "handleRecorderInitMessage(message:)");
    send(request.sender, MessageConstants::RECORDER_INITIALIZED);
}

void resumeWaitingIfFolderIsFree() OVREL_REQUIRES(dispatch::mainThread) {
    auto& b = book();
    if (!b.waiting || folderStillBeingFinished(b.waiting->directory))
        return;
    Waiting w = std::move(*b.waiting);
    b.waiting.reset();
    buildAndStart(w.request, w.device);
}

void continueRecorderInit(const InitRequest& request, const OvrelInternalAudio::CaptureDeviceResult& result) {
    if (!dispatch::mainThread.isCurrent()) {
        dispatch::DispatchQueue::main()->async([request, result] { continueRecorderInit(request, result); });
        return;
    }
    assertMain();
    if (book().ending) {
        // A set-up that completes during the shutdown, late or not: what it switched is given back.
        logDroppedAtShutdown();
        abandon(request);
        return;
    }
    if (!result.isSuccess()) {
        failSetUp(request, result.error());
        return;
    }
    auto& b = book();
    if (request.generation != b.initGeneration) {
        // A newer "recorder-init" has taken over; it answers the UI.
        printWithPrepend("superseded recorder-init dropped", "handleRecorderInitMessage(message:)");
        abandon(request);
        return;
    }
    if (request.options.outputPath) {
        const std::filesystem::path directory = *request.options.outputPath;
        // Two writers on one "0.ts" corrupt both: a replaced recorder finishes its files in that folder first.
        if (recorder && sameFolder(b.currentDirectory, directory)) {
            b.retired.push_back({recorder, b.currentDirectory});
            recorder = nullptr;
            // The flags belong to the current recorder, and there is none now: "finish" and "cancel" are
            // answered again while this request waits.
            isStarting = false;
            isStopping = false;
        }
        if (folderStillBeingFinished(directory)) {
            const std::uint64_t token = ++b.waitTokens;
            b.waiting = Waiting{request, result.device(), directory, token};
            printWithPrepend("waiting for the previous recording to finish its files in " +
                                 loggedText(directory.string()),
                             "handleRecorderInitMessage(message:)");
            sessionSeams().afterDelay(sessionSeams().sameFolderWaitSeconds, [token] {
                assertMain();
                auto& bk = book();
                if (!bk.waiting || bk.waiting->token != token)
                    return;
                Waiting w = std::move(*bk.waiting);
                bk.waiting.reset();
                printWithPrepend("previous recording still finishing in " + loggedText(w.directory.string()) +
                                     ", giving up",
                                 "handleRecorderInitMessage(message:)");
                failCreation(w.request);
            });
            return;
        }
    }
    buildAndStart(request, result.device());
}

} // namespace

std::shared_ptr<SessionChannel> SessionChannel::of(std::shared_ptr<UICommunication> ui) {
    return std::make_shared<UICommunicationChannel>(std::move(ui));
}

void handleRecorderInitMessage(const SessionChannelPtr& sender, const MessageWithPayload& message) {
    assertMain();
    if (book().ending) {
        // Also a request parked in an internal-audio session, which the shutdown's teardown runs.
        logDroppedAtShutdown();
        return;
    }
    if (!message.payload) {
        printErr(NativeLayerError::badMessageParameters("recorder-init without payload"));
        return;
    }
    if (!message.payload->recordingOptions) {
        printErr(NativeLayerError::badMessageParameters("recorder-init without recordingOptions"));
        return;
    }
    const RecordingOptions& options = *message.payload->recordingOptions;
    if (!options.enableDND) {
        printErr(NativeLayerError::badMessageParameters("recordingOptions without enableDND"));
        return;
    }

    if (*options.enableDND && !DoNotDisturb::isOn()) {
        DoNotDisturb::enable();
        DoNotDisturb::setOvrelEnabledDND(true);
    }

    if (InternalAudioDebugging::enabled()) {
        auto debug = std::make_shared<InternalAudioDebugging>();
        internalAudioDebug.store(debug);
        debug->logAVFoundationNotifications();
    }

    if (recorder)
        sessionSeams().stop(*recorder);

    auto& b = book();
    InitRequest request{options, sender, nullptr, ++b.initGeneration};
    // An older request still waiting for its folder is superseded by this one; the UI waits for this one's
    // answer only. (With internal audio the dispatcher parks new requests, so it has no session of its own.)
    if (b.waiting) {
        printWithPrepend("superseded recorder-init dropped", "handleRecorderInitMessage(message:)");
        const InitRequest dropped = std::move(b.waiting->request);
        b.waiting.reset();
        abandon(dropped);
    }

    if (options.recordInternalAudio.value_or(false)) {
        request.internalAudio = std::make_shared<OvrelInternalAudio>();
        ovrelInternalAudio.store(request.internalAudio);
        sessionSeams().createInternalAudioCaptureDevice(
            *request.internalAudio, options,
            [request](OvrelInternalAudio::CaptureDeviceResult result) { continueRecorderInit(request, result); });
        return;
    }
    if (!options.audioDeviceId || options.audioDeviceId->empty()) {
        continueRecorderInit(request, OvrelInternalAudio::CaptureDeviceResult::success(nullptr));
        return;
    }
    if (auto device = getCaptureDeviceForElectronId(*options.audioDeviceId, avf::AVMediaTypeAudio)) {
        continueRecorderInit(request, OvrelInternalAudio::CaptureDeviceResult::success(device));
        return;
    }
    reportInitFailure(sender, NativeLayerError::errorSendingPayload("couldn't get capture device"));
}

void handleRecorderStartMessage(const SessionChannelPtr& sender) {
    assertMain();
    // A start is under way and its answer still to come, so a repeated one is ignored.
    if (isStarting)
        return;
    if (!recorder) {
        sendError(sender, NativeLayerError::recorderNotInitialized("on start"));
        return;
    }
    // Only marks the start as accepted; this handler sends no success message of its own.
    isStarting = true;
    sessionSeams().resume(*recorder);
}

void handlePauseMessage(const SessionChannelPtr& sender) {
    assertMain();
    if (recorder)
        sessionSeams().pause(*recorder);
    else
        sendError(sender, NativeLayerError::recorderNotInitialized("on pause"));
    send(sender, MessageConstants::RECORDER_PAUSED);
}

void handleResumeMessage(const SessionChannelPtr& sender) {
    assertMain();
    if (!recorder) {
        sendError(sender, NativeLayerError::recorderNotInitialized("on resume"));
        return;
    }
    sessionSeams().resume(*recorder);
    send(sender, MessageConstants::RECORDER_RESUMED);
}

void handleCancelMessage(const SessionChannelPtr& sender) {
    assertMain();
    if (isStopping)
        return;
    // With a recorder the "finished" message follows from its finish callback. Without one no
    // callback would come, so the message is sent below and the UI is not left waiting.
    if (recorder) {
        stopRecorder();
        return;
    }
    printErr(NativeLayerError::recorderNotInitialized("on cancel"));
    send(sender, MessageConstants::RECORDER_FINISHED);
}

void stopRecorder() {
    assertMain();
    printWithPrepend("START stopRecorder", "stopRecorder()");
    isStarting = false;
    isStopping = true;
    if (recorder)
        sessionSeams().stop(*recorder);
    // A request still waiting for a replaced recorder's folder would start a recording after the stop (at
    // shutdown, after the process has said goodbye): it is dropped.
    if (book().waiting) {
        printWithPrepend("recorder-init waiting for its folder dropped", "stopRecorder()");
        const InitRequest dropped = std::move(book().waiting->request);
        book().waiting.reset();
        abandon(dropped);
    }
    switchOffOurDoNotDisturb();
    printWithPrepend("FINISH stopRecorder", "stopRecorder()");
}

void stopRecorderForShutdown() {
    assertMain();
    book().ending = true;
    stopRecorder();
}

bool recordingsStillFinishing() {
    assertMain();
    // isStopping alone would not do: stopRecorder sets it even when there is no recorder.
    return !book().retired.empty() || (recorder && isStopping);
}

void teardownInternalAudioNow() {
    assertMain();
    // The deferred teardown finds no session of its own afterwards and does nothing.
    session::tearDownInternalAudio(ovrelInternalAudio.load(), internalAudioDebug.load());
}

namespace session {

void releaseDoNotDisturbWhenNothingRecords() {
    if (!recorder && !book().waiting)
        switchOffOurDoNotDisturb();
}

void tearDownInternalAudio(const std::shared_ptr<OvrelInternalAudio>& session,
                           const std::shared_ptr<InternalAudioDebugging>& sink) {
    if (sink && internalAudioDebug.load() == sink)
        internalAudioDebug.store(nullptr);
    if (session && ovrelInternalAudio.load() == session) {
        // Cleared before the cleanup, so code that runs during it no longer sees this session as
        // the current one.
        ovrelInternalAudio.store(nullptr);
        sessionSeams().cleanupInternalAudio(*session);
    }
}

// Installing the same recorder again does not retire it. The older one is stored with its folder
// before currentDirectory is overwritten.
void install(const std::shared_ptr<HLSRecorder>& newRecorder, const std::filesystem::path& directory) {
    auto& b = book();
    if (recorder && recorder != newRecorder)
        b.retired.push_back({recorder, b.currentDirectory});
    recorder = newRecorder;
    b.currentDirectory = directory;
}

// A current recorder is not in `retired`, so for it only the check for a waiting request runs.
// That check must follow the erase, because it reads the same list.
void recordingFinished(const std::shared_ptr<HLSRecorder>& finished) {
    auto& b = book();
    const auto it =
        std::find_if(b.retired.begin(), b.retired.end(), [&](const Retired& r) { return r.recorder == finished; });
    if (it != b.retired.end())
        b.retired.erase(it);
    resumeWaitingIfFolderIsFree();
}

void resetBook() {
    book() = Book();
}

} // namespace session

SessionSeams SessionSeams::real() {
    SessionSeams s;
    s.makeRecorder = [](const RecorderParameters& p) {
        return HLSRecorder::create(p.outputPath, p.avgBitRate, p.fps, p.cropRect, p.height, p.width, p.showCursor,
                                   p.highlightClicks, p.displayID, p.audioDevice, p.videoDevice, p.duration,
                                   p.recordInMono, p.doNativeHls);
    };
    s.startPaused = [](HLSRecorder& r) {
        if (r.captureAVStream)
            r.captureAVStream->start(true);
    };
    s.pause = [](HLSRecorder& r) { r.pause(); };
    s.resume = [](HLSRecorder& r) { r.resume(); };
    s.stop = [](HLSRecorder& r) { r.stop(); };
    s.createInternalAudioCaptureDevice = [](OvrelInternalAudio& session, const RecordingOptions& options,
                                            OvrelInternalAudio::Completion completion) {
        session.createInternalAudioCaptureDevice(options, std::move(completion));
    };
    s.cleanupInternalAudio = [](OvrelInternalAudio& session) { session.cleanupInternalAudio(); };
    s.exitProcess = [](int status) { std::exit(status); };
    s.afterDelay = [](double seconds, std::function<void()> work) {
        dispatch::DispatchQueue::main()->asyncAfter(dispatch::DispatchTime::now() + seconds, std::move(work));
    };
    return s;
}

SessionSeams& sessionSeams() {
    static SessionSeams* seams = new SessionSeams(SessionSeams::real());
    return *seams;
}

void resetSessionForTesting() {
    assertMain();
    sessionSeams() = SessionSeams::real();
    session::resetBook();
    recorder = nullptr;
    isStarting = false;
    isStopping = false;
    fps = 30;
    ovrelInternalAudio.store(nullptr);
    internalAudioDebug.store(nullptr);
    DoNotDisturb::setOvrelEnabledDND(false);
}
