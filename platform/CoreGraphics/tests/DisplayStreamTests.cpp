/*
 * Drives display streams from start to stop and checks the frames they deliver, against a virtual
 * X server showing windows of known colour and position, or against the synthetic display with
 * DISPLAY unset. Frames reach a handler on another thread, so handler and test share state under a
 * mutex, or an atomic, and the test waits for a count or flag to change. Many tests go through one
 * recorder that copies each frame's pixels, and those that study stopping, held frames or a lost
 * server install their own handler. DISPLAY is process-wide, so the tests that unset it put the
 * old value back for the ones after them.
 */
#include <CoreGraphics/CoreGraphics.h>

#include <x11fixture/X11TestSupport.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace {

// A copy of one frame with its rows packed tightly (width * 4 bytes each), so it stays readable
// whatever the stream does with its own memory.
struct Captured {
    std::uint64_t stamp;
    size_t width, height;
    std::vector<std::uint8_t> pixels; // BGRA
    // Gives 0xRRGGBB and drops the fourth byte: bytes 00 d7 ff xx read as 0xffd700. Coordinates
    // are not checked, so x and y must lie inside the frame.
    std::uint32_t at(size_t x, size_t y) const {
        const auto* p = &pixels[(y * width + x) * 4];
        return std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
    }
};

// Collects the frames of one stream.
class Recorder {
public:
    // A w and h of 0 ask for the display's own size. The handler captures this, so the recorder
    // must stay at its address while the stream can still call it. A refused stream comes back
    // null, which callers assert on before waiting for frames.
    CGDisplayStreamRef start(CGDirectDisplayID display, size_t w, size_t h, CGDisplayStreamProperties props) {
        stream_ = CGDisplayStreamCreate(
            display, w, h, kCGDisplayStreamPixelFormatBGRA, std::move(props),
            [this](CGDisplayStreamFrameStatus status, std::uint64_t t, const CGDisplayStreamFrame& f) {
                std::lock_guard lock(mutex_);
                if (status == CGDisplayStreamFrameStatus::Stopped) {
                    ++stopped_;
                } else if (status == CGDisplayStreamFrameStatus::FrameComplete) {
                    Captured c{t, f.width, f.height, {}};
                    c.pixels.resize(f.width * f.height * 4);
                    // Source rows lie bytesPerRow apart, which may be more than width * 4, so each
                    // is copied by itself and its padding left behind.
                    for (size_t y = 0; y < f.height; ++y)
                        std::memcpy(&c.pixels[y * f.width * 4], f.data + y * f.bytesPerRow, f.width * 4);
                    frames_.push_back(std::move(c));
                }
                cv_.notify_all();
            });
        if (stream_) {
            EXPECT_EQ(CGDisplayStreamStart(stream_), kCGErrorSuccess);
        }
        return stream_;
    }
    // Waits for n frames after the ones seen so far; returns the last.
    Captured next(size_t n = 1) {
        std::unique_lock lock(mutex_);
        // The target counts from the frames present now, under the lock: with 5 recorded, next(2)
        // waits for 7. The frame returned is the newest, which may be later than the one waited
        // for. A timeout records a failure and still returns, with an empty Captured if no frame
        // ever came.
        size_t want = frames_.size() + n;
        EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(20), [&] { return frames_.size() >= want; }));
        return frames_.empty() ? Captured{} : frames_.back();
    }
    std::vector<Captured> stop() {
        // Called before taking mutex_, because the handler needs that mutex to record Stopped. The
        // check below then demands that exactly one Stopped had arrived by the time the stop call
        // returned.
        CGDisplayStreamStop(stream_);
        std::lock_guard lock(mutex_);
        EXPECT_EQ(stopped_, 1);
        return frames_;
    }
    size_t count() {
        std::lock_guard lock(mutex_);
        return frames_.size();
    }

private:
    CGDisplayStreamRef stream_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Captured> frames_;
    // A count rather than a flag, so that a repeated Stopped is noticed too.
    int stopped_ = 0;
};

// Turns a rate into the shortest time between frames, 30 fps giving 1/30 s, so fps must not be 0.
// CGRectNull means no crop.
CGDisplayStreamProperties props(double fps, CGRect crop = CGRectNull, bool cursor = false, bool clicks = false) {
    CGDisplayStreamProperties p;
    p.minimumFrameTime = 1.0 / fps;
    p.sourceRect = crop;
    p.showCursor = cursor;
    p.highlightClicks = clicks;
    return p;
}

