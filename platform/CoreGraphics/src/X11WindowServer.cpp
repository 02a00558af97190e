/*
 * Lists displays and windows and takes their images from an X server, in the record format of the
 * CoreGraphics window calls. The queries hold mutex_ while they run and get their Display from
 * connection(), which reopens it when DISPLAY changes or the server has gone. Listings and images
 * are tried a second time if the connection died underway. Without an X server a synthetic display
 * is reported, while the window list and images are null. Per-window work runs under an ErrorTrap,
 * because windows belong to other clients and can disappear between two requests.
 */
#include "X11WindowServer.h"

#include "Utf8.h"
#include "X11Connection.h"
#include "X11Pixels.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xfixes.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace cgx {

namespace {

// Not an XID (those stay below 2^29), so it never collides with a real window.
constexpr CGWindowID kCursorWindowNumber = 0x20000001;
constexpr int kCursorWindowLayer = 2147483630;

struct Property {
    Atom type = None;
    int format = 0;
    std::vector<unsigned char> bytes; // 32-bit items are stored as longs, as Xlib returns them
    unsigned long items = 0;
};

// Gives nullopt when the request fails or the property does not exist; an existing but empty
// property gives a Property with no items. The length limit counts 32-bit units, so at most 4 MiB
// of the value is read.
std::optional<Property> getProperty(Display* dpy, Window w, Atom name) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, w, name, 0, 1 << 20, False, AnyPropertyType, &type, &format, &items, &after, &data) !=
            Success ||
        type == None) {
        if (data)
            XFree(data);
        return std::nullopt;
    }
    Property p;
    p.type = type;
    p.format = format;
    p.items = items;
    // Xlib hands out 32-bit items as C longs, so where long has 8 bytes, three items take 24 bytes
    // and not 12. Using 4 here would cut the copy short and make longs() read past its end.
    size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
    if (data) {
        p.bytes.assign(data, data + items * unit);
        XFree(data);
    }
    return p;
}

// Other formats give an empty vector, so callers need no format check of their own before looping.
std::vector<unsigned long> longs(const Property& p) {
    std::vector<unsigned long> out;
    if (p.format != 32)
        return out;
    for (unsigned long i = 0; i < p.items; ++i) {
        unsigned long v = 0;
        std::memcpy(&v, p.bytes.data() + i * sizeof(long), sizeof v);
        out.push_back(v);
    }
    return out;
}

std::string text(const Property& p) {
    return std::string(p.bytes.begin(), p.bytes.end());
}

// An unset variable means not denied, and the comparison is case-sensitive.
bool envDenied(const char* name) {
    const char* v = std::getenv(name);
    return v && (std::strcmp(v, "denied") == 0 || std::strcmp(v, "0") == 0 || std::strcmp(v, "false") == 0);
}

// Atom numbers belong to one server, so they are looked up anew for each listing and not kept
// across a reconnect.
struct Atoms {
    Atom netClientListStacking, netWmName, utf8String, netWmPid, netWmWindowType, typeDesktop, typeDock, wmState;
    explicit Atoms(Display* dpy) {
        netClientListStacking = XInternAtom(dpy, "_NET_CLIENT_LIST_STACKING", False);
        netWmName = XInternAtom(dpy, "_NET_WM_NAME", False);
        utf8String = XInternAtom(dpy, "UTF8_STRING", False);
        netWmPid = XInternAtom(dpy, "_NET_WM_PID", False);
        netWmWindowType = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE", False);
        typeDesktop = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE_DESKTOP", False);
        typeDock = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE_DOCK", False);
        wmState = XInternAtom(dpy, "WM_STATE", False);
    }
};

bool hasProperty(Display* dpy, Window w, Atom a) {
    return getProperty(dpy, w, a).has_value();
}

// Depth-first search for a descendant with WM_STATE. XQueryTree lists children bottom to top, so
// counting down tries the topmost first. A depth of 2 covers children and grandchildren; the call
// at depth 0 ends the recursion.
Window searchClient(Display* dpy, Window w, const Atoms& atoms, int depth) {
    if (depth == 0)
        return None;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    Window found = None;
    if (XQueryTree(dpy, w, &root, &parent, &children, &count)) {
        for (unsigned i = count; i-- > 0 && found == None;)
            found = hasProperty(dpy, children[i], atoms.wmState) ? children[i]
                                                                 : searchClient(dpy, children[i], atoms, depth - 1);
        if (children)
            XFree(children);
    }
    return found;
}

