/*
 * Exercises window listing, thumbnails, display images, the temporary folder and window raising of
 * WindowManager. Tests on a scripted cg::FakeWindowServer give it records and images, then compare
 * the returned JSON, the files on disk, the recorded server calls and the captured log. A second
 * group runs the same calls against an Xvfb server with real fixture windows. The window server
 * and the stdout capture are shared by the whole process, so a test that installs a fake removes
 * it again and each capture is closed before the next one starts. setup() has to come before any
 * call that writes images, and cleanup() ends the manager's use.
 */
#include "recorder/WindowManager.h"
#include "recorder/WindowManagerError.h"

#include "DesktopTestSupport.h"

#include <AppleScript/NSAppleScript.h>
#include <CoreGraphics/CGWindowServer.h>
#include <CoreGraphics/CoreGraphics.h>
#include <Foundation/FileManager.h>

#include <x11fixture/X11TestSupport.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using nlohmann::json;

// Cuts to whole seconds, the resolution of the thumbnail file names, so a name made between two
// calls can equal either of them and range checks must include both ends.
long long nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Builds an opaque single-colour image, four bytes per pixel in R, G, B, A order: solid(10, 10, 1,
// 2, 3) fills 400 bytes. A uniform colour lets a test check one pixel instead of the whole
// picture.
CGImageRef solid(std::size_t width, std::size_t height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::vector<std::uint8_t> rgba;
    for (std::size_t i = 0; i < width * height; ++i)
        rgba.insert(rgba.end(), {r, g, b, 255});
    return CGImageCreateRGBA(width, height, std::move(rgba));
}

// Width and height are json rather than numbers so that a test can also pass a fraction, a text or
// null and see how the size filter copes.
json windowRecord(std::int64_t number, json width, json height) {
    return json{{"kCGWindowNumber", number},
                {"kCGWindowOwnerName", "App"},
                {"kCGWindowBounds", {{"X", 0}, {"Y", 0}, {"Width", width}, {"Height", height}}}};
}

// The seconds of "file://<folder>/<number>-<seconds>.png"; nothing when the text has another form.
std::optional<long long> thumbnailSeconds(const std::string& screenshotPath, const std::string& folder,
                                          const std::string& number) {
    const std::string prefix = "file://" + folder + "/" + number + "-", suffix = ".png";
    // The length test comes first for two reasons: it demands at least one character between
    // prefix and suffix, and it keeps the subtraction in compare() from wrapping below zero on a
    // short text.
    if (screenshotPath.size() <= prefix.size() + suffix.size() || screenshotPath.rfind(prefix, 0) != 0 ||
        screenshotPath.compare(screenshotPath.size() - suffix.size(), suffix.size(), suffix) != 0)
        return std::nullopt;
    std::string digits = screenshotPath.substr(prefix.size(), screenshotPath.size() - prefix.size() - suffix.size());
    // Letting only digits through also rules out a sign or a blank, which stoll would accept. A
    // digit run too long for long long still makes stoll throw rather than give nothing.
    if (digits.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoll(digits);
}

// Accepts the 8-4-4-4-12 form with capital hex digits and version digit 4. The variant digit at
// index 19 is only checked to be hex.
bool isUpperCaseUuid(const std::string& text) {
    // The size check must stay in front, since it is what makes reading index 14 valid.
    if (text.size() != 36 || text[14] != '4')
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? text[i] != '-' : std::string_view("0123456789ABCDEF").find(text[i]) == std::string_view::npos)
            return false;
    }
    return true;
}

std::string pathOf(const std::string& screenshotPath) {
    EXPECT_EQ(screenshotPath.rfind("file://", 0), 0u) << screenshotPath;
    return screenshotPath.substr(7);
}

