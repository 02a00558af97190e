#pragma once
// The backend behind the display and window functions. The X11 backend serves by default; tests of code
// above this layer install a FakeWindowServer with scripted displays, windows and images.

#include <CoreGraphics/CGDirectDisplay.h>
#include <CoreGraphics/CGWindow.h>

#include <Foundation/Locks.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace cg {

struct DisplayInfo {
    CGDirectDisplayID id = kCGNullDirectDisplay;
    CGRect bounds = CGRectZero; // global coordinates, points
    std::size_t pixelWidth = 0;
    std::size_t pixelHeight = 0;
    bool isMain = false;
    bool synthetic = false; // a test pattern, not an X screen
    int xScreen = -1;       // the X screen number behind it
};

class WindowServer {
public:
    virtual ~WindowServer() = default;
    virtual std::vector<DisplayInfo> displays() = 0;
    virtual std::optional<CGWindowInfoList> copyWindowInfo(CGWindowListOption option, CGWindowID relativeTo) = 0;
    virtual CGImageRef createWindowImage(CGRect bounds, CGWindowListOption option, CGWindowID window,
                                         CGWindowImageOption imageOption) = 0;
    virtual CGImageRef createDisplayImage(CGDirectDisplayID display) = 0;
};

// The backend in use; the X11 one unless a test installed another.
std::shared_ptr<WindowServer> currentWindowServer();
// Null restores the X11 backend.
void setWindowServer(std::shared_ptr<WindowServer> server);

// Scripted window server for tests. Every call is recorded in calls().
class FakeWindowServer : public WindowServer {
public:
    std::vector<DisplayInfo> displays() override;
    std::optional<CGWindowInfoList> copyWindowInfo(CGWindowListOption option, CGWindowID relativeTo) override;
    CGImageRef createWindowImage(CGRect bounds, CGWindowListOption option, CGWindowID window,
                                 CGWindowImageOption imageOption) override;
    CGImageRef createDisplayImage(CGDirectDisplayID display) override;

    void setDisplays(std::vector<DisplayInfo> displays);
    // Nothing makes copyWindowInfo return nothing.
    void setWindows(std::optional<CGWindowInfoList> windows);
    void setWindowImage(CGWindowID window, CGImageRef image);
    void setDisplayImage(CGDirectDisplayID display, CGImageRef image);
    // The window disappears right after the next listing: its image is then gone.
    void closeAfterNextListing(CGWindowID window);
    std::vector<std::string> calls() const;

private:
    mutable ns::Lock mutex_;
    std::vector<DisplayInfo> displays_ OVREL_GUARDED_BY(mutex_);
    std::optional<CGWindowInfoList> windows_ OVREL_GUARDED_BY(mutex_);
    std::map<CGWindowID, CGImageRef> windowImages_ OVREL_GUARDED_BY(mutex_);
    std::map<CGDirectDisplayID, CGImageRef> displayImages_ OVREL_GUARDED_BY(mutex_);
    std::set<CGWindowID> closing_ OVREL_GUARDED_BY(mutex_);
    std::vector<std::string> calls_ OVREL_GUARDED_BY(mutex_);
};

} // namespace cg