// With a reparenting window manager the top-level is a frame; the client below it carries WM_STATE.
Window findClient(Display* dpy, Window w, const Atoms& atoms) {
    if (hasProperty(dpy, w, atoms.wmState))
        return w;
    Window client = searchClient(dpy, w, atoms, 2);
    // A window without WM_STATE on itself or on the two levels below, such as an unmanaged popup,
    // stands for its own client.
    return client ? client : w;
}

// Front to back.
std::vector<Window> stacking(Display* dpy, Window root, const Atoms& atoms) {
    std::vector<Window> out;
    // The window manager's list is preferred even when empty; the root's children are used only if
    // the property is missing or has another format.
    if (auto p = getProperty(dpy, root, atoms.netClientListStacking); p && p->format == 32) {
        for (unsigned long v : longs(*p))
            out.push_back(Window(v));
    } else {
        Window r = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (XQueryTree(dpy, root, &r, &parent, &children, &count)) {
            out.assign(children, children + count);
            if (children)
                XFree(children);
        }
    }
    // Both sources are ordered bottom to top.
    std::reverse(out.begin(), out.end());
    return out;
}

// The client's own _NET_WM_PID comes first, then what the server knows through the X-Resource
// extension. The result is 0 when neither gives a pid.
long ownerPid(Display* dpy, Window client, const Atoms& atoms) {
    if (auto p = getProperty(dpy, client, atoms.netWmPid)) {
        auto v = longs(*p);
        if (!v.empty())
            return long(v[0]);
    }
    int event = 0, error = 0;
    if (XResQueryExtension(dpy, &event, &error)) {
        XResClientIdSpec spec{client, XRES_CLIENT_ID_PID_MASK};
        long count = 0;
        XResClientIdValue* values = nullptr;
        long pid = 0;
        if (XResQueryClientIds(dpy, 1, &spec, &count, &values) == Success) {
            // XResGetClientPid gives -1 for an entry that holds no pid, so the loop goes on to the
            // first positive one.
            for (long i = 0; i < count && pid <= 0; ++i)
                pid = long(XResGetClientPid(&values[i]));
            XResClientIdsDestroy(count, values);
        }
        if (pid > 0)
            return pid;
    }
    return 0;
}

// Tries the WM_CLASS class, then the process name under /proc, then settles for an empty string.
// The text comes from other programs and is sanitized because nlohmann::json by default throws
// when it serializes ill-formed UTF-8.
std::string ownerName(Display* dpy, Window client, long pid) {
    XClassHint hint{};
    if (XGetClassHint(dpy, client, &hint)) {
        std::string name = hint.res_class ? hint.res_class : "";
        if (hint.res_name)
            XFree(hint.res_name);
        if (hint.res_class)
            XFree(hint.res_class);
        if (!name.empty())
            return sanitizeUtf8(name);
    }
    if (pid > 0) {
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        if (std::getline(comm, name))
            return sanitizeUtf8(name);
    }
    return "";
}

// An empty or non-8-bit _NET_WM_NAME falls through to WM_NAME. That one is read as UTF-8 only when
// its type says so, and as Latin-1 otherwise.
std::string windowName(Display* dpy, Window client, const Atoms& atoms) {
    if (auto p = getProperty(dpy, client, atoms.netWmName); p && p->format == 8) {
        std::string t = sanitizeUtf8(text(*p));
        if (!t.empty())
            return t;
    }
    if (auto p = getProperty(dpy, client, XA_WM_NAME); p && p->format == 8)
        return p->type == atoms.utf8String ? sanitizeUtf8(text(*p)) : latin1ToUtf8(text(*p));
    return "";
}

bool isDesktopElement(Display* dpy, Window client, const Atoms& atoms) {
    if (auto p = getProperty(dpy, client, atoms.netWmWindowType))
        for (unsigned long a : longs(*p))
            if (Atom(a) == atoms.typeDesktop || Atom(a) == atoms.typeDock)
                return true;
    return false;
}

nlohmann::json bounds(long x, long y, long w, long h) {
    return nlohmann::json{{"X", x}, {"Y", y}, {"Width", w}, {"Height", h}};
}

