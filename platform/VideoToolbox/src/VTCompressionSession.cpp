// Compression sessions over the libx264 backend. Each session owns one thread that converts, encodes and
// delivers frames; callers only queue work, wait for completion or stop it.

#include "VideoToolbox/VTCompressionSession.h"
#include "VideoToolbox/VTTestHooks.h"

#include "backend/PixelTransfer.h"
#include "backend/X264Encoder.h"

#include <Foundation/FaultInjection.h>
#include <Foundation/Locks.h>
#include <Foundation/ThreadSafety.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <optional>
#include <thread>

namespace {

// Enough to keep the encoder busy while the producer prepares the next frame, few enough to bound latency and
// the pixel buffers held.
constexpr std::size_t kMaxQueuedFrames = 3;
// Applies to both sides: 16384 x 16384 is accepted, while a width or height of 16385 gets
// kVTParameterErr.
constexpr std::int32_t kMaxDimension = 16384;

// What an armed call returns (VTTestHooks.h): a status, and for EncodeFrame the info flags it sets.
struct Fault {
    OSStatus status = noErr;
    VTEncodeInfoFlags flags = 0;
};
// One table for the whole process, keyed by call, so an armed fault hits whichever session makes
// that call next. constinit has it ready before any dynamic initialiser runs.
constinit ns::FaultInjection<VTTestCall, Fault> gFaults;

// The return value, not the status, tells the caller to stop: a fault armed as noErr with
// kVTEncodeInfo_FrameDropped returns true with a status that looks like success. Both outputs are
// left untouched when no fault is taken.
bool takeFault(VTTestCall call, OSStatus& status, VTEncodeInfoFlags* flags = nullptr) {
    Fault fault;
    if (!gFaults.take(call, fault)) {
        return false;
    }
    status = fault.status;
    if (flags != nullptr) {
        *flags = fault.flags;
    }
    return true;
}

// Holds what a session encodes with unless a property changes it. openEncoder copies these values
// into the encoder and the pixel transfer once, so a change made after the start would have no
// effect; that is why setProperties refuses it.
struct Settings {
    int maxKeyFrameInterval = 0;
    vtbackend::Profile profile = vtbackend::Profile::Main;
    std::int64_t averageBitRate = 0;
    vtbackend::ScalingMode scaling = vtbackend::ScalingMode::Normal;
    double frameRate = 30;
};

// Null when the value holds another type. Nothing is converted: a value built from the int 30
// holds an int64 and gives null for double, and a Boolean gives null for both number types.
template <typename T> const T* get(const VTPropertyValue& v) {
    return std::get_if<T>(&v.value);
}

// A double counts as an integer when it has no fraction: 60.0 gives 60, 59.94 gives nothing.
// Booleans and strings give nothing either.
std::optional<std::int64_t> integer(const VTPropertyValue& v) {
    if (auto* i = get<std::int64_t>(v)) {
        return *i;
    }
    if (auto* d = get<double>(v); d != nullptr && *d == static_cast<double>(static_cast<std::int64_t>(*d))) {
        return static_cast<std::int64_t>(*d);
    }
    return std::nullopt;
}

// Applies `props` to a copy of `settings`; the copy replaces the original only when every entry was accepted.
OSStatus applyProperties(Settings& settings, const VTPropertyDictionary& props) {
    Settings s = settings;
    // The map iterates in key order, so with several bad entries the error returned belongs to the
    // first key alphabetically, not to the first one the caller inserted.
    for (const auto& [key, value] : props) {
        if (key == kVTCompressionPropertyKey_MaxKeyFrameInterval) {
            auto i = integer(value);
            // The interval is stored as an int, so larger values are refused rather than
            // truncated. Zero is accepted and is also the default.
            if (!i || *i < 0 || *i > INT32_MAX) {
                return kVTParameterErr;
            }
            s.maxKeyFrameInterval = static_cast<int>(*i);
        } else if (key == kVTCompressionPropertyKey_AllowFrameReordering || key == kVTCompressionPropertyKey_RealTime) {
            // Frames are never reordered; the encoder always runs with real-time latency.
            if (get<bool>(value) == nullptr) {
                return kVTParameterErr;
            }
        } else if (key == kVTCompressionPropertyKey_ProfileLevel) {
            auto* p = get<std::string>(value);
            if (p == nullptr) {
                return kVTParameterErr;
            }
            // High is accepted but encoded as Main, so a caller that asks for High gets no error
            // and a Main stream.
            if (*p == kVTProfileLevel_H264_Main_AutoLevel || *p == kVTProfileLevel_H264_High_AutoLevel) {
                s.profile = vtbackend::Profile::Main;
            } else if (*p == kVTProfileLevel_H264_Baseline_AutoLevel) {
                s.profile = vtbackend::Profile::Baseline;
            } else {
                return kVTPropertyNotSupportedErr;
            }
        } else if (key == kVTCompressionPropertyKey_AverageBitRate) {
            auto i = integer(value);
            if (!i) {
                return kVTParameterErr;
            }
            s.averageBitRate = *i;
        } else if (key == kVTCompressionPropertyKey_ExpectedFrameRate) {
            // Both number types are accepted because get does not convert: 30 arrives as an int64
            // and 29.97 as a double.
            if (auto* i = get<std::int64_t>(value)) {
                s.frameRate = double(*i);
            } else if (auto* d = get<double>(value)) {
                s.frameRate = *d;
            } else {
                return kVTParameterErr;
            }
        } else if (key == kVTCompressionPropertyKey_PixelTransferProperties) {
            auto* d = get<VTPropertyDictionary>(value);
            if (d == nullptr) {
                return kVTParameterErr;
            }
            // An empty nested dictionary passes and leaves the scaling mode as it was. An unknown
            // key or mode in here refuses the whole outer dictionary, since only the copy has been
            // changed so far.
            for (const auto& [tkey, tvalue] : *d) {
                if (tkey != kVTPixelTransferPropertyKey_ScalingMode) {
                    return kVTPropertyNotSupportedErr;
                }
                auto* m = get<std::string>(tvalue);
                if (m == nullptr) {
                    return kVTParameterErr;
                }
                if (*m == kVTScalingMode_Normal) {
                    s.scaling = vtbackend::ScalingMode::Normal;
                } else if (*m == kVTScalingMode_Letterbox) {
                    s.scaling = vtbackend::ScalingMode::Letterbox;
                } else if (*m == kVTScalingMode_Trim) {
                    s.scaling = vtbackend::ScalingMode::Trim;
                } else {
                    return kVTPropertyNotSupportedErr;
                }
            }
        } else {
            return kVTPropertyNotSupportedErr;
        }
    }
    settings = s;
    return noErr;
}

// Used twice: VTCompressionSessionEncodeFrame refuses a frame when this gives nothing, and
// encodeJob calls it again on the worker to describe the source. A format added here is therefore
// accepted at submission and must also be handled by the pixel transfer.
std::optional<vtbackend::SourceFormat> sourceFormat(OSType type) {
    switch (type) {
    case kCVPixelFormatType_32BGRA:
        return vtbackend::SourceFormat::BGRA;
    case kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange:
        return vtbackend::SourceFormat::NV12VideoRange;
    case kCVPixelFormatType_420YpCbCr8BiPlanarFullRange:
        return vtbackend::SourceFormat::NV12FullRange;
    case kCVPixelFormatType_420YpCbCr8Planar:
        return vtbackend::SourceFormat::I420;
    case kCVPixelFormatType_420YpCbCr8PlanarFullRange:
        return vtbackend::SourceFormat::I420FullRange;
    default:
        return std::nullopt;
    }
}

// Frames and completion marks share one queue, so a mark is reached after every frame queued
// before it. A mark uses just kind and sequence.
struct Job {
    enum class Kind { Frame, Complete } kind = Kind::Frame;
    CVPixelBufferRef image;
    CMTime pts;
    CMTime duration;
    bool forceKeyFrame = false;
    void* sourceRefcon = nullptr;
    std::uint64_t sequence = 0; // frames: their number; completion marks: the frames they wait for
};

// What the callback and the sample timing need but the encoder does not carry. It is stored under
// the frame's sequence number, which the encoder hands back as the tag.
struct Pending {
    CMTime pts;
    CMTime duration;
    void* sourceRefcon = nullptr;
};

// Shared by the session and its thread, so that a thread left running after an Invalidate from inside the
// callback still has what it needs until it ends.
struct SessionState {
    // These four are const, so the worker and callers read them without the lock.
    const int width;
    const int height;
    const VTCompressionOutputCallback callback;
    void* const refcon;

