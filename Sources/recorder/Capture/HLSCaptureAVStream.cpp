/*
 * Runs a capture session for one recording and moves its buffers to an HLSCapture. Three queues
 * share the work: the session queue configures, starts and stops the session, the delivery queue
 * receives the outputs' callbacks, and the media-writer queue, shared with the HLSCapture, does
 * the slow processing. Video waiting between the last two is bounded by time and by bytes, and
 * frames beyond that are dropped on delivery. Audio is discarded until one of the session's own
 * audio ports has announced its format. Both create() forms build the stream first, then the
 * capture, the observer and the session setup, in that order.
 */
#include "recorder/Capture/HLSCaptureAVStream.h"

#include "recorder/Capture/RecorderError.h"

#include "ZovovereZuv/InternalAudioDebugging.h"
#include "ZovovereZuv/PrintWithPrepend.h"
#include "media/CMSampleBufferExtension.h"

#include <CoreVideo/CVPixelBuffer.h>
#include <QuartzCore/CABase.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Text for the log line about discarded audio.
std::string describeBuffer(const CMSampleBufferRef& buffer) {
    return "CMSampleBuffer(pts: " + CMTimeCopyDescription(CMSampleBufferGetPresentationTimeStamp(buffer)) +
           ", duration: " + CMTimeCopyDescription(CMSampleBufferGetDuration(buffer)) +
           ", numSamples: " + std::to_string(CMSampleBufferGetNumSamples(buffer)) +
           ", dataReady: " + (CMSampleBufferDataIsReady(buffer) ? "true" : "false") +
           ", format: " + CMFormatDescriptionCopyDescription(CMSampleBufferGetFormatDescription(buffer)) + ")";
}

// A recording without audio has a null input, which gives no ports.
std::vector<avf::AVCaptureInputPortRef> portsOf(const avf::AVCaptureInputRef& input) {
    return input ? input->ports() : std::vector<avf::AVCaptureInputPortRef>{};
}

} // namespace

std::shared_ptr<HLSCaptureAVStream>
HLSCaptureAVStream::create(avf::AVCaptureInputRef audioInput, avf::AVCaptureInputRef videoInput, bool camOnly,
                           std::int64_t avgBitRate, std::int64_t fps, std::int64_t width, std::int64_t height,
                           const ns::URL& directory, double, bool recordInMono, bool doNativeHls) {
    // Owned by a shared_ptr before the next steps, because observePortFormat() and setup() both
    // take weak references to it.
    std::shared_ptr<HLSCaptureAVStream> stream(
        new HLSCaptureAVStream(std::move(audioInput), std::move(videoInput), camOnly, width, height));
    // Every recording has segments of five seconds, whatever the caller asked for.
    stream->capture = HLSCapture::create(avgBitRate, fps, width, height, directory, 5.0, recordInMono, doNativeHls,
                                         stream->mediaWriterQueue());
    // Registered before the session is set up, so that a format announced during setup or start is
    // not missed.
    stream->observePortFormat();
    stream->setup();
    return stream;
}

std::shared_ptr<HLSCaptureAVStream> HLSCaptureAVStream::create(avf::AVCaptureInputRef audioInput,
                                                               avf::AVCaptureInputRef videoInput, bool camOnly,
                                                               std::int64_t width, std::int64_t height,
                                                               std::shared_ptr<MediaEncoderProtocol> encoder) {
    std::shared_ptr<HLSCaptureAVStream> stream(
        new HLSCaptureAVStream(std::move(audioInput), std::move(videoInput), camOnly, width, height));
    stream->capture = HLSCapture::create(std::move(encoder), stream->mediaWriterQueue());
    stream->observePortFormat();
    stream->setup();
    return stream;
}

