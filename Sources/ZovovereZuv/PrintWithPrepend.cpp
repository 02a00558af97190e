/*
 * Writes log lines to standard output and error reports to standard error. The overload taking a
 * source location strips nothing itself but forwards to the other, which builds the complete line
 * before handing it to stdio in one call. Error reports bypass stdio and go straight to the
 * descriptor, with one mutex held across the message and its call stack.
 */
#include "ZovovereZuv/PrintWithPrepend.h"

#include <Foundation/Thread.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

namespace {

// Unbuffered writes straight to the standard-error descriptor.
class StandardErrorOutputStream {
public:
    void write(std::string_view text) const {
        const char* p = text.data();
        std::size_t left = text.size();
        while (left > 0) {
            const ssize_t n = ::write(STDERR_FILENO, p, left);
            if (n < 0) {
                // A signal that interrupts the write before any byte went out only repeats it; any
                // other error abandons the rest of the text.
                if (errno == EINTR)
                    continue;
                return;
            }
            // The descriptor may take fewer bytes than asked, so the loop resumes after those
            // already written.
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }
};

const StandardErrorOutputStream stderrStream;

// Keeps the lines of one error report together when several threads report at once.
std::mutex& reportMutex() {
    static std::mutex m;
    return m;
}

std::string_view lastPathComponent(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

} // namespace

void printWithPrepend(std::string_view message, std::string_view function, std::source_location where) {
    printWithPrepend(message, where.file_name(), static_cast<int>(where.line()), function);
}

void printWithPrepend(std::string_view message, std::string_view file, int line, std::string_view function) {
    std::string text;
    // The separators and newline take 8 characters, which leaves 16 of the 24 for the line number.
    text.reserve(logPrepend.size() + file.size() + function.size() + message.size() + 24);
    text += logPrepend;
    text += ' ';
    text += lastPathComponent(file);
    text += ':';
    text += std::to_string(line);
    text += " : ";
    text += function;
    text += ": ";
    text += message;
    text += '\n';
    ::flockfile(stdout);
    std::fwrite(text.data(), 1, text.size(), stdout);
    ::funlockfile(stdout);
    std::fflush(stdout);
}

__attribute__((noinline)) void printErr(const ns::Error& error) {
    std::string head;
    head += logPrepend;
    head += " error: ";
    head += error.description();
    head += '\n';
    // Collected before locking, so that other threads wait only for the writes.
    const auto frames = ns::Thread::callStackSymbols();
    std::lock_guard lock(reportMutex());
    stderrStream.write(head);
    for (const auto& frame : frames) {
        stderrStream.write(frame);
        stderrStream.write("\n");
    }
}