    // Guards the annotated fields below. The worker releases it while it encodes and while the
    // callback runs, so producers can go on queueing and the callback can call back into the
    // session.
    ns::Lock mutex;
    // workAvailable wakes the worker, spaceAvailable the producers blocked in encode, and progress
    // the callers blocked in complete. Invalidation has to notify all three, or one of those waits
    // would go on forever.
    std::condition_variable workAvailable;
    std::condition_variable spaceAvailable;
    std::condition_variable progress;
    std::deque<Job> queue OVREL_GUARDED_BY(mutex);
    // Counts waiting frames, not completion marks and not the frame being encoded. With a limit of
    // 3, producers on other threads can thus keep four pixel buffers alive: three queued and one
    // in the encoder.
    std::size_t queuedFrames OVREL_GUARDED_BY(mutex) = 0;
    bool invalidated OVREL_GUARDED_BY(mutex) = false;
    bool started OVREL_GUARDED_BY(mutex) = false; // the encoder settings are fixed
    Settings settings OVREL_GUARDED_BY(mutex);
    // Number of the newest frame. The first frame gets 1, so 0 in completedThrough means that
    // nothing has been completed.
    std::uint64_t submitted OVREL_GUARDED_BY(mutex) = 0;
    // Every frame numbered up to this one has been delivered.
    std::uint64_t completedThrough OVREL_GUARDED_BY(mutex) = 0;
    // Lets encode and complete recognise a call made from inside the output callback, where
    // waiting would block the very thread that has to make progress.
    std::thread::id workerId OVREL_GUARDED_BY(mutex);

