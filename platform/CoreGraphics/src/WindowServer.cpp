/*
 * Answers the CoreGraphics display and window calls by forwarding them to one process-wide window
 * server object. That object is made on first use as the X11 implementation unless another was
 * installed before. Display getters fetch a new display list on each call, so successive calls can
 * see different states when displays change in between. The fake server here answers from preset
 * data under its own mutex and logs the query calls it receives, so callers can be exercised
 * without an X server.
 */
#include <CoreGraphics/CGWindowServer.h>

#include "X11WindowServer.h"

#include <algorithm>

namespace cg {

namespace {

ns::Lock serverMutex;
std::shared_ptr<WindowServer>& installed() OVREL_REQUIRES(serverMutex) {
    static std::shared_ptr<WindowServer> server;
    return server;
}

// Returns a copy, because the list searched here is a temporary that is gone when the function
// returns. An unknown id gives nullopt, which the getters below turn into false, zero, an empty
// rectangle or null.
std::optional<DisplayInfo> findDisplay(CGDirectDisplayID id) {
    for (const auto& d : currentWindowServer()->displays())
        if (d.id == id)
            return d;
    return std::nullopt;
}

} // namespace

// The lock covers only the lookup and the lazy creation, not the caller's later use. The returned
// shared_ptr keeps the server alive even when setWindowServer replaces it in the meantime.
std::shared_ptr<WindowServer> currentWindowServer() {
    ns::LockGuard lock(serverMutex);
    auto& server = installed();
    if (!server)
        server = std::make_shared<cgx::X11WindowServer>();
    return server;
}

// Passing null drops the current server, and the next currentWindowServer call then makes a fresh
// X11 one.
void setWindowServer(std::shared_ptr<WindowServer> server) {
    ns::LockGuard lock(serverMutex);
    installed() = std::move(server);
}

std::vector<DisplayInfo> FakeWindowServer::displays() {
    ns::LockGuard lock(mutex_);
    calls_.push_back("displays");
    return displays_;
}

// The result is copied before the closing windows are removed, so this listing still shows them.
// With windows 5 and 7 and closeAfterNextListing(5), the first call returns both, the next returns
// only 7, and an image request for 5 made between the two already gives null. That reproduces a
// window that vanishes after it was listed.
std::optional<CGWindowInfoList> FakeWindowServer::copyWindowInfo(CGWindowListOption option, CGWindowID relativeTo) {
    ns::LockGuard lock(mutex_);
    calls_.push_back("copyWindowInfo(" + std::to_string(option) + ", " + std::to_string(relativeTo) + ")");
    auto result = windows_;
    for (CGWindowID id : closing_) {
        windowImages_.erase(id);
        if (windows_)
            std::erase_if(*windows_, [id](const nlohmann::json& w) {
                return w.contains(kCGWindowNumber) && w[kCGWindowNumber] == id;
            });
    }
    // Cleared so that a window set up again under the same number is not removed by later
    // listings.
    closing_.clear();
    return result;
}

// The rectangle is neither used nor logged; the image depends on the window number alone.
CGImageRef FakeWindowServer::createWindowImage(CGRect, CGWindowListOption option, CGWindowID window,
                                               CGWindowImageOption imageOption) {
    ns::LockGuard lock(mutex_);
    calls_.push_back("createWindowImage(" + std::to_string(option) + ", " + std::to_string(window) + ", " +
                     std::to_string(imageOption) + ")");
    auto it = windowImages_.find(window);
    return it == windowImages_.end() ? nullptr : it->second;
}

CGImageRef FakeWindowServer::createDisplayImage(CGDirectDisplayID display) {
    ns::LockGuard lock(mutex_);
    calls_.push_back("createDisplayImage(" + std::to_string(display) + ")");
    auto it = displayImages_.find(display);
    return it == displayImages_.end() ? nullptr : it->second;
}

void FakeWindowServer::setDisplays(std::vector<DisplayInfo> displays) {
    ns::LockGuard lock(mutex_);
    displays_ = std::move(displays);
}

void FakeWindowServer::setWindows(std::optional<CGWindowInfoList> windows) {
    ns::LockGuard lock(mutex_);
    windows_ = std::move(windows);
}

void FakeWindowServer::setWindowImage(CGWindowID window, CGImageRef image) {
    ns::LockGuard lock(mutex_);
    windowImages_[window] = std::move(image);
}

void FakeWindowServer::setDisplayImage(CGDirectDisplayID display, CGImageRef image) {
    ns::LockGuard lock(mutex_);
    displayImages_[display] = std::move(image);
}

// Takes effect in copyWindowInfo, not here: until the next listing the window keeps its record and
// its image.
void FakeWindowServer::closeAfterNextListing(CGWindowID window) {
    ns::LockGuard lock(mutex_);
    closing_.insert(window);
}

std::vector<std::string> FakeWindowServer::calls() const {
    ns::LockGuard lock(mutex_);
    return calls_;
}

} // namespace cg

