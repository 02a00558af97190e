#pragma once
// What the log functions share: the call-site part of their lines and direct writes to the process's standard
// output and standard error.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ns {

// Writes all of `text` to the standard-error descriptor at once: unbuffered, no lock, interrupted writes resumed.
void writeToStandardError(std::string_view text);

// Writes `text` to standard output in one piece, even when several threads log at once, and flushes it.
void writeStandardOutputLine(std::string_view text);

// Appends "<last path component of file>:<line> : <function>: ".
void appendCallSite(std::string& text, std::string_view file, int line, std::string_view function);

// Writes `head`, then each of `frames` on a line of its own, to `sink` (anything with write(std::string_view)).
// The lines of one report stay together when several threads report to a sink of the same type at once.
template <class Sink>
void writeReport(const Sink& sink, std::string_view head, const std::vector<std::string>& frames) {
    static std::mutex reportMutex;
    std::lock_guard lock(reportMutex);
    sink.write(head);
    for (const auto& frame : frames) {
        sink.write(frame);
        sink.write("\n");
    }
}

} // namespace ns
