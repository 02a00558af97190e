#pragma once
// Times a piece of work in 5 ms buckets and logs the distribution once per report period. The period is
// checked only when a measurement begins, so an idle benchmark stays silent; the last report comes when it is
// released. Not locked: used by one queue at a time.

#include "ZovovereZuv/Histogram.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

class Benchmark {
public:
    // Monotonic seconds; the host media clock unless a test gives its own.
    using HostClock = std::function<double()>;

    Benchmark(const std::string& name, double periodToReportStats, HostClock hostTime = {});
    ~Benchmark();
    Benchmark(const Benchmark&) = delete;
    Benchmark& operator=(const Benchmark&) = delete;

    // Runs block once and records its run time.
    void measureExecutionTime(const std::function<void()>& block);

    // Runs block once and returns the elapsed seconds; records nothing.
    static double measureElapsedTime(const std::function<void()>& block);

    double periodToReportStats;
    std::optional<double> startTimeMeasureWindow;
    Histogram<std::int64_t> histogram;

private:
    void logIfNecessary();

    HostClock hostTime_;
};