// Gives each test its own fake server and a manager that is already set up. The set-up log is
// captured and dropped, which leaves stdout free for the test's own capture, as GoogleTest allows
// just one at a time.
class WindowManagerFake : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_shared<cg::FakeWindowServer>();
        cg::setWindowServer(server_);
        ::testing::internal::CaptureStdout();
        manager_.setup();
        ::testing::internal::GetCapturedStdout();
    }
    void TearDown() override {
        // Runs after every test of this fixture, including the one that has already cleaned up
        // itself, so cleanup() has to tolerate being repeated.
        manager_.cleanup();
        // Without this the fake would stay installed for later tests, among them those that need
        // the windows of a real X server.
        cg::setWindowServer(nullptr);
    }
    std::shared_ptr<cg::FakeWindowServer> server_;
    WindowManager manager_;
};

TEST_F(WindowManagerFake, ListsOnlyWindowsLargerThan128InBothSides) {
    json noBounds = {{"kCGWindowNumber", 9}};
    // Windows 2 and 3 sit exactly on the limit in one side, and 129.5 shows that fractions count.
    // A text width, a null height and missing bounds must drop the record quietly instead of
    // failing the whole listing.
    server_->setWindows(CGWindowInfoList{
        windowRecord(1, 129, 129), windowRecord(2, 128, 500), windowRecord(3, 500, 128), windowRecord(4, 129.5, 300),
        windowRecord(5, "wide", 300), windowRecord(6, 300, nullptr), noBounds, windowRecord(7, 1920, 1080)});
    auto windows = manager_.getWindows();
    std::vector<std::int64_t> numbers;
    for (const auto& w : windows)
        numbers.push_back(w["kCGWindowNumber"]);
    EXPECT_EQ(numbers, (std::vector<std::int64_t>{1, 4, 7}));
    EXPECT_EQ(windows[0], windowRecord(1, 129, 129)); // passed on unchanged
    EXPECT_EQ(server_->calls().back(), "copyWindowInfo(17, 0)");

    // nullopt stands for a server that gives no list at all, which must be an error, unlike a list
    // in which no window qualifies.
    server_->setWindows(std::nullopt);
    // Both member functions must keep the same signature, otherwise this braced list has no common
    // type and the loop does not compile.
    for (auto list : {&WindowManager::getWindows, &WindowManager::getScreenshotsOfWindows}) {
        try {
            (manager_.*list)();
            // Records the failure without leaving the loop, so the second function is still tried.
            ADD_FAILURE() << "no error without a window list";
        } catch (const WindowManagerError& e) {
            EXPECT_EQ(e.kind(), WindowManagerError::Case::noWindowInfo);
            EXPECT_EQ(e.description(), "noWindowInfo");
        }
    }
}

TEST_F(WindowManagerFake, ThumbnailsAreDecodablePngsOfWindowsThatStillExist) {
    // 4294967296 is 2^32, one more than a 32-bit CGWindowID can hold, and -1 lies below its range.
    // A plain cast would turn them into 0 and 4294967295 and ask for windows that nobody listed.
    server_->setWindows(CGWindowInfoList{windowRecord(11, 200, 150), windowRecord(12, 300, 300),
                                         windowRecord(13, 300, 300), windowRecord(4294967296, 300, 300),
                                         windowRecord(-1, 300, 300)});
    server_->setWindowImage(11, solid(200, 150, 200, 30, 10));
    // Window 13 does have an image, so its absence from the result can only come from its closing,
    // not from a missing picture as with 12.
    server_->setWindowImage(13, solid(40, 40, 0, 0, 0)); // closes right after the listing
    server_->closeAfterNextListing(13);
    // 12 has no image at all; the last two have no usable window number.

    auto before = nowSeconds();
    ::testing::internal::CaptureStdout();
    auto windows = manager_.getScreenshotsOfWindows();
    std::string log = ::testing::internal::GetCapturedStdout();
    auto after = nowSeconds();

    ASSERT_EQ(windows.size(), 1u);
    // Starts from the original record and adds just the path, so the comparison also fails if the
    // listing drops, changes or adds some other key.
    json expected = windowRecord(11, 200, 150);
    std::string screenshotPath = windows[0]["screenshotPath"];
    expected["screenshotPath"] = screenshotPath;
    EXPECT_EQ(windows[0], expected);

    auto seconds = thumbnailSeconds(screenshotPath, manager_.tempOutputPath().path(), "11");
    // Fatal on purpose: the next checks dereference the optional.
    ASSERT_TRUE(seconds) << screenshotPath;
    EXPECT_GE(*seconds, before);
    EXPECT_LE(*seconds, after);
    EXPECT_NE(log.find("thumbnail created: " + pathOf(screenshotPath) + "\n"), std::string::npos) << log;

    auto image = desktoptest::decodePng(pathOf(screenshotPath));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 200);
    EXPECT_EQ(image->height, 150);
    EXPECT_EQ(std::vector<std::uint8_t>(image->rgba.begin(), image->rgba.begin() + 4),
              (std::vector<std::uint8_t>{200, 30, 10, 255}));
    // The windows that were skipped must leave no entry behind, so the list holds exactly the one
    // file that was offered.
    ASSERT_EQ(manager_.tempFiles().size(), 1u);
    EXPECT_EQ(manager_.tempFiles()[0].path(), pathOf(screenshotPath));
}

