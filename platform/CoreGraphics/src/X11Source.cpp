/*
 * Captures a region of an X screen and draws the pointer and a click ring onto it. In direct mode
 * the server writes into pooled shared-memory segments that are handed on as frames. Otherwise the
 * base class supplies a buffer and grab fills it: read through one fixed segment or XGetImage,
 * convert, overlay, and scale if the output size differs. The constructor settles the mode, and a
 * segment that cannot be made later ends direct mode for good. Both paths share overlayPointer,
 * which also drains the X event queue.
 */
#include "FrameSources.h"
#include "Scale.h"
#include "X11Connection.h"
#include "X11Pixels.h"

#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

namespace cgx {

namespace {

// In captured pixels: the ring is drawn before scaling, so it shrinks or grows with the output.
constexpr int kRingRadius = 18;
constexpr int kRingThickness = 4;
constexpr std::uint32_t kRingColor = 0xffffd700; // opaque gold, B G R A in memory
// Counted from the last press event; a button held longer keeps its ring through the pointer's
// button state.
constexpr auto kHighlightAfterRelease = std::chrono::milliseconds(500);

// An image in a shared-memory segment the X server writes into. The segment is our own mapping: it stays valid
// after the server lets go of it, until this object goes.
struct ShmImage {
    // XShmCreateImage stores this struct's address in the image, so the object must not move while
    // the image exists.
    XShmSegmentInfo info{};
    XImage* image = nullptr;

    ShmImage() = default;
    ShmImage(const ShmImage&) = delete;
    ShmImage& operator=(const ShmImage&) = delete;
    ~ShmImage() {
        // Set as the last step of attachShmImage, whose failure paths clean up by themselves;
        // until then there is nothing to release here.
        if (!image)
            return;
        image->data = nullptr; // ours to unmap, not Xlib's to free
        XDestroyImage(image);
        shmdt(info.shmaddr);
    }
};

// Null when the server refuses the segment.
std::unique_ptr<ShmImage> attachShmImage(Display* dpy, int screen, int width, int height) {
    auto shm = std::make_unique<ShmImage>();
    // Created without pixels first, because the segment's size depends on the row length Xlib
    // chooses.
    XImage* img = XShmCreateImage(dpy, DefaultVisual(dpy, screen), unsigned(DefaultDepth(dpy, screen)), ZPixmap,
                                  nullptr, &shm->info, unsigned(width), unsigned(height));
    if (!img)
        return nullptr;
    shm->info.shmid =
        shmget(IPC_PRIVATE, std::size_t(img->bytes_per_line) * std::size_t(img->height), IPC_CREAT | 0600);
    if (shm->info.shmid < 0) {
        XDestroyImage(img);
        return nullptr;
    }
    void* addr = shmat(shm->info.shmid, nullptr, 0);
    bool attached = false;
    // shmat reports failure as -1, not as null.
    if (addr != reinterpret_cast<void*>(-1)) {
        shm->info.shmaddr = img->data = static_cast<char*>(addr);
        shm->info.readOnly = False;
        ErrorTrap trap(dpy);
        XShmAttach(dpy, &shm->info);
        // A refusal arrives as an X error, which failed() waits for. That wait also ensures the
        // server has attached before the segment is marked for removal below.
        attached = !trap.failed();
    }
    // Marked for removal now: it goes away with the last detach, also if we crash.
    shmctl(shm->info.shmid, IPC_RMID, nullptr);
    if (!attached) {
        if (addr != reinterpret_cast<void*>(-1))
            shmdt(addr);
        img->data = nullptr;
        XDestroyImage(img);
        return nullptr;
    }
    shm->image = img;
    return shm;
}

// Takes over dpy and closes it in the destructor. The cursor, staging and event state is not
// locked, so calls to grabFrame must not overlap.
class X11Source : public FrameSource {
public:
    X11Source(Display* dpy, const SourceConfig& c) : FrameSource(c), dpy_(dpy) {
        screen_ = c.display.xScreen;
        root_ = RootWindow(dpy_, screen_);
        int major = 0, minor = 0;
        Bool pixmaps = False;
        // Without the extension, or when the segment is refused, staged_ stays null and grab uses
        // XGetImage.
        if (XShmQueryVersion(dpy_, &major, &minor, &pixmaps))
            staged_ = attachShmImage(dpy_, screen_, c_.region.width, c_.region.height);
        int error = 0;
        // fixesEvent_ receives the extension's first event number, which readEvents needs to
        // recognise cursor events.
        hasFixes_ = XFixesQueryExtension(dpy_, &fixesEvent_, &error);
        if (hasFixes_ && c_.showCursor) {
            // Told when the cursor's image changes, so that it is fetched then and not with every frame.
            ErrorTrap trap(dpy_);
            XFixesSelectCursorInput(dpy_, root_, XFixesDisplayCursorNotifyMask);
            XSync(dpy_, False);
            watchesCursor_ = !trap.failed();
        }
        if (c_.highlightClicks)
            setUpClickEvents();
        // A non-empty staging_ is also what tells grab to scale.
        bool scaled = c_.outWidth != std::size_t(c_.region.width) || c_.outHeight != std::size_t(c_.region.height);
        if (scaled)
            staging_.resize(std::size_t(c_.region.width) * std::size_t(c_.region.height) * 4);
        // Where the server's pixels already are the frame's bytes, it writes each frame straight into the memory
        // handed on: nothing is copied in this process.
        direct_ = staged_ && !scaled && isBGRX(staged_->image);
        if (staged_)
            attached_.push_back(staged_->info);
    }

