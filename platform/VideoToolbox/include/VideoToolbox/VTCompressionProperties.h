#pragma once
// Property dictionaries of compression sessions and their keys and values.

#include <CoreAudioTypes/CoreAudioTypes.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

struct VTPropertyValue;
using VTPropertyDictionary = std::map<std::string, VTPropertyValue, std::less<>>;

// A number, Boolean, string constant or nested dictionary; the type is kept so that a wrong one is refused.
struct VTPropertyValue {
    std::variant<bool, std::int64_t, double, std::string, VTPropertyDictionary> value;

    VTPropertyValue(bool b) : value(b) {}
    VTPropertyValue(int i) : value(std::int64_t(i)) {}
    VTPropertyValue(std::int64_t i) : value(i) {}
    VTPropertyValue(double d) : value(d) {}
    VTPropertyValue(std::string_view s) : value(std::string(s)) {}
    VTPropertyValue(const char* s) : value(std::string(s)) {}
    VTPropertyValue(std::string s) : value(std::move(s)) {}
    VTPropertyValue(VTPropertyDictionary d) : value(std::move(d)) {}
};

// Encoder specification (accepted; encoding is always in software here).
inline constexpr std::string_view kVTVideoEncoderSpecification_EnableHardwareAcceleratedVideoEncoder =
    "EnableHardwareAcceleratedVideoEncoder";

// Compression properties.
inline constexpr std::string_view kVTCompressionPropertyKey_MaxKeyFrameInterval = "MaxKeyFrameInterval";   // integer
inline constexpr std::string_view kVTCompressionPropertyKey_AllowFrameReordering = "AllowFrameReordering"; // Boolean
inline constexpr std::string_view kVTCompressionPropertyKey_ProfileLevel = "ProfileLevel";                 // string
inline constexpr std::string_view kVTCompressionPropertyKey_AverageBitRate = "AverageBitRate";             // integer
inline constexpr std::string_view kVTCompressionPropertyKey_ExpectedFrameRate = "ExpectedFrameRate";       // number
inline constexpr std::string_view kVTCompressionPropertyKey_RealTime = "RealTime";                         // Boolean
inline constexpr std::string_view kVTCompressionPropertyKey_PixelTransferProperties =
    "PixelTransferProperties"; // dictionary

inline constexpr std::string_view kVTProfileLevel_H264_Baseline_AutoLevel = "H264_Baseline_AutoLevel";
inline constexpr std::string_view kVTProfileLevel_H264_Main_AutoLevel = "H264_Main_AutoLevel";
inline constexpr std::string_view kVTProfileLevel_H264_High_AutoLevel = "H264_High_AutoLevel";

inline constexpr std::string_view kVTPixelTransferPropertyKey_ScalingMode = "ScalingMode";
// Stretch to the session's size.
inline constexpr std::string_view kVTScalingMode_Normal = "Normal";
// Fit inside, keeping the aspect ratio, with black bars.
inline constexpr std::string_view kVTScalingMode_Letterbox = "Letterbox";
// Crop to the session's aspect ratio, then scale.
inline constexpr std::string_view kVTScalingMode_Trim = "Trim";

// Per-frame options.
inline constexpr std::string_view kVTEncodeFrameOptionKey_ForceKeyFrame = "ForceKeyFrame"; // Boolean