TEST_F(WindowManagerFake, EachThumbnailListingReplacesThePreviousThumbnails) {
    server_->setWindows(CGWindowInfoList{windowRecord(21, 300, 300)});
    server_->setWindowImage(21, solid(10, 10, 1, 2, 3));
    ::testing::internal::CaptureStdout();
    auto first = manager_.getScreenshotsOfWindows();
    ASSERT_EQ(first.size(), 1u);
    const std::string firstFile = pathOf(first[0]["screenshotPath"]);
    ASSERT_TRUE(desktoptest::exists(firstFile));

    // A plain listing touches no file and adds no path.
    auto plain = manager_.getWindows();
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_FALSE(plain[0].contains("screenshotPath"));
    EXPECT_TRUE(desktoptest::exists(firstFile));

    // A different window number keeps the two file names apart. Names consist of number and
    // seconds, so listing 21 again within the same second would produce the same path and the
    // check that the first file is gone would fail.
    server_->setWindows(CGWindowInfoList{windowRecord(22, 300, 300)});
    server_->setWindowImage(22, solid(10, 10, 1, 2, 3));
    auto second = manager_.getScreenshotsOfWindows();
    ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_FALSE(desktoptest::exists(firstFile));
    EXPECT_TRUE(desktoptest::exists(pathOf(second[0]["screenshotPath"])));
}

