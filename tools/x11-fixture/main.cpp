// ovrel-x11-fixture: opens one window with the properties a test asks for, prints its XID and "ready",
// then obeys line commands on stdin (each answered "ok" once the server has processed it) until stdin
// closes or SIGTERM arrives.
//
//   --title T          _NET_WM_NAME (UTF-8) and WM_NAME
//   --raw-title-hex H  _NET_WM_NAME set to these raw bytes (for invalid UTF-8), WM_NAME left out
//   --latin1-title-hex H  only WM_NAME, set to these raw Latin-1 bytes
//   --class C --instance I  WM_CLASS
//   --size WxH --pos X,Y --color RRGGBB --screen N
//   --type normal|desktop|dock   _NET_WM_WINDOW_TYPE
//   --pid N            _NET_WM_PID (default: this process; -1 leaves it out)
//   --unmapped         create but do not map
//   --animate FPS      draw a moving bar and a frame counter FPS times a second
//   --no-window        only pointer control
//
// Commands: "move X Y" (pointer, on the window's screen), "press B", "release B", "click B",
// "raise", "lower", "map", "unmap", "destroy", "title T", "cursor N" (the window's cursor: glyph N of the
// cursor font), "sync".
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Written by the SIGTERM handler and read by the loop in main. This is the type that standard C++
// lets a signal handler store to, so the handler does nothing beyond this one assignment.
volatile sig_atomic_t stopRequested = 0;

// Each has flag tells an option that was given from one left out, so an empty title can still be
// set. The raw strings may hold zero bytes, because their length travels with them.
struct Options {
    std::string title;
    bool hasTitle = false;
    std::string rawTitle;
    bool hasRawTitle = false;
    std::string latin1Title;
    bool hasLatin1Title = false;
    std::string className = "OvrelFixture";
    std::string instance = "ovrel-fixture";
    int width = 320, height = 240, x = 0, y = 0;
    unsigned long color = 0x3366cc;
    // A negative value selects the display's default screen.
    int screen = -1;
    std::string type = "normal";
    // -2 stands for this process's own pid. Other negative values leave the property out, which is
    // how -1 works.
    long pid = -2;
    bool unmapped = false;
    double animateFps = 0;
    bool noWindow = false;
};

// Turns two digits at a time into one byte, so "c3a9" gives the bytes C3 A9. A leftover odd digit
// is dropped, and digits that are not hex raise no error.
std::string fromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(char(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
    return out;
}

// Also ends the run when the display or screen is unusable. Its calls all come before the XID and
// "ready" are printed, so a failed start shows up as exit status 2 with nothing on stdout.
[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr, "ovrel-x11-fixture: %s\n", why);
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Captures the loop index by reference, so taking a value also moves the loop past it. The
        // next argument is taken whatever it looks like, even if it begins with "--".
        auto next = [&]() -> std::string {
            if (i + 1 >= argc)
                usage(("missing value for " + a).c_str());
            return argv[++i];
        };
        if (a == "--title") {
            o.title = next();
            o.hasTitle = true;
        } else if (a == "--raw-title-hex") {
            o.rawTitle = fromHex(next());
            o.hasRawTitle = true;
        } else if (a == "--latin1-title-hex") {
            o.latin1Title = fromHex(next());
            o.hasLatin1Title = true;
        } else if (a == "--class") {
            o.className = next();
        } else if (a == "--instance") {
            o.instance = next();
        } else if (a == "--size") {
            // Both numbers must convert: "640x480" yields 2 and passes, while "640" yields 1 and
            // is refused.
            if (std::sscanf(next().c_str(), "%dx%d", &o.width, &o.height) != 2)
                usage("bad --size");
        } else if (a == "--pos") {
            if (std::sscanf(next().c_str(), "%d,%d", &o.x, &o.y) != 2)
                usage("bad --pos");
        } else if (a == "--color") {
            o.color = std::strtoul(next().c_str(), nullptr, 16);
        } else if (a == "--screen") {
            o.screen = std::atoi(next().c_str());
        } else if (a == "--type") {
            o.type = next();
        } else if (a == "--pid") {
            o.pid = std::atol(next().c_str());
        } else if (a == "--unmapped") {
            o.unmapped = true;
        } else if (a == "--animate") {
            o.animateFps = std::atof(next().c_str());
        } else if (a == "--no-window") {
            o.noWindow = true;
        } else {
            usage(("unknown option " + a).c_str());
        }
    }
    return o;
}

// Both properties get the same bytes with an explicit length, so no terminator is stored and an
// empty title becomes a zero-length property. Used at start-up and again by the "title" command.
void setTitle(Display* dpy, Window w, const std::string& title) {
    Atom netName = XInternAtom(dpy, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    XChangeProperty(dpy, w, netName, utf8, 8, PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()),
                    int(title.size()));
    XChangeProperty(dpy, w, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), int(title.size()));
}

