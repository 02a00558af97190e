/*
 * Turns the collected segments into playlist text and puts it on disk. The text is built before a
 * file is touched, so an empty segment list throws and leaves an existing playlist as it was. The
 * usual path writes a temporary file and renames it over the playlist; the other rewrites the
 * playlist in place and needs no room for a second copy. Both share one write routine and report
 * its errno in an M3U8WriteError.
 */
#include "media/M3U8Generator.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

std::string M3U8WriteError::description() const {
    return ns::caseDescription(
        "writeFailed",
        {"\"" + path_ + "\"",
         std::string("\"") + std::strerror(errno_) /* NOLINT(concurrency-mt-unsafe): read at once */ + "\""});
}

std::string shortestRoundTrip(double value) {
    if (std::isnan(value)) {
        return "nan";
    }
    if (std::isinf(value)) {
        return value > 0 ? "inf" : "-inf";
    }
    const double magnitude = std::fabs(value);
    // Zero is excluded because it is below 1e-4 yet must print as 0.0. Thus 0.0001 stays fixed,
    // while 0.00005 becomes 5e-05 and 1e16 becomes 1e+16.
    const bool exponent = magnitude != 0 && (magnitude >= 1e16 || magnitude < 1e-4);
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value,
                                   exponent ? std::chars_format::scientific : std::chars_format::fixed);
    std::string text(buf, end);
    if (exponent) {
        // Two exponent digits at least, as in 1e-05.
        auto e = text.find('e');
        std::string mantissa = text.substr(0, e);
        std::string exp = text.substr(e + 1);
        char sign = '+';
        if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) {
            sign = exp[0];
            exp.erase(0, 1);
        }
        if (exp.size() < 2) {
            exp.insert(0, 2 - exp.size(), '0');
        }
        return mantissa + "e" + sign + exp;
    }
    // Whole numbers keep a decimal part: 4 gives 4.0.
    if (text.find('.') == std::string::npos) {
        text += ".0";
    }
    return text;
}

std::string M3U8Generator::generateString(Kind kind) const {
    if (segments.empty()) {
        throw M3U8GeneratorError();
    }
    double longest = 0;
    std::string entries;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        longest = std::max(longest, segments[i].duration);
        entries += "#EXTINF:" + shortestRoundTrip(segments[i].duration) + ",\n" + segments[i].fileName;
        if (i + 1 < segments.size()) {
            entries += "\n";
        }
    }
    // Rounded up so that no segment exceeds the target: durations 4.0 and 4.2 give 5.
    const auto target = static_cast<long long>(std::ceil(longest));
    const std::string head =
        "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:" + std::to_string(target) + "\n#EXT-X-MEDIA-SEQUENCE:0\n";
    if (kind == Kind::inProgress) {
        // Without an end tag, players keep reloading the list for further segments.
        return head + "#EXT-X-PLAYLIST-TYPE:EVENT\n" + entries + "\n";
    }
    return head + "#EXT-X-PLAYLIST-TYPE:VOD\n" + entries + "\n#EXT-X-ENDLIST";
}

namespace {

// Writes all of `text` to `fd`, syncs and closes it; the errno of the first failure, or 0.
int writeAllAndClose(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A write that returns 0 sets no errno, so EIO stands in and the loop cannot spin. The
            // value is saved before close can change errno.
            const int err = n < 0 ? errno : EIO;
            ::close(fd);
            return err;
        }
        done += static_cast<std::size_t>(n);
    }
    // Synced before the caller renames the file, so the new name does not point at data still
    // unwritten. The descriptor is closed even when the sync fails, and the sync error wins.
    const int syncError = ::fsync(fd) != 0 ? errno : 0;
    const int closeError = ::close(fd) != 0 ? errno : 0;
    return syncError != 0 ? syncError : closeError;
}

} // namespace

void M3U8Generator::generateFileAtURL(const ns::URL& url, Kind kind) const {
    const std::string text = generateString(kind);
    const std::string path = url.path();
    const std::string temp = path + ".tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw M3U8WriteError(path, errno);
    }
    if (const int err = writeAllAndClose(fd, text); err != 0) {
        ::unlink(temp.c_str());
        throw M3U8WriteError(path, err);
    }
    // Rename replaces the old playlist in one step: a reader finds the old text or the new, not a
    // mixture. It needs both names on one file system, hence the temporary file beside the target.
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        throw M3U8WriteError(path, err);
    }
}

void M3U8Generator::overwriteFileAtURL(const ns::URL& url) const {
    const std::string text = generateString();
    const std::string path = url.path();
    // Truncating frees the old text's space for the new. Without O_CREAT a missing playlist fails
    // with ENOENT, which HlsEncoder::writeFinalPlaylist relies on to report the full disk instead.
    // O_NOFOLLOW refuses a symbolic link as the last path component.
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        throw M3U8WriteError(path, errno);
    }
    if (const int err = writeAllAndClose(fd, text); err != 0) {
        throw M3U8WriteError(path, err);
    }
}