TEST_F(WindowManagerFake, DisplayImagesForValidIdsOnly) {
    server_->setDisplayImage(1, solid(64, 48, 0, 255, 0));
    ::testing::internal::CaptureStdout();
    // Four kinds of identifier: 1 has an image, -5 and 4294967296 do not fit a 32-bit display
    // number, and 3 fits but has no image. The last three are reported with the same "invalid ID"
    // line, though only 3 is asked of the server.
    auto displays = manager_.getDisplaysInfoAndTakeScreensShots({1, -5, 4294967296, 3});
    // An empty request is no error: it gives an empty result and is still logged, as "Received Ids
    // []".
    auto none = manager_.getDisplaysInfoAndTakeScreensShots({});
    std::string log = ::testing::internal::GetCapturedStdout();

    EXPECT_TRUE(none.empty());
    ASSERT_EQ(displays.size(), 1u);
    EXPECT_EQ(displays[0].size(), 2u);
    EXPECT_EQ(displays[0]["id"], 1);
    std::string screenshotPath = displays[0]["screenshotPath"];
    EXPECT_TRUE(thumbnailSeconds(screenshotPath, manager_.tempOutputPath().path(), "1")) << screenshotPath;
    auto image = desktoptest::decodePng(pathOf(screenshotPath));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 64);
    EXPECT_EQ(image->height, 48);
    // Index 1 is the green byte of the first pixel, the one channel that solid() set to 255 here.
    EXPECT_EQ(image->rgba[1], 255);

    for (const char* line : {"Received Ids [1, -5, 4294967296, 3]\n", "Received Ids []\n", "invalid ID -5\n",
                             "invalid ID 4294967296\n", "invalid ID 3\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << " in " << log;
    EXPECT_NE(log.find("display thumbnail created: " + pathOf(screenshotPath) + "\n"), std::string::npos) << log;
    // Out-of-range identifiers never reach the window server.
    for (const auto& call : server_->calls())
        EXPECT_TRUE(call == "createDisplayImage(1)" || call == "createDisplayImage(3)") << call;
    // Display images are not entered in tempFiles(), which lists window thumbnails, so code that
    // walks this list will not find them.
    EXPECT_TRUE(manager_.tempFiles().empty());
}

TEST_F(WindowManagerFake, EachDisplayIsImagedOncePerListing) {
    server_->setDisplayImage(1, solid(8, 8, 0, 255, 0));
    server_->setDisplayImage(2, solid(8, 8, 0, 0, 255));
    std::vector<std::int64_t> ids(10000, 1);
    // The request becomes 1, 1, 1, 2, 7, then 9997 more ones and a final 7: 10003 entries with
    // three distinct values. Repeats therefore occur both side by side and far apart, for a good
    // identifier as well as for one without an image.
    ids.insert(ids.begin() + 3, {2, 7});
    ids.push_back(7);
    ::testing::internal::CaptureStdout();
    auto displays = manager_.getDisplaysInfoAndTakeScreensShots(ids);
    std::string log = ::testing::internal::GetCapturedStdout();
    std::vector<std::int64_t> listed;
    for (const auto& d : displays)
        listed.push_back(d["id"]);
    // The result keeps the order of first appearance; 7 is missing because it has no image.
    EXPECT_EQ(listed, (std::vector<std::int64_t>{1, 2}));
    auto calls = server_->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "createDisplayImage(1)"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "createDisplayImage(7)"), 1);
    // One call each for 1, 2 and 7, so a failed identifier is remembered too and not tried again.
    EXPECT_EQ(calls.size(), 3u);
    std::size_t invalid = 0;
    // Restarting one character after each hit finds the next occurrence, and npos ends the count.
    for (std::size_t at = log.find("invalid ID 7\n"); at != std::string::npos; at = log.find("invalid ID 7\n", at + 1))
        ++invalid;
    EXPECT_EQ(invalid, 1u);
}

TEST_F(WindowManagerFake, CleanupLeavesNothingBehind) {
    server_->setWindows(CGWindowInfoList{windowRecord(31, 300, 300)});
    server_->setWindowImage(31, solid(8, 8, 9, 9, 9));
    server_->setDisplayImage(1, solid(8, 8, 9, 9, 9));
    ::testing::internal::CaptureStdout();
    manager_.getScreenshotsOfWindows();
    // The display image is not tracked in tempFiles(), so deleting the tracked files alone would
    // leave it in the folder. Its presence makes the folder check below cover that case.
    manager_.getDisplaysInfoAndTakeScreensShots({1});
    ::testing::internal::GetCapturedStdout();
    const std::string folder = manager_.tempOutputPath().path();
    ASSERT_TRUE(desktoptest::exists(folder));
    manager_.cleanup();
    EXPECT_FALSE(desktoptest::exists(folder));
    EXPECT_TRUE(manager_.tempFiles().empty());
    manager_.cleanup(); // a second time finds nothing and stays quiet
}

// A window server whose imaging of one window and one display fails the way an allocation does.
class FailingImages : public cg::FakeWindowServer {
public:
    CGImageRef createWindowImage(CGRect bounds, CGWindowListOption option, CGWindowID window,
                                 CGWindowImageOption imageOption) override {
        // Throws instead of returning no image, which is a different path from a window that
        // merely lacks a picture.
        if (window == 52)
            throw std::bad_alloc();
        return FakeWindowServer::createWindowImage(bounds, option, window, imageOption);
    }
    CGImageRef createDisplayImage(CGDirectDisplayID display) override {
        // The message is chosen here because the test looks for it in the log, as the text that
        // what() returns.
        if (display == 2)
            throw std::length_error("display too large");
        return FakeWindowServer::createDisplayImage(display);
    }
};

