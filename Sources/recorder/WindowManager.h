#pragma once

#include <Foundation/URL.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

// The windows and displays the user can pick, with PNG thumbnails in a folder of this run, and raising a
// window of another application. One instance per process; used on the main thread only.
class WindowManager {
public:
    // Chooses the folder (the temporary directory and a new UUID); creates nothing yet.
    WindowManager();

    // Creates the folder; throws the file system's error.
    void setup();
    // Deletes the thumbnails and the folder with everything in it; never fails.
    void cleanup();
    // Deletes the thumbnails of the latest window listing.
    void clearPreviousTempFiles();

    // The on-screen windows larger than 128 x 128, front to back, as the window server describes them.
    // Throws WindowManagerError::noWindowInfo.
    std::vector<nlohmann::json> getWindows();
    // The same windows, each with "screenshotPath"; a window without an image is left out. Replaces the
    // thumbnails of the previous call. Throws WindowManagerError.
    std::vector<nlohmann::json> getScreenshotsOfWindows();
    // {"id", "screenshotPath"} for each requested display that gives an image.
    std::vector<nlohmann::json>
    getDisplaysInfoAndTakeScreensShots(const std::vector<std::int64_t>& displayIdsFromElectron);
    // True when the script that raises the window produced a result.
    bool changeActiveWindow(const std::string& ownerName, const std::string& windowName, std::int64_t ownerPID);

    // The script changeActiveWindow runs.
    static std::string changeActiveWindowScript(const std::string& ownerName, const std::string& windowName,
                                                std::int64_t ownerPID);

    const ns::URL& tempOutputPath() const { return tempOutputPath_; }
    const std::vector<ns::URL>& tempFiles() const { return tempFiles_; }

private:
    // "<number>-<seconds since 1970>.png" in the folder, and its URL text for the UI.
    struct Thumbnail {
        ns::URL file;
        std::string screenshotPath;
    };
    Thumbnail thumbnailFor(std::uint64_t number) const;
    // One window's or display's image into `result`; may throw, the callers keep going with the next one.
    void thumbnailWindow(const nlohmann::json& window, std::uint32_t number, std::vector<nlohmann::json>& result);
    void thumbnailDisplay(std::int64_t id, std::vector<nlohmann::json>& result);

    ns::URL tempOutputPath_;
    std::vector<ns::URL> tempFiles_;
};
