/*
 * Runs window listing and window capture against real X servers, with small client programs
 * supplying windows of known title, place and colour. Most checks follow one path: start a client,
 * take its window id, list or capture through the public calls, then compare records or single
 * pixels with what the client was told to show. Clients must start after the server and stay alive
 * while their window is examined, so object lifetimes are part of each test. Stacking follows
 * creation order, with later windows in front, until one is raised.
 */
#include <CoreGraphics/CoreGraphics.h>

#include <x11fixture/X11TestSupport.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

namespace {

using nlohmann::json;

// Drops the records owned by the window server, so that order checks see client windows only. The
// default of "" lets a record without an owner name through instead of throwing.
std::vector<json> withoutCursor(const CGWindowInfoList& list) {
    std::vector<json> out;
    for (const auto& w : list)
        if (w.value(kCGWindowOwnerName, "") != "Window Server")
            out.push_back(w);
    return out;
}

std::vector<CGWindowID> numbers(const std::vector<json>& list) {
    std::vector<CGWindowID> out;
    for (const auto& w : list)
        out.push_back(w[kCGWindowNumber].get<CGWindowID>());
    return out;
}

// The result points into `list`, so it is valid only while that list lives and is not assigned
// again. Null means the id is not listed.
const json* find(const CGWindowInfoList& list, unsigned long id) {
    for (const auto& w : list)
        if (w[kCGWindowNumber].get<unsigned long>() == id)
            return &w;
    return nullptr;
}

// GoogleTest builds a new fixture object for each test, so each gets its own two-screen server. As
// a member, the server outlives the clients declared in the test body.
class WindowList : public ::testing::Test {
protected:
    x11test::XvfbServer server{{"1024x768x24", "640x480x24"}};
};

TEST_F(WindowList, FrontToBackWithTheirFieldsAndFilters) {
    // The process id is made up, so finding 4242 in the record shows that it came from the
    // window's property and not from the real client.
    x11test::Fixture back({"--title", "Back window", "--class", "BackApp", "--size", "300x200", "--pos", "10,20",
                           "--color", "ff0000", "--pid", "4242"});
    x11test::Fixture front({"--title", "Front window", "--class", "FrontApp", "--size", "200x150", "--pos", "50,60"});
    x11test::Fixture hidden({"--title", "Hidden", "--unmapped"});
    x11test::Fixture dock({"--title", "Dock", "--type", "dock", "--size", "1024x30"});
    x11test::Fixture other({"--title", "Other screen", "--screen", "1", "--pos", "5,6", "--size", "100x90"});

    auto list = CGWindowListCopyWindowInfo(kCGWindowListOptionOnScreenOnly | kCGWindowListExcludeDesktopElements,
                                           kCGNullWindowID);
    ASSERT_TRUE(list);
    // Screen 0 front to back, then screen 1.
    EXPECT_EQ(
        numbers(withoutCursor(*list)),
        (std::vector<CGWindowID>{CGWindowID(front.window()), CGWindowID(back.window()), CGWindowID(other.window())}));

    // Points into the current list and must not be used after `list` is assigned again below.
    const json* b = find(*list, back.window());
    ASSERT_TRUE(b);
    EXPECT_EQ((*b)[kCGWindowOwnerPID], 4242);
    EXPECT_EQ((*b)[kCGWindowOwnerName], "BackApp");
    EXPECT_EQ((*b)[kCGWindowName], "Back window");
    EXPECT_EQ((*b)[kCGWindowLayer], 0);
    EXPECT_EQ((*b)[kCGWindowIsOnscreen], true);
    EXPECT_EQ((*b)[kCGWindowBounds], (json{{"X", 10}, {"Y", 20}, {"Width", 300}, {"Height", 200}}));
    // Four bytes for each pixel: 300 * 200 * 4 = 240000.
    EXPECT_EQ((*b)[kCGWindowMemoryUsage], 300 * 200 * 4);
    // The second screen lies right of the first.
    EXPECT_EQ((*find(*list, other.window()))[kCGWindowBounds],
              (json{{"X", 1024 + 5}, {"Y", 6}, {"Width", 100}, {"Height", 90}}));
    // Without an explicit PID property the owner comes from the X server's client record.
    EXPECT_EQ((*find(*list, front.window()))[kCGWindowOwnerPID], front.pid());

    // Raising changes the order.
    back.command("raise");
    list = CGWindowListCopyWindowInfo(17, kCGNullWindowID);
    auto order = numbers(withoutCursor(*list));
    // Stops the test here if windows are missing, since the next lines index the first two
    // entries.
    ASSERT_GE(order.size(), 2u);
    EXPECT_EQ(order[0], CGWindowID(back.window()));
    EXPECT_EQ(order[1], CGWindowID(front.window()));

    // All windows include the unmapped one, without the on-screen flag; desktop elements only on request.
    auto all = CGWindowListCopyWindowInfo(kCGWindowListOptionAll, kCGNullWindowID);
    ASSERT_TRUE(all);
    ASSERT_TRUE(find(*all, hidden.window()));
    EXPECT_FALSE(find(*all, hidden.window())->contains(kCGWindowIsOnscreen));
    EXPECT_TRUE(find(*all, dock.window()));
    EXPECT_FALSE(find(*list, dock.window()));
    EXPECT_FALSE(find(*list, hidden.window()));

    // One window by itself.
    auto single = CGWindowListCopyWindowInfo(kCGWindowListOptionIncludingWindow, CGWindowID(front.window()));
    ASSERT_TRUE(single);
    // The cursor is not filtered out here, so the comparison also shows that asking for one window
    // adds no cursor record.
    EXPECT_EQ(numbers(*single), std::vector<CGWindowID>{CGWindowID(front.window())});
}

TEST_F(WindowList, CursorRecordAndWithheldNamesFollowTheScreenPermission) {
    x11test::Fixture window({"--title", "Secret", "--size", "200x200"});
    auto hasCursor = [](const CGWindowInfoList& list) {
        return std::any_of(list.begin(), list.end(), [](const json& w) {
            return w.value(kCGWindowName, "") == "Cursor" && w.value(kCGWindowOwnerName, "") == "Window Server";
        });
    };
    auto list = CGWindowListCopyWindowInfo(kCGWindowListExcludeDesktopElements, kCGNullWindowID);
    ASSERT_TRUE(list);
    EXPECT_TRUE(hasCursor(*list));
    EXPECT_EQ((*find(*list, window.window()))[kCGWindowName], "Secret");

    // Set after a successful listing in the same process, so the permission has to be looked up
    // again for each call. It is unset before the assertions, because a failed ASSERT returns at
    // once and would leave it denied for later tests.
    setenv("OVREL_SIM_SCREEN_CAPTURE", "denied", 1);
    list = CGWindowListCopyWindowInfo(kCGWindowListExcludeDesktopElements, kCGNullWindowID);
    unsetenv("OVREL_SIM_SCREEN_CAPTURE");
    ASSERT_TRUE(list);
    EXPECT_FALSE(hasCursor(*list));
    // The key is left out altogether, not set to an empty string. The owner name is still given.
    EXPECT_FALSE(find(*list, window.window())->contains(kCGWindowName));
    EXPECT_EQ((*find(*list, window.window()))[kCGWindowOwnerName], "OvrelFixture");
}

TEST_F(WindowList, TitlesAreValidUtf8) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> name;
    } cases[] = {
        {{"--title", "Caf\xC3\xA9 \xF0\x9F\x8E\xA4"}, "Caf\xC3\xA9 \xF0\x9F\x8E\xA4"},
        {{"--raw-title-hex", "4f4bff80"}, "OK\xEF\xBF\xBD\xEF\xBF\xBD"},
        {{"--latin1-title-hex", "636166e9"}, "caf\xC3\xA9"},
        {{"--title", ""}, std::nullopt},
    };
    // The raw title 4f 4b ff 80 is "OK" plus two bytes that cannot begin a character, hence two
    // replacement marks. The Latin-1 title ends in e9, which is converted to C3 A9 instead of
    // being replaced. An empty title gives a record with no name key.
    for (const auto& c : cases) {
        x11test::Fixture f(c.args);
        auto list = CGWindowListCopyWindowInfo(kCGWindowListOptionIncludingWindow, CGWindowID(f.window()));
        ASSERT_TRUE(list);
        // Also guards front(), which must not be called on an empty list.
        ASSERT_EQ(list->size(), 1u);
        const json& w = list->front();
        EXPECT_NO_THROW((void)w.dump());
        if (c.name)
            EXPECT_EQ(w.value(kCGWindowName, "<none>"), *c.name);
        else
            EXPECT_FALSE(w.contains(kCGWindowName)) << w.dump();
    }
}