// Delivery and media writing get separate queues so that a slow encoder does not block the
// callbacks: frames pile up in the counted backlog instead, where they can be dropped on purpose.
HLSCaptureAVStream::HLSCaptureAVStream(avf::AVCaptureInputRef audioInput, avf::AVCaptureInputRef videoInput,
                                       bool camOnly, std::int64_t width, std::int64_t height)
    : session(std::make_shared<avf::AVCaptureSession>()),
      videoOutput(std::make_shared<avf::AVCaptureVideoDataOutput>()), audioInput(std::move(audioInput)),
      videoInput(std::move(videoInput)), camOnly(camOnly), width(width), height(height),
      sessionQueue(std::make_shared<dispatch::DispatchQueue>("ovrel.hls-capture.session-queue")),
      delivery_(std::make_shared<dispatch::DispatchQueue>("ovrel.hls-capture.av-capture-queue",
                                                          dispatch::QoS::userInteractive)),
      mediaWriter_(std::make_shared<dispatch::DispatchQueue>("ovrel.hls-capture.media-writer-queue",
                                                             dispatch::QoS::userInteractive)) {}

// The observer goes first, then the session, then the capture. When creating the HLSCapture
// throws, the stream is destroyed with neither observer nor capture, hence the checks on both.
HLSCaptureAVStream::~HLSCaptureAVStream() {
    if (portFormatObserver_)
        ns::NotificationCenter::defaultCenter().removeObserver(portFormatObserver_);
    // Stopping joins the capture sources, which may be waiting on the media-writer queue; from there (or
    // from the delivery queue) leave it to the session queue, which keeps the session alive until then.
    if (mediaWriter_.isCurrent() || delivery_.isCurrent()) {
        sessionQueue->async([session = session] {
            if (session->isRunning())
                session->stopRunning();
        });
    } else if (session->isRunning()) {
        session->stopRunning();
    }
    // Hands over to the media-writer queue and waits, or runs inline when already there.
    if (capture)
        capture->stopRecording();
}

void HLSCaptureAVStream::observePortFormat() {
    std::weak_ptr<HLSCaptureAVStream> weakSelf = weak_from_this();
    // The list is fixed at registration and copied into the block, so the block can compare ports
    // without touching the stream.
    auto ownPorts = portsOf(audioInput);
    for (const auto& port : portsOf(videoInput))
        ownPorts.push_back(port);
    // Only this session's own ports count: another recording's audio format says nothing about this one.
    // The block holds the stream only on the media-writer queue, so that it is never released elsewhere.
    portFormatObserver_ = ns::NotificationCenter::defaultCenter().addObserver(
        avf::AVCaptureInputPortFormatDescriptionDidChangeNotification, nullptr, nullptr,
        [weakSelf, ownPorts, queue = mediaWriterQueue()](const ns::Notification& notification) {
            // Compares by object identity, as the notification carries only the port that changed.
            auto it = std::find_if(ownPorts.begin(), ownPorts.end(),
                                   [&](const auto& port) { return port.get() == notification.object; });
            if (it == ownPorts.end())
                return;
            const avf::AVCaptureInputPortRef& port = *it;
            CMFormatDescriptionRef format = port->formatDescription();
            if (!format)
                return;
            const std::string text = CMFormatDescriptionCopyDescription(format);
            printWithPrepend("inputFormatChanged: " + text, "avInputPortFormatDescriptionChange(notification:)");
            // Format changes of video ports are logged and go no further.
            if (port->mediaType() != avf::AVMediaTypeAudio)
                return;
            // Synchronous, so the flag is set before the poster of the notification goes on, and
            // the local text captured by reference is still alive when the block reads it.
            queue->sync([&] {
                if (auto self = weakSelf.lock())
                    self->audioPortFormatDescriptionDidChange(text);
            });
        });
}

bool HLSCaptureAVStream::audioPortFormatDescriptionNotificationHasArrived() const {
    mediaWriter_.assertCurrent();
    return audioPortFormatDescriptionNotificationHasArrived_;
}