using cg::currentWindowServer;

// The buffer must be tightly packed, four bytes per pixel with no row padding: 2 x 3 pixels need
// exactly 24 bytes. A zero side or any other size gives null.
CGImageRef CGImageCreateRGBA(std::size_t width, std::size_t height, std::vector<std::uint8_t> rgba) {
    if (!width || !height || rgba.size() != width * height * 4)
        return nullptr;
    auto image = std::make_shared<CGImage>();
    image->width = width;
    image->height = height;
    image->bytesPerRow = width * 4;
    image->rgba = std::move(rgba);
    return image;
}

// Without a display flagged as main the first one listed stands in, and an empty list gives the
// null display.
CGDirectDisplayID CGMainDisplayID() {
    auto displays = currentWindowServer()->displays();
    for (const auto& d : displays)
        if (d.isMain)
            return d.id;
    return displays.empty() ? kCGNullDirectDisplay : displays.front().id;
}

CGError CGGetActiveDisplayList(std::uint32_t maxDisplays, CGDirectDisplayID* activeDisplays,
                               std::uint32_t* displayCount) {
    if (!displayCount)
        return kCGErrorIllegalArgument;
    auto displays = currentWindowServer()->displays();
    // With a null array maxDisplays is ignored and the full count is reported, so a caller can
    // size its buffer first. With three displays and room for two, two ids are written and the
    // count is 2.
    std::uint32_t n = std::uint32_t(displays.size());
    if (activeDisplays) {
        n = std::min(n, maxDisplays);
        for (std::uint32_t i = 0; i < n; ++i)
            activeDisplays[i] = displays[i].id;
    }
    *displayCount = n;
    return kCGErrorSuccess;
}

CGError CGGetOnlineDisplayList(std::uint32_t maxDisplays, CGDirectDisplayID* onlineDisplays,
                               std::uint32_t* displayCount) {
    return CGGetActiveDisplayList(maxDisplays, onlineDisplays, displayCount);
}

bool CGDisplayIsMain(CGDirectDisplayID display) {
    auto d = cg::findDisplay(display);
    return d && d->isMain;
}

bool CGDisplayIsActive(CGDirectDisplayID display) {
    return cg::findDisplay(display).has_value();
}

CGRect CGDisplayBounds(CGDirectDisplayID display) {
    auto d = cg::findDisplay(display);
    return d ? d->bounds : CGRectZero;
}

std::size_t CGDisplayPixelsWide(CGDirectDisplayID display) {
    auto d = cg::findDisplay(display);
    return d ? d->pixelWidth : 0;
}

std::size_t CGDisplayPixelsHigh(CGDirectDisplayID display) {
    auto d = cg::findDisplay(display);
    return d ? d->pixelHeight : 0;
}

CGDisplayModeRef CGDisplayCopyDisplayMode(CGDirectDisplayID display) {
    auto d = cg::findDisplay(display);
    if (!d)
        return nullptr;
    auto mode = std::make_shared<CGDisplayMode>();
    // Width and height come from the bounds and the pixel sizes from the display's pixel fields,
    // so the two pairs differ when a display has a scale. The refresh rate is a constant, not
    // measured.
    mode->width = std::size_t(d->bounds.size.width);
    mode->height = std::size_t(d->bounds.size.height);
    mode->pixelWidth = d->pixelWidth;
    mode->pixelHeight = d->pixelHeight;
    mode->refreshRate = 60;
    return mode;
}

CGImageRef CGDisplayCreateImage(CGDirectDisplayID display) {
    return currentWindowServer()->createDisplayImage(display);
}

std::optional<CGWindowInfoList> CGWindowListCopyWindowInfo(CGWindowListOption option, CGWindowID relativeToWindow) {
    return currentWindowServer()->copyWindowInfo(option, relativeToWindow);
}

CGImageRef CGWindowListCreateImage(CGRect screenBounds, CGWindowListOption listOption, CGWindowID windowID,
                                   CGWindowImageOption imageOption) {
    return currentWindowServer()->createWindowImage(screenBounds, listOption, windowID, imageOption);
}