TEST(DisplayStream, DeliversTheRequestedRateWithMonotonicStamps) {
    x11test::XvfbServer server({"1280x720x24"});
    x11test::Fixture anim({"--size", "640x360", "--animate", "30"});
    Recorder rec;
    ASSERT_TRUE(rec.start(1, 0, 0, props(30)));
    rec.next(); // started
    // The baseline is taken after the first frame, which keeps the stream's start-up time out of
    // the measured rate.
    size_t before = rec.count();
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    // Divides by the time that really passed, since a sleep may overrun. Over exactly 5 s the
    // tolerance admits 135 to 165 frames.
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    size_t delivered = rec.count() - before;
    auto frames = rec.stop();
    EXPECT_NEAR(double(delivered) / seconds, 30.0, 3.0);
    // Starting from 0 also requires the first stamp to be non-zero; after that each must be
    // strictly greater than the one before.
    std::uint64_t last = 0;
    for (const auto& f : frames) {
        EXPECT_GT(f.stamp, last);
        last = f.stamp;
        EXPECT_EQ(f.width, 1280u);
        EXPECT_EQ(f.height, 720u);
    }
    // The host clock is CLOCK_MONOTONIC.
    EXPECT_LE(last, CGDisplayStreamHostTimeNow());
    // Stamps are in nanoseconds, so the last frame must be less than 5 s old.
    EXPECT_GT(last + 5'000'000'000ull, CGDisplayStreamHostTimeNow());
}

TEST(DisplayStream, CropYieldsExactlyThatRegion) {
    x11test::XvfbServer server({"800x600x24"});
    x11test::Fixture red({"--size", "200x100", "--pos", "100,50", "--color", "ff0000"});
    x11test::Fixture blue({"--size", "100x100", "--pos", "300,50", "--color", "0000ff"});
    Recorder rec;
    // 50 px of black root, 200 px red, 100 px blue, 50 px of root; two rows of root below.
    ASSERT_TRUE(rec.start(1, 0, 0, props(30, CGRectMake(50, 50, 400, 102))));
    Captured f = rec.next(2);
    rec.stop();
    ASSERT_EQ(f.width, 400u);
    ASSERT_EQ(f.height, 102u);
    // Mismatches are counted and checked once, so a bad crop gives one failure instead of up to
    // 40800.
    size_t wrong = 0;
    for (size_t y = 0; y < f.height; ++y)
        for (size_t x = 0; x < f.width; ++x) {
            // The crop starts at 50,50, so red at screen x 100 to 299 lands on 50 to 249 and blue
            // at 300 to 399 on 250 to 349. Both windows end at screen row 149, which is crop row
            // 99, leaving rows 100 and 101 to the root.
            std::uint32_t want = y >= 100 ? 0 : x < 50 ? 0 : x < 250 ? 0xff0000 : x < 350 ? 0x0000ff : 0;
            wrong += f.at(x, y) != want; // the fourth byte is the server's padding here
        }
    EXPECT_EQ(wrong, 0u);
    // A rectangle wholly outside the display is refused.
    EXPECT_FALSE(CGDisplayStreamCreate(1, 0, 0, kCGDisplayStreamPixelFormatBGRA, props(30, CGRectMake(900, 0, 10, 10)),
                                       [](auto, auto, const auto&) {}));
    // The server has a single screen, so display 2 does not exist and no stream is made for it.
    EXPECT_FALSE(
        CGDisplayStreamCreate(2, 0, 0, kCGDisplayStreamPixelFormatBGRA, props(30), [](auto, auto, const auto&) {}));
}

TEST(DisplayStream, ScalesToTheOutputSize) {
    x11test::XvfbServer server({"1280x720x24"});
    x11test::Fixture left({"--size", "640x720", "--pos", "0,0", "--color", "00ff00"});
    Recorder rec;
    ASSERT_TRUE(rec.start(1, 320, 180, props(30)));
    Captured f = rec.next(2);
    rec.stop();
    ASSERT_EQ(f.width, 320u);
    ASSERT_EQ(f.height, 180u);
    // Scaling is by 4 in both directions, so the green half ends at output x 160. The samples sit
    // in the middle of each half, far from that edge, where blending could change the colour.
    EXPECT_EQ(f.at(80, 90), 0x00ff00u);
    EXPECT_EQ(f.at(240, 90), 0u);
}

// Counts the pixels of another colour in a half-open rectangle: x1 and y1 are excluded, and must
// not exceed the frame's size.
size_t countNot(const Captured& f, std::uint32_t colour, size_t x0, size_t y0, size_t x1, size_t y1) {
    size_t n = 0;
    for (size_t y = y0; y < y1; ++y)
        for (size_t x = x0; x < x1; ++x)
            n += f.at(x, y) != colour;
    return n;
}

TEST(DisplayStream, CursorIsDrawnOnlyWhenAsked) {
    x11test::XvfbServer server({"640x480x24"});
    x11test::Fixture window({"--size", "640x480", "--color", "808080"});
    window.command("move 300 200");
    for (bool cursor : {true, false}) {
        Recorder rec;
        ASSERT_TRUE(rec.start(1, 0, 0, props(30, CGRectNull, cursor)));
        Captured f = rec.next(2);
        rec.stop();
        // A 60 x 60 box centred on the pointer at 300,200. The test asks only for more than 20
        // changed pixels, so it does not depend on the cursor's exact shape.
        size_t changed = countNot(f, 0x808080, 270, 170, 330, 230);
        if (cursor)
            EXPECT_GT(changed, 20u);
        else
            EXPECT_EQ(changed, 0u);
        EXPECT_EQ(countNot(f, 0x808080, 0, 0, 100, 100), 0u) << "away from the pointer";
    }
}

// The cursor's image is fetched again only when the server says it changed: a new one must show.
TEST(DisplayStream, ANewCursorImageIsDrawn) {
    x11test::XvfbServer server({"640x480x24"});
    x11test::Fixture window({"--size", "640x480", "--color", "808080"});
    window.command("move 300 200");
    Recorder rec;
    ASSERT_TRUE(rec.start(1, 0, 0, props(30, CGRectNull, true)));
    const Captured before = rec.next(2);
    window.command("cursor 34"); // the crosshair
    // Six more frames give the new cursor time to reach the stream before the comparison.
    const Captured after = rec.next(6);
    rec.stop();
    // Both captures show the same plain window, so pixels that differ in this box come from the
    // cursor alone.
    size_t differing = 0;
    for (size_t y = 170; y < 230; ++y)
        for (size_t x = 270; x < 330; ++x)
            differing += before.at(x, y) != after.at(x, y);
    EXPECT_GT(differing, 10u);
    EXPECT_EQ(countNot(after, 0x808080, 0, 0, 100, 100), 0u) << "away from the pointer";
}

TEST(DisplayStream, ClickShowsTheHighlightRing) {
    x11test::XvfbServer server({"640x480x24"});
    x11test::Fixture window({"--size", "640x480", "--color", "808080"});
    window.command("move 320 240");
    Recorder rec;
    ASSERT_TRUE(rec.start(1, 0, 0, props(30, CGRectNull, false, true)));
    Captured before = rec.next(2);
    EXPECT_EQ(countNot(before, 0x808080, 280, 200, 360, 280), 0u) << "no ring before the click";
    window.command("click 1");
    bool ring = false;
    // The click may not show in the very next frame, so up to 15 are examined. The points 16 px
    // right of and 16 px above the pointer must be gold while the centre keeps the window's grey,
    // which tells a ring from a filled disc.
    for (int i = 0; i < 15 && !ring; ++i) {
        Captured f = rec.next();
        // On the ring, 16 px right of the pointer.
        ring = f.at(336, 240) == 0xffd700 && f.at(320, 224) == 0xffd700 && f.at(320, 240) == 0x808080;
    }
    EXPECT_TRUE(ring);
    // It fades after the release.
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    // Counts from now, so frames recorded during the fade are not the ones examined.
    Captured later = rec.next(2);
    rec.stop();
    EXPECT_EQ(countNot(later, 0x808080, 280, 200, 360, 280), 0u);
}

TEST(DisplayStream, SecondScreenIsItsOwnDisplay) {
    x11test::XvfbServer server({"640x480x24", "320x240x24"});
    x11test::Fixture window({"--screen", "1", "--size", "320x240", "--color", "123456"});
    Recorder rec;
    // Display N is screen N-1, so this captures screen 1, where the fixture put its window.
    ASSERT_TRUE(rec.start(2, 0, 0, props(30)));
    Captured f = rec.next(2);
    rec.stop();
    ASSERT_EQ(f.width, 320u);
    // The three channels all differ, so swapped red and blue would show as 0x563412.
    EXPECT_EQ(f.at(100, 100), 0x123456u);
}

TEST(DisplayStream, WithoutXTheSyntheticDisplayDeliversMovingFrames) {
    const char* old = std::getenv("DISPLAY");
    // Copied before the variable is unset, as the pointer from getenv may not survive that.
    // Afterwards old only tells whether there was a value to restore.
    std::string saved = old ? old : "";
    unsetenv("DISPLAY");
    Recorder rec;
    ASSERT_TRUE(rec.start(CGMainDisplayID(), 640, 360, props(30, CGRectNull, true, true)));
    Captured a = rec.next(2);
    Captured b = rec.next(2);
    rec.stop();
    if (old)
        setenv("DISPLAY", saved.c_str(), 1);
    EXPECT_EQ(a.width, 640u);
    EXPECT_EQ(a.height, 360u);
    // The second capture is at least two frames after the first, so equal pixels would mean a
    // still picture.
    EXPECT_NE(a.pixels, b.pixels);
    EXPECT_LT(a.stamp, b.stamp);
}

TEST(DisplayStream, StoppingFromTheHandlerAndReleasingIsSafe) {
    x11test::XvfbServer server({"320x240x24"});
    std::mutex m;
    std::condition_variable cv;
    bool stopped = false;
    // Declared before it is created so that the handler can refer to it, and assigned before the
    // stream is started, so the handler finds it set.
    CGDisplayStreamRef stream;
    int frames = 0;
    stream = CGDisplayStreamCreate(1, 0, 0, kCGDisplayStreamPixelFormatBGRA, props(60),
                                   [&](CGDisplayStreamFrameStatus s, std::uint64_t, const CGDisplayStreamFrame&) {
                                       std::lock_guard lock(m);
                                       if (s == CGDisplayStreamFrameStatus::Stopped) {
                                           stopped = true;
                                           cv.notify_all();
                                       } else if (++frames == 3) {
                                           // Runs with m held, and the Stopped call locks m as
                                           // well, so Stopped has to arrive after this call has
                                           // returned and not from within it.
                                           CGDisplayStreamStop(stream);
                                       }
                                   });
    ASSERT_TRUE(stream);
    CGDisplayStreamStart(stream);
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return stopped; }));
    // No further frame may come between the stop request and Stopped.
    EXPECT_EQ(frames, 3);
    // The handler locks m, so the stream is released without holding it.
    lock.unlock();
    stream.reset();
}