// The flag only ever goes from false to true here. A later format change is logged and audio keeps
// flowing.
void HLSCaptureAVStream::audioPortFormatDescriptionDidChange(const std::string& format) {
    mediaWriter_.assertCurrent();
    if (audioPortFormatDescriptionNotificationHasArrived_)
        printWithPrepend("WARNING: Format already set, new format " + format,
                         "avInputPortFormatDescriptionChange(notification:)");
    else
        audioPortFormatDescriptionNotificationHasArrived_ = true;
}

void HLSCaptureAVStream::setup() {
    std::weak_ptr<HLSCaptureAVStream> weakSelf = weak_from_this();
    // Waits for the block, which is what makes it sound to read audioOutput right after it. A
    // setup error ends in the log and does not reach the caller of create().
    sessionQueue->sync([weakSelf] {
        auto self = weakSelf.lock();
        if (!self)
            return;
        try {
            self->doSetup();
        } catch (const ns::Error& error) {
            printWithPrepend("Failed to setup recording session with error: " + error.description(), "setup()");
        }
    });
    // Tells handlePause which track measures a pause: audio when there is an audio output,
    // otherwise the video itself.
    const bool hasAudioOutput = audioOutput != nullptr;
    capture->setHasAudioOutput(hasAudioOutput);
}

void HLSCaptureAVStream::doSetup() {
    session->beginConfiguration();
    // Committed on every path, also after a failed step.
    struct Commit {
        avf::AVCaptureSession& session;
        ~Commit() { session.commitConfiguration(); }
    } commit{*session};

    if (session->isRunning())
        printWithPrepend("still running", "doSetup()");
    // Checked before anything is added, so a refused video input leaves the session without an
    // audio input too.
    if (!session->canAddInput(videoInput))
        throw RecorderError(RecorderError::Case::couldNotAddVideoInput);
    if (audioInput) {
        if (!session->canAddInput(audioInput))
            throw RecorderError(RecorderError::Case::couldNotAddMic);
        session->addInput(audioInput);
        auto output = std::make_shared<avf::AVCaptureAudioDataOutput>();
        if (!session->canAddOutput(output))
            throw RecorderError(RecorderError::Case::couldNotAddOutput);
        session->addOutput(output);
        // Set only once the session has taken the output, because the other methods read a
        // non-null audioOutput as "this recording has audio".
        audioOutput = output;
    }
    session->addInput(videoInput);
    // Late frames are delivered, not discarded by the output, so that enqueueVideoFrame decides
    // what to drop and the drops are counted.
    videoOutput->setAlwaysDiscardsLateVideoFrames(false);
    // Asks the output to scale to the recording's size. With camOnly set, the output keeps its
    // default settings.
    if (!camOnly)
        videoOutput->setVideoSettings(
            {{std::string(kCVPixelBufferWidthKey), width}, {std::string(kCVPixelBufferHeightKey), height}});
    if (!session->canAddOutput(videoOutput))
        throw RecorderError(RecorderError::Case::couldNotAddOutput);
    session->addOutput(videoOutput);
    std::weak_ptr<HLSCaptureAVStream> weakSelf = weak_from_this();
    // Both outputs deliver on one queue, so audio and video callbacks never run at the same time
    // and reach the media-writer queue in delivery order. The delegate is weak, so the session
    // does not keep the stream alive.
    if (audioOutput)
        audioOutput->setSampleBufferDelegate(weakSelf, delivery_.queue());
    videoOutput->setSampleBufferDelegate(weakSelf, delivery_.queue());
    printWithPrepend("capture session outputs: " + avf::describe(session->outputs()), "doSetup()");
}

void HLSCaptureAVStream::start(bool initiallyPaused) {
    // Recording is switched on before the session runs; otherwise the first buffers would be
    // ignored.
    capture->startRecording(initiallyPaused);
    sessionQueue->sync([&] { session->startRunning(); });
}