    // Worker thread only.
    std::unique_ptr<vtbackend::X264Encoder> encoder;
    std::unique_ptr<vtbackend::PixelTransfer> transfer;
    CMFormatDescriptionRef format;
    // Frames given to the encoder and not yet delivered. Being ordered by sequence, leftovers are
    // failed in the order they were submitted.
    std::map<std::uint64_t, Pending> inFlight;
    // Once set it stays set; the session reports kVTVideoEncoderMalfunctionErr for the frames that
    // follow.
    bool failed = false;

    SessionState(int w, int h, VTCompressionOutputCallback cb, void* rc)
        : width(w), height(h), callback(cb), refcon(rc) {}

    // Takes the mutex itself, so the caller must not hold it.
    bool isInvalidated() OVREL_EXCLUDES(mutex) {
        ns::LockGuard lock(mutex);
        return invalidated;
    }

    // The lock is released again before the callback runs, because the callback may submit frames
    // or invalidate the session, and both take the same mutex. A session created without a
    // callback encodes and drops the results here.
    void deliver(void* sourceRefcon, OSStatus status, VTEncodeInfoFlags flags, const CMSampleBufferRef& sample) {
        if (callback != nullptr && !isInvalidated()) {
            callback(refcon, sourceRefcon, status, flags, sample);
        }
    }

