// Writes known lines through the media library's logger so that the tests can compare the exact bytes.

#include "media/OvrelClientRecorderLogger.h"

#include <iostream>
#include <string>

using Logger = OvrelClientRecorderLogger;
using Level = OvrelClientRecorderLogger::LogLevel;

// External linkage, so that the call stack can name it.
__attribute__((noinline)) void criticalFromNamedFunction() {
    Logger::log(Level::critical, "disk gone", "F.cpp", 3, "finish()");
    asm volatile(""); // keeps this frame on the stack
}

int main(int argc, char** argv) {
    const std::string scenario = argc > 1 ? argv[1] : "";
    if (scenario == "levels") {
        Logger::log(Level::debug, "d", "/a/b/TsAssetWriter.cpp", 10, "append(_:)");
        Logger::log(Level::info, "Splitting file from buffer 5.033333333333333", "/a/HlsEncoder.cpp", 11, "x()");
        Logger::log(Level::warn, "", "Bare.cpp", 12, "w()");
        Logger::log(Level::error, "two\nlines", "E.cpp", 13, "e(a:b:)");
        Logger::log(Level::info, "", "I.cpp", 14, "i()");
        Logger::log(Level::debug, std::to_string(__LINE__), "here()");
    } else if (scenario == "critical") {
        criticalFromNamedFunction();
    } else if (scenario == "override") {
        Logger::logOverride = [](Level level, const std::string& message) {
            std::cout << "got " << Logger::rawValue(level) << " [" << message << "]\n";
        };
        for (auto level : {Level::debug, Level::info, Level::warn, Level::error, Level::critical})
            Logger::log(level, "m", "F.cpp", 1, "f()");
    } else {
        return 2;
    }
    return 0;
}
