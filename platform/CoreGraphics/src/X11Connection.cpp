/*
 * Opens and closes Xlib connections with process-wide handlers that record errors instead of
 * exiting. A protocol error goes to the innermost trap of the current thread for that display, or
 * to stderr when there is none. A lost connection is entered in a mutex-guarded set that isDead
 * reads.
 */
#include "X11Connection.h"

#include <Foundation/Locks.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

namespace cgx {

namespace {

thread_local ErrorTrap* currentTrap = nullptr;

ns::Lock deadMutex;
std::set<Display*>& deadDisplays() OVREL_REQUIRES(deadMutex) {
    static std::set<Display*> displays;
    return displays;
}

int onXError(Display* dpy, XErrorEvent* event) {
    if (!ErrorTrap::record(dpy, event->error_code)) {
        // Outside a trap an error is a fault of ours, but never a reason to end the process.
        char text[128] = {};
        XGetErrorText(dpy, event->error_code, text, sizeof text - 1);
        std::fprintf(stderr, "X error %d (%s), request %d\n", event->error_code, text, event->request_code);
    }
    return 0;
}

int onIOError(Display*) {
    return 0;
}

// Xlib's default exit handler would end the process; this one returns, so the failed call returns
// to its caller, who has to ask isDead.
void onIOErrorExit(Display* dpy, void*) {
    std::fprintf(stderr, "X connection lost\n");
    ns::LockGuard lock(deadMutex);
    deadDisplays().insert(dpy);
}

void installHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        XSetErrorHandler(onXError);
        XSetIOErrorHandler(onIOError);
    });
}

} // namespace

std::string currentDisplayName() {
    const char* name = std::getenv("DISPLAY");
    return name ? name : "";
}

Display* openDisplay(const std::string& name) {
    installHandlers();
    if (name.empty())
        return nullptr;
    Display* dpy = XOpenDisplay(name.c_str());
    if (dpy)
        XSetIOErrorExitHandler(dpy, onIOErrorExit, nullptr);
    return dpy;
}

void closeDisplay(Display* dpy) {
    if (!dpy)
        return;
    // The mark is erased after closing, since closing can itself hit an I/O error and a later
    // connection may get the same address.
    XCloseDisplay(dpy);
    ns::LockGuard lock(deadMutex);
    deadDisplays().erase(dpy);
}

bool isDead(Display* dpy) {
    ns::LockGuard lock(deadMutex);
    return deadDisplays().count(dpy) != 0;
}

ErrorTrap::ErrorTrap(Display* dpy) : dpy_(dpy), outer_(currentTrap) {
    XSync(dpy_, False); // errors of earlier requests are not ours
    currentTrap = this;
}

ErrorTrap::~ErrorTrap() {
    // Errors arrive asynchronously, so pending ones are collected while this trap is still
    // current.
    if (!isDead(dpy_))
        XSync(dpy_, False);
    currentTrap = outer_;
}

bool ErrorTrap::failed() {
    if (isDead(dpy_))
        return true;
    XSync(dpy_, False);
    return error_ != 0 || isDead(dpy_);
}

bool ErrorTrap::record(Display* dpy, int code) {
    // Walks outwards past traps for other displays. The first error is kept, as later ones are
    // often its consequences.
    for (ErrorTrap* t = currentTrap; t; t = t->outer_) {
        if (t->dpy_ == dpy) {
            if (!t->error_)
                t->error_ = code;
            return true;
        }
    }
    return false;
}

} // namespace cgx