// Uses no fixture because it needs its own server class, so it installs and removes that server
// itself. All checks are EXPECT, which lets a failed one still reach the cleanup at the end.
TEST(WindowManagerImages, OneWindowOrDisplayThatFailsLeavesTheOthersOffered) {
    auto server = std::make_shared<FailingImages>();
    cg::setWindowServer(server);
    server->setWindows(
        CGWindowInfoList{windowRecord(51, 300, 300), windowRecord(52, 300, 300), windowRecord(53, 300, 300)});
    // Window 52 gets an image like the others, so only the exception can explain why it is left
    // out.
    for (CGWindowID w : {51u, 52u, 53u})
        server->setWindowImage(w, solid(8, 8, 1, 1, 1));
    for (CGDirectDisplayID d : {1u, 2u, 3u})
        server->setDisplayImage(d, solid(8, 8, 1, 1, 1));
    WindowManager manager;
    ::testing::internal::CaptureStdout();
    manager.setup();
    auto windows = manager.getScreenshotsOfWindows();
    auto displays = manager.getDisplaysInfoAndTakeScreensShots({1, 2, 3});
    std::string log = ::testing::internal::GetCapturedStdout();
    std::vector<std::int64_t> numbers, ids;
    for (const auto& w : windows)
        numbers.push_back(w["kCGWindowNumber"]);
    for (const auto& d : displays)
        ids.push_back(d["id"]);
    EXPECT_EQ(numbers, (std::vector<std::int64_t>{51, 53}));
    EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 3}));
    // The text after the colon is the exception's what(). For std::bad_alloc the wording is up to
    // the standard library; libstdc++ and libc++ both use the type name.
    EXPECT_NE(log.find("window thumbnail failed for 52: std::bad_alloc\n"), std::string::npos) << log;
    EXPECT_NE(log.find("display thumbnail failed for 2: display too large\n"), std::string::npos) << log;
    manager.cleanup();
    cg::setWindowServer(nullptr);
}

TEST(WindowManagerSetup, FolderIsCreatedOnlyBySetupAndItsFailureIsReported) {
    const std::string base = ::testing::TempDir() + "wm-base-" + std::to_string(getpid());
    ns::FileManager::defaultManager().createFile(base, "not a folder");
    const char* old = std::getenv("TMPDIR");
    // Copied because the setenv call below may invalidate the pointer that getenv returned.
    // Afterwards the old pointer is only tested for null, to tell an unset variable from an empty
    // one.
    std::string saved = old ? old : "";
    setenv("TMPDIR", base.c_str(), 1);
    WindowManager blocked; // its folder would lie below a plain file
    if (old)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");

    // TMPDIR is already restored here, so the path must have been fixed when the manager was
    // constructed.
    EXPECT_EQ(blocked.tempOutputPath().path().rfind(base + "/", 0), 0u);
    EXPECT_TRUE(isUpperCaseUuid(blocked.tempOutputPath().lastPathComponent()))
        << blocked.tempOutputPath().lastPathComponent();
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(blocked.setup(), ns::Error);
    std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("action: WindowManagerSetup, status: attempt\n"), std::string::npos) << log;
    EXPECT_NE(log.find("action: WindowManagerSetup, status: failure, error: "), std::string::npos) << log;
    std::remove(base.c_str());

    WindowManager manager;
    // Construction only chooses the path; the folder appears with setup().
    EXPECT_FALSE(desktoptest::exists(manager.tempOutputPath().path()));
    ::testing::internal::CaptureStdout();
    manager.setup();
    log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("action: WindowManagerSetup, status: success\n"), std::string::npos) << log;
    EXPECT_TRUE(desktoptest::exists(manager.tempOutputPath().path()));
    manager.cleanup();
}

