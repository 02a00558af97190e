/*
 * Finds windows through the window list and raises them over a separate X connection. The list
 * gives the front-to-back order, the owner and the window number, and that number is used directly
 * as the X window id. Each action fetches a new list before it opens its connection, and
 * successful raises and activations are noted in the journal. bundleIdentifierOfProcess and
 * activateApplication derive an identifier the same way, the WM_CLASS instance first and the
 * process's command name second, so what the first returns can be found by the second. A change to
 * one must be made in the other.
 */
#include "ScriptActions.h"

#include <CoreGraphics/CGWindow.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <fstream>
#include <vector>

namespace asx {

namespace {

// Does nothing unless the variable names a file. The file is opened, appended to and closed for
// each line, so a reader sees the line at once.
void journal(const std::string& line) {
    if (const char* path = std::getenv("OVREL_SIM_JOURNAL"))
        std::ofstream(path, std::ios::app) << line << "\n";
}

std::string textField(const nlohmann::json& record, const char* key) {
    auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A missing or non-integer field gives nothing, so the caller can skip the record instead of
// meeting a JSON exception.
std::optional<unsigned long> numberField(const nlohmann::json& record, const char* key) {
    auto it = record.find(key);
    if (it == record.end() || !it->is_number_integer())
        return std::nullopt;
    return it->get<unsigned long>();
}

// The window list also opens the window server's own connection first, which installs the X error handlers
// that keep a failed request from ending the process; our connection below relies on them.
std::optional<CGWindowInfoList> onScreenWindows() {
    return CGWindowListCopyWindowInfo(kCGWindowListOptionOnScreenOnly | kCGWindowListExcludeDesktopElements,
                                      kCGNullWindowID);
}

// Owns one X connection for the length of a scope. get() is null when DISPLAY is unset or the
// server can't be reached, so callers test it before use. Copying is ruled out because two owners
// would close the same display twice.
class Connection {
public:
    Connection() {
        if (const char* name = std::getenv("DISPLAY"))
            dpy_ = XOpenDisplay(name);
    }
    ~Connection() {
        if (dpy_)
            XCloseDisplay(dpy_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Display* get() const { return dpy_; }

private:
    Display* dpy_ = nullptr;
};

// WM_CLASS instance of the window or, under a reparenting window manager, of the client inside its frame.
std::string classInstance(Display* dpy, Window w, int depth = 2) {
    XClassHint hint{};
    if (XGetClassHint(dpy, w, &hint)) {
        std::string instance = hint.res_name ? hint.res_name : "";
        if (hint.res_name)
            XFree(hint.res_name);
        if (hint.res_class)
            XFree(hint.res_class);
        return instance;
    }
    // With the default depth of 2 the search covers the window, its children and its
    // grandchildren; the first non-empty instance ends it.
    if (depth == 0)
        return "";
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    std::string found;
    if (XQueryTree(dpy, w, &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count && found.empty(); ++i)
            found = classInstance(dpy, children[i], depth - 1);
        if (children)
            XFree(children);
    }
    return found;
}

// Linux keeps at most 15 characters of the name in comm, so a longer program name comes back cut
// short.
std::optional<std::string> commandName(long pid) {
    if (pid <= 0)
        return std::nullopt;
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (!in || !std::getline(in, name))
        return std::nullopt;
    return name;
}

bool supportsActiveWindow(Display* dpy, Window root) {
    // Passing True looks the atoms up without creating them. If either is unknown to the server,
    // no window manager can have announced activation.
    Atom supported = XInternAtom(dpy, "_NET_SUPPORTED", True);
    Atom active = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", True);
    if (supported == None || active == None)
        return false;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    bool found = false;
    if (XGetWindowProperty(dpy, root, supported, 0, 4096, False, XA_ATOM, &type, &format, &items, &after, &data) ==
            Success &&
        data && format == 32) {
        // Xlib hands over format 32 data as an array of long, whatever the width of long, so it
        // can be read as Atom values.
        auto* atoms = reinterpret_cast<Atom*>(data);
        for (unsigned long i = 0; i < items && !found; ++i)
            found = atoms[i] == active;
    }
    if (data)
        XFree(data);
    return found;
}

// Raises and focuses one top-level window. With a window manager that offers activation, it is asked to do
// so; without one the window is raised directly.
void raise(Display* dpy, Window w) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(dpy, w, &a))
        return; // gone since it was listed
    if (supportsActiveWindow(dpy, a.root)) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = 2; // from a pager, so the request is honoured
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(dpy, a.root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    }
    // This is sent whether or not a window manager was asked above.
    XRaiseWindow(dpy, w);
    // Focusing a window that is not viewable is a BadMatch error in X, so an unmapped one is
    // raised without focus.
    if (a.map_state == IsViewable)
        XSetInputFocus(dpy, w, RevertToParent, CurrentTime);
    // Waits until the server has handled the requests, so without a window manager the next window
    // list already shows the new order.
    XSync(dpy, False);
}

} // namespace

ActionResult raiseWindow(const std::string& addressedTo, const std::string& owner,
                         const std::optional<std::string>& window) {
    auto list = onScreenWindows();
    if (!list)
        return {std::nullopt, addressedTo + " got an error: Connection is invalid."};
    // Tells the two System Events failures apart: no such process, or a process without the wanted
    // window.
    bool ownerSeen = false;
    for (const auto& record : *list) {
        if (textField(record, kCGWindowOwnerName) != owner)
            continue;
        ownerSeen = true;
        if (window && textField(record, kCGWindowName) != *window)
            continue;
        auto number = numberField(record, kCGWindowNumber);
        // X resource ids fit in 29 bits, so a number from 536870912 up can't be a window.
        if (!number || *number >= (1u << 29)) // the cursor is no window to raise
            continue;
        Connection connection;
        if (!connection.get())
            return {std::nullopt, addressedTo + " got an error: Connection is invalid."};
        raise(connection.get(), Window(*number));
        journal("appleScript raise " + std::to_string(*number));
        // The list runs front to back, so the first match is the frontmost one and the search ends
        // here. Success carries neither a value nor an error.
        return {};
    }
    std::string what = window ? "window \"" + *window + "\"" : std::string("window 1");
    if (addressedTo == "System Events")
        return {std::nullopt, ownerSeen
                                  ? "System Events got an error: Can’t get " + what + " of process \"" + owner + "\"."
                                  : "System Events got an error: Can’t get process \"" + owner + "\"."};
    return {std::nullopt, addressedTo + " got an error: Can’t get " + what + "."};
}

ActionResult bundleIdentifierOfProcess(long pid) {
    // Off-screen windows count here too. Without a list or a connection, the command name below
    // can still answer.
    if (auto list = CGWindowListCopyWindowInfo(kCGWindowListOptionAll, kCGNullWindowID)) {
        Connection connection;
        for (const auto& record : *list) {
            auto owner = numberField(record, kCGWindowOwnerPID);
            auto number = numberField(record, kCGWindowNumber);
            if (!connection.get() || !owner || !number || long(*owner) != pid)
                continue;
            std::string instance = classInstance(connection.get(), Window(*number));
            if (!instance.empty())
                return {instance, std::nullopt};
        }
    }
    if (auto name = commandName(pid))
        return {*name, std::nullopt};
    return {std::nullopt,
            "System Events got an error: Can’t get process 1 whose unix id = " + std::to_string(pid) + "."};
}

ActionResult activateApplication(const std::string& bundleIdentifier) {
    auto list = onScreenWindows();
    Connection connection;
    std::vector<Window> windows; // front to back
    if (list && connection.get()) {
        for (const auto& record : *list) {
            auto number = numberField(record, kCGWindowNumber);
            if (!number || *number >= (1u << 29)) // the cursor is no window of ours to raise
                continue;
            std::string instance = classInstance(connection.get(), Window(*number));
            auto owner = numberField(record, kCGWindowOwnerPID);
            // The command name is compared only for a window without an instance; one that has an
            // instance is judged by that alone.
            bool matches = instance.empty() ? owner && commandName(long(*owner)) == bundleIdentifier
                                            : instance == bundleIdentifier;
            if (matches)
                windows.push_back(Window(*number));
        }
    }
    if (windows.empty())
        return {std::nullopt, "Unable to find application with bundle identifier " + bundleIdentifier};
    // Raising from back to front keeps the order: with A before B, B is raised first and A second,
    // which leaves A on top and focused.
    for (auto it = windows.rbegin(); it != windows.rend(); ++it)
        raise(connection.get(), *it);
    journal("appleScript activate " + bundleIdentifier);
    return {std::string(), std::nullopt};
}

} // namespace asx
