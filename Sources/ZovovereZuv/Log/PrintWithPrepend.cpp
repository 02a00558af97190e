/*
 * Assembles each log entry as a complete string before handing it over in one call, messages to
 * standard output and error reports with the call stack to standard error.
 */
#include "ZovovereZuv/PrintWithPrepend.h"

#include <Foundation/StandardStreams.h>
#include <Foundation/Thread.h>

#include <string>

namespace {

// Unbuffered writes straight to the standard-error descriptor.
class StandardErrorOutputStream {
public:
    void write(std::string_view text) const { ns::writeToStandardError(text); }
};

const StandardErrorOutputStream stderrStream;

} // namespace

// Unpacks the call site and leaves the formatting to the overload below.
void printWithPrepend(std::string_view message, std::string_view function, std::source_location where) {
    printWithPrepend(message, where.file_name(), static_cast<int>(where.line()), function);
}

void printWithPrepend(std::string_view message, std::string_view file, int line, std::string_view function) {
    std::string text;
    text.reserve(logPrepend.size() + file.size() + function.size() + message.size() + 24);
    text += logPrepend;
    text += ' ';
    ns::appendCallSite(text, file, line, function);
    text += message;
    text += '\n';
    ns::writeStandardOutputLine(text);
}

// noinline gives this function its own stack frame, which the tests expect as the innermost one
// reported.
__attribute__((noinline)) void printErr(const ns::Error& error) {
    std::string head;
    head += logPrepend;
    head += " error: ";
    head += error.description();
    head += '\n';
    ns::writeReport(stderrStream, head, ns::Thread::callStackSymbols());
}
