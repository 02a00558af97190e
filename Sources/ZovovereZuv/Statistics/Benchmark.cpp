/*
 * Times blocks of work into a histogram, which is logged and emptied when a measurement begins
 * after the report period has run out. What is left in the histogram is logged on destruction.
 */
#include "ZovovereZuv/Benchmark.h"

#include "ZovovereZuv/PrintWithPrepend.h"

#include <QuartzCore/CABase.h>

Benchmark::Benchmark(const std::string& name, double periodToReportStats, HostClock hostTime)
    : periodToReportStats(periodToReportStats), histogram(name + "ExecutingTimeMs"),
      hostTime_(hostTime ? std::move(hostTime) : HostClock(&CACurrentMediaTime)) {}

Benchmark::~Benchmark() {
    printWithPrepend(histogram.log(), "deinit");
}

void Benchmark::measureExecutionTime(const std::function<void()>& block) {
    // Done before the clock is read, so the time spent logging is not counted as the block's.
    logIfNecessary();
    const double start = hostTime_();
    block();
    const double elapsed = hostTime_() - start;
    // Whole milliseconds rounded down to a multiple of 5: 7.3 ms counts as 5, 0.4 ms as 0.
    histogram.add(static_cast<std::int64_t>(elapsed * 200) * 5);
}

double Benchmark::measureElapsedTime(const std::function<void()>& block) {
    const double start = CACurrentMediaTime();
    block();
    return CACurrentMediaTime() - start;
}

void Benchmark::logIfNecessary() {
    const double now = hostTime_();
    if (!startTimeMeasureWindow) {
        startTimeMeasureWindow = now;
    }
    // With a period of 5 and a window opened at 100, a measurement at 105 still joins it; one at
    // 105.1 reports first and opens a new window at 105.1.
    if (now > *startTimeMeasureWindow + periodToReportStats) {
        printWithPrepend(histogram.log(), "logIfNecessary()");
        histogram.removeAll();
        startTimeMeasureWindow = now;
    }
}