    ~X11Source() override {
        // Frames still held keep their mapping; the server only lets go of its own.
        if (!isDead(dpy_)) {
            // Works on copies of the segment descriptions, so it also covers segments whose frames
            // are still held elsewhere. On a dead connection there is no one left to tell.
            for (auto& info : attached_)
                XShmDetach(dpy_, &info);
            XSync(dpy_, False);
        }
        staged_.reset();
        shmPool_.reset();
        if (cursor_)
            XFree(cursor_);
        // Last, since the calls above still use the connection; needed for a dead one too, to
        // clear its mark.
        closeDisplay(dpy_);
    }

    CGDisplayStreamFrame grabFrame() override {
        if (!direct_)
            return FrameSource::grabFrame();
        if (isDead(dpy_))
            return {};
        auto shm = shmPool_->take([&] {
            auto made = attachShmImage(dpy_, screen_, c_.region.width, c_.region.height);
            // Recorded here because the segment itself leaves this object inside a frame; the
            // destructor detaches it through this copy.
            if (made)
                attached_.push_back(made->info);
            else
                direct_ = false; // the server takes no more segments: copy from now on
            return made;
        });
        // If direct_ is still true, just this frame is copied and the next call tries the pool
        // again.
        if (!shm) // every pooled segment is held (or no more could be made): copy this one
            return FrameSource::grabFrame();
        if (!XShmGetImage(dpy_, root_, shm->image, c_.region.x, c_.region.y, AllPlanes)) {
            // Without this, a failed capture would cost the pool a segment.
            shmPool_->giveBack(std::move(shm));
            return {};
        }
        auto* data = reinterpret_cast<std::uint8_t*>(shm->image->data);
        const auto stride = std::size_t(shm->image->bytes_per_line);
        overlayPointer(data, stride);
        CGDisplayStreamFrame frame;
        // Points into the mapping, which stays put when shm is moved into the frame's storage
        // below.
        frame.data = data;
        frame.width = c_.outWidth;
        frame.height = c_.outHeight;
        frame.bytesPerRow = stride;
        frame.storage = shmPool_->lend(std::move(shm));
        return frame;
    }

protected:
    bool grab(std::uint8_t* dst, std::size_t stride) override {
        if (isDead(dpy_))
            return false;
        XImage* image = nullptr;
        XImage* owned = nullptr;
        if (staged_) {
            if (!XShmGetImage(dpy_, root_, staged_->image, c_.region.x, c_.region.y, AllPlanes))
                return false;
            image = staged_->image;
        } else {
            // XGetImage fails with an X error, for instance when the region no longer lies within
            // the screen; the trap turns that into a plain false.
            ErrorTrap trap(dpy_);
            owned = XGetImage(dpy_, root_, c_.region.x, c_.region.y, unsigned(c_.region.width),
                              unsigned(c_.region.height), AllPlanes, ZPixmap);
            // failed() comes first so that late errors count as well; an image returned despite an
            // error still has to be freed.
            if (trap.failed() || !owned) {
                if (owned)
                    XDestroyImage(owned);
                return false;
            }
            image = owned;
        }

        // Frames are composed at capture size, then scaled once.
        const bool scaled = !staging_.empty();
        // Without scaling, the capture and output sizes are equal, so the caller's buffer can be
        // composed in directly.
        std::uint8_t* target = scaled ? staging_.data() : dst;
        const std::size_t targetStride = scaled ? std::size_t(c_.region.width) * 4 : stride;
        convertXImage(image, target, targetStride, PixelOrder::BGRA);
        if (owned)
            XDestroyImage(owned);

        // Has to precede scaling, because it works in the region's pixel coordinates.
        overlayPointer(target, targetStride);

        if (scaled)
            scaleBGRA(staging_.data(), std::size_t(c_.region.width), std::size_t(c_.region.height), targetStride, dst,
                      c_.outWidth, c_.outHeight, stride);
        return true;
    }

private:
    // Each early return leaves hasRawEvents_ false; the ring then depends on the button state
    // polled in overlayPointer, which misses clicks between two frames.
    void setUpClickEvents() {
        int event = 0, error = 0;
        // xiOpcode_ identifies this extension's events in readEvents.
        if (!XQueryExtension(dpy_, "XInputExtension", &xiOpcode_, &event, &error))
            return;
        // The client has to announce the XInput 2 version it speaks before it selects events.
        int major = 2, minor = 0;
        if (XIQueryVersion(dpy_, &major, &minor) != Success)
            return;
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_RawButtonPress);
        XISetMask(bits, XI_RawButtonRelease);
        XIEventMask mask{XIAllMasterDevices, int(sizeof bits), bits};
        ErrorTrap trap(dpy_);
        // Raw events can be selected on root windows only.
        XISelectEvents(dpy_, DefaultRootWindow(dpy_), &mask, 1);
        hasRawEvents_ = !trap.failed();
    }