TEST_F(WindowList, WindowImageHasTheWindowsPixels) {
    x11test::Fixture window({"--size", "160x120", "--pos", "40,30", "--color", "336699"});
    auto image = CGWindowListCreateImage(CGRectNull, kCGWindowListOptionIncludingWindow, CGWindowID(window.window()),
                                         kCGWindowImageBoundsIgnoreFraming);
    ASSERT_TRUE(image);
    ASSERT_EQ(CGImageGetWidth(image), 160u);
    ASSERT_EQ(CGImageGetHeight(image), 120u);
    // Counts wrong pixels so that a bad image gives one failure, not up to 160 * 120 = 19200 of
    // them.
    size_t off = 0;
    for (size_t i = 0; i < image->rgba.size(); i += 4)
        off += image->rgba[i] != 0x33 || image->rgba[i + 1] != 0x66 || image->rgba[i + 2] != 0x99 ||
               image->rgba[i + 3] != 0xff;
    EXPECT_EQ(off, 0u);

    // Covered by another window: still its own colour.
    x11test::Fixture cover({"--size", "100x100", "--pos", "60,50", "--color", "ff00ff"});
    image = CGWindowListCreateImage(CGRectNull, kCGWindowListOptionIncludingWindow, CGWindowID(window.window()), 1);
    ASSERT_TRUE(image);
    // Pixel (50, 50) of a window placed at (40, 30) is at (90, 80) on the screen. The cover spans
    // 60..160 across and 50..150 down, so this pixel is hidden there.
    const auto* covered = &image->rgba[(50 * 160 + 50) * 4];
    EXPECT_EQ(covered[0], 0x33);
    EXPECT_EQ(covered[1], 0x66);
    EXPECT_EQ(covered[2], 0x99);
    // The screen itself still shows what is in front.
    auto screen = CGDisplayCreateImage(1);
    ASSERT_TRUE(screen);
    // Rows are 1024 pixels wide here, the width of display 1. Green 0x00 and red 0xff tell the
    // cover from the window beneath, which has 0x66 and 0x33.
    EXPECT_EQ(screen->rgba[(100 * 1024 + 100) * 4 + 1], 0x00) << "magenta cover at (100, 100)";
    EXPECT_EQ(screen->rgba[(100 * 1024 + 100) * 4 + 0], 0xff);

    // Partly off the screen: full size, the visible part filled.
    x11test::Fixture edge({"--size", "100x100", "--pos", "974,700", "--color", "00ff00"});
    image = CGWindowListCreateImage(CGRectNull, kCGWindowListOptionIncludingWindow, CGWindowID(edge.window()), 1);
    ASSERT_TRUE(image);
    EXPECT_EQ(CGImageGetWidth(image), 100u);
    // Only 1024 - 974 = 50 columns and 768 - 700 = 68 rows are on the screen. Pixel (10, 10) is
    // among them; (90, 90) would be at (1064, 790), so its alpha stays 0.
    EXPECT_EQ(image->rgba[(10 * 100 + 10) * 4 + 1], 0xff);
    EXPECT_EQ(image->rgba[(90 * 100 + 90) * 4 + 3], 0) << "outside the screen";
}

