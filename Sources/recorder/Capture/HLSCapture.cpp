/*
 * Takes captured buffers on one serial queue and passes them to a media encoder, cutting paused
 * time out of the timeline on the way. A buffer goes through handleSampleBufferOutput, then
 * handlePause for re-timing, then, if it is audio, a copy and the internal-audio policy, and last
 * appendBuffer. The encoder reports back through three callbacks that hold the capture weakly,
 * since the capture owns the encoder. stopWriting parks the encoder in a process-wide list, and
 * encoderFinished takes it out again, so an encoder outlives its capture until its files are done.
 */
#include "recorder/Capture/HLSCapture.h"

#include "recorder/Capture/RecorderError.h"
#include "recorder/InternalAudioSession/OvrelInternalAudio.h"

#include "ZovovereZuv/AudioSampleBufferUtilities.h"
#include "ZovovereZuv/MediaEncoderVideoMp4AudioTs.h"
#include "ZovovereZuv/PrintWithPrepend.h"
#include "media/CMSampleBufferExtension.h"
#include "media/HlsEncoder.h"

#include <algorithm>
#include <vector>

namespace {

// Set while one of the encoder's callbacks runs on this thread: a capture released from inside one must not
// destroy the encoder there (that would join the encoder's own threads from themselves).
thread_local int encoderCallbackDepth = 0;

// Counts instead of setting a flag, so that a callback nested in another on the same thread leaves
// the depth above zero when the inner one returns.
struct EncoderCallbackScope {
    EncoderCallbackScope() { ++encoderCallbackDepth; }
    ~EncoderCallbackScope() { --encoderCallbackDepth; }
    EncoderCallbackScope(const EncoderCallbackScope&) = delete;
    EncoderCallbackScope& operator=(const EncoderCallbackScope&) = delete;
};

// Clears the valid flag only; value, timescale and epoch stay.
void invalidate(CMTime& time) {
    time.flags &= ~kCMTimeFlags_Valid;
}

} // namespace

// Initialised at compile time, so it can be locked before any dynamic initialisation has run.
constinit ns::Lock HLSCapture::finishingMutex_;

std::vector<std::shared_ptr<MediaEncoderProtocol>>& HLSCapture::finishingEncoders() {
    static auto* encoders = new std::vector<std::shared_ptr<MediaEncoderProtocol>>;
    return *encoders;
}

// Called from the encoder's own finish: the last reference goes on another thread.
void HLSCapture::encoderFinished(const MediaEncoderProtocol* encoder, HLSCapture* capture) {
    std::shared_ptr<MediaEncoderProtocol> kept;
    {
        ns::LockGuard lock(finishingMutex_);
        // Set even when the encoder is not in the list, which happens when it finishes without a
        // stopWriting(). A later stopWriting() then adds no entry, as no further finish would come
        // to remove it.
        if (capture)
            capture->encoderFinished_ = true;
        auto& all = finishingEncoders();
        auto it = std::find_if(all.begin(), all.end(), [&](const auto& e) { return e.get() == encoder; });
        if (it == all.end())
            return;
        // Moved out under the lock but released after it, so the encoder's destructor never runs
        // with finishingMutex_ held.
        kept = std::move(*it);
        all.erase(it);
    }
    dispatch::DispatchQueue::global()->async([kept = std::move(kept)]() mutable { kept.reset(); });
}

std::shared_ptr<HLSCapture> HLSCapture::create(std::int64_t avgBitRate, std::int64_t fps, std::int64_t width,
                                               std::int64_t height, const ns::URL& directory, double duration,
                                               bool recordInMono, bool doNativeHls,
                                               dispatch::DispatchQueuePtr mediaWriterQueue) {
    ns::URL playlistUrl = directory.appendingPathComponent("playlist.m3u8");
    // Both encoders take 0 for "no rate"; the MP4 form's writer refuses a negative one and would never start.
    avgBitRate = std::clamp<std::int64_t>(avgBitRate, 0, maxAverageBitRate);
    std::shared_ptr<MediaEncoderProtocol> encoder;
    if (doNativeHls)
        encoder = HlsEncoder::create(width, height, avgBitRate, fps, recordInMono, playlistUrl, duration);
    else
        encoder =
            MediaEncoderVideoMp4AudioTs::create(width, height, avgBitRate, fps, recordInMono, playlistUrl, duration);
    return create(std::move(encoder), std::move(mediaWriterQueue));
}