TEST(DisplayStream, AStreamWhoseXServerWentAwayStopsAndReleasesSafely) {
    // Held in an optional so that the server can be ended in the middle of the test.
    auto server = std::make_optional<x11test::XvfbServer>(std::vector<std::string>{"320x240x24"});
    std::atomic<int> frames = 0;
    CGDisplayStreamRef stream =
        CGDisplayStreamCreate(1, 0, 0, kCGDisplayStreamPixelFormatBGRA, props(60),
                              [&](CGDisplayStreamFrameStatus s, std::uint64_t, const CGDisplayStreamFrame&) {
                                  if (s == CGDisplayStreamFrameStatus::FrameComplete)
                                      ++frames;
                              });
    ASSERT_TRUE(stream);
    ASSERT_EQ(CGDisplayStreamStart(stream), kCGErrorSuccess);
    // Polls for at most about 4 s, until frames prove that the stream was really running on the
    // connection about to be lost.
    for (int i = 0; i < 400 && frames < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(frames, 3);
    server.reset(); // the X server ends under the running stream
    // Lets the stream run into the dead connection by itself before it is stopped.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    CGDisplayStreamStop(stream);
    stream.reset();
    SUCCEED() << "the lost connection was let go without touching it";
}

// A consumer may keep frames: a held frame's memory is never written again, also once more frames are held
// than the stream pools and after the stream and its X connection are gone.
TEST(DisplayStream, HeldFramesStayIntactPastTheStreamsEnd) {
    x11test::XvfbServer server({"640x360x24"});
    x11test::Fixture anim({"--size", "640x360", "--animate", "60"});
    struct Case {
        std::size_t width, height; // 0 x 0: the display's size, written by the server in place
    };
    // The second size is half the display's, so its frames have to be scaled rather than written
    // in place.
    for (const Case c : {Case{0, 0}, Case{320, 180}}) {
        struct Held {
            CGDisplayStreamFrame frame;
            // The frame's bytes as they were during the handler call, to compare with its memory
            // later.
            std::vector<std::uint8_t> copy;
        };
        std::mutex m;
        std::condition_variable cv;
        std::vector<Held> held;
        constexpr std::size_t kHeld = 20; // more than the stream's pool
        CGDisplayStreamRef stream = CGDisplayStreamCreate(
            1, c.width, c.height, kCGDisplayStreamPixelFormatBGRA, props(60),
            [&](CGDisplayStreamFrameStatus s, std::uint64_t, const CGDisplayStreamFrame& f) {
                if (s != CGDisplayStreamFrameStatus::FrameComplete)
                    return;
                std::lock_guard lock(m);
                if (held.size() < kHeld)
                    held.push_back({f, std::vector<std::uint8_t>(f.data, f.data + f.bytesPerRow * f.height)});
                cv.notify_all();
            });
        ASSERT_TRUE(stream);
        ASSERT_EQ(CGDisplayStreamStart(stream), kCGErrorSuccess);
        {
            // This scope ends before the stream is stopped, because the handler needs m to finish.
            std::unique_lock lock(m);
            ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return held.size() == kHeld; }));
        }
        CGDisplayStreamStop(stream);
        // The stream is gone before any held frame is read, so the comparisons below rely on the
        // frames alone keeping their memory.
        stream.reset();
        std::set<const std::uint8_t*> distinct;
        for (std::size_t i = 0; i < held.size(); ++i) {
            const Held& h = held[i];
            distinct.insert(h.frame.data);
            ASSERT_TRUE(std::equal(h.copy.begin(), h.copy.end(), h.frame.data)) << c.width << " frame " << i;
        }
        // Twenty frames held at once need twenty addresses; fewer would mean that a buffer was
        // reused while still held.
        EXPECT_EQ(distinct.size(), kHeld) << c.width;
        // Without motion, an overwritten frame could hold the same bytes as before and pass the
        // comparison unnoticed.
        EXPECT_NE(held.front().copy, held.back().copy) << "the fixture moves";
    }
}

} // namespace

