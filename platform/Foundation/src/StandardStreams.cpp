/*
 * Writes text to standard error without buffering and to standard output through stdio with a
 * flush, and builds the call-site prefix of a log line.
 */
#include "Foundation/StandardStreams.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace ns {

void writeToStandardError(std::string_view text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // A write may take only part of the text, so the loop goes on with the rest.
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void writeStandardOutputLine(std::string_view text) {
    ::flockfile(stdout);
    std::fwrite(text.data(), 1, text.size(), stdout);
    ::funlockfile(stdout);
    std::fflush(stdout);
}

void appendCallSite(std::string& text, std::string_view file, int line, std::string_view function) {
    const auto slash = file.rfind('/');
    text += slash == std::string_view::npos ? file : file.substr(slash + 1);
    text += ':';
    text += std::to_string(line);
    text += " : ";
    text += function;
    text += ": ";
}

} // namespace ns
