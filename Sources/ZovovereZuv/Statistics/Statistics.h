#pragma once
// Mean, population variance and extremes of a series of doubles, for log lines. Not locked: used by one owner
// at a time.

#include <cstdint>
#include <optional>
#include <string>

class Statistics {
public:
    explicit Statistics(std::optional<std::string> name = std::nullopt) : name(std::move(name)) {}

    void add(double value);
    // Back to no values; the name stays.
    void reset();
    // "<N>Mean: 2.00, <N>Variance: 0.67, <N>Max: 3.00, <N>Min: 1.00, <N>NumSamples: 3", or "<N>NumSamples: 0".
    std::string log() const;

    double totalSum = 0;
    double totalSumSquared = 0;
    std::int64_t numberOfSamples = 0;
    std::optional<double> minimumValue;
    std::optional<double> maximumValue;
    std::optional<std::string> name;
};