    // Raw button events tell about clicks shorter than a frame; cursor events about a new cursor image.
    void readEvents() {
        // XPending is checked before each XNextEvent, which would block on an empty queue.
        // Draining on each overlay also keeps unread events from piling up.
        while ((hasRawEvents_ || watchesCursor_) && XPending(dpy_)) {
            XEvent ev;
            XNextEvent(dpy_, &ev);
            if (watchesCursor_ && ev.type == fixesEvent_ + XFixesCursorNotify) {
                cursorChanged_ = true;
                continue;
            }
            // XGetEventData stands last because its success allocates data: each event that gets
            // past this line reaches XFreeEventData.
            if (ev.type != GenericEvent || ev.xcookie.extension != xiOpcode_ || !XGetEventData(dpy_, &ev.xcookie))
                continue;
            if (ev.xcookie.evtype == XI_RawButtonPress) {
                lastPress_ = std::chrono::steady_clock::now();
                // Before the first press lastPress_ is the clock's epoch, which could pass for
                // recent shortly after the clock started.
                sawPress_ = true;
            }
            XFreeEventData(dpy_, &ev.xcookie);
        }
    }

    void overlayPointer(std::uint8_t* frame, std::size_t stride) {
        if (!c_.showCursor && !c_.highlightClicks)
            return;
        Window r = 0, child = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        // False when the pointer is on another screen; neither ring nor cursor is drawn then.
        bool onScreen = XQueryPointer(dpy_, root_, &r, &child, &rx, &ry, &wx, &wy, &mask);
        // The pointer query waited for the server's reply, so events sent ahead of it are already
        // queued.
        readEvents();
        if (c_.highlightClicks) {
            bool held = mask & (Button1Mask | Button2Mask | Button3Mask);
            bool recent = sawPress_ && std::chrono::steady_clock::now() - lastPress_ < kHighlightAfterRelease;
            // Root coordinates become region coordinates: a pointer at x = 500 in a region
            // starting at 300 is drawn at 200. The result may lie outside the region, so the
            // drawing methods clip.
            if (onScreen && (held || recent))
                drawRing(frame, stride, rx - c_.region.x, ry - c_.region.y);
        }
        if (c_.showCursor && onScreen && hasFixes_)
            drawCursor(frame, stride, rx - c_.region.x, ry - c_.region.y);
    }