// Each axis is limited on its own: 3000x200 becomes 1024x200 and 300x5000 becomes 300x768. This
// keeps the image of a huge window bounded by the display, where 32000x32000 at four bytes a pixel
// would need about 4 GB.
TEST_F(WindowList, WindowLargerThanEveryDisplayIsImagedAtDisplaySize) {
    struct Case {
        std::string size, pos;
        std::size_t width, height;
    };
    // The displays are 1024x768 and 640x480.
    for (const Case& c : {Case{"32000x32000", "0,0", 1024, 768}, Case{"3000x200", "0,100", 1024, 200},
                          Case{"300x5000", "-50,-20", 300, 768}}) {
        x11test::Fixture huge({"--size", c.size, "--pos", c.pos, "--color", "00ff00"});
        auto image =
            CGWindowListCreateImage(CGRectNull, kCGWindowListOptionIncludingWindow, CGWindowID(huge.window()), 1);
        ASSERT_TRUE(image) << c.size;
        EXPECT_EQ(CGImageGetWidth(image), c.width) << c.size;
        EXPECT_EQ(CGImageGetHeight(image), c.height) << c.size;
        // From the window's own top-left corner: on the screen the window's colour, off it transparent.
        const auto* inside = &image->rgba[(100 * c.width + 100) * 4];
        // For the window at (-50, -20), image pixel (100, 100) is at (50, 80) on the screen, so it
        // is visible in all three cases.
        EXPECT_EQ(inside[1], 0xff) << c.size;
        EXPECT_EQ(inside[3], 0xff) << c.size;
    }
}

