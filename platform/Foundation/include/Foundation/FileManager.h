#pragma once
// File-system operations. Failures throw NSError in the POSIX domain with the path in NSFilePath.

#include "Foundation/URL.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ns {

class FileManager {
public:
    static FileManager& defaultManager();

    bool fileExists(const std::string& path) const;
    bool fileExists(const std::string& path, bool& isDirectory) const;
    void createDirectory(const URL& url, bool withIntermediateDirectories) const;
    // A directory only this user can enter: missing parents are created as by createDirectory(url, true),
    // the last component is made with mode 0700 and must not exist yet (EEXIST), and is then checked with
    // lstat to be a real directory owned by this user that nobody else can use (EPERM otherwise).
    void createPrivateDirectory(const URL& url) const;
    // Removes a file, or a directory with everything in it.
    void removeItem(const URL& url) const;
    // Creates or truncates the file and writes the contents; false on any failure.
    bool createFile(const std::string& path, std::string_view contents = {}) const;

    // $TMPDIR, or /tmp.
    URL temporaryDirectory() const;
    std::optional<URL> homeDirectoryForCurrentUser() const;
    // ~/Desktop when a home directory is known.
    std::optional<URL> desktopDirectory() const;

private:
    FileManager() = default;
};

// Writes the bytes to the file at the URL; the file gets `mode` whatever the umask. Atomically: into a
// temporary file in the same directory that is then renamed over the target, so readers see the old file or
// the complete new one. Otherwise in place; a symbolic link at the URL is not followed (ELOOP). Throws NSError.
void writeData(std::string_view bytes, const URL& url, bool atomically, unsigned mode = 0644);

} // namespace ns