void HLSCaptureAVStream::stop() {
    // Held strongly: a recorder released right after stop() still finishes its files.
    // The sources stop first and hand over what they captured up to now; once that has passed the delivery
    // queue and the media-writer queue, nothing more is taken.
    sessionQueue->async([self = shared_from_this()] {
        self->session->stopRunning();
        // The empty block returns only after the callbacks queued ahead of it, which by then have
        // put their buffers on the media-writer queue. stopRecording() waits behind those in turn,
        // so the encoder has been offered them all before stopWriting() ends its input.
        self->sharedAudioVideoCaptureQueue()->sync([] {});
        self->capture->stopRecording();
        self->capture->stopWriting();
    });
}

void HLSCaptureAVStream::pause() {
    if (!audioOutput)
        printWithPrepend("WARNING: pausing is broken on recordings without audio", "pause()");
    capture->pause();
}

void HLSCaptureAVStream::captureOutputDidOutput(const avf::AVCaptureOutputRef& output,
                                                const CMSampleBufferRef& sampleBuffer,
                                                const avf::AVCaptureConnectionRef& connection) {
    delivery_.assertCurrent();
    // Without an audio output every buffer is taken as video.
    const bool video = !audioOutput || output.get() != audioOutput.get();
    // Only video is bounded. Audio is always passed on, however far the media-writer queue is
    // behind.
    if (video && !enqueueVideoFrame(sampleBuffer)) {
        dropQueuedVideoFrame(sampleBuffer);
        return;
    }
    // Weak, so that a long backlog does not keep a released stream alive; its remaining blocks
    // then do nothing.
    std::weak_ptr<HLSCaptureAVStream> weakSelf = weak_from_this();
    mediaWriter_.queue()->async([weakSelf, output, sampleBuffer, connection, video] {
        auto self = weakSelf.lock();
        if (!self)
            return;
        self->mediaWriter_.assertCurrent();
        // Taken off the count before it is processed, so the backlog covers waiting frames only
        // and not the one being encoded.
        if (video)
            self->dequeueVideoFrame();
        self->benchmarkMediaQueue_.measureExecutionTime(
            [&] { self->mediaWriterQueueCaptureOutput(output, sampleBuffer, connection); });
    });
}

std::int64_t HLSCaptureAVStream::queuedVideoFrames() {
    MutexLock lock(queuedVideoMutex_);
    return static_cast<std::int64_t>(queuedVideo_.size());
}

std::size_t HLSCaptureAVStream::queuedVideoBytes() {
    MutexLock lock(queuedVideoMutex_);
    return queuedVideoBytes_;
}

// Records the frame as waiting and returns true, or returns false without changing anything when
// the backlog is full. An empty backlog accepts any frame, even one larger than the byte limit, so
// that oversized frames still get through one at a time.
bool HLSCaptureAVStream::enqueueVideoFrame(const CMSampleBufferRef& sampleBuffer) {
    // Capture time, so that the bound is a second of video however fast the frames come; a frame without a
    // time counts from when it arrives.
    CMTime time = CMSampleBufferGetPresentationTimeStamp(sampleBuffer);
    if (!CMTIME_IS_NUMERIC(time))
        time = CMTimeMakeWithSeconds(CACurrentMediaTime(), 1000000000);
    const std::size_t bytes = CVPixelBufferGetDataSize(CMSampleBufferGetImageBuffer(sampleBuffer));
    MutexLock lock(queuedVideoMutex_);
    // Time is measured from the oldest waiting frame: with a bound of one second and the oldest at
    // 10.0 s, a frame at 10.9 s is taken and one at 11.0 s refused. The byte test compares with
    // the room left, so no sum can overflow, and the min keeps the room from going below zero.
    // With a limit of 100 and 90 queued, 10 more fit and 11 do not; with 130 queued after one
    // oversized frame, the room is 0.
    if (!queuedVideo_.empty() &&
        (CMTimeCompare(CMTimeSubtract(time, queuedVideo_.front().time), maxQueuedVideoTime) >= 0 ||
         bytes > maxQueuedVideoBytes - std::min(queuedVideoBytes_, maxQueuedVideoBytes)))
        return false;
    queuedVideo_.push_back({time, bytes});
    queuedVideoBytes_ += bytes;
    return true;
}

