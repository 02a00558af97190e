/*
 * Lists the on-screen windows and the requested displays, saves a PNG thumbnail of each in a
 * temporary folder, and returns JSON records that carry the thumbnail's URL; it also brings a
 * chosen window to the front by running AppleScript. The constructor only picks the folder's path,
 * so setup() has to run before thumbnails are taken. Window thumbnails are tracked in `tempFiles_`
 * and deleted at the next window listing, while display thumbnails stay until cleanup() removes
 * the folder. A failure on one window or display is logged and does not stop the others.
 */
#include "recorder/WindowManager.h"

#include "ZovovereZuv/PrintWithPrepend.h"
#include "recorder/LoggedText.h"
#include "recorder/WindowManagerError.h"

#include <AppKit/NSBitmapImageRep.h>
#include <AppleScript/AppleScriptStringLiteral.h>
#include <AppleScript/NSAppleScript.h>
#include <CoreGraphics/CGDirectDisplay.h>
#include <CoreGraphics/CGWindow.h>
#include <Foundation/FileManager.h>
#include <Foundation/UUID.h>

#include <chrono>
#include <limits>
#include <optional>
#include <set>
#include <string_view>

namespace {

using nlohmann::json;

// Windows this small or smaller are not worth offering for recording.
constexpr double kMinimumWindowSide = 128;

// Gives nothing for a missing key or a value that is not a number. get<double>() would throw on a
// string, and getWindows() has no handler, so one odd record would end the whole listing.
std::optional<double> numberField(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number())
        return std::nullopt;
    return it->get<double>();
}

// Both sides must exceed the limit: 129 x 129 passes, 128 x 900 does not. A record without
// readable bounds counts as too small.
bool largeEnough(const json& window) {
    auto bounds = window.find(kCGWindowBounds);
    if (bounds == window.end() || !bounds->is_object())
        return false;
    auto height = numberField(*bounds, "Height");
    auto width = numberField(*bounds, "Width");
    return height && width && *height > kMinimumWindowSide && *width > kMinimumWindowSide;
}

// Gives the window's number only if it fits CGWindowID. A plain cast would cut a larger value down
// to another window's number: 4294967297 would become 1.
std::optional<CGWindowID> windowNumber(const json& window) {
    auto it = window.find(kCGWindowNumber);
    if (it == window.end() || !it->is_number_integer())
        return std::nullopt;
    // The JSON library stores unsigned and signed integers as separate kinds. Each is read in its
    // own type, because an unsigned value above the signed 64-bit maximum would not survive a read
    // as int64_t.
    if (it->is_number_unsigned()) {
        auto n = it->get<std::uint64_t>();
        if (n > std::numeric_limits<CGWindowID>::max())
            return std::nullopt;
        return CGWindowID(n);
    }
    auto n = it->get<std::int64_t>();
    if (n < 0 || n > std::int64_t(std::numeric_limits<CGWindowID>::max()))
        return std::nullopt;
    return CGWindowID(n);
}

std::optional<std::vector<std::uint8_t>> pngOf(const CGImageRef& image) {
    return ns::BitmapImageRep(image).representationUsingType(ns::BitmapImageFileType::PNG);
}

// Turns a file error into false, so the caller can log it and go on. Other exceptions pass through
// to the handler around each window or display.
bool write(const std::vector<std::uint8_t>& png, const ns::URL& file, bool atomically) {
    try {
        // Images of other applications' windows and of the screens: for this user only.
        ns::writeData(std::string_view(reinterpret_cast<const char*>(png.data()), png.size()), file, atomically, 0600);
        return true;
    } catch (const ns::Error&) {
        return false;
    }
}

// Formats ids for the log: 1 and 7 give "[1, 7]", an empty list gives "[]".
std::string decimalList(const std::vector<std::int64_t>& ids) {
    std::string text = "[";
    for (std::size_t i = 0; i < ids.size(); ++i)
        text += (i ? ", " : "") + std::to_string(ids[i]);
    return text + "]";
}

} // namespace

WindowManager::WindowManager()
    : tempOutputPath_(ns::FileManager::defaultManager().temporaryDirectory().appendingPathComponent(
          ns::UUID().uuidString(), true)) {}

void WindowManager::setup() {
    constexpr std::string_view function = "setup()";
    printWithPrepend("action: WindowManagerSetup, status: attempt", function);
    try {
        // Private, and new: a folder or link that someone else put at this path first is refused.
        ns::FileManager::defaultManager().createPrivateDirectory(tempOutputPath_);
    } catch (const ns::Error& error) {
        printWithPrepend("action: WindowManagerSetup, status: failure, error: " + error.description(), function);
        // Passed on after logging, so the caller learns that there is no folder to write
        // thumbnails into.
        throw;
    }
    printWithPrepend("action: WindowManagerSetup, status: success", function);
}

void WindowManager::cleanup() {
    clearPreviousTempFiles();
    try {
        ns::FileManager::defaultManager().removeItem(tempOutputPath_);
    } catch (const ns::Error&) {
        // Already gone, or not ours to remove: nothing to do at shutdown either way.
    }
}

