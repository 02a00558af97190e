/*
 * Turns option texts into numbers and files into bytes, reporting failure through return values.
 * Both parsers share one scheme: drop a leading plus, let from_chars read, and accept only if it
 * stopped exactly at the end of the text. The file reader passes errno values up as plain ints,
 * and reason() turns them into text at the outermost level.
 */
#include "CliSupport/CommandLine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <system_error>

namespace clisupport {

namespace {

// from_chars takes no '+'; a user may well write one. A sign after it ("+-1") stays refused.
std::string_view withoutPlus(std::string_view text) {
    // "+30" becomes "30"; a lone "+" is left as it is and from_chars then refuses it.
    if (text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+') {
        text.remove_prefix(1);
    }
    return text;
}

// Reads `fd` to its end into `bytes`; returns 0, or the error that stopped it (EISDIR for a directory, which
// open() accepts).
int readAll(int fd, std::vector<std::uint8_t>& bytes) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return errno;
    }
    if (S_ISDIR(st.st_mode)) {
        return EISDIR;
    }
    if (S_ISREG(st.st_mode)) {
        // The size only saves reallocations. The loop below reads until end of file, so a file
        // that grows or reports size 0 is still read whole.
        bytes.reserve(static_cast<std::size_t>(st.st_size));
    }
    std::uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) {
            return 0;
        }
        if (n < 0) {
            // A signal interrupted the read before any data came; this is no failure, so it is
            // tried again.
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
}

} // namespace

std::optional<double> parseNumber(std::string_view text) {
    text = withoutPlus(text);
    double value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::general);
    // from_chars also reads "nan" and "inf" as numbers, hence the finite test.
    if (text.empty() || ec != std::errc() || ptr != end || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::int64_t> parseInteger(std::string_view text) {
    text = withoutPlus(text);
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // "30.5" stops at the point, so ptr is not at the end and the text is refused.
    if (text.empty() || ec != std::errc() || ptr != end) {
        return std::nullopt;
    }
    return value;
}

std::string reason(int error) {
    return std::generic_category().message(error);
}

std::string badValue(std::string_view option, std::string_view value, std::string_view wanted) {
    std::string message = "bad value \"";
    message.append(value);
    message.append("\" for ");
    message.append(option);
    message.append(": wants ");
    message.append(wanted);
    return message;
}

bool readWholeFile(const std::string& path, std::vector<std::uint8_t>& bytes, std::string& why) {
    bytes.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        why = reason(errno);
        return false;
    }
    // The error is held in a variable before close(), which may change errno. After a failure
    // `bytes` can hold the part already read.
    const int error = readAll(fd, bytes);
    ::close(fd);
    if (error != 0) {
        why = reason(error);
        return false;
    }
    return true;
}

} // namespace clisupport