    // Runs on the caller's thread before the worker exists, which is why it may set the worker's
    // own fields; starting the thread makes them visible there. After a failure there is no
    // encoder and the session is not marked started, so a later call can try again.
    bool openEncoder(const Settings& s) {
        vtbackend::X264Config config;
        config.width = width;
        config.height = height;
        config.maxKeyFrameInterval = s.maxKeyFrameInterval;
        config.profile = s.profile;
        config.averageBitRate = s.averageBitRate;
        config.frameRate = s.frameRate;
        std::string error;
        encoder = vtbackend::X264Encoder::open(config, error);
        if (!encoder) {
            return false;
        }
        // The format description takes the parameter sets in this order, SPS then PPS. The 4
        // passed below is the size of the length prefix before each NAL unit and has to match what
        // the encoder writes into the frame data.
        const std::uint8_t* sets[2] = {encoder->sps().data(), encoder->pps().data()};
        const std::size_t sizes[2] = {encoder->sps().size(), encoder->pps().size()};
        if (CMVideoFormatDescriptionCreateFromH264ParameterSets(2, sets, sizes, 4, &format) != noErr) {
            encoder.reset();
            return false;
        }
        // Needs the open encoder for its coded size, which is larger than the session's size when
        // a side is odd.
        transfer = std::make_unique<vtbackend::PixelTransfer>(width, height, encoder->codedWidth(),
                                                              encoder->codedHeight(), s.scaling);
        return true;
    }

    void emit(std::vector<vtbackend::EncodedFrame>& frames) {
        for (auto& frame : frames) {
            // One encode call may return no frame, or frames submitted earlier, so the tag and not
            // the current job decides whose timing and refcon are used. A tag with no entry is
            // skipped.
            auto it = inFlight.find(frame.tag);
            if (it == inFlight.end()) {
                continue;
            }
            // Copied and erased before the callback, so a delivered frame cannot be reported again
            // by completeJob.
            Pending meta = it->second;
            inFlight.erase(it);
            CMSampleBufferRef sample = makeSample(frame, meta);
            if (sample) {
                deliver(meta.sourceRefcon, noErr, 0, sample);
            } else {
                deliver(meta.sourceRefcon, kVTAllocationFailedErr, 0, nullptr);
            }
        }
        frames.clear();
    }

    CMSampleBufferRef makeSample(vtbackend::EncodedFrame& frame, const Pending& meta) {
        // The bytes move to a heap vector that the block buffer refers to without copying. From a
        // successful create on, the block's release function deletes the vector, so the later
        // error returns need no cleanup.
        auto* bytes = new std::vector<std::uint8_t>(std::move(frame.data));
        CMBlockBufferRef block;
        const std::size_t size = bytes->size();
        if (CMBlockBufferCreateWithMemoryBlock(
                bytes->data(), size, [bytes](void*, std::size_t) { delete bytes; }, 0, size, 0, &block) != noErr) {
            // No block was made to take ownership, so the vector is deleted here.
            delete bytes;
            return nullptr;
        }
        // The fields are duration, presentation time and decode time. The decode time stays
        // invalid because frames are not reordered and it would add nothing.
        CMSampleTimingInfo timing{meta.duration, meta.pts, kCMTimeInvalid};
        CMSampleBufferRef sample;
        if (CMSampleBufferCreate(block, true, format, 1, 1, &timing, 1, &size, &sample) != noErr) {
            return nullptr;
        }
        // Key frames get no attachments: a sample without NotSync counts as a sync sample. The
        // true argument creates the attachments array if the sample has none yet.
        if (!frame.keyFrame) {
            CMSampleAttachmentsArray* attachments = CMSampleBufferGetSampleAttachmentsArray(sample, true);
            if (attachments == nullptr || attachments->empty()) {
                return nullptr;
            }
            attachments->front()[std::string(kCMSampleAttachmentKey_NotSync)] = true;
            attachments->front()[std::string(kCMSampleAttachmentKey_DependsOnOthers)] = true;
        }
        return sample;
    }