// XQueryPointer returns False for a screen the pointer is not on, so the loop ends at the screen
// that has it. If none does, there is no record.
std::optional<nlohmann::json> cursorRecord(Display* dpy, const std::vector<cg::DisplayInfo>& displays) {
    for (const auto& d : displays) {
        Window root = RootWindow(dpy, d.xScreen), r = 0, child = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        if (!XQueryPointer(dpy, root, &r, &child, &rx, &ry, &wx, &wy, &mask))
            continue;
        // This size, with the hotspot at the corner, is used when XFixes or the cursor image is
        // not available. Otherwise the hotspot is subtracted to get the image's corner: on a
        // display starting at x 1920, a pointer at 100 with hotspot 4 gives X 2016.
        long w = 16, h = 16, hx = 0, hy = 0;
        int event = 0, error = 0;
        if (XFixesQueryExtension(dpy, &event, &error)) {
            if (XFixesCursorImage* img = XFixesGetCursorImage(dpy)) {
                w = img->width;
                h = img->height;
                hx = img->xhot;
                hy = img->yhot;
                XFree(img);
            }
        }
        nlohmann::json rec = {{kCGWindowNumber, kCursorWindowNumber},
                              {kCGWindowStoreType, 1},
                              {kCGWindowLayer, kCursorWindowLayer},
                              {kCGWindowBounds, bounds(long(d.bounds.origin.x) + rx - hx, ry - hy, w, h)},
                              {kCGWindowSharingState, 1},
                              {kCGWindowAlpha, 1.0},
                              {kCGWindowOwnerPID, 0},
                              {kCGWindowMemoryUsage, w * h * 4},
                              {kCGWindowOwnerName, "Window Server"},
                              {kCGWindowIsOnscreen, true}};
        // The cursor's name is readable only with the screen-recording permission.
        if (!envDenied("OVREL_SIM_SCREEN_CAPTURE"))
            rec[kCGWindowName] = "Cursor";
        return rec;
    }
    return std::nullopt;
}

} // namespace

cg::DisplayInfo syntheticDisplay() {
    size_t w = 1280, h = 720;
    if (const char* path = std::getenv("OVREL_CAPTURE_DEVICES")) {
        std::ifstream in(path);
        // With exceptions turned off, a missing or malformed file yields a discarded value, which
        // is not an object and so leaves the default size.
        auto config = nlohmann::json::parse(in, nullptr, false);
        // Whole numbers of pixels in 1..16384 only; anything else in the file leaves the default size.
        auto side = [](const nlohmann::json& d, const char* key) -> size_t {
            auto it = d.find(key);
            if (it == d.end() || !it->is_number_integer())
                return 0;
            // The parser stores non-negative integers as unsigned, so the signed path below is
            // left with negative ones. A result of 0 means unusable, which also rejects a literal
            // 0.
            if (it->is_number_unsigned())
                return it->get<std::uint64_t>() <= 16384 ? size_t(it->get<std::uint64_t>()) : 0;
            auto v = it->get<std::int64_t>();
            return v >= 1 && v <= 16384 ? size_t(v) : 0;
        };
        if (config.is_object()) {
            auto d = config.find("syntheticDisplay");
            // Both sides must be usable, or neither is taken: 1920 x 0 leaves 1280 x 720.
            if (d != config.end() && d->is_object() && side(*d, "width") && side(*d, "height")) {
                w = side(*d, "width");
                h = side(*d, "height");
            }
        }
    }
    cg::DisplayInfo info;
    info.id = 1;
    info.bounds = CGRectMake(0, 0, CGFloat(w), CGFloat(h));
    info.pixelWidth = w;
    info.pixelHeight = h;
    info.isMain = true;
    info.synthetic = true;
    return info;
}

// Lays the X screens side by side from left to right: widths of 1920 and 1280 give origins 0 and
// 1920. Ids are the screen number plus one, and imageOfDisplay relies on that to get back to the
// screen.
std::vector<cg::DisplayInfo> screenDisplays(Display* dpy) {
    std::vector<cg::DisplayInfo> out;
    double x = 0;
    for (int s = 0; s < ScreenCount(dpy); ++s) {
        cg::DisplayInfo d;
        d.id = CGDirectDisplayID(s + 1);
        d.pixelWidth = size_t(DisplayWidth(dpy, s));
        d.pixelHeight = size_t(DisplayHeight(dpy, s));
        d.bounds = CGRectMake(x, 0, CGFloat(d.pixelWidth), CGFloat(d.pixelHeight));
        d.isMain = s == 0;
        d.xScreen = s;
        x += CGFloat(d.pixelWidth);
        out.push_back(d);
    }
    return out;
}

