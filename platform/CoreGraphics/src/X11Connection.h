#pragma once
// Xlib connections that never take the process down: X protocol errors are trapped per thread, and an
// I/O error marks the connection dead instead of exiting.

#include <X11/Xlib.h>

#include <string>

namespace cgx {

// Null when the display cannot be opened.
Display* openDisplay(const std::string& name);
void closeDisplay(Display* dpy);
// True once the server connection broke; such a connection is only good for closeDisplay.
bool isDead(Display* dpy);
// The display name in effect (DISPLAY), empty when unset.
std::string currentDisplayName();

// Collects the X errors of requests made on this thread for dpy while it lives.
class ErrorTrap {
public:
    explicit ErrorTrap(Display* dpy);
    ~ErrorTrap();
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

    // Waits for the server to process everything sent so far; true when any of it failed.
    bool failed();
    int errorCode() const { return error_; }

    // Called by the error handler.
    static bool record(Display* dpy, int code);

private:
    Display* dpy_;
    int error_ = 0;
    ErrorTrap* outer_;
};

} // namespace cgx