// Reads the entry itself, not the target of a link, and masks off the file type: 0100600 becomes
// 0600. The mask keeps the setuid, setgid and sticky bits, so an unexpected one would also break
// the comparison.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(WindowManagerSetup, FolderAndImagesAreForThisUserOnly) {
    auto server = std::make_shared<cg::FakeWindowServer>();
    cg::setWindowServer(server);
    server->setWindows(CGWindowInfoList{windowRecord(41, 300, 300)});
    server->setWindowImage(41, solid(8, 8, 1, 1, 1));
    server->setDisplayImage(1, solid(8, 8, 1, 1, 1));
    // With a umask of 0 nothing is filtered, so 0700 and 0600 can only come from the modes the
    // manager asks for. The setting is process-wide and is put back before the first ASSERT, which
    // could leave the test early.
    const mode_t oldMask = ::umask(0); // whatever the user's umask lets through
    WindowManager manager;
    ::testing::internal::CaptureStdout();
    manager.setup();
    auto windows = manager.getScreenshotsOfWindows();
    auto displays = manager.getDisplaysInfoAndTakeScreensShots({1});
    ::testing::internal::GetCapturedStdout();
    ::umask(oldMask);
    EXPECT_EQ(modeOf(manager.tempOutputPath().path()), 0700u);
    ASSERT_EQ(windows.size(), 1u);
    ASSERT_EQ(displays.size(), 1u);
    EXPECT_EQ(modeOf(pathOf(windows[0]["screenshotPath"])), 0600u);
    EXPECT_EQ(modeOf(pathOf(displays[0]["screenshotPath"])), 0600u);
    manager.cleanup();
    cg::setWindowServer(nullptr);
}

TEST(WindowManagerSetup, SomethingAlreadyAtTheFolderPathIsRefused) {
    const std::string scratch = ::testing::TempDir() + "wm-taken-" + std::to_string(getpid());
    ASSERT_EQ(::mkdir(scratch.c_str(), 0755), 0);
    // Three things that may occupy the path: a real directory, a link to an existing directory,
    // and a link whose target does not exist.
    const std::vector<std::function<void(const std::string&)>> squatters = {
        [](const std::string& at) { ::mkdir(at.c_str(), 0777); },
        [&](const std::string& at) { ::symlink(scratch.c_str(), at.c_str()); },
        [&](const std::string& at) { ::symlink((scratch + "/not-yet").c_str(), at.c_str()); },
    };
    for (std::size_t i = 0; i < squatters.size(); ++i) {
        // A new manager per case brings a new folder path, which has to be read before setup() so
        // that the obstacle can be placed there.
        WindowManager manager;
        const std::string folder = manager.tempOutputPath().path();
        squatters[i](folder);
        ::testing::internal::CaptureStdout();
        EXPECT_THROW(manager.setup(), ns::Error) << "case " << i;
        std::string log = ::testing::internal::GetCapturedStdout();
        EXPECT_NE(log.find("action: WindowManagerSetup, status: failure, error: "), std::string::npos) << log;
        // Matters for the third case: a setup that followed the dangling link would create its
        // target.
        EXPECT_FALSE(desktoptest::exists(scratch + "/not-yet")) << "case " << i;
        struct stat st {};
        // lstat is needed because stat would fail on the dangling link. Success shows that the
        // refused setup left the existing entry in place.
        EXPECT_EQ(::lstat(folder.c_str(), &st), 0);
        if (S_ISDIR(st.st_mode))
            ::rmdir(folder.c_str());
        else
            ::unlink(folder.c_str());
    }
    ::rmdir(scratch.c_str());
}

