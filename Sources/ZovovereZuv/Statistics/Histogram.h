#pragma once
// Counts how often each value occurs, for log lines of diagnostic statistics. Not locked: used by one owner at
// a time.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>

template <class Value> class Histogram {
public:
    explicit Histogram(std::optional<std::string> name = std::nullopt) : name(std::move(name)) {}

    void add(const Value& value) {
        ++occurrences[value];
        ++numSamples;
    }

    // Forgets every value; the name stays.
    void removeAll() {
        occurrences.clear();
        numSamples = 0;
    }

    // "<N>NumSamples: 3, <N>Key48000: 2, <N>Key44100: 1"; nothing after the count when there are no values.
    std::string log() const {
        const std::string n = name.value_or("");
        std::string text = n + "NumSamples: " + std::to_string(numSamples);
        if (!occurrences.empty()) {
            text += ", ";
        }
        bool first = true;
        for (const auto& [value, count] : occurrences) {
            if (!first) {
                text += ", ";
            }
            first = false;
            text += n + "Key" + valueText(value) + ": " + std::to_string(count);
        }
        return text;
    }

    std::optional<std::string> name;
    std::map<Value, std::int64_t> occurrences;
    std::int64_t numSamples = 0;

private:
    static std::string valueText(const Value& value) {
        if constexpr (std::is_same_v<Value, bool>) {
            return value ? "true" : "false";
        } else if constexpr (std::is_arithmetic_v<Value>) {
            return std::to_string(value);
        } else {
            return std::string(value);
        }
    }
};