// A file that could not be removed leaves the list too and is not tried again on its own; what
// remains is left to the folder's removal in cleanup().
void WindowManager::clearPreviousTempFiles() {
    for (const auto& file : tempFiles_) {
        try {
            ns::FileManager::defaultManager().removeItem(file);
        } catch (const ns::Error&) {
            // A thumbnail that is gone already needs no deleting.
        }
    }
    tempFiles_.clear();
}

// Builds both forms of one location: the file URL to write to and the URL text for the record.
// Number 42 at second 1000 gives "42-1000.png", so a shot taken in a later second has a different
// name.
WindowManager::Thumbnail WindowManager::thumbnailFor(std::uint64_t number) const {
    auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::string name = std::to_string(number) + "-" + std::to_string(seconds) + ".png";
    // The folder's own URL text, without the trailing "/" of a directory URL, so the path has no empty
    // component.
    std::string folder = ns::URL::fileURLWithPath(tempOutputPath_.path(), false).absoluteString();
    return {tempOutputPath_.appendingPathComponent(name, false), folder + "/" + name};
}

// Throws when the system gives no list at all, which is different from an empty result, where no
// window was large enough. Accepted records keep the order of the system's list.
std::vector<json> WindowManager::getWindows() {
    auto list = CGWindowListCopyWindowInfo(kCGWindowListOptionOnScreenOnly | kCGWindowListExcludeDesktopElements,
                                           kCGNullWindowID);
    if (!list)
        throw WindowManagerError::noWindowInfo();
    std::vector<json> windows;
    for (auto& window : *list)
        if (window.is_object() && largeEnough(window))
            windows.push_back(std::move(window));
    return windows;
}

// Each call deletes the files of the call before, so the paths in an earlier result stop working
// once this runs again.
std::vector<json> WindowManager::getScreenshotsOfWindows() {
    // Listed before the old files are deleted: if this throws, the previous thumbnails are still
    // on disk and still tracked.
    std::vector<json> windows = getWindows();
    clearPreviousTempFiles();
    std::vector<json> result;
    for (const auto& window : windows) {
        auto number = windowNumber(window);
        // Without a number the window can be neither captured nor given a file name.
        if (!number)
            continue;
        // Whatever one window does to the imaging (an allocation that fails, a record of an odd shape), the
        // others are still offered and the process goes on.
        try {
            thumbnailWindow(window, *number, result);
        } catch (const std::exception& error) {
            printWithPrepend("window thumbnail failed for " + std::to_string(*number) + ": " + loggedText(error.what()),
                             "getScreenshotsOfWindows()");
        } catch (...) {
            printWithPrepend("window thumbnail failed for " + std::to_string(*number), "getScreenshotsOfWindows()");
        }
    }
    return result;
}

void WindowManager::thumbnailWindow(const json& window, std::uint32_t number, std::vector<json>& result) {
    // The null rectangle asks for the smallest area that encloses the window, and the image option
    // leaves out framing effects such as the shadow.
    CGImageRef image = CGWindowListCreateImage(CGRectNull, kCGWindowListOptionIncludingWindow, number,
                                               kCGWindowImageBoundsIgnoreFraming);
    if (!image)
        return; // closed since it was listed
    auto png = pngOf(image);
    Thumbnail thumbnail = thumbnailFor(number);
    if (!png) {
        // Offering a thumbnail that can never exist would only show the UI a broken image.
        printWithPrepend("window thumbnail encoding failed: " + thumbnail.file.path(), "getScreenshotsOfWindows()");
        return;
    }
    // A copy of the system's whole record with one key added, so the UI gets the window's other
    // fields along with the thumbnail.
    json record = window;
    record["screenshotPath"] = thumbnail.screenshotPath;
    result.push_back(std::move(record));
    // The record is in the result by now, so the outcome of the write decides only which line is
    // logged.
    if (write(*png, thumbnail.file, false))
        printWithPrepend("thumbnail created: " + thumbnail.file.path(), "getScreenshotsOfWindows()");
    else
        printWithPrepend("window thumbnail write failed: " + thumbnail.file.path(), "getScreenshotsOfWindows()");
    // Tracked after a failed write as well, since a write that is not atomic can leave part of a
    // file behind. Deleting a file that is not there does no harm in clearPreviousTempFiles().
    tempFiles_.push_back(thumbnail.file);
}

std::vector<json>
WindowManager::getDisplaysInfoAndTakeScreensShots(const std::vector<std::int64_t>& displayIdsFromElectron) {
    constexpr std::string_view function = "getDisplaysInfoAndTakeScreensShots(displayIdsFromElectron:)";
    printWithPrepend("Received Ids " + decimalList(displayIdsFromElectron), function);
    std::vector<json> result;
    // Each display once per call, at its first place: a list that names one display many times must not take
    // as many screenshots.
    std::set<std::int64_t> seen;
    for (std::int64_t id : displayIdsFromElectron) {
        // insert() reports false for an id already seen, so 3, 1, 3 gives at most two records, 3
        // before 1. An id whose first attempt failed is not tried again.
        if (!seen.insert(id).second)
            continue;
        try {
            thumbnailDisplay(id, result);
        } catch (const std::exception& error) {
            printWithPrepend("display thumbnail failed for " + std::to_string(id) + ": " + loggedText(error.what()),
                             function);
        } catch (...) {
            printWithPrepend("display thumbnail failed for " + std::to_string(id), function);
        }
    }
    return result;
}

