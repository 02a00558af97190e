/*
 * Runs each started stream on one thread that asks a frame source for an image once per period and
 * passes it to the caller's handler. CGDisplayStreamCreate checks the request and fixes region,
 * output size and period in a Worker before any thread exists; CGDisplayStream then starts and
 * stops the thread that executes Worker::run. The two sides meet in the stop flag and its
 * condition variable, while the count of lent frames is shared with the consumers.
 */
#include <CoreGraphics/CGDisplayStream.h>
#include <CoreGraphics/CGWindowServer.h>

#include <Foundation/Locks.h>

#include "FrameSources.h"
#include "X11Connection.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <thread>
#include <vector>

namespace {

// Frames a stream lends out at once at most, pooled or not: more than a capture pipeline holds while it keeps
// up (its queues have bounds of their own), so that only a consumer that has stopped meets the bound. Frames
// past it are not taken at all, so that a stopped consumer costs dropped frames instead of memory without end.
constexpr int kMostFramesHeld = 64;

// Shared by the stream object and its thread, so that the thread may outlive a stream released from
// inside its own handler.
struct Worker {
    // config, period and handler are set before the thread starts and read by it without the lock,
    // so they must not change while it runs.
    cgx::SourceConfig config;
    double period = 1.0 / 60;
    CGDisplayStreamFrameAvailableHandler handler;
    ns::Lock mutex;
    std::condition_variable wake;
    bool stopRequested OVREL_GUARDED_BY(mutex) = false;
    // Frames handed out and still held by someone; shared with them, as they may outlive the stream.
    std::shared_ptr<std::atomic<int>> held = std::make_shared<std::atomic<int>>(0);

    void run() {
        // A null source does not end the stream: ticks then report FrameBlank until a stop.
        std::unique_ptr<cgx::FrameSource> source =
            config.display.synthetic ? cgx::makeSyntheticSource(config) : cgx::makeX11Source(config);
        auto step = std::chrono::nanoseconds(std::int64_t(std::llround(period * 1e9)));
        auto deadline = std::chrono::steady_clock::now();
        std::uint64_t last = 0;
        for (;;) {
            {
                ns::UniqueLock lock(mutex);
                if (lock.waitUntil(wake, deadline, [&]() OVREL_REQUIRES(mutex) { return stopRequested; }))
                    break;
            }
            // Counted from the previous deadline, not from now, so small delays do not add up.
            // With a 10 ms period, a tick due at 100 that wakes at 115 sets 110, and the next
            // follows at once; one that wakes at 125 is past 110 + 10, so the schedule restarts
            // from 125.
            deadline += step;
            auto now = std::chrono::steady_clock::now();
            if (now > deadline + step)
                deadline = now; // fell behind: drop frames instead of bursting

            // Completed frames get strictly rising stamps even when the clock repeats a reading:
            // after a frame at 500, a reading of 500 gives 501.
            std::uint64_t stamp = std::max(CGDisplayStreamHostTimeNow(), last + 1);
            if (held->load() >= kMostFramesHeld) {
                handler(CGDisplayStreamFrameStatus::FrameIdle, stamp, CGDisplayStreamFrame{});
                continue;
            }
            CGDisplayStreamFrame frame = source ? source->grabFrame() : CGDisplayStreamFrame{};
            if (!frame.data) {
                handler(CGDisplayStreamFrameStatus::FrameBlank, stamp, CGDisplayStreamFrame{});
                continue;
            }
            last = stamp;
            // Counted before the handler can let go of the frame. The new pointer wraps the
            // source's own storage: when its last copy goes, on whichever thread, the deleter
            // lowers the count. The local copy ends with the tick, so a consumer that keeps
            // nothing uses up none of the limit.
            ++*held;
            frame.storage =
                std::shared_ptr<void>(frame.storage.get(), [storage = frame.storage, held = held](void*) { --*held; });
            handler(CGDisplayStreamFrameStatus::FrameComplete, stamp, frame);
        }
        source.reset();
        handler(CGDisplayStreamFrameStatus::Stopped, CGDisplayStreamHostTimeNow(), CGDisplayStreamFrame{});
    }
};

} // namespace

class CGDisplayStream {
public:
    explicit CGDisplayStream(std::shared_ptr<Worker> worker) : worker_(std::move(worker)) {}
    ~CGDisplayStream() {
        stop();
        if (thread_.joinable())
            thread_.detach(); // only when released from the handler: the worker keeps itself alive
    }