TEST(WindowManagerScript, RaisingPartFollowsTheOwnerAndEveryNameStaysOneLiteral) {
    // The second half of the script is the same for all owners; only the process id, 4242 here,
    // varies with the call.
    const std::string activating = "\ntell application \"System Events\"\n"
                                   "set frontAppID to bundle identifier of first process whose unix id is 4242\n"
                                   "end tell\n"
                                   "delay 0.05\n"
                                   "do shell script \"open -b \" & quoted form of frontAppID\n"
                                   "do shell script \"echo success\"";
    struct Case {
        std::string owner, window, raising;
    };
    // An owner containing "Google Chrome" in exactly this case gets "set index", others get
    // AXRaise. An empty window name stays as window "" in the first form but drops the "of window"
    // part in the second. Quotes and backslashes gain a backslash, so a "b" \c becomes a \"b\"
    // \\c, while a line break goes through as it is.
    const Case cases[] = {
        {"Google Chrome", "Inbox", "tell application \"Google Chrome\"\nset index of window \"Inbox\" to 1\nend tell"},
        {"My Google Chrome Beta", "",
         "tell application \"My Google Chrome Beta\"\nset index of window \"\" to 1\nend tell"},
        {"google chrome", "",
         "tell application \"System Events\" to tell process \"google chrome\" to perform action "
         "\"AXRaise\""},
        {"Term", "a \"b\" \\c",
         "tell application \"System Events\" to tell process \"Term\" to perform action "
         "\"AXRaise\" of window \"a \\\"b\\\" \\\\c\""},
        {"Ed\"it\\or", "x\ny",
         "tell application \"System Events\" to tell process \"Ed\\\"it\\\\or\" to perform action "
         "\"AXRaise\" of window \"x\ny\""},
    };
    for (const auto& c : cases) {
        std::string script = WindowManager::changeActiveWindowScript(c.owner, c.window, 4242);
        EXPECT_EQ(script, c.raising + activating) << c.owner;
        // Our script host parses it as the same statements: no name breaks out of its literal.
        EXPECT_TRUE(ns::AppleScript::withSource(script)) << script;
    }
}

TEST(WindowManagerScript, NamesFromOutsideCannotStartALogLineOfTheirOwn) {
    WindowManager manager;
    ::testing::internal::CaptureStdout();
    // Runs without setup(), as raising needs no folder here, and ignores the result because only
    // the log is examined.
    manager.changeActiveWindow("Owner\n\U0001F34E mac binary: forged.cpp:1 : f(): owner", "Title\r\x1b[2J", 999999);
    std::string log = ::testing::internal::GetCapturedStdout();
    // Looks for the marker right after a real line break. The same words may still appear within a
    // line, as the check for the escaped "\\n" form below requires.
    EXPECT_EQ(log.find("\n\U0001F34E mac binary: forged.cpp"), std::string::npos) << log;
    EXPECT_EQ(log.find_first_of("\r\x1b"), std::string::npos) << log;
    EXPECT_NE(log.find("Owner\\n\U0001F34E mac binary: forged.cpp:1 : f(): owner"), std::string::npos) << log;
    EXPECT_NE(log.find("Title\\r\\x1b[2J"), std::string::npos) << log;
}

// ---- Against a real X server ---------------------------------------------------------------------------

class WindowManagerOnX : public ::testing::Test {
protected:
    void SetUp() override {
        // A connection kept from an earlier test's server finds out it is gone on its first use.
        (void)CGWindowListCopyWindowInfo(kCGWindowListOptionAll, kCGNullWindowID);
        ::testing::internal::CaptureStdout();
        manager_.setup();
        ::testing::internal::GetCapturedStdout();
    }
    void TearDown() override { manager_.cleanup(); }

    // Keeps the order of the listing, in which the front window comes first, so comparing whole
    // vectors also checks the stacking.
    std::vector<unsigned long> listedNumbers() {
        std::vector<unsigned long> out;
        for (const auto& w : manager_.getWindows())
            out.push_back(w["kCGWindowNumber"]);
        return out;
    }

    // Declared ahead of the manager so that the X server is running before the manager is built
    // and outlives it on destruction.
    x11test::XvfbServer server_{{"1024x768x24"}};
    WindowManager manager_;
};

