/*
 * Turns a level and a message into output and picks where it goes. Both log overloads end in the
 * one taking file and line, which hands everything to logOverride if that is set, sends critical
 * messages with a call stack to standard error and writes the rest to standard output.
 */
#include "media/OvrelClientRecorderLogger.h"

#include <Foundation/StandardStreams.h>
#include <Foundation/Thread.h>

#include <array>

// Unbuffered writes straight to the standard-error descriptor.
class OvrelClientRecorderLogger::StandardErrorOutputStream {
public:
    void write(std::string_view text) const { ns::writeToStandardError(text); }
};

namespace {

// Indexed by LogLevel's numeric value, so the order must match the enum: warn is 2 in both.
// levelFromRawValue casts the index back to a level.
constexpr std::array<std::string_view, 5> kRawValues = {"debug", "info", "warn", "error", "critical"};

} // namespace

std::string_view OvrelClientRecorderLogger::rawValue(LogLevel level) {
    return kRawValues[static_cast<int>(level)];
}

std::optional<OvrelClientRecorderLogger::LogLevel> OvrelClientRecorderLogger::levelFromRawValue(std::string_view raw) {
    for (std::size_t i = 0; i < kRawValues.size(); ++i)
        if (kRawValues[i] == raw)
            return static_cast<LogLevel>(i);
    return std::nullopt;
}

void OvrelClientRecorderLogger::log(LogLevel level, std::string_view message, std::string_view function,
                                    std::source_location where) {
    log(level, message, where.file_name(), static_cast<int>(where.line()), function);
}

void OvrelClientRecorderLogger::log(LogLevel level, std::string_view message, std::string_view file, int line,
                                    std::string_view function) {
    if (logOverride) {
        logOverride(level, std::string(message));
        return;
    }
    if (level == LogLevel::critical) {
        logWithStackTrace(message);
        return;
    }
    std::string text = logPrepend;
    text += " logLevel:";
    text += rawValue(level);
    text += ' ';
    // Info lines carry no call site: "OvrelClientRecorder logLevel:info " is followed directly by
    // the message.
    if (level != LogLevel::info)
        ns::appendCallSite(text, file, line, function);
    text += message;
    text += '\n';
    ns::writeStandardOutputLine(text);
}

// Kept out of line so that it stays a frame of its own in the captured stack.
__attribute__((noinline)) void OvrelClientRecorderLogger::logWithStackTrace(std::string_view message) {
    static const StandardErrorOutputStream stderrStream;
    std::string head = logPrepend;
    head += " error: ";
    head += message;
    head += '\n';
    ns::writeReport(stderrStream, head, ns::Thread::callStackSymbols());
}
