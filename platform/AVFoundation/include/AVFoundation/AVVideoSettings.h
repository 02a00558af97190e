/*
 * Models output settings as a tree: a dictionary maps text keys to typed values, and a value may
 * itself be a dictionary. Callers fill it through the implicit constructors of the value type;
 * readers find an entry by key and then ask for the type they expect, getting an empty result when
 * the entry is missing or of another type. The constants give the exact text of keys and values.
 */
#pragma once
// Output settings dictionaries of asset writers and encoders, with the keys and values of their video and
// audio settings.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace avf {

struct SettingsValue;
using SettingsDictionary = std::map<std::string, SettingsValue, std::less<>>;

// A number, Boolean, text or nested dictionary; the type is kept, so a reader can tell a wrong one.
struct SettingsValue {
    std::variant<bool, std::int64_t, double, std::string, SettingsDictionary> value;

    SettingsValue(bool b) : value(b) {}
    // Without this overload a plain int would be ambiguous between bool, std::int64_t and double.
    // It is widened so that integer() finds it.
    SettingsValue(int i) : value(std::int64_t(i)) {}
    SettingsValue(std::int64_t i) : value(i) {}
    SettingsValue(double d) : value(d) {}
    SettingsValue(std::string_view s) : value(std::string(s)) {}
    // Keeps string literals as text: a pointer converts to bool by a standard conversion, which
    // would win over building a std::string_view.
    SettingsValue(const char* s) : value(std::string(s)) {}
    SettingsValue(std::string s) : value(std::move(s)) {}
    SettingsValue(SettingsDictionary d) : value(std::move(d)) {}

    // The integer held (a double only when it is integral); none for any other type.
    std::optional<std::int64_t> integer() const {
        if (auto* i = std::get_if<std::int64_t>(&value)) {
            return *i;
        }
        // The round trip through std::int64_t detects a fraction: 30.0 comes back equal and gives
        // 30, while 29.97 becomes 29, differs and gives none.
        if (auto* d = std::get_if<double>(&value); d != nullptr && *d == double(std::int64_t(*d))) {
            return std::int64_t(*d);
        }
        return std::nullopt;
    }
    const std::string* string() const { return std::get_if<std::string>(&value); }
    const SettingsDictionary* dictionary() const { return std::get_if<SettingsDictionary>(&value); }
};

// The value under `key` when present.
inline const SettingsValue* settingsValue(const SettingsDictionary& d, std::string_view key) {
    // The map's std::less<> lets a string_view be looked up without building a std::string. The
    // returned pointer refers into the dictionary and is valid only while that entry exists.
    auto it = d.find(key);
    return it == d.end() ? nullptr : &it->second;
}

inline constexpr std::string_view AVVideoCodecKey = "AVVideoCodecKey";
inline constexpr std::string_view AVVideoCodecTypeH264 = "avc1";
inline constexpr std::string_view AVVideoCodecH264 = AVVideoCodecTypeH264;
inline constexpr std::string_view AVVideoWidthKey = "AVVideoWidthKey";
inline constexpr std::string_view AVVideoHeightKey = "AVVideoHeightKey";

inline constexpr std::string_view AVVideoScalingModeKey = "AVVideoScalingModeKey";
inline constexpr std::string_view AVVideoScalingModeFit = "AVVideoScalingModeFit";
inline constexpr std::string_view AVVideoScalingModeResize = "AVVideoScalingModeResize";
inline constexpr std::string_view AVVideoScalingModeResizeAspect = "AVVideoScalingModeResizeAspect";
inline constexpr std::string_view AVVideoScalingModeResizeAspectFill = "AVVideoScalingModeResizeAspectFill";

inline constexpr std::string_view AVVideoCompressionPropertiesKey = "AVVideoCompressionPropertiesKey";
// The text of these property keys differs from their constant names
// (AVVideoExpectedSourceFrameRateKey is "ExpectedFrameRate"), so use the constants instead of
// spelling out the names.
inline constexpr std::string_view AVVideoAverageBitRateKey = "AverageBitRate";
inline constexpr std::string_view AVVideoExpectedSourceFrameRateKey = "ExpectedFrameRate";
inline constexpr std::string_view AVVideoMaxKeyFrameIntervalKey = "MaxKeyFrameInterval";
inline constexpr std::string_view AVVideoAllowFrameReorderingKey = "AllowFrameReordering";
inline constexpr std::string_view AVVideoProfileLevelKey = "ProfileLevel";
inline constexpr std::string_view AVVideoProfileLevelH264BaselineAutoLevel = "H264_Baseline_AutoLevel";
inline constexpr std::string_view AVVideoProfileLevelH264MainAutoLevel = "H264_Main_AutoLevel";
inline constexpr std::string_view AVVideoProfileLevelH264HighAutoLevel = "H264_High_AutoLevel";

} // namespace avf