    // One frame from the queue: convert, encode, deliver what came out.
    void encodeJob(const Job& job) {
        // The frame still gets its callback, so the submitter can release whatever sourceRefcon
        // stands for.
        if (failed) {
            deliver(job.sourceRefcon, kVTVideoEncoderMalfunctionErr, 0, nullptr);
            return;
        }
        // Can be dereferenced below because VTCompressionSessionEncodeFrame queues no frame whose
        // format this function does not know.
        auto format = sourceFormat(CVPixelBufferGetPixelFormatType(job.image));
        vtbackend::SourceImage src;
        src.format = *format;
        src.width = static_cast<int>(CVPixelBufferGetWidth(job.image));
        src.height = static_cast<int>(CVPixelBufferGetHeight(job.image));
        if (CVPixelBufferLockBaseAddress(job.image, kCVPixelBufferLock_ReadOnly) != kCVReturnSuccess) {
            deliver(job.sourceRefcon, kVTPixelTransferNotSupportedErr, 0, nullptr);
            return;
        }
        if (CVPixelBufferIsPlanar(job.image)) {
            // I420 fills three planes and NV12 two; for NV12 the third entry keeps its initial
            // value.
            for (std::size_t p = 0; p < CVPixelBufferGetPlaneCount(job.image) && p < 3; ++p) {
                src.plane[p] = static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(job.image, p));
                src.stride[p] = static_cast<int>(CVPixelBufferGetBytesPerRowOfPlane(job.image, p));
            }
        } else {
            src.plane[0] = static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddress(job.image));
            src.stride[0] = static_cast<int>(CVPixelBufferGetBytesPerRow(job.image));
        }
        vtbackend::Picture picture;
        bool converted = transfer->transfer(src, picture);
        std::vector<vtbackend::EncodedFrame> out;
        bool encoded = false;
        if (converted) {
            // Recorded before the encode call, since the frame may come out of that same call and
            // emit looks it up.
            inFlight[job.sequence] = Pending{job.pts, job.duration, job.sourceRefcon};
            encoded = encoder->encode(picture, job.sequence, job.forceKeyFrame, out);
        }
        // The pixels stay locked through conversion and encoding, and are unlocked before any
        // callback for this frame runs.
        CVPixelBufferUnlockBaseAddress(job.image, kCVPixelBufferLock_ReadOnly);
        if (!converted) {
            deliver(job.sourceRefcon, kVTPixelTransferNotSupportedErr, 0, nullptr);
            return;
        }
        if (!encoded) {
            // x264 cannot recover from a failed encode: this and every later frame fail.
            failed = true;
            // Removed because the failure is reported right here; otherwise completeJob would
            // report the same frame a second time.
            inFlight.erase(job.sequence);
            deliver(job.sourceRefcon, kVTVideoEncoderMalfunctionErr, 0, nullptr);
            return;
        }
        emit(out);
    }

    // Runs when a completion mark reaches the head of the queue. It drains the frames the encoder
    // still holds, so that each frame before the mark has had its callback when run wakes the
    // waiters.
    void completeJob() {
        if (encoder && !failed) {
            std::vector<vtbackend::EncodedFrame> out;
            if (!encoder->flush(out)) {
                failed = true;
            }
            // Also done after a failed flush, so frames that did come out are delivered as
            // encoded; those left in inFlight are failed below.
            emit(out);
        }
        // Frames the encoder never gave back fail rather than vanish.
        for (auto& [seq, meta] : inFlight) {
            deliver(meta.sourceRefcon, kVTVideoEncoderMalfunctionErr, 0, nullptr);
        }
        inFlight.clear();
    }

    void run() {
        for (;;) {
            Job job;
            {
                ns::UniqueLock lock(mutex);
                lock.wait(workAvailable, [&]() OVREL_REQUIRES(mutex) { return invalidated || !queue.empty(); });
                // Tested before the queue is touched, so invalidation ends the thread even if work
                // is waiting.
                if (invalidated) {
                    return;
                }
                job = std::move(queue.front());
                queue.pop_front();
                if (job.kind == Job::Kind::Frame) {
                    // The slot is freed when the frame leaves the queue, not when it is encoded,
                    // so a producer can prepare the next frame meanwhile.
                    --queuedFrames;
                    spaceAvailable.notify_all();
                }
            }
            // The mutex is no longer held from here on; encodeJob and completeJob take it again
            // through deliver.
            if (job.kind == Job::Kind::Frame) {
                encodeJob(job);
                job.image.reset();
            } else {
                completeJob();
            }
            if (job.kind == Job::Kind::Complete) {
                ns::LockGuard lock(mutex);
                // With frames 1 to 3 queued, the mark carries 3. Once the frames and the flush are
                // done, completedThrough becomes 3 and a caller waiting for 3 wakes. Plain frames
                // do not advance it, as the encoder may still be holding them.
                completedThrough = std::max(completedThrough, job.sequence);
                progress.notify_all();
            }
        }
    }
};

} // namespace

