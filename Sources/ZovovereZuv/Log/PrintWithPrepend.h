#pragma once
// The module's log functions, used by every part of the recorder.
//
// Calling convention: pass the message and the calling function's name as the log shows it, with its
// argument labels ("stopWriting()", "finishWritersAndNotify(completionHandler:)", "determineToSplitToNextFile");
// file and line come from the call site by themselves:
//
//     printWithPrepend("started segment " + std::to_string(n), "startNewSegment(url:)");
//
// writes "🍎 mac binary: HlsEncoder.cpp:42 : startNewSegment(url:): started segment 3" to standard output and
// flushes it. Only the last component of the source path is shown. The form with explicit file and line exists
// for code that forwards a position it was given.
//
//     printErr(error);   // any ns::Error: "🍎 mac binary: error: <description>" and the call stack, to stderr
//
// All may be called from any thread; a stdout line is written whole, and one stderr report is not mixed with
// another. Both go through the log's own writer thread (Foundation/StandardStreams.h): a reader that stops
// reading costs dropped, counted lines, never a blocked caller.

#include <Foundation/Error.h>

#include <source_location>
#include <string_view>

// "🍎 mac binary:"
inline constexpr std::string_view logPrepend = "\U0001F34E mac binary:";

void printWithPrepend(std::string_view message, std::string_view function,
                      std::source_location where = std::source_location::current());
void printWithPrepend(std::string_view message, std::string_view file, int line, std::string_view function);

void printErr(const ns::Error& error);