void HLSCaptureAVStream::dequeueVideoFrame() {
    MutexLock lock(queuedVideoMutex_);
    if (queuedVideo_.empty())
        return;
    // Frames are counted and their blocks queued in the same order on the delivery queue, so the
    // front entry belongs to the block now running.
    queuedVideoBytes_ -= queuedVideo_.front().bytes;
    queuedVideo_.pop_front();
}

void HLSCaptureAVStream::dropQueuedVideoFrame(const CMSampleBufferRef& sampleBuffer) {
    {
        // The media-writer queue and the encoder's threads use the same statistics, so the
        // delivery queue has to lock them.
        MutexLock lock(capture->mediaStatsMutex);
        capture->mediaStats.dropped(sampleBuffer);
    }
    ++droppedSinceLog_;
    const double now = CACurrentMediaTime();
    // A negative time means that nothing has been logged yet, so the first drop is reported at
    // once. After that at most one line a second: with a line at 5.0 s, drops at 5.2 s and 5.9 s
    // are only counted, and one at 6.1 s reports 3. Drops after the last line stay unreported
    // until another frame is dropped.
    if (lastDropLog_ < 0 || now - lastDropLog_ >= 1.0) {
        printWithPrepend("media writer queue is behind, dropped " + std::to_string(droppedSinceLog_) +
                             " video frame(s)",
                         "captureOutput(_:didOutput:from:)");
        droppedSinceLog_ = 0;
        lastDropLog_ = now;
    }
}

// Drops made by the session itself are logged only; they do not enter the capture's statistics.
void HLSCaptureAVStream::captureOutputDidDrop(const avf::AVCaptureOutputRef& output, const CMSampleBufferRef&,
                                              const avf::AVCaptureConnectionRef&) {
    const bool audio = audioOutput && output.get() == audioOutput.get();
    printWithPrepend(audio ? "dropped audio frame" : "dropped video frame", "captureOutput(_:didDrop:from:)");
}

void HLSCaptureAVStream::mediaWriterQueueCaptureOutput(const avf::AVCaptureOutputRef&,
                                                       const CMSampleBufferRef& sampleBuffer,
                                                       const avf::AVCaptureConnectionRef&) {
    // Entered from the benchmark's block, which the analysis reads apart.
    mediaWriter_.assertCurrent();
    // The kind is read from the buffer itself, not from the output it came from. Video does not
    // wait for the audio format, so it can reach the capture before the first audio does.
    if (isAudio(sampleBuffer)) {
        if (!audioPortFormatDescriptionNotificationHasArrived_) {
            printWithPrepend("AVCaptureSession hasn't chosen a format yet, discarding " + describeBuffer(sampleBuffer),
                             "mediaWriterQueueCaptureOutput(_:didOutput:from:)");
            return;
        }
        benchmarkCaptureQueueAudio_.measureExecutionTime([&] { processSampleBuffer(sampleBuffer); });
    } else {
        benchmarkCaptureQueueVideo_.measureExecutionTime([&] { processSampleBuffer(sampleBuffer); });
    }
}

void HLSCaptureAVStream::processSampleBuffer(const CMSampleBufferRef& sampleBuffer) {
    if (isAudio(sampleBuffer)) {
        // Comes before the readiness check, so the debug log also sees audio buffers that go no
        // further.
        if (auto debug = internalAudioDebug.load())
            debug->logCaptureSessionAudioSampleBuffer(sampleBuffer);
    }
    // A buffer whose data is not ready is left out here without being counted as dropped.
    if (!ready(sampleBuffer))
        return;
    // Withheld there while not recording or paused.
    capture->handleSampleBufferOutput(sampleBuffer, false);
}