std::shared_ptr<HLSCapture> HLSCapture::create(std::shared_ptr<MediaEncoderProtocol> encoder,
                                               dispatch::DispatchQueuePtr mediaWriterQueue) {
    std::shared_ptr<HLSCapture> capture(new HLSCapture(std::move(encoder), std::move(mediaWriterQueue)));
    // Needs weak_from_this(), which works only once a shared_ptr owns the object, so the
    // constructor cannot do this.
    capture->initStart();
    return capture;
}

HLSCapture::HLSCapture(std::shared_ptr<MediaEncoderProtocol> encoder, dispatch::DispatchQueuePtr mediaWriterQueue)
    : mediaEncoder(std::move(encoder)), mediaWriter_(std::move(mediaWriterQueue)) {}

HLSCapture::~HLSCapture() {
    // Outside a callback the member is destroyed here in the normal way. After stopWriting() that
    // is usually not the last reference, because the list holds another.
    if (encoderCallbackDepth > 0 && mediaEncoder) {
        // Let the encoder go elsewhere once its callback has returned.
        dispatch::DispatchQueue::global()->async([encoder = std::move(mediaEncoder)]() mutable { encoder.reset(); });
    }
}

void HLSCapture::initStart() {
    std::weak_ptr<HLSCapture> weakSelf = weak_from_this();
    // Inside appendBuffer, on the media-writer queue.
    mediaEncoder->onStart = [weakSelf] {
        // Declared before self, so it is destroyed after self. If self turns out to be the last
        // reference, ~HLSCapture still sees a depth above zero and hands the encoder to another
        // thread.
        EncoderCallbackScope scope;
        auto self = weakSelf.lock();
        if (!self)
            return;
        self->mediaWriter_.assertCurrent();
        printWithPrepend("MediaEncoder started...", "initStart()");
        if (!self->hasStarted_) {
            self->hasStarted_ = true;
            if (self->onStart)
                self->onStart();
        }
    };
    // A raw pointer, used only to find the list entry. A shared_ptr captured here would make the
    // encoder own itself through its own callback.
    const MediaEncoderProtocol* encoder = mediaEncoder.get();
    mediaEncoder->onFinish = [weakSelf, encoder](const ns::ErrorPtr& error) {
        EncoderCallbackScope scope;
        auto self = weakSelf.lock();
        // Comes before the check of self: a capture that was released after stopWriting() still
        // has its encoder in the list.
        encoderFinished(encoder, self.get());
        if (!self)
            return;
        printWithPrepend("MediaEncoder finished...", "initStart()");
        // The owner gets a fixed recorder error in place of the encoder's own, and onStop follows
        // with or without an error.
        if (error && self->onError)
            self->onError(std::make_shared<RecorderError>(RecorderError::Case::recordToNewEncoder));
        if (self->onStop)
            self->onStop();
    };
    mediaEncoder->onFragmentWritten = [weakSelf](const ns::URL& url, CMTime) {
        EncoderCallbackScope scope;
        auto self = weakSelf.lock();
        if (!self)
            return;
        printWithPrepend("MediaEncoder wrote " + url.path(), "initStart()");
        {
            // Reset after logging, so each log line covers the buffers since the previous segment.
            // The lock is gone before onWrite runs, which may therefore read the statistics
            // itself.
            MutexLock lock(self->mediaStatsMutex);
            printWithPrepend(self->mediaStats.log(), "initStart()");
            self->mediaStats.reset();
        }
        if (self->onWrite)
            self->onWrite(url);
    };
}

void HLSCapture::pause() {
    // Waits its turn on the queue, so buffers queued before the call are still handled as
    // unpaused.
    mediaWriter_.queue()->sync([this] {
        mediaWriter_.assertCurrent();
        if (isRecording_ && !paused_) {
            paused_ = true;
            // Stays set through resume(); handlePause clears it on the first buffer that can
            // measure the gap.
            discontinuedTimeOnResume_ = true;
            printWithPrepend("paused recorder", "pause()");
        }
    });
}

void HLSCapture::resume() {
    mediaWriter_.queue()->sync([this] {
        mediaWriter_.assertCurrent();
        if (isRecording_ && paused_) {
            paused_ = false;
            printWithPrepend("resumed recorder", "resume()");
        }
    });
}

void HLSCapture::startRecording(bool paused) {
    mediaWriter_.queue()->sync([this, paused] {
        mediaWriter_.assertCurrent();
        // Starting paused does not set discontinuedTimeOnResume_: nothing has been written yet, so
        // there is no gap to close.
        if (!isRecording_) {
            isRecording_ = true;
            paused_ = paused;
        }
    });
}

