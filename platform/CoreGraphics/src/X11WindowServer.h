#pragma once

#include <CoreGraphics/CGWindowServer.h>

#include <Foundation/Locks.h>

#include <X11/Xlib.h>

#include <functional>
#include <memory>
#include <string>

namespace cgx {

// Displays, windows and images of the X display named by DISPLAY (followed when DISPLAY changes). With
// no reachable X display: one synthetic display, no window list, no images.
class X11WindowServer : public cg::WindowServer {
public:
    X11WindowServer();
    ~X11WindowServer() override;

    std::vector<cg::DisplayInfo> displays() override;
    std::optional<CGWindowInfoList> copyWindowInfo(CGWindowListOption option, CGWindowID relativeTo) override;
    CGImageRef createWindowImage(CGRect bounds, CGWindowListOption option, CGWindowID window,
                                 CGWindowImageOption imageOption) override;
    CGImageRef createDisplayImage(CGDirectDisplayID display) override;

private:
    // The connection for the current DISPLAY, or null.
    Display* connection() OVREL_REQUIRES(mutex_);
    void redirectForImages(Display* dpy) OVREL_REQUIRES(mutex_);
    // The listing on that connection.
    CGWindowInfoList listWindows(Display* dpy, CGWindowListOption option, CGWindowID relativeTo) OVREL_REQUIRES(mutex_);
    CGImageRef imageOfWindow(Display* dpy, CGWindowID window) OVREL_REQUIRES(mutex_);
    CGImageRef imageOfDisplay(Display* dpy, CGDirectDisplayID display) OVREL_REQUIRES(mutex_);
    // Takes mutex_ and makes the image on the connection, once more on a new one if it was found dead.
    CGImageRef imageOnLiveConnection(const std::function<CGImageRef(Display*)>& imageOf);

    ns::Lock mutex_;
    Display* dpy_ OVREL_GUARDED_BY(mutex_) = nullptr;
    std::string name_ OVREL_GUARDED_BY(mutex_);
    Display* redirected_ OVREL_GUARDED_BY(mutex_) = nullptr;
};

// Size of the synthetic display: "syntheticDisplay": {"width", "height"} in the file named by
// OVREL_CAPTURE_DEVICES, else 1280 x 720.
cg::DisplayInfo syntheticDisplay();

// Displays of an open connection: display N is screen N-1, laid left to right.
std::vector<cg::DisplayInfo> screenDisplays(Display* dpy);

} // namespace cgx