void WindowManager::thumbnailDisplay(std::int64_t id, std::vector<json>& result) {
    constexpr std::string_view function = "getDisplaysInfoAndTakeScreensShots(displayIdsFromElectron:)";
    CGImageRef image;
    // An id outside the range leaves the image empty and ends in the same log line as a display
    // that cannot be captured. Without the test the cast would wrap, and 4294967297 would capture
    // display 1.
    if (id >= 0 && id <= std::int64_t(std::numeric_limits<CGDirectDisplayID>::max()))
        image = CGDisplayCreateImage(CGDirectDisplayID(id));
    if (!image) {
        printWithPrepend("invalid ID " + std::to_string(id), function);
        return;
    }
    auto png = pngOf(image);
    // Negative ids have returned above, so this cast keeps the value.
    Thumbnail thumbnail = thumbnailFor(std::uint64_t(id));
    if (!png) {
        printWithPrepend("display thumbnail encoding failed: " + thumbnail.file.path(), function);
        return;
    }
    result.push_back(json{{"id", id}, {"screenshotPath", thumbnail.screenshotPath}});
    // Written atomically, so the file appears under its final name only when it is complete.
    if (write(*png, thumbnail.file, true))
        printWithPrepend("display thumbnail created: " + thumbnail.file.path(), function);
    else
        printWithPrepend("display thumbnail write failed", function);
}

// Builds the script in two parts: the first raises the window, the second looks up the bundle
// identifier by process id and opens that application, which brings it forward. The closing echo
// gives the script a text result, which changeActiveWindow() takes as the sign of success, so it
// has to stay last.
std::string WindowManager::changeActiveWindowScript(const std::string& ownerName, const std::string& windowName,
                                                    std::int64_t ownerPID) {
    // Both names become complete AppleScript literals, quotes included, before they are joined in.
    // A title that contains a double quote would otherwise end its string early and break the
    // script.
    const std::string owner = ns::appleScriptStringLiteral(ownerName);
    const std::string window = ns::appleScriptStringLiteral(windowName);
    std::string raising;
    // Matches any part of the name, so variants with a longer name come here too. This branch asks
    // the application itself to reorder its windows; the other two go through System Events.
    if (ownerName.find("Google Chrome") != std::string::npos)
        raising = "tell application " + owner + "\nset index of window " + window + " to 1\nend tell";
    else if (windowName.empty())
        raising = "tell application \"System Events\" to tell process " + owner + " to perform action \"AXRaise\"";
    else
        raising = "tell application \"System Events\" to tell process " + owner +
                  " to perform action \"AXRaise\" of window " + window;
    // The identifier goes to the shell as one quoted word, whatever it holds.
    return raising + "\n" +
           "tell application \"System Events\"\n"
           "set frontAppID to bundle identifier of first process whose unix id is " +
           std::to_string(ownerPID) +
           "\n"
           "end tell\n"
           "delay 0.05\n"
           "do shell script \"open -b \" & quoted form of frontAppID\n"
           "do shell script \"echo success\"";
}

// Returns true only when the script ran to its end and gave back text. A script that cannot be
// created, an error while it runs and a missing text result all give false, each with a log line.
bool WindowManager::changeActiveWindow(const std::string& ownerName, const std::string& windowName,
                                       std::int64_t ownerPID) {
    constexpr std::string_view function = "changeActiveWindow(ownerName:windowName:ownerPID:)";
    std::string source = changeActiveWindowScript(ownerName, windowName, ownerPID);
    printWithPrepend(loggedText(source), function);
    auto script = ns::AppleScript::withSource(source);
    if (!script) {
        printWithPrepend("error creating NSAppleScript", function);
        return false;
    }
    ns::UserInfo errorInfo;
    auto result = script->executeAndReturnError(&errorInfo);
    // An AppleScript error stops the script at the failing statement, so text from the last one
    // means that the earlier ones went through.
    if (result && result->stringValue) {
        printWithPrepend(loggedText(*result->stringValue), function);
        return true;
    }
    // Script errors arrive as entries here rather than as exceptions. The message entry may be
    // absent, and then "unknown error" is logged.
    if (!errorInfo.empty()) {
        auto message = errorInfo.find(ns::NSAppleScriptErrorMessage);
        printWithPrepend("error changing active window: " +
                             loggedText(message != errorInfo.end() ? message->second : std::string("unknown error")),
                         function);
        return false;
    }
    // Reached when execution gave neither text nor error entries.
    printWithPrepend("error creating NSAppleScript", function);
    return false;
}
