/*
 * Exercises the display calls and the rectangle helpers against live Xvfb servers, with no
 * reachable X server, and against a scripted in-process server. None of the calls under test takes
 * a server argument, so the tests steer them through process-wide state: the DISPLAY variable, the
 * variable naming a devices file, and the installed window server. A test that changes one of
 * these has to put it back at its end, or the next test runs against the wrong screen. With no X
 * server the calls still report one display, but window lists and images are refused.
 */
#include <CoreGraphics/CGWindowServer.h>
#include <CoreGraphics/CoreGraphics.h>

#include <x11fixture/X11TestSupport.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include <unistd.h>

namespace {

TEST(Displays, OneDisplayPerXScreenLaidLeftToRight) {
    x11test::XvfbServer server({"1280x800x24", "800x600x24"});
    std::uint32_t count = 0;
    // A zero capacity with a null array asks for the count alone, so a caller can size its buffer
    // before the second call.
    ASSERT_EQ(CGGetActiveDisplayList(0, nullptr, &count), kCGErrorSuccess);
    ASSERT_EQ(count, 2u);
    CGDirectDisplayID ids[4] = {};
    ASSERT_EQ(CGGetActiveDisplayList(4, ids, &count), kCGErrorSuccess);
    EXPECT_EQ(ids[0], 1u);
    EXPECT_EQ(ids[1], 2u);
    EXPECT_EQ(CGMainDisplayID(), 1u);
    EXPECT_TRUE(CGDisplayIsMain(1));
    EXPECT_FALSE(CGDisplayIsMain(2));

    // The second display starts where the first one ends: x = 0 + 1280, with y staying at 0.
    // Bounds, pixel size, mode and image size must all agree, because these displays have one
    // pixel per unit.
    struct Expect {
        CGDirectDisplayID id;
        CGRect bounds;
    } expected[] = {{1, CGRectMake(0, 0, 1280, 800)}, {2, CGRectMake(1280, 0, 800, 600)}};
    for (const auto& e : expected) {
        EXPECT_TRUE(CGRectEqualToRect(CGDisplayBounds(e.id), e.bounds)) << e.id;
        EXPECT_EQ(CGDisplayPixelsWide(e.id), size_t(e.bounds.size.width));
        EXPECT_EQ(CGDisplayPixelsHigh(e.id), size_t(e.bounds.size.height));
        auto mode = CGDisplayCopyDisplayMode(e.id);
        ASSERT_TRUE(mode);
        EXPECT_EQ(CGDisplayModeGetPixelWidth(mode), size_t(e.bounds.size.width));
        EXPECT_EQ(CGDisplayModeGetPixelHeight(mode), size_t(e.bounds.size.height));
        auto image = CGDisplayCreateImage(e.id);
        ASSERT_TRUE(image);
        EXPECT_EQ(CGImageGetWidth(image), size_t(e.bounds.size.width));
        EXPECT_EQ(CGImageGetHeight(image), size_t(e.bounds.size.height));
    }
    // Valid ids here are 1 and 2, so these try just below the range, just above it and the largest
    // 32-bit value. Size queries answer 0, while the copying and creating calls answer with an
    // empty result.
    for (CGDirectDisplayID unknown : {0u, 3u, 0xffffffffu}) {
        EXPECT_EQ(CGDisplayPixelsWide(unknown), 0u);
        EXPECT_FALSE(CGDisplayCopyDisplayMode(unknown));
        EXPECT_FALSE(CGDisplayCreateImage(unknown));
        EXPECT_FALSE(CGDisplayIsActive(unknown));
    }
}

TEST(Displays, DisplayImageShowsTheScreen) {
    x11test::XvfbServer server({"640x480x24", "320x240x24"});
    // The fixture counts screens from 0 and display ids count from 1, so screen 1 is display 2.
    // The window fills that screen exactly.
    x11test::Fixture window({"--screen", "1", "--pos", "0,0", "--size", "320x240", "--color", "20a040"});
    auto image = CGDisplayCreateImage(2);
    ASSERT_TRUE(image);
    // Row 120, column 160 is the middle of the 320x240 image. Rows are packed at four bytes a
    // pixel, so the offset is (120 * 320 + 160) * 4 = 154240.
    const auto* p = &image->rgba[(120 * 320 + 160) * 4];
    EXPECT_EQ(p[0], 0x20);
    EXPECT_EQ(p[1], 0xa0);
    EXPECT_EQ(p[2], 0x40);
    EXPECT_EQ(p[3], 0xff);
}

TEST(Displays, WithoutXAnSyntheticDisplayAndNoWindowsOrImages) {
    const char* old = std::getenv("DISPLAY");
    // Copied because changing the environment may invalidate the pointer from getenv. Afterwards
    // `old` serves only to tell an unset variable from an empty one.
    std::string saved = old ? old : "";
    unsetenv("DISPLAY");
    EXPECT_EQ(CGMainDisplayID(), 1u);
    EXPECT_EQ(CGDisplayPixelsWide(1), 1280u);
    EXPECT_EQ(CGDisplayPixelsHigh(1), 720u);
    // No value at all means the listing failed, which callers can tell apart from a list with no
    // windows in it.
    EXPECT_FALSE(CGWindowListCopyWindowInfo(kCGWindowListOptionOnScreenOnly, kCGNullWindowID).has_value());
    EXPECT_FALSE(CGDisplayCreateImage(1));
    EXPECT_FALSE(CGWindowListCreateImage(CGRectNull, kCGWindowListOptionIncludingWindow, 1234, 1));
    // An unreachable server behaves the same.
    setenv("DISPLAY", ":4093", 1);
    EXPECT_FALSE(CGWindowListCopyWindowInfo(0, 0).has_value());
    EXPECT_EQ(CGDisplayPixelsWide(CGMainDisplayID()), 1280u);
    if (old)
        setenv("DISPLAY", saved.c_str(), 1);
    else
        unsetenv("DISPLAY");
}

TEST(Displays, SyntheticDisplaySizeFromTheDevicesFileOnlyWhenItIsAPixelCount) {
    const char* oldDisplay = std::getenv("DISPLAY");
    const std::string savedDisplay = oldDisplay ? oldDisplay : "";
    const char* oldFile = std::getenv("OVREL_CAPTURE_DEVICES");
    const std::string savedFile = oldFile ? oldFile : "";
    unsetenv("DISPLAY");
    // The process id keeps test processes running side by side from overwriting each other's file.
    const std::string file = ::testing::TempDir() + "synthetic-display-" + std::to_string(getpid()) + ".json";
    setenv("OVREL_CAPTURE_DEVICES", file.c_str(), 1);
    struct Case {
        const char* contents;
        std::size_t width, height;
    };
    // 16384 is accepted and 16385 is not, which pins the upper limit. One bad member discards the
    // pair: width "a" with height 1 gives 1280x720, not 1280x1.
    for (const Case& c : {Case{R"({"syntheticDisplay":{"width":640,"height":360}})", 640, 360},
                          Case{R"({"syntheticDisplay":{"width":16384,"height":1}})", 16384, 1},
                          Case{R"({"syntheticDisplay":{"width":"a","height":1}})", 1280, 720},
                          Case{R"({"syntheticDisplay":{"width":1e30,"height":1}})", 1280, 720},
                          Case{R"({"syntheticDisplay":{"width":640.5,"height":360}})", 1280, 720},
                          Case{R"({"syntheticDisplay":{"width":16385,"height":360}})", 1280, 720},
                          Case{R"({"syntheticDisplay":{"width":-640,"height":360}})", 1280, 720},
                          Case{R"({"syntheticDisplay":{"width":18446744073709551615,"height":360}})", 1280, 720},
                          Case{R"({"syntheticDisplay":[640,360]})", 1280, 720}, Case{"not json", 1280, 720}}) {
        // Mode "w" empties the file, so a short case keeps no tail of a longer one. The path stays
        // the same throughout, so the new contents must be noticed between queries.
        FILE* f = std::fopen(file.c_str(), "w");
        ASSERT_TRUE(f);
        std::fputs(c.contents, f);
        std::fclose(f);
        EXPECT_NO_THROW({
            EXPECT_EQ(CGDisplayPixelsWide(CGMainDisplayID()), c.width) << c.contents;
            EXPECT_EQ(CGDisplayPixelsHigh(CGMainDisplayID()), c.height) << c.contents;
        }) << c.contents;
    }
    std::remove(file.c_str());
    if (oldFile)
        setenv("OVREL_CAPTURE_DEVICES", savedFile.c_str(), 1);
    else
        unsetenv("OVREL_CAPTURE_DEVICES");
    if (oldDisplay)
        setenv("DISPLAY", savedDisplay.c_str(), 1);
    else
        unsetenv("DISPLAY");
}

TEST(Displays, FakeWindowServerScriptsDisplaysWindowsAndImages) {
    auto fake = std::make_shared<cg::FakeWindowServer>();
    cg::DisplayInfo d;
    d.id = 7;
    d.bounds = CGRectMake(0, 0, 100, 50);
    // Twice the bounds in each direction, so that a mix-up of units shows: the pixel width below
    // is 200 while the mode's width is 100.
    d.pixelWidth = 200;
    d.pixelHeight = 100;
    d.isMain = true;
    fake->setDisplays({d});
    fake->setWindows(CGWindowInfoList{{{kCGWindowNumber, 5}}, {{kCGWindowNumber, 6}}});
    auto img = CGImageCreateRGBA(1, 1, {1, 2, 3, 4});
    fake->setWindowImage(5, img);
    // Window 6 gets an image too, so its later refusal can only come from being closed.
    fake->setWindowImage(6, img);
    fake->closeAfterNextListing(6);
    cg::setWindowServer(fake);

    EXPECT_EQ(CGMainDisplayID(), 7u);
    EXPECT_EQ(CGDisplayPixelsWide(7), 200u);
    EXPECT_EQ(CGDisplayModeGetWidth(CGDisplayCopyDisplayMode(7)), 100u);
    // This listing still holds both windows and then triggers the scripted close of window 6, so
    // the order of the next three checks matters.
    EXPECT_EQ(CGWindowListCopyWindowInfo(17, 0)->size(), 2u);
    EXPECT_TRUE(CGWindowListCreateImage(CGRectNull, 8, 5, 1));
    EXPECT_FALSE(CGWindowListCreateImage(CGRectNull, 8, 6, 1)) << "closed after the listing";
    EXPECT_EQ(CGWindowListCopyWindowInfo(17, 0)->size(), 1u);
    fake->setWindows(std::nullopt);
    EXPECT_FALSE(CGWindowListCopyWindowInfo(17, 0));
    EXPECT_EQ(fake->calls().at(fake->calls().size() - 1), "copyWindowInfo(17, 0)");
    cg::setWindowServer(nullptr);
}

TEST(Geometry, NullRectangleRules) {
    EXPECT_TRUE(CGRectIsNull(CGRectNull));
    EXPECT_FALSE(CGRectIsNull(CGRectZero));
    EXPECT_TRUE(CGRectEqualToRect(CGRectNull, CGRectNull));
    EXPECT_FALSE(CGRectEqualToRect(CGRectNull, CGRectZero));
    // A negative size extends back from the origin: 10 - 5 = 5 on both axes, giving the same area
    // as the rectangle at (5, 5).
    EXPECT_TRUE(CGRectEqualToRect(CGRectMake(10, 10, -5, -5), CGRectMake(5, 5, 5, 5)));
    EXPECT_TRUE(CGRectIsNull(CGRectIntersection(CGRectMake(0, 0, 1, 1), CGRectMake(5, 5, 1, 1))));
    // Across, 0..10 meets 5..15 in 5..10; down, 0..10 meets -5..5 in 0..5.
    EXPECT_TRUE(CGRectEqualToRect(CGRectIntersection(CGRectMake(0, 0, 10, 10), CGRectMake(5, -5, 10, 10)),
                                  CGRectMake(5, 0, 5, 5)));
}

} // namespace