TEST_F(WindowManagerOnX, ListsAndImagesRealWindows) {
    x11test::Fixture small({"--title", "Small", "--size", "128x500"});
    x11test::Fixture big(
        {"--title", "Big", "--class", "BigApp", "--size", "129x129", "--pos", "300,200", "--color", "20c040"});
    EXPECT_EQ(listedNumbers(), (std::vector<unsigned long>{big.window()}));

    ::testing::internal::CaptureStdout();
    auto windows = manager_.getScreenshotsOfWindows();
    auto displays = manager_.getDisplaysInfoAndTakeScreensShots({1, 2});
    std::string log = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(windows.size(), 1u) << log;
    EXPECT_EQ(windows[0]["kCGWindowName"], "Big");
    EXPECT_EQ(windows[0]["kCGWindowOwnerName"], "BigApp");
    auto image = desktoptest::decodePng(pathOf(windows[0]["screenshotPath"]));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 129);
    EXPECT_EQ(image->height, 129);
    // Row 64, column 64 of a 129-pixel-wide image: (64 * 129 + 64) * 4 = 33280, the red byte of
    // the middle pixel.
    const std::size_t centre = (64 * 129 + 64) * 4;
    EXPECT_EQ(std::vector<std::uint8_t>(image->rgba.begin() + centre, image->rgba.begin() + centre + 3),
              (std::vector<std::uint8_t>{0x20, 0xc0, 0x40}));

    ASSERT_EQ(displays.size(), 1u); // one X screen: display 2 does not exist
    EXPECT_NE(log.find("invalid ID 2\n"), std::string::npos);
    auto screen = desktoptest::decodePng(pathOf(displays[0]["screenshotPath"]));
    ASSERT_TRUE(screen);
    EXPECT_EQ(screen->width, 1024);
    EXPECT_EQ(screen->height, 768);
    // Point x 360, y 260 of the 1024-wide screen. The window at 300,200 with 129 pixels a side
    // covers x 300 to 428 and y 200 to 328, so the point lies inside it and must show its colour.
    const std::size_t inBig = (260 * 1024 + 360) * 4;
    EXPECT_EQ(std::vector<std::uint8_t>(screen->rgba.begin() + inBig, screen->rgba.begin() + inBig + 3),
              (std::vector<std::uint8_t>{0x20, 0xc0, 0x40}));
}

TEST_F(WindowManagerOnX, RaisesExactlyTheNamedWindowOfAnotherApplication) {
    // Two owners whose names differ only in what escaping must keep.
    x11test::Fixture target({"--title", "Doc \"1\" \\ draft", "--class", "Edit\"or\\", "--size", "300x300"});
    // Same title as the target, and an owner name that lacks only the final backslash. Losing that
    // character while escaping would raise this window instead.
    x11test::Fixture decoy({"--title", "Doc \"1\" \\ draft", "--class", "Edit\"or", "--size", "300x300"});
    x11test::Fixture front({"--title", "Front", "--class", "FrontApp", "--size", "300x300"});
    // The window created last is in front, which puts the target at the very back before it is
    // raised.
    ASSERT_EQ(listedNumbers(), (std::vector<unsigned long>{front.window(), decoy.window(), target.window()}));

    ::testing::internal::CaptureStdout();
    bool raised = manager_.changeActiveWindow("Edit\"or\\", "Doc \"1\" \\ draft", target.pid());
    std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(raised) << log;
    EXPECT_NE(log.find("changeActiveWindow(ownerName:windowName:ownerPID:): success\n"), std::string::npos) << log;
    // Only the target moves; the other two keep their order relative to each other.
    EXPECT_EQ(listedNumbers(), (std::vector<unsigned long>{target.window(), front.window(), decoy.window()}));

    // Without a window name the owner's front window is raised.
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(manager_.changeActiveWindow("FrontApp", "", front.pid()));
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(listedNumbers().front(), front.window());

    ::testing::internal::CaptureStdout();
    // The process id belongs to a running application, but the owner name matches none. Raising
    // must fail on the name, and the unchanged front window afterwards shows that a valid id alone
    // brings nothing forward.
    bool missing = manager_.changeActiveWindow("NoSuchApp", "Doc", target.pid());
    log = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(missing);
    EXPECT_NE(log.find("error changing active window: System Events got an error: Can’t get process \"NoSuchApp\"."),
              std::string::npos)
        << log;
    EXPECT_EQ(listedNumbers().front(), front.window());
}

} // namespace