// The handle callers share. The worker keeps a reference to the state but not to this object, so
// dropping the last handle runs the destructor, which stops the thread.
class OpaqueVTCompressionSession {
public:
    explicit OpaqueVTCompressionSession(std::shared_ptr<SessionState> state) : state_(std::move(state)) {}
    ~OpaqueVTCompressionSession() { invalidate(); }

    OSStatus setProperties(const VTPropertyDictionary& props) {
        ns::LockGuard lock(state_->mutex);
        if (state_->invalidated) {
            return kVTInvalidSessionErr;
        }
        // The encoder has already copied the settings, so accepting a change now would report
        // success without effect.
        if (state_->started) {
            return kVTPropertyReadOnlyErr;
        }
        return applyProperties(state_->settings, props);
    }

    OSStatus prepare() {
        ns::LockGuard lock(state_->mutex);
        return startLocked();
    }

    // Starts the encoder if prepare was not called, so the first frame may return an encoder
    // error. Any number of threads may submit; each waits for a free slot in turn.
    OSStatus encode(const CVImageBufferRef& image, CMTime pts, CMTime duration, bool forceKeyFrame,
                    void* sourceRefcon) {
        ns::UniqueLock lock(state_->mutex);
        if (OSStatus s = startLocked(); s != noErr) {
            return s;
        }
        // Inside the output callback the queue cannot drain while we wait.
        if (std::this_thread::get_id() != state_->workerId) {
            lock.wait(state_->spaceAvailable, [&]() OVREL_REQUIRES(state_->mutex) {
                return state_->invalidated || state_->queuedFrames < kMaxQueuedFrames;
            });
        }
        // Checked again because the wait gives up the lock, and invalidation is one of the things
        // that ends it.
        if (state_->invalidated) {
            return kVTInvalidSessionErr;
        }
        Job job;
        job.image = image;
        job.pts = pts;
        job.duration = duration;
        job.forceKeyFrame = forceKeyFrame;
        job.sourceRefcon = sourceRefcon;
        // Numbered and queued under one lock, so queue order and numbering agree even with several
        // producers. complete relies on this.
        job.sequence = ++state_->submitted;
        state_->queue.push_back(std::move(job));
        ++state_->queuedFrames;
        state_->workAvailable.notify_one();
        return noErr;
    }