X11WindowServer::X11WindowServer() = default;

X11WindowServer::~X11WindowServer() {
    closeDisplay(dpy_);
}

// Call with mutex_ held. Returns null when no server can be reached; dpy_ then stays null, so the
// next call tries to open it again.
Display* X11WindowServer::connection() {
    std::string name = currentDisplayName();
    // One round trip finds out whether the server behind the connection is still there: the screen sizes are
    // answered from what the connection learnt when it opened, also after its server went away and another
    // one took the name.
    if (dpy_ && name == name_ && !isDead(dpy_))
        XSync(dpy_, False);
    // Must follow the XSync above, since only that traffic reveals a dead server to isDead.
    if (dpy_ && (name != name_ || isDead(dpy_))) {
        closeDisplay(dpy_);
        dpy_ = nullptr;
        // A new Display may be allocated at the old address, and redirectForImages would then take
        // it for one already redirected.
        redirected_ = nullptr;
    }
    if (!dpy_) {
        dpy_ = openDisplay(name);
        name_ = name;
    }
    return dpy_;
}

std::vector<cg::DisplayInfo> X11WindowServer::displays() {
    ns::LockGuard lock(mutex_);
    Display* dpy = connection();
    if (!dpy)
        return {syntheticDisplay()};
    return screenDisplays(dpy);
}

std::optional<CGWindowInfoList> X11WindowServer::copyWindowInfo(CGWindowListOption option, CGWindowID relativeTo) {
    ns::LockGuard lock(mutex_);
    // A connection to a server that has gone (a new one may have the same name) is only found out on use: a
    // listing made while it died is incomplete, so it is made once more on a new connection, and never passed
    // on as the window list.
    for (int attempt = 0; attempt < 2; ++attempt) {
        Display* dpy = connection();
        if (!dpy)
            return std::nullopt;
        // The Display is checked again after the listing, because a connection that broke midway
        // makes the queries fail one by one and would look like a desktop with few windows.
        CGWindowInfoList list = listWindows(dpy, option, relativeTo);
        if (!isDead(dpy))
            return list;
    }
    return std::nullopt;
}

