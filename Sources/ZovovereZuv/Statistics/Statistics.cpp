/*
 * Keeps running sums, extremes and a count instead of the values themselves, so memory use does
 * not grow with the series. Mean and variance are worked out only when the log text is built.
 */
#include "ZovovereZuv/Statistics.h"

#include <algorithm>
#include <cstdio>

namespace {

std::string twoDecimals(double value) {
    char text[64];
    // Longer text is cut to fit the buffer, terminator included.
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

} // namespace

void Statistics::add(double value) {
    totalSum += value;
    totalSumSquared += value * value;
    // The first value after a reset sets both extremes.
    if (!minimumValue || value < *minimumValue) {
        minimumValue = value;
    }
    if (!maximumValue || value > *maximumValue) {
        maximumValue = value;
    }
    ++numberOfSamples;
}

void Statistics::reset() {
    totalSum = 0;
    totalSumSquared = 0;
    numberOfSamples = 0;
    minimumValue.reset();
    maximumValue.reset();
}

std::string Statistics::log() const {
    const std::string n = name.value_or("");
    if (numberOfSamples == 0) {
        return n + "NumSamples: 0";
    }
    const double count = static_cast<double>(numberOfSamples);
    const double mean = totalSum / count;
    // Rounding can leave a hair below zero for equal values (30 fps spacing), which would print as "-0.00".
    const double variance = std::max(0.0, totalSumSquared / count - mean * mean);
    // Both extremes exist here because the count is above zero. For 1, 2 and 3 the sums are 6 and
    // 14, giving mean 2.00 and variance 14/3 - 4 = 0.67.
    return n + "Mean: " + twoDecimals(mean) + ", " + n + "Variance: " + twoDecimals(variance) + ", " + n +
           "Max: " + twoDecimals(*maximumValue) + ", " + n + "Min: " + twoDecimals(*minimumValue) + ", " + n +
           "NumSamples: " + std::to_string(numberOfSamples);
}