TEST_F(WindowList, VanishedOrUnknownWindowsGiveNoImage) {
    // Held by pointer so that the client can be ended in the middle of the test.
    auto window = std::make_unique<x11test::Fixture>(std::vector<std::string>{"--size", "200x200"});
    auto id = CGWindowID(window->window());
    auto list = CGWindowListCopyWindowInfo(17, kCGNullWindowID);
    // Shows that the id was good at first, so the refusals that follow come from the window's
    // removal.
    ASSERT_TRUE(list && find(*list, id));
    // The window goes while its client stays connected; the reset below then covers the client
    // leaving as well.
    window->command("destroy");
    EXPECT_FALSE(CGWindowListCreateImage(CGRectNull, kCGWindowListOptionIncludingWindow, id, 1));
    window.reset(); // the client is gone too
    EXPECT_FALSE(CGWindowListCreateImage(CGRectNull, kCGWindowListOptionIncludingWindow, id, 1));
    for (CGWindowID bogus : {0u, 1u, 0x1fffffffu, 0xffffffffu})
        EXPECT_FALSE(CGWindowListCreateImage(CGRectNull, kCGWindowListOptionIncludingWindow, bogus, 1)) << bogus;
    // This window exists but is not mapped, so it has no pixels on the screen to capture.
    x11test::Fixture hidden({"--unmapped"});
    EXPECT_FALSE(
        CGWindowListCreateImage(CGRectNull, kCGWindowListOptionIncludingWindow, CGWindowID(hidden.window()), 1));
    // The connection is still good afterwards.
    EXPECT_TRUE(CGWindowListCopyWindowInfo(0, 0).has_value());
}

TEST(WindowListServer, AServerThatGoesAwayEndsTheConnectionNotTheProcess) {
    auto server = std::make_unique<x11test::XvfbServer>();
    // Makes sure a connection to this server is in use before it is shut down.
    ASSERT_TRUE(CGWindowListCopyWindowInfo(0, 0).has_value());
    // Copied now because the server object is about to be destroyed.
    std::string name = server->display();
    // Xlib's default answer to a lost connection is to exit the process. The results of the next
    // two calls are ignored, since what counts is that the test is still running after them.
    server.reset();
    // The next requests meet a closed connection (another test's server may since hold the number).
    setenv("DISPLAY", name.c_str(), 1);
    (void)CGWindowListCopyWindowInfo(0, 0);
    (void)CGDisplayCreateImage(1);
    // A new server is picked up.
    x11test::XvfbServer next;
    x11test::Fixture window({"--title", "After"});
    auto list = CGWindowListCopyWindowInfo(kCGWindowListOptionIncludingWindow, CGWindowID(window.window()));
    // Success here needs a connection to the new server, as the window exists only there.
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->front()[kCGWindowName], "After");
}

} // namespace
