#pragma once
// What the log functions share: the call-site part of their lines and the writes to the process's standard
// output and standard error.
//
// Both streams are written by one thread of the log's own, so that a reader that stops reading (a busy UI)
// never blocks the thread that logs. A caller waits until its text has been written while the stream keeps
// up (so that lines still reach the reader at once and in order with anything else written there), but
// never longer than the writer has been stuck: once one write has taken more than a few milliseconds the
// stream counts as stalled and callers leave their text queued and go on. The queue is bounded; what does
// not fit is dropped and counted, and once the reader drains again one line says how many were dropped:
//
//     log: dropped 1234 message(s) while standard output was not read
//
// What is still queued at exit is written within a bounded wait (flushStandardStreams, run by exit()).

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ns {

// Writes all of `text` to standard error in one piece; the texts of two calls never mix.
void writeToStandardError(std::string_view text);

// Writes `text` to standard output in one piece, even when several threads log at once.
void writeStandardOutputLine(std::string_view text);

// The longest text writeStandardOutputRealtime takes; the rest of a longer one is cut off.
inline constexpr std::size_t kRealtimeTextLimit = 184;

// For real-time threads: copies `text` into one of a fixed set of slots and wakes the log's thread. No lock,
// no allocation and no wait; false when every slot is taken (the text is dropped and counted).
bool writeStandardOutputRealtime(std::string_view text) noexcept;

// Waits until everything logged so far (real-time texts included) has been written, at most `bound`; false
// when the time ran out.
bool flushStandardStreams(std::chrono::milliseconds bound = std::chrono::milliseconds(2000));

// Appends "<last path component of file>:<line> : <function>: ".
void appendCallSite(std::string& text, std::string_view file, int line, std::string_view function);

// Writes `head`, then each of `frames` on a line of its own, to `sink` (anything with write(std::string_view)),
// in one piece, so that the lines of one report stay together when several threads report at once.
template <class Sink>
void writeReport(const Sink& sink, std::string_view head, const std::vector<std::string>& frames) {
    std::string text(head);
    for (const auto& frame : frames) {
        text += frame;
        text += '\n';
    }
    sink.write(text);
}

} // namespace ns
