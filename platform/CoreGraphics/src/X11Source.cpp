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

constexpr int kRingRadius = 18;
constexpr int kRingThickness = 4;
constexpr std::uint32_t kRingColor = 0xffffd700; // opaque gold, B G R A in memory
constexpr auto kHighlightAfterRelease = std::chrono::milliseconds(500);

class X11Source : public FrameSource {
public:
    X11Source(Display* dpy, const SourceConfig& c) : dpy_(dpy), c_(c) {
        screen_ = c.display.xScreen;
        root_ = RootWindow(dpy_, screen_);
        int major = 0, minor = 0;
        Bool pixmaps = False;
        if (XShmQueryVersion(dpy_, &major, &minor, &pixmaps))
            setUpShm();
        int event = 0, error = 0;
        hasFixes_ = XFixesQueryExtension(dpy_, &event, &error);
        if (c_.highlightClicks)
            setUpClickEvents();
        bool scaled = c_.outWidth != std::size_t(c_.region.width) || c_.outHeight != std::size_t(c_.region.height);
        if (scaled)
            staging_.resize(std::size_t(c_.region.width) * std::size_t(c_.region.height) * 4);
    }

    ~X11Source() override {
        if (shmImage_) {
            if (!isDead(dpy_)) {
                XShmDetach(dpy_, &shm_);
                XSync(dpy_, False);
            }
            XDestroyImage(shmImage_);
            shmdt(shm_.shmaddr);
        }
        closeDisplay(dpy_);
    }

    bool grab(std::uint8_t* dst, std::size_t stride) override {
        if (isDead(dpy_))
            return false;
        XImage* image = nullptr;
        XImage* owned = nullptr;
        if (shmImage_) {
            if (!XShmGetImage(dpy_, root_, shmImage_, c_.region.x, c_.region.y, AllPlanes))
                return false;
            image = shmImage_;
        } else {
            ErrorTrap trap(dpy_);
            owned = XGetImage(dpy_, root_, c_.region.x, c_.region.y, unsigned(c_.region.width),
                              unsigned(c_.region.height), AllPlanes, ZPixmap);
            if (trap.failed() || !owned) {
                if (owned)
                    XDestroyImage(owned);
                return false;
            }
            image = owned;
        }

        // Frames are composed at capture size, then scaled once.
        const bool scaled = !staging_.empty();
        std::uint8_t* target = scaled ? staging_.data() : dst;
        const std::size_t targetStride = scaled ? std::size_t(c_.region.width) * 4 : stride;
        convertXImage(image, target, targetStride, PixelOrder::BGRA);
        if (owned)
            XDestroyImage(owned);

        overlayPointer(target, targetStride);

        if (scaled)
            scaleBGRA(staging_.data(), std::size_t(c_.region.width), std::size_t(c_.region.height), targetStride, dst,
                      c_.outWidth, c_.outHeight, stride);
        return true;
    }

private:
    void setUpShm() {
        Visual* visual = DefaultVisual(dpy_, screen_);
        int depth = DefaultDepth(dpy_, screen_);
        XImage* img = XShmCreateImage(dpy_, visual, unsigned(depth), ZPixmap, nullptr, &shm_, unsigned(c_.region.width),
                                      unsigned(c_.region.height));
        if (!img)
            return;
        shm_.shmid = shmget(IPC_PRIVATE, std::size_t(img->bytes_per_line) * std::size_t(img->height), IPC_CREAT | 0600);
        if (shm_.shmid < 0) {
            XDestroyImage(img);
            return;
        }
        shm_.shmaddr = img->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
        shm_.readOnly = False;
        bool attached = false;
        if (shm_.shmaddr != reinterpret_cast<char*>(-1)) {
            ErrorTrap trap(dpy_);
            XShmAttach(dpy_, &shm_);
            attached = !trap.failed();
        }
        // Marked for removal now: it goes away with the last detach, also if we crash.
        shmctl(shm_.shmid, IPC_RMID, nullptr);
        if (!attached) {
            if (shm_.shmaddr != reinterpret_cast<char*>(-1))
                shmdt(shm_.shmaddr);
            img->data = nullptr;
            XDestroyImage(img);
            return;
        }
        shmImage_ = img;
    }

    void setUpClickEvents() {
        int event = 0, error = 0;
        if (!XQueryExtension(dpy_, "XInputExtension", &xiOpcode_, &event, &error))
            return;
        int major = 2, minor = 0;
        if (XIQueryVersion(dpy_, &major, &minor) != Success)
            return;
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_RawButtonPress);
        XISetMask(bits, XI_RawButtonRelease);
        XIEventMask mask{XIAllMasterDevices, int(sizeof bits), bits};
        ErrorTrap trap(dpy_);
        XISelectEvents(dpy_, DefaultRootWindow(dpy_), &mask, 1);
        hasRawEvents_ = !trap.failed();
    }

    // Raw button events tell about clicks shorter than a frame.
    void readClickEvents() {
        while (hasRawEvents_ && XPending(dpy_)) {
            XEvent ev;
            XNextEvent(dpy_, &ev);
            if (ev.type != GenericEvent || ev.xcookie.extension != xiOpcode_ || !XGetEventData(dpy_, &ev.xcookie))
                continue;
            if (ev.xcookie.evtype == XI_RawButtonPress) {
                lastPress_ = std::chrono::steady_clock::now();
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
        bool onScreen = XQueryPointer(dpy_, root_, &r, &child, &rx, &ry, &wx, &wy, &mask);
        if (c_.highlightClicks) {
            readClickEvents();
            bool held = mask & (Button1Mask | Button2Mask | Button3Mask);
            bool recent = sawPress_ && std::chrono::steady_clock::now() - lastPress_ < kHighlightAfterRelease;
            if (onScreen && (held || recent))
                drawRing(frame, stride, rx - c_.region.x, ry - c_.region.y);
        }
        if (c_.showCursor && onScreen && hasFixes_)
            drawCursor(frame, stride, rx - c_.region.x, ry - c_.region.y);
    }

    void drawRing(std::uint8_t* frame, std::size_t stride, int cx, int cy) {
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
        XFixesCursorImage* cursor = XFixesGetCursorImage(dpy_);
        if (!cursor)
            return;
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
                out[0] = std::uint8_t((p & 0xff) + out[0] * inv / 255);
                out[1] = std::uint8_t(((p >> 8) & 0xff) + out[1] * inv / 255);
                out[2] = std::uint8_t(((p >> 16) & 0xff) + out[2] * inv / 255);
                out[3] = 255;
            }
        }
        XFree(cursor);
    }

    Display* dpy_;
    SourceConfig c_;
    int screen_ = 0;
    Window root_ = 0;
    XShmSegmentInfo shm_{};
    XImage* shmImage_ = nullptr;
    bool hasFixes_ = false;
    bool hasRawEvents_ = false;
    int xiOpcode_ = 0;
    bool sawPress_ = false;
    std::chrono::steady_clock::time_point lastPress_;
    std::vector<std::uint8_t> staging_;
};

} // namespace

std::unique_ptr<FrameSource> makeX11Source(const SourceConfig& config) {
    Display* dpy = openDisplay(config.displayName);
    if (!dpy)
        return nullptr;
    if (config.display.xScreen < 0 || config.display.xScreen >= ScreenCount(dpy)) {
        closeDisplay(dpy);
        return nullptr;
    }
    return std::make_unique<X11Source>(dpy, config);
}

} // namespace cgx