    void drawRing(std::uint8_t* frame, std::size_t stride, int cx, int cy) {
        // Squared distances avoid a root: 18 * 18 = 324 and 14 * 14 = 196. An offset of (10, 10)
        // gives 200 and is painted, (9, 9) gives 162 and is not.
        const int outer = kRingRadius * kRingRadius,
                  inner = (kRingRadius - kRingThickness) * (kRingRadius - kRingThickness);
        for (int dy = -kRingRadius; dy <= kRingRadius; ++dy) {
            int y = cy + dy;
            if (y < 0 || y >= c_.region.height)
                continue;
            auto* row = reinterpret_cast<std::uint32_t*>(frame + std::size_t(y) * stride);
            for (int dx = -kRingRadius; dx <= kRingRadius; ++dx) {
                int x = cx + dx, d = dx * dx + dy * dy;
                if (x >= 0 && x < c_.region.width && d <= outer && d >= inner)
                    row[x] = kRingColor;
            }
        }
    }

    void drawCursor(std::uint8_t* frame, std::size_t stride, int px, int py) {
        // Fetched again when there is no image yet, when a change was reported, or on each frame
        // if changes cannot be watched.
        if (!cursor_ || cursorChanged_ || !watchesCursor_) {
            if (cursor_)
                XFree(cursor_);
            cursor_ = XFixesGetCursorImage(dpy_);
            cursorChanged_ = false;
        }
        const XFixesCursorImage* cursor = cursor_;
        // The frame goes out without a cursor, and the next one tries the fetch again.
        if (!cursor)
            return;
        // The hotspot, not the image's corner, sits at the pointer position.
        int left = px - cursor->xhot, top = py - cursor->yhot;
        for (int cy = 0; cy < cursor->height; ++cy) {
            int y = top + cy;
            if (y < 0 || y >= c_.region.height)
                continue;
            auto* row = frame + std::size_t(y) * stride;
            for (int cx = 0; cx < cursor->width; ++cx) {
                int x = left + cx;
                if (x < 0 || x >= c_.region.width)
                    continue;
                // Premultiplied ARGB, one per unsigned long.
                unsigned long p = cursor->pixels[std::size_t(cy) * cursor->width + std::size_t(cx)];
                unsigned a = (p >> 24) & 0xff;
                if (!a)
                    continue;
                std::uint8_t* out = row + std::size_t(x) * 4;
                unsigned inv = 255 - a;
                // The cursor's colour already contains its alpha, so just the background is
                // weighted: colour 128 at alpha 128 over 200 gives 128 + 200 * 127 / 255 = 227. As
                // a premultiplied colour does not exceed its alpha, the sum stays within 255.
                out[0] = std::uint8_t((p & 0xff) + out[0] * inv / 255);
                out[1] = std::uint8_t(((p >> 8) & 0xff) + out[1] * inv / 255);
                out[2] = std::uint8_t(((p >> 16) & 0xff) + out[2] * inv / 255);
                out[3] = 255;
            }
        }
    }

    Display* dpy_;
    int screen_ = 0;
    Window root_ = 0;
    std::unique_ptr<ShmImage> staged_; // what grab() reads from
    // May turn from true to false in grabFrame, but not back.
    bool direct_ = false;
    std::unique_ptr<FramePool<ShmImage>> shmPool_ = std::make_unique<FramePool<ShmImage>>(kFramePoolLimit);
    std::vector<XShmSegmentInfo> attached_; // every segment the server has mapped, to be let go at the end
    bool hasFixes_ = false;
    int fixesEvent_ = 0;
    // While false, drawCursor fetches the image for each frame.
    bool watchesCursor_ = false;
    bool cursorChanged_ = false;
    XFixesCursorImage* cursor_ = nullptr; // the last image fetched
    bool hasRawEvents_ = false;
    int xiOpcode_ = 0;
    bool sawPress_ = false;
    std::chrono::steady_clock::time_point lastPress_;
    // One region-sized BGRA picture with packed rows; empty when no scaling is needed.
    std::vector<std::uint8_t> staging_;
};

} // namespace

std::unique_ptr<FrameSource> makeX11Source(const SourceConfig& config) {
    Display* dpy = openDisplay(config.displayName);
    if (!dpy)
        return nullptr;
    // RootWindow and DefaultVisual index the connection's screens without a check, so the number
    // has to be in range before the constructor runs. Until then the connection is still to be
    // closed here.
    if (config.display.xScreen < 0 || config.display.xScreen >= ScreenCount(dpy)) {
        closeDisplay(dpy);
        return nullptr;
    }
    return std::make_unique<X11Source>(dpy, config);
}

} // namespace cgx