// Seconds on the monotonic clock, so that setting the system time cannot stall or rush the frame
// schedule.
double now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

} // namespace

int main(int argc, char** argv) {
    Options o = parse(argc, argv);
    signal(SIGTERM, [](int) { stopRequested = 1; });
    // If the reader of stdout goes away, writes fail with an error instead of killing the process,
    // and the loop carries on until stdin closes.
    signal(SIGPIPE, SIG_IGN);

    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy)
        usage("cannot open display");
    int screen = o.screen >= 0 ? o.screen : DefaultScreen(dpy);
    // Must come before RootWindow, which indexes the display's screen array without a range check.
    if (screen >= ScreenCount(dpy))
        usage("no such screen");
    Window root = RootWindow(dpy, screen);

    // Zero means "no window": with --no-window, and again after "destroy". Drawing and the window
    // commands test it, and it is printed as 0 when no window was made.
    Window win = 0;
    GC gc = nullptr;
    if (!o.noWindow) {
        win = XCreateSimpleWindow(dpy, root, o.x, o.y, unsigned(o.width), unsigned(o.height), 0, 0, o.color);
        XSelectInput(dpy, win, ExposureMask | StructureNotifyMask);
        XSizeHints hints{};
        // Marks position and size as chosen by the user, which window managers commonly honour
        // instead of placing the window themselves.
        hints.flags = USPosition | USSize;
        hints.x = o.x;
        hints.y = o.y;
        hints.width = o.width;
        hints.height = o.height;
        XSetWMNormalHints(dpy, win, &hints);
        if (o.hasTitle)
            setTitle(dpy, win, o.title);
        // Runs after setTitle, so with both options given these bytes replace _NET_WM_NAME while
        // WM_NAME keeps the --title text. The Latin-1 option below likewise overrides WM_NAME
        // alone.
        if (o.hasRawTitle)
            XChangeProperty(dpy, win, XInternAtom(dpy, "_NET_WM_NAME", False), XInternAtom(dpy, "UTF8_STRING", False),
                            8, PropModeReplace, reinterpret_cast<const unsigned char*>(o.rawTitle.data()),
                            int(o.rawTitle.size()));
        if (o.hasLatin1Title)
            XChangeProperty(dpy, win, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(o.latin1Title.data()), int(o.latin1Title.size()));
        // WM_CLASS is two strings in one property, instance first, each with its own terminating
        // zero. Instance "a" and class "B" make four bytes.
        std::vector<char> classHint;
        classHint.insert(classHint.end(), o.instance.begin(), o.instance.end());
        classHint.push_back('\0');
        classHint.insert(classHint.end(), o.className.begin(), o.className.end());
        classHint.push_back('\0');
        XChangeProperty(dpy, win, XA_WM_CLASS, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(classHint.data()), int(classHint.size()));
        long pid = o.pid == -2 ? long(getpid()) : o.pid;
        if (pid >= 0) {
            // Xlib takes format 32 data as an array of C long, even where long has 64 bits, so a
            // 32-bit variable here would be read past its end.
            unsigned long value = static_cast<unsigned long>(pid);
            XChangeProperty(dpy, win, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&value), 1);
        }
        // Values other than "desktop" and "dock", misspelt ones included, fall back to NORMAL.
        std::string typeAtom = "_NET_WM_WINDOW_TYPE_" + std::string(o.type == "desktop" ? "DESKTOP"
                                                                    : o.type == "dock"  ? "DOCK"
                                                                                        : "NORMAL");
        Atom type = XInternAtom(dpy, typeAtom.c_str(), False);
        XChangeProperty(dpy, win, XInternAtom(dpy, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&type), 1);
        gc = XCreateGC(dpy, win, 0, nullptr);
        // Mapping comes last so that a window manager finds the properties already in place when
        // it first handles the window.
        if (!o.unmapped)
            XMapRaised(dpy, win);
    }
    // Waits until the server has handled the setup, so another client can use the XID as soon as
    // it reads it.
    XSync(dpy, False);
    std::printf("%lu\nready\n", static_cast<unsigned long>(win));
    std::fflush(stdout);

    long frame = 0;
    double nextFrame = now();
    std::string pending;
    while (!stopRequested) {
        // Without animation the loop wakes at least five times a second, which bounds the delay if
        // SIGTERM lands just before poll.
        int timeoutMs = 200;
        if (o.animateFps > 0 && win) {
            double wait = nextFrame - now();
            // The extra millisecond makes up for truncation: a wait of 0.0004 s becomes 1 ms, not
            // 0, so the loop does not spin until the frame is due.
            timeoutMs = wait <= 0 ? 0 : int(wait * 1000) + 1;
        }
        pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (poll(fds, 2, timeoutMs) < 0 && errno != EINTR)
            break;
        // Events are read and thrown away. Left unread, they would keep the connection readable
        // and make poll return at once.
        while (XPending(dpy)) {
            XEvent ev;
            XNextEvent(dpy, &ev);
        }
        if (o.animateFps > 0 && win && now() >= nextFrame) {
            // A bar moving across the window and the frame number, so every frame differs.
            XSetForeground(dpy, gc, o.color);
            // Repainting the background wipes the previous bar and number.
            XFillRectangle(dpy, win, gc, 0, 0, unsigned(o.width), unsigned(o.height));
            XSetForeground(dpy, gc, 0xffffff);
            // At width 320 the bar steps 8 pixels and wraps at 304, so frame 37 is at 296 and
            // frame 38 is back at 0. Widths of 16 or less use modulus 1, which avoids dividing by
            // zero and pins the bar at 0.
            int barX = int(frame * 8 % (o.width > 16 ? o.width - 16 : 1));
            XFillRectangle(dpy, win, gc, barX, 0, 16, unsigned(o.height));
            std::string text = "frame " + std::to_string(frame);
            XSetForeground(dpy, gc, 0x000000);
            XDrawString(dpy, win, gc, 10, 20, text.c_str(), int(text.size()));
            XFlush(dpy);
            ++frame;
            // Stepping from the planned time keeps small delays from adding up. After a long stall
            // the plan restarts from now: at 10 FPS, a frame due at 5.0 but drawn at 5.35 gives
            // 5.1, which is moved up to about 5.35, so missed frames are skipped rather than drawn
            // in a burst.
            nextFrame += 1.0 / o.animateFps;
            if (nextFrame < now())
                nextFrame = now();
        }
        // A closed pipe may report POLLHUP without POLLIN. Testing both lets the read below see
        // end of input and leave the loop.
        if (!(fds[1].revents & (POLLIN | POLLHUP)))
            continue;
        char buf[512];
        ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0)
            break;
        // One read may bring part of a line or several lines. The unfinished tail waits here for
        // the next read and is dropped if input ends first.
        pending.append(buf, size_t(n));
        size_t eol;
        while ((eol = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, eol);
            pending.erase(0, eol + 1);
            std::istringstream in(line);
            std::string cmd;
            in >> cmd;
            if (cmd == "move") {
                int px = 0, py = 0;
                in >> px >> py;
                // With the root as destination, the coordinates are absolute on the window's
                // screen, not relative to the window.
                XWarpPointer(dpy, None, root, 0, 0, 0, 0, px, py);
            } else if (cmd == "press" || cmd == "release" || cmd == "click") {
                // Stays 1 when no number follows, so a bare "click" uses button 1.
                unsigned button = 1;
                in >> button;
                if (cmd != "release")
                    XTestFakeButtonEvent(dpy, button, True, CurrentTime);
                // Pushes the press to the server before the pause. Otherwise press and release
                // could sit in the output buffer and go out together, with no 50 ms between them.
                XSync(dpy, False);
                if (cmd == "click") {
                    usleep(50 * 1000);
                    XTestFakeButtonEvent(dpy, button, False, CurrentTime);
                } else if (cmd == "release") {
                    XTestFakeButtonEvent(dpy, button, False, CurrentTime);
                }
            } else if (cmd == "raise" && win) {
                XRaiseWindow(dpy, win);
            } else if (cmd == "lower" && win) {
                XLowerWindow(dpy, win);
            } else if (cmd == "map" && win) {
                XMapRaised(dpy, win);
            } else if (cmd == "unmap" && win) {
                XUnmapWindow(dpy, win);
            } else if (cmd == "destroy" && win) {
                XDestroyWindow(dpy, win);
                // Stops the animation and turns later window commands into no-ops that still get
                // "ok". Using the dead XID would raise an X error, which by default ends the
                // process.
                win = 0;
            } else if (cmd == "cursor" && win) {
                // A glyph of the standard cursor font (X11/cursorfont.h), e.g. 34 for the crosshair.
                unsigned shape = 0;
                in >> shape;
                // Cursor font glyphs come in pairs, an even shape followed by its mask. Clearing
                // the low bit turns 35 into 34, so a mask is not picked as the shape.
                Cursor c = XCreateFontCursor(dpy, shape & ~1u);
                XDefineCursor(dpy, win, c);
                // Drops just this client's handle; the server keeps the cursor for as long as the
                // window uses it.
                XFreeCursor(dpy, c);
            } else if (cmd == "title" && win) {
                std::string rest;
                // Skips the blanks after the command word and keeps those inside the title. A bare
                // "title" sets an empty one.
                std::getline(in >> std::ws, rest);
                setTitle(dpy, win, rest);
            }
            // Reached for unknown commands too, and it is all that "sync" does, having no branch
            // of its own. The round trip has to precede "ok", since that reply promises the server
            // is done.
            XSync(dpy, False);
            std::printf("ok\n");
            std::fflush(stdout);
        }
    }
    if (gc)
        XFreeGC(dpy, gc);
    XCloseDisplay(dpy);
    return 0;
}