void HLSCapture::stopRecording() {
    mediaWriter_.queue()->sync([this] {
        mediaWriter_.assertCurrent();
        isRecording_ = false;
    });
}

void HLSCapture::setHasAudioOutput(bool hasAudioOutput) {
    mediaWriter_.queue()->sync([this, hasAudioOutput] {
        mediaWriter_.assertCurrent();
        hasAudioOutput_ = hasAudioOutput;
    });
}

void HLSCapture::stopWriting() {
    {
        // Once per encoder, and not after it has finished (a second stop is ignored by the encoder).
        ns::LockGuard lock(finishingMutex_);
        // The entry must exist before the encoder is told to stop, because the finish may come at
        // once and looks for it. The lock is released before that call for the same reason:
        // encoderFinished takes it too.
        if (!encoderFinished_ && !encoderKept_) {
            encoderKept_ = true;
            finishingEncoders().push_back(mediaEncoder);
        }
    }
    mediaEncoder->stopWriting();
}

CMSampleBufferRef HLSCapture::handlePause(const CMSampleBufferRef& sampleBuffer) {
    const bool video = isVideo(sampleBuffer);
    const bool audio = isAudio(sampleBuffer);
    if (discontinuedTimeOnResume_) {
        // With audio, the gap is measured on audio and the video before the first audio buffer is held back,
        // so that both continue in step. Without audio, the first video frame measures it against the last.
        if (video && hasAudioOutput_)
            return nullptr;
        discontinuedTimeOnResume_ = false;
        CMTime p = presentation(sampleBuffer);
        const CMTime& last = video ? lastVideo_ : lastAudio_;
        // Example of a second pause: the offset is 4 s, the last buffer ended at 20 s in the
        // output and the next one is stamped 30 s. p becomes 26 s, the gap is 6 s and the offset
        // grows to 10 s, so the buffer comes out at 20 s, right where the last one ended.
        if (CMTIME_IS_VALID(last)) {
            if (CMTIME_IS_VALID(timeOffset_))
                p = CMTimeSubtract(p, timeOffset_);
            CMTime gap = CMTimeSubtract(p, last);
            timeOffset_ = timeOffset_.value != 0 ? CMTimeAdd(timeOffset_, gap) : gap;
        }
        // Ends from before the pause must not serve a later measurement. Each kind becomes valid
        // again with its next buffer.
        invalidate(lastVideo_);
        invalidate(lastAudio_);
    }

    CMSampleBufferRef out = sampleBuffer;
    if (timeOffset_.value > 0) {
        try {
            out = adjustTime(sampleBuffer, timeOffset_);
        } catch (const ns::Error&) {
            return nullptr;
        }
        if (!out)
            return nullptr;
    }

    // Taken from the re-timed buffer, so both ends are on the output's timeline. That is why the
    // old offset is subtracted above before the gap is measured.
    CMTime end = presentation(out);
    CMTime duration = timeDuration(out);
    if (duration.value > 0)
        end = CMTimeAdd(end, duration);
    if (video)
        lastVideo_ = end;
    else if (audio)
        lastAudio_ = end;
    return out;
}

void HLSCapture::handleSampleBufferOutput(const CMSampleBufferRef& sampleBuffer, bool) {
    mediaWriter_.assertCurrent();
    if (!isRecording_ || paused_)
        return;
    // A buffer withheld here, or ignored while paused, is not counted as dropped.
    CMSampleBufferRef out = handlePause(sampleBuffer);
    if (!out)
        return;
    if (isAudio(out)) {
        out = deepCopy(out);
        if (!out)
            return;
        // Loaded once per buffer and kept while it is used: the main thread may replace it meanwhile.
        if (auto internalAudio = ovrelInternalAudio.load()) {
            if (auto policy = internalAudio->defaultOutputPolicy.load()) {
                CMSampleBufferRef mixed = policy->processInternalAudioBuffer(out);
                if (!mixed) {
                    MutexLock lock(mediaStatsMutex);
                    mediaStats.dropped(out);
                    return;
                }
                out = mixed;
            }
        }
    }
    const bool taken = mediaEncoder->appendBuffer(out);
    // Locked only after the append has returned, so encoder callbacks that need the same lock are
    // not held up by it.
    MutexLock lock(mediaStatsMutex);
    if (taken)
        mediaStats.processed(out);
    else
        mediaStats.dropped(out);
}