// Builds one front-to-back list with the cursor first, then cuts it down if the options are
// relative to a window. With several screens, the windows of screen 0 come before those of screen
// 1.
CGWindowInfoList X11WindowServer::listWindows(Display* dpy, CGWindowListOption option, CGWindowID relativeTo) {
    Atoms atoms(dpy);
    auto screens = screenDisplays(dpy);
    const bool denied = envDenied("OVREL_SIM_SCREEN_CAPTURE");
    const bool relative = option & (kCGWindowListOptionOnScreenAboveWindow | kCGWindowListOptionOnScreenBelowWindow |
                                    kCGWindowListOptionIncludingWindow);
    // Asking for windows above or below another implies on-screen ones; asking for just the window
    // itself does not, so an unmapped window can still be looked up.
    const bool onScreenOnly = option & (kCGWindowListOptionOnScreenOnly | kCGWindowListOptionOnScreenAboveWindow |
                                        kCGWindowListOptionOnScreenBelowWindow);

    CGWindowInfoList list;
    // The cursor lies above all windows, hence its place at the front. It is left out when only
    // the single window is wanted.
    if (!relative || (option & (kCGWindowListOptionOnScreenAboveWindow | kCGWindowListOptionOnScreenBelowWindow)))
        if (auto cursor = cursorRecord(dpy, screens))
            list.push_back(*cursor);

    for (const auto& screen : screens) {
        Window root = RootWindow(dpy, screen.xScreen);
        for (Window w : stacking(dpy, root, atoms)) {
            ErrorTrap trap(dpy); // a window may go away while we look at it
            XWindowAttributes a{};
            // InputOnly windows have no contents to show and are skipped.
            if (!XGetWindowAttributes(dpy, w, &a) || a.c_class != InputOutput)
                continue;
            bool viewable = a.map_state == IsViewable;
            if (onScreenOnly && !viewable)
                continue;
            Window client = findClient(dpy, w, atoms);
            if ((option & kCGWindowListExcludeDesktopElements) && isDesktopElement(dpy, client, atoms))
                continue;
            int x = 0, y = 0;
            Window child = 0;
            // The position is asked relative to the root, because a.x and a.y are relative to the
            // parent, which may be a window manager's frame.
            XTranslateCoordinates(dpy, w, root, 0, 0, &x, &y, &child);
            long pid = ownerPid(dpy, client, atoms);
            std::string owner = ownerName(dpy, client, pid);
            std::string name = windowName(dpy, client, atoms);
            // Checked after the last query for the window, so one destroyed halfway is dropped as
            // a whole instead of being listed with partly empty fields.
            if (trap.failed())
                continue;
            nlohmann::json rec = {{kCGWindowNumber, CGWindowID(w)},
                                  {kCGWindowStoreType, 1},
                                  {kCGWindowLayer, 0},
                                  {kCGWindowBounds, bounds(long(screen.bounds.origin.x) + x, y, a.width, a.height)},
                                  {kCGWindowSharingState, 1},
                                  {kCGWindowAlpha, 1.0},
                                  {kCGWindowOwnerPID, pid},
                                  {kCGWindowMemoryUsage, long(a.width) * long(a.height) * 4},
                                  {kCGWindowOwnerName, owner}};
            // When capture is denied, titles of other processes are withheld, while this process
            // still sees its own. The key is then absent, not empty.
            if (!name.empty() && (!denied || pid == long(getpid())))
                rec[kCGWindowName] = name;
            if (viewable)
                rec[kCGWindowIsOnscreen] = true;
            list.push_back(std::move(rec));
        }
    }

    if (!relative)
        return list;
    auto at = std::find_if(list.begin(), list.end(),
                           [&](const nlohmann::json& r) { return r[kCGWindowNumber].get<CGWindowID>() == relativeTo; });
    CGWindowInfoList out;
    // An unknown reference window gives an empty list, not nullopt, which is kept for a lost
    // connection.
    if (at == list.end())
        return out;
    size_t index = size_t(at - list.begin());
    for (size_t i = 0; i < list.size(); ++i) {
        // For the list cursor, A, B, C and reference B, index is 2: the above option keeps the
        // cursor and A, the below option keeps C, and the including option adds B itself.
        bool keep = (i < index && (option & kCGWindowListOptionOnScreenAboveWindow)) ||
                    (i > index && (option & kCGWindowListOptionOnScreenBelowWindow)) ||
                    (i == index && (option & kCGWindowListOptionIncludingWindow));
        if (keep)
            out.push_back(list[i]);
    }
    return out;
}

// With every top-level window drawn off-screen first (the server still shows them as before), a window's
// image is its own contents even where others cover it.
void X11WindowServer::redirectForImages(Display* dpy) {
    if (redirected_ == dpy)
        return;
    // Set before the attempt, so a server without the Composite extension is asked once per
    // connection and not for every image.
    redirected_ = dpy;
    int event = 0, error = 0, major = 0, minor = 2;
    if (!XCompositeQueryExtension(dpy, &event, &error) || !XCompositeQueryVersion(dpy, &major, &minor))
        return;
    ErrorTrap trap(dpy);
    for (int s = 0; s < ScreenCount(dpy); ++s)
        XCompositeRedirectSubwindows(dpy, RootWindow(dpy, s), CompositeRedirectAutomatic);
    (void)trap.failed();
}

CGImageRef X11WindowServer::createWindowImage(CGRect bounds, CGWindowListOption option, CGWindowID window,
                                              CGWindowImageOption) {
    // Only the single-window image at its own bounds is offered.
    if (!(option & kCGWindowListOptionIncludingWindow) || !CGRectIsNull(bounds) || window == kCGNullWindowID ||
        window >= (1u << 29))
        return nullptr;
    // Real window ids stay below 2^29, so the cursor's number from the listing, 2^29 + 1, has
    // already been turned away and gets no image.
    return imageOnLiveConnection([&](Display* dpy) OVREL_REQUIRES(mutex_) { return imageOfWindow(dpy, window); });
}

// Holds mutex_ during the whole callback, so the Display is not closed or replaced while the image
// is being read.
CGImageRef X11WindowServer::imageOnLiveConnection(const std::function<CGImageRef(Display*)>& imageOf) {
    ns::LockGuard lock(mutex_);
    // As for the listing: a connection found dead on use is replaced once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        Display* dpy = connection();
        if (!dpy)
            return nullptr;
        // A null image on a live connection is a final answer, for example for a closed window.
        // Only null together with a dead connection leads to the second attempt.
        if (CGImageRef image = imageOf(dpy); image || !isDead(dpy))
            return image;
    }
    return nullptr;
}

