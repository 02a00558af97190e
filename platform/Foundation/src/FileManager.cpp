/*
 * Creates, inspects and removes files through direct system calls, and finds the user's temporary,
 * home and desktop directories. Most failures are thrown as NSError carrying errno and the path;
 * createFile and the fileExists pair answer with a bool instead. writeData can also replace a file
 * in one step, by filling a temporary beside it and renaming that.
 */
#include "Foundation/FileManager.h"

#include "Foundation/NSError.h"

#include <fcntl.h>
#include <ftw.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace ns {

namespace {

// Writes everything; false (errno set) on failure.
bool writeAll(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// A non-zero result stops nftw, so the first entry that can't be removed ends the walk; entries
// removed before it stay removed.
int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    return ::remove(path);
}

} // namespace

FileManager& FileManager::defaultManager() {
    static FileManager manager;
    return manager;
}

bool FileManager::fileExists(const std::string& path) const {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// isDirectory is left untouched when nothing is found. stat follows links, so a link to a
// directory counts as one and a dangling link as missing.
bool FileManager::fileExists(const std::string& path, bool& isDirectory) const {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return false;
    isDirectory = S_ISDIR(st.st_mode);
    return true;
}

void FileManager::createDirectory(const URL& url, bool withIntermediateDirectories) const {
    const std::string path = url.path();
    if (!withIntermediateDirectories) {
        if (::mkdir(path.c_str(), 0755) != 0)
            throw NSError::posix(errno, path);
        return;
    }
    // "/a/b" makes "/a" and then "/a/b": starting at 1 skips the root, and the round where at
    // equals path.size() makes the last component.
    for (std::size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/')
            continue;
        const std::string prefix = path.substr(0, at);
        if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST)
            throw NSError::posix(errno, path);
    }
    // mkdir reports EEXIST for a plain file of that name too, so the final path is checked to be a
    // directory.
    bool isDir = false;
    if (!fileExists(path, isDir) || !isDir)
        throw NSError::posix(ENOTDIR, path);
}

void FileManager::createPrivateDirectory(const URL& url) const {
    std::string path = url.path();
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    // Parents may exist already and get the ordinary 0755 mode. A slash at 0 means the parent is
    // the root, which needs no creating.
    const std::size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0)
        createDirectory(URL::fileURLWithPath(path.substr(0, slash), true), true);
    // mkdir never follows a link and fails on anything already there, so nobody else can have put it there.
    if (::mkdir(path.c_str(), 0700) != 0)
        throw NSError::posix(errno, path);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        throw NSError::posix(errno, path);
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        throw NSError::posix(EPERM, path);
}

void FileManager::removeItem(const URL& url) const {
    const std::string path = url.path();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        throw NSError::posix(errno, path);
    // FTW_DEPTH visits contents before their directory, as remove only deletes empty directories.
    // FTW_PHYS and the lstat above keep links from being followed, so a link is deleted and its
    // target stays.
    const int rc =
        S_ISDIR(st.st_mode) ? ::nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS) : ::unlink(path.c_str());
    if (rc != 0)
        throw NSError::posix(errno, path);
}

bool FileManager::createFile(const std::string& path, std::string_view contents) const {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool ok = writeAll(fd, contents);
    // close comes first so that the descriptor is released even after a failed write, and its own
    // failure also makes the result false.
    return ::close(fd) == 0 && ok;
}

URL FileManager::temporaryDirectory() const {
    const char* tmp = std::getenv("TMPDIR");
    return URL::fileURLWithPath(tmp && *tmp ? tmp : "/tmp", true);
}

std::optional<URL> FileManager::homeDirectoryForCurrentUser() const {
    if (const char* home = std::getenv("HOME"); home && *home)
        return URL::fileURLWithPath(home, true);
    // The user database is asked when HOME is unset or empty.
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
        return URL::fileURLWithPath(pw->pw_dir, true);
    return std::nullopt;
}

std::optional<URL> FileManager::desktopDirectory() const {
    auto home = homeDirectoryForCurrentUser();
    if (!home)
        return std::nullopt;
    return home->appendingPathComponent("Desktop", true);
}

void writeData(std::string_view bytes, const URL& url, bool atomically, unsigned mode) {
    const std::string path = url.path();
    // Keeps the permission bits and drops file-type bits: 0100644 becomes 0644.
    const auto fileMode = static_cast<mode_t>(mode & 07777);
    if (!atomically) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, fileMode);
        if (fd < 0)
            throw NSError::posix(errno, path);
        // Also for a file that was there already, and past the umask.
        const bool ok = ::fchmod(fd, fileMode) == 0 && writeAll(fd, bytes);
        // Saved because close may overwrite errno; a write error takes precedence over a close
        // error.
        const int err = errno;
        if (::close(fd) != 0 || !ok)
            throw NSError::posix(ok ? errno : err, path);
        return;
    }
    // Same directory, so that the rename replaces the file in one step.
    std::string temp = url.deletingLastPathComponent().path();
    if (temp.back() != '/')
        temp += '/';
    // For "/d/a.txt" the template is "/d/.a.txt.XXXXXX"; mkostemp fills in the X characters in
    // place, so temp then holds the real name.
    temp += "." + url.lastPathComponent() + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        throw NSError::posix(errno, path);
    // mkstemp makes the file private (0600); the result gets the mode asked for.
    bool ok = ::fchmod(fd, fileMode) == 0 && writeAll(fd, bytes) && ::fsync(fd) == 0;
    int err = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    // Reached with the data written, synced and closed, so readers of path find the old content or
    // the complete new content.
    if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        throw NSError::posix(err, path);
    }
}

} // namespace ns