    // Appends a mark carrying the newest frame number and waits until the worker has passed it.
    // Frames submitted by other threads during the wait come after the mark and do not prolong it.
    // Marks ignore the queue limit, so queueing one does not block.
    OSStatus complete() {
        ns::UniqueLock lock(state_->mutex);
        if (state_->invalidated) {
            return kVTInvalidSessionErr;
        }
        // Without a start there are no frames to wait for. On the worker thread the wait could not
        // end, since that thread would have to process the mark, so the call returns at once.
        if (!state_->started || std::this_thread::get_id() == state_->workerId) {
            return noErr;
        }
        Job mark;
        mark.kind = Job::Kind::Complete;
        mark.sequence = state_->submitted;
        const std::uint64_t target = mark.sequence;
        state_->queue.push_back(std::move(mark));
        state_->workAvailable.notify_one();
        lock.wait(state_->progress, [&]() OVREL_REQUIRES(state_->mutex) {
            return state_->invalidated || state_->completedThrough >= target;
        });
        // Invalidation also ends the wait, and frames may then have been discarded, so it is not
        // reported as success.
        return state_->invalidated ? kVTInvalidSessionErr : noErr;
    }

    void invalidate() {
        // Outlives the locked block, so the discarded pixel buffers are released without the mutex
        // held. These frames get no callback.
        std::deque<Job> dropped;
        {
            ns::LockGuard lock(state_->mutex);
            state_->invalidated = true;
            dropped.swap(state_->queue);
            state_->queuedFrames = 0;
            state_->workAvailable.notify_all();
            state_->spaceAvailable.notify_all();
            state_->progress.notify_all();
        }
        // The state's mutex has been released by now: the worker needs it to see the flag, so
        // joining while holding it would hang. As the flag is set first, startLocked has either
        // stored its thread already or will refuse to start one.
        ns::LockGuard lock(workerMutex_);
        // False if the session was never started or its thread was already joined or detached, so
        // a repeated call or the destructor does nothing more here.
        if (worker_.joinable()) {
            if (std::this_thread::get_id() == worker_.get_id()) {
                // A thread cannot join itself. The detached worker goes on with its own reference
                // to the state and leaves run after the current callback, even if this object is
                // gone by then.
                worker_.detach();
            } else {
                worker_.join();
            }
        }
    }

private:
    // Opens the encoder with the settings so far and starts the thread; idempotent.
    OSStatus startLocked() OVREL_REQUIRES(state_->mutex) {
        if (state_->invalidated) {
            return kVTInvalidSessionErr;
        }
        if (state_->started) {
            return noErr;
        }
        // Opened while the mutex is held, so two threads cannot both start the session, and no
        // property can change between reading the settings and fixing them.
        if (!state_->openEncoder(state_->settings)) {
            return kVTVideoEncoderMalfunctionErr;
        }
        state_->started = true;
        ns::LockGuard lock(workerMutex_);
        // The lambda holds its own shared_ptr to the state. The new thread first blocks on the
        // mutex held here, so workerId is set before it can run a callback.
        worker_ = std::thread([state = state_] { state->run(); });
        state_->workerId = worker_.get_id();
        return noErr;
    }

    std::shared_ptr<SessionState> state_;
    // Separate from the state's mutex so that invalidate can join without holding that one. When
    // both are needed, the state's mutex is taken first.
    ns::Lock workerMutex_;
    std::thread worker_ OVREL_GUARDED_BY(workerMutex_);
};

OSStatus VTCompressionSessionCreate(const void*, std::int32_t width, std::int32_t height, CMVideoCodecType codecType,
                                    const VTPropertyDictionary*, const VTPropertyDictionary*, const void*,
                                    VTCompressionOutputCallback outputCallback, void* outputCallbackRefCon,
                                    VTCompressionSessionRef* sessionOut) {
    if (sessionOut == nullptr) {
        return kVTParameterErr;
    }
    // Cleared before the checks, so after any later error the caller holds a null session and not
    // an old one.
    sessionOut->reset();
    if (OSStatus s; takeFault(VTTestCall::CompressionSessionCreate, s)) {
        return s;
    }
    if (codecType != kCMVideoCodecType_H264) {
        return kVTCouldNotFindVideoEncoderErr;
    }
    if (width <= 0 || height <= 0 || width > kMaxDimension || height > kMaxDimension) {
        return kVTParameterErr;
    }
    // No encoder is opened yet; an encoder that cannot be opened shows up in PrepareToEncodeFrames
    // or with the first frame.
    auto state = std::make_shared<SessionState>(width, height, outputCallback, outputCallbackRefCon);
    *sessionOut = std::make_shared<OpaqueVTCompressionSession>(std::move(state));
    return noErr;
}