// A consumer that keeps every frame (a stopped pipeline) meets a bound: the stream lends out so many frames at
// once and then tells of each frame it drops with FrameIdle, without taking memory for it; once the consumer
// lets go, frames come again.
TEST(DisplayStream, AConsumerThatHoldsEveryFrameMeetsABound) {
    const char* old = std::getenv("DISPLAY");
    const std::string saved = old ? old : "";
    unsetenv("DISPLAY");
    std::mutex m;
    std::condition_variable cv;
    std::vector<CGDisplayStreamFrame> held;
    std::size_t idle = 0, completeAfterRelease = 0;
    // Guarded by m. Until it is set the handler keeps each complete frame; afterwards it only
    // counts them, so nothing is held any longer.
    bool released = false;
    CGDisplayStreamRef stream =
        CGDisplayStreamCreate(CGMainDisplayID(), 64, 36, kCGDisplayStreamPixelFormatBGRA, props(500),
                              [&](CGDisplayStreamFrameStatus s, std::uint64_t, const CGDisplayStreamFrame& f) {
                                  std::lock_guard lock(m);
                                  if (s == CGDisplayStreamFrameStatus::FrameIdle)
                                      ++idle;
                                  else if (s == CGDisplayStreamFrameStatus::FrameComplete && !released)
                                      held.push_back(f);
                                  else if (s == CGDisplayStreamFrameStatus::FrameComplete)
                                      ++completeAfterRelease;
                                  cv.notify_all();
                              });
    ASSERT_TRUE(stream);
    ASSERT_EQ(CGDisplayStreamStart(stream), kCGErrorSuccess);
    {
        std::unique_lock lock(m);
        // Twenty dropped frames show that the stream keeps reporting at its limit, and the number
        // held must then be exactly 64.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return idle >= 20; }));
        EXPECT_EQ(held.size(), 64u);
        // Dropping the frames and setting the flag happen under one lock, so no handler call can
        // add to held in between. The wait below gives m up while it sleeps, which lets the
        // handler go on.
        held.clear();
        released = true;
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return completeAfterRelease >= 5; }));
    }
    CGDisplayStreamStop(stream);
    if (old)
        setenv("DISPLAY", saved.c_str(), 1);
}