CGImageRef X11WindowServer::imageOfWindow(Display* dpy, CGWindowID window) {
    redirectForImages(dpy);
    ErrorTrap trap(dpy);
    XWindowAttributes a{};
    // XGetImage fails with BadMatch on a window that is not viewable, so such windows are turned
    // away first.
    if (!XGetWindowAttributes(dpy, Window(window), &a) || trap.failed() || a.map_state != IsViewable || a.width <= 0 ||
        a.height <= 0)
        return nullptr;
    Window root = a.root, child = 0;
    int rx = 0, ry = 0;
    if (!XTranslateCoordinates(dpy, Window(window), root, 0, 0, &rx, &ry, &child) || trap.failed())
        return nullptr;
    // Any client can make a viewable window of up to 32767 x 32767 pixels (4 GiB as RGBA): the image covers
    // at most the largest display's size from the window's top-left corner.
    int maxWidth = 0, maxHeight = 0;
    // Width and height are maximized separately: screens of 1920 x 1200 and 2560 x 1080 allow 2560
    // x 1200.
    for (int s = 0; s < ScreenCount(dpy); ++s) {
        maxWidth = std::max(maxWidth, DisplayWidth(dpy, s));
        maxHeight = std::max(maxHeight, DisplayHeight(dpy, s));
    }
    const int width = std::min(a.width, maxWidth), height = std::min(a.height, maxHeight);
    if (width <= 0 || height <= 0)
        return nullptr;
    // Only the part on the screen has contents; the rest stays transparent.
    int sw = a.screen->width, sh = a.screen->height;
    // XGetImage also fails if the rectangle reaches beyond the screen. A window of 800 x 600 at
    // (-100, 50) on a 1920 x 1080 screen gives x from 0 to 700 and y from 50 to 650. So 700 x 600
    // pixels are read from window position (100, 0) and stored from column 100 of the image.
    int x0 = std::max(rx, 0), y0 = std::max(ry, 0);
    int x1 = std::min(rx + width, sw), y1 = std::min(ry + height, sh);
    std::vector<std::uint8_t> rgba(size_t(width) * size_t(height) * 4, 0);
    // A window wholly outside the screen skips the read and yields a fully transparent image, not
    // null.
    if (x1 > x0 && y1 > y0) {
        XImage* img =
            XGetImage(dpy, Window(window), x0 - rx, y0 - ry, unsigned(x1 - x0), unsigned(y1 - y0), AllPlanes, ZPixmap);
        if (trap.failed() || !img) {
            if (img)
                XDestroyImage(img);
            return nullptr;
        }
        size_t stride = size_t(width) * 4;
        convertXImage(img, rgba.data() + size_t(y0 - ry) * stride + size_t(x0 - rx) * 4, stride, PixelOrder::RGBA);
        XDestroyImage(img);
    }
    return CGImageCreateRGBA(size_t(width), size_t(height), std::move(rgba));
}

CGImageRef X11WindowServer::createDisplayImage(CGDirectDisplayID display) {
    return imageOnLiveConnection([&](Display* dpy) OVREL_REQUIRES(mutex_) { return imageOfDisplay(dpy, display); });
}

CGImageRef X11WindowServer::imageOfDisplay(Display* dpy, CGDirectDisplayID display) {
    // Valid ids run from 1 to the number of screens; the 0 check also keeps display - 1 from
    // wrapping around.
    if (display == 0 || display > CGDirectDisplayID(ScreenCount(dpy)))
        return nullptr;
    int s = int(display - 1);
    unsigned w = unsigned(DisplayWidth(dpy, s)), h = unsigned(DisplayHeight(dpy, s));
    ErrorTrap trap(dpy);
    XImage* img = XGetImage(dpy, RootWindow(dpy, s), 0, 0, w, h, AllPlanes, ZPixmap);
    // Checked before the pixels are used; an image returned along with an error still has to be
    // freed.
    if (trap.failed() || !img) {
        if (img)
            XDestroyImage(img);
        return nullptr;
    }
    std::vector<std::uint8_t> rgba(size_t(w) * h * 4);
    convertXImage(img, rgba.data(), size_t(w) * 4, PixelOrder::RGBA);
    XDestroyImage(img);
    return CGImageCreateRGBA(w, h, std::move(rgba));
}

} // namespace cgx