OSStatus VTSessionSetProperties(const VTSessionRef& session, const VTPropertyDictionary& properties) {
    if (!session) {
        return kVTParameterErr;
    }
    if (OSStatus s; takeFault(VTTestCall::SessionSetProperties, s)) {
        return s;
    }
    return session->setProperties(properties);
}

OSStatus VTSessionSetProperty(const VTSessionRef& session, std::string_view key, const VTPropertyValue& value) {
    // Goes through the dictionary version, so a single property meets the same checks and the same
    // SessionSetProperties faults.
    VTPropertyDictionary one;
    one.emplace(std::string(key), value);
    return VTSessionSetProperties(session, one);
}

OSStatus VTCompressionSessionPrepareToEncodeFrames(const VTCompressionSessionRef& session) {
    if (!session) {
        return kVTParameterErr;
    }
    if (OSStatus s; takeFault(VTTestCall::PrepareToEncodeFrames, s)) {
        return s;
    }
    return session->prepare();
}

OSStatus VTCompressionSessionEncodeFrame(const VTCompressionSessionRef& session, const CVImageBufferRef& imageBuffer,
                                         CMTime pts, CMTime duration, const VTPropertyDictionary* frameProperties,
                                         void* sourceFrameRefcon, VTEncodeInfoFlags* infoFlagsOut) {
    if (infoFlagsOut != nullptr) {
        *infoFlagsOut = 0;
    }
    if (!session) {
        return kVTParameterErr;
    }
    // Comes before the argument checks, so a call with a bad frame also uses up an armed fault. A
    // simulated drop returns noErr with the flag set, and no callback follows.
    if (OSStatus s; takeFault(VTTestCall::EncodeFrame, s, infoFlagsOut)) {
        return s;
    }
    if (!imageBuffer || !CMTIME_IS_NUMERIC(pts)) {
        return kVTParameterErr;
    }
    // Refused here, in the caller, so the worker does not meet a format it cannot describe.
    if (!sourceFormat(CVPixelBufferGetPixelFormatType(imageBuffer))) {
        return kVTPixelTransferNotSupportedErr;
    }
    bool force = false;
    if (frameProperties != nullptr) {
        for (const auto& [key, value] : *frameProperties) {
            auto* b = std::get_if<bool>(&value.value);
            // The key is checked before the type, so an unknown option is reported as unsupported
            // whatever its value.
            if (key != kVTEncodeFrameOptionKey_ForceKeyFrame) {
                return kVTPropertyNotSupportedErr;
            }
            if (b == nullptr) {
                return kVTParameterErr;
            }
            force = *b;
        }
    }
    OSStatus s = session->encode(imageBuffer, pts, duration, force, sourceFrameRefcon);
    if (s == noErr && infoFlagsOut != nullptr) {
        *infoFlagsOut = kVTEncodeInfo_Asynchronous;
    }
    return s;
}

OSStatus VTCompressionSessionCompleteFrames(const VTCompressionSessionRef& session, CMTime until) {
    if (!session) {
        return kVTParameterErr;
    }
    // A valid time would ask to complete only part of the frames; it is refused rather than
    // treated as all of them.
    if (CMTIME_IS_VALID(until)) {
        return kVTParameterErr;
    }
    return session->complete();
}

void VTCompressionSessionInvalidate(const VTCompressionSessionRef& session) {
    if (session) {
        session->invalidate();
    }
}

void VTTestFailNextCalls(VTTestCall call, OSStatus status, int count, VTEncodeInfoFlags infoFlags) {
    gFaults.failNextCalls(call, Fault{status, infoFlags}, count);
}

void VTTestResetFailures() {
    gFaults.reset();
}
