// Reports whether internal-audio diagnostics are on for the environment it was started with, and what the
// log functions then write to the system log.

#include "ZovovereZuv/InternalAudioDebugging.h"

#include <Foundation/SystemLog.h>

#include <cstdio>
#include <string>

int main() {
    ns::setSystemLogSink([](std::string_view line) { std::printf("log: %s\n", std::string(line).c_str()); });
    InternalAudioDebugging::log("probe %s %n");
    InternalAudioDebugging::logStatus("AudioUnitRender", -10863);
    std::printf("enabled=%d\n", InternalAudioDebugging::enabled() ? 1 : 0);
    return 0;
}
