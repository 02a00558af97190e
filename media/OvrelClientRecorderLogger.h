#pragma once
// The media library's levelled logger.
//
// Calling convention, as for printWithPrepend: the level, the message and the calling function's name with its
// argument labels; file and line come from the call site:
//
//     OvrelClientRecorderLogger::log(OvrelClientRecorderLogger::LogLevel::warn, "no audio yet", "appendBuffer(_:)");
//
// debug, warn, error: "OvrelClientRecorder logLevel:warn TsAssetWriter.cpp:80 : appendBuffer(_:): no audio yet"
// info:               "OvrelClientRecorder logLevel:info <message>"          (stdout, flushed per line)
// critical:           "OvrelClientRecorder error: <message>" and the call stack (stderr)
// With logOverride set, every message goes to it and nothing is written. logOverride and logPrepend are set, if
// at all, before logging starts; log may then be called from any thread.

#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

class OvrelClientRecorderLogger {
public:
    enum class LogLevel { debug, info, warn, error, critical };

    static std::string_view rawValue(LogLevel level);
    // Exact, case-sensitive match of a raw value.
    static std::optional<LogLevel> levelFromRawValue(std::string_view rawValue);

    static inline std::function<void(LogLevel, const std::string&)> logOverride;
    static inline std::string logPrepend = "OvrelClientRecorder";

    static void log(LogLevel level, std::string_view message, std::string_view function,
                    std::source_location where = std::source_location::current());
    static void log(LogLevel level, std::string_view message, std::string_view file, int line,
                    std::string_view function);

    OvrelClientRecorderLogger() = delete;

private:
    class StandardErrorOutputStream;

    static void logWithStackTrace(std::string_view message);
};