    CGError start() {
        ns::LockGuard lock(control_);
        // A thread stopped from its own handler stays joinable, so a restart is refused until a
        // stop from another thread has joined it.
        if (thread_.joinable())
            return kCGErrorInvalidOperation;
        {
            ns::LockGuard wl(worker_->mutex);
            worker_->stopRequested = false;
        }
        // The thread holds its own reference to the worker and never touches the CGDisplayStream.
        auto worker = worker_;
        thread_ = std::thread([worker] { worker->run(); });
        threadId_ = thread_.get_id();
        return kCGErrorSuccess;
    }

    CGError stop() {
        ns::LockGuard lock(control_);
        // Stopping a stream that is not running succeeds, and the handler gets no Stopped for it.
        if (!thread_.joinable())
            return kCGErrorSuccess;
        {
            ns::LockGuard wl(worker_->mutex);
            // Set under the mutex the worker waits with; otherwise the change could fall between
            // its check and its sleep, and the stop would be noticed only at the next deadline.
            worker_->stopRequested = true;
        }
        worker_->wake.notify_all();
        // A thread cannot join itself: called from the handler, this only leaves the flag, and the
        // loop ends after the handler returns.
        if (std::this_thread::get_id() != threadId_)
            thread_.join();
        return kCGErrorSuccess;
    }

private:
    std::shared_ptr<Worker> worker_;
    ns::Lock control_;
    std::thread thread_ OVREL_GUARDED_BY(control_);
    std::thread::id threadId_ OVREL_GUARDED_BY(control_);
};

std::uint64_t CGDisplayStreamHostTimeNow() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::uint64_t(ts.tv_sec) * 1000000000ull + std::uint64_t(ts.tv_nsec);
}

CGDisplayStreamRef CGDisplayStreamCreate(CGDirectDisplayID display, std::size_t outputWidth, std::size_t outputHeight,
                                         std::uint32_t pixelFormat, CGDisplayStreamProperties properties,
                                         CGDisplayStreamFrameAvailableHandler handler) {
    // The negated comparison also turns away NaN; infinity passes it and is caught by isfinite.
    if (pixelFormat != kCGDisplayStreamPixelFormatBGRA || !handler || !(properties.minimumFrameTime > 0) ||
        !std::isfinite(properties.minimumFrameTime))
        return nullptr;
    std::optional<cg::DisplayInfo> info;
    for (const auto& d : cg::currentWindowServer()->displays())
        if (d.id == display)
            info = d;
    if (!info)
        return nullptr;

    // Starts at 0, 0 rather than at the display's global origin, because the crop is
    // display-local.
    CGRect whole = CGRectMake(0, 0, CGFloat(info->pixelWidth), CGFloat(info->pixelHeight));
    CGRect source = whole;
    if (!CGRectIsNull(properties.sourceRect)) {
        // A negative size is turned over first: x 100, width -40 becomes x 60, width 40.
        CGRect crop = CGRectStandardize(properties.sourceRect);
        if (!std::isfinite(crop.origin.x) || !std::isfinite(crop.origin.y) || !std::isfinite(crop.size.width) ||
            !std::isfinite(crop.size.height))
            return nullptr;
        // Parts beyond the display are cut off: x -20, width 100 leaves x 0, width 80.
        source = CGRectIntersection(crop, whole);
    }
    cgx::CaptureRegion region;
    if (!CGRectIsNull(source)) {
        region.x = int(std::floor(source.origin.x));
        region.y = int(std::floor(source.origin.y));
        region.width = int(std::llround(source.size.width));
        region.height = int(std::llround(source.size.height));
        region.width = std::min(region.width, int(info->pixelWidth) - region.x);
        region.height = std::min(region.height, int(info->pixelHeight) - region.y);
    }
    // Also catches crops that round to nothing, such as a width of 0.4.
    if (region.width <= 0 || region.height <= 0)
        return nullptr;

    auto worker = std::make_shared<Worker>();
    worker->config.display = *info;
    worker->config.displayName = cgx::currentDisplayName();
    worker->config.region = region;
    // Each side falls back by itself: 640 x 0 on a 1920 x 1080 region gives 640 x 1080.
    worker->config.outWidth = outputWidth ? outputWidth : std::size_t(region.width);
    worker->config.outHeight = outputHeight ? outputHeight : std::size_t(region.height);
    worker->config.showCursor = properties.showCursor;
    worker->config.highlightClicks = properties.highlightClicks;
    worker->period = properties.minimumFrameTime;
    worker->handler = std::move(handler);
    return std::make_shared<CGDisplayStream>(std::move(worker));
}

CGError CGDisplayStreamStart(const CGDisplayStreamRef& stream) {
    return stream ? stream->start() : kCGErrorIllegalArgument;
}

CGError CGDisplayStreamStop(const CGDisplayStreamRef& stream) {
    return stream ? stream->stop() : kCGErrorIllegalArgument;
}
