#pragma once
// Rational media time. Arithmetic is exact: intermediates are 128-bit, so no operation overflows silently;
// a result that needs rounding carries kCMTimeFlags_HasBeenRounded.

#include <CoreAudioTypes/CoreAudioTypes.h>

#include <string>

using CMTimeValue = std::int64_t;
using CMTimeScale = std::int32_t;
using CMTimeEpoch = std::int64_t;
using CMTimeFlags = std::uint32_t;

constexpr CMTimeFlags kCMTimeFlags_Valid = 1u << 0;
constexpr CMTimeFlags kCMTimeFlags_HasBeenRounded = 1u << 1;
constexpr CMTimeFlags kCMTimeFlags_PositiveInfinity = 1u << 2;
constexpr CMTimeFlags kCMTimeFlags_NegativeInfinity = 1u << 3;
constexpr CMTimeFlags kCMTimeFlags_Indefinite = 1u << 4;
constexpr CMTimeFlags kCMTimeFlags_ImpliedValueFlagsMask =
    kCMTimeFlags_PositiveInfinity | kCMTimeFlags_NegativeInfinity | kCMTimeFlags_Indefinite;

constexpr CMTimeScale kCMTimeMaxTimescale = 0x7fffffff;

// A default-constructed time is the invalid time: every field 0.
struct CMTime {
    CMTimeValue value = 0;
    CMTimeScale timescale = 0;
    CMTimeFlags flags = 0;
    CMTimeEpoch epoch = 0;
};

constexpr CMTime kCMTimeInvalid{0, 0, 0, 0};
constexpr CMTime kCMTimeZero{0, 1, kCMTimeFlags_Valid, 0};
constexpr CMTime kCMTimeIndefinite{0, 0, kCMTimeFlags_Valid | kCMTimeFlags_Indefinite, 0};
constexpr CMTime kCMTimePositiveInfinity{0, 0, kCMTimeFlags_Valid | kCMTimeFlags_PositiveInfinity, 0};
constexpr CMTime kCMTimeNegativeInfinity{0, 0, kCMTimeFlags_Valid | kCMTimeFlags_NegativeInfinity, 0};

constexpr bool CMTIME_IS_VALID(const CMTime& t) {
    return (t.flags & kCMTimeFlags_Valid) != 0;
}
constexpr bool CMTIME_IS_INVALID(const CMTime& t) {
    return !CMTIME_IS_VALID(t);
}
constexpr bool CMTIME_IS_POSITIVE_INFINITY(const CMTime& t) {
    return CMTIME_IS_VALID(t) && (t.flags & kCMTimeFlags_PositiveInfinity) != 0;
}
constexpr bool CMTIME_IS_NEGATIVE_INFINITY(const CMTime& t) {
    return CMTIME_IS_VALID(t) && (t.flags & kCMTimeFlags_NegativeInfinity) != 0;
}
constexpr bool CMTIME_IS_INDEFINITE(const CMTime& t) {
    return CMTIME_IS_VALID(t) && (t.flags & kCMTimeFlags_Indefinite) != 0;
}
// A valid time with a real value. A valid flag over a non-positive timescale is not numeric (and not usable).
constexpr bool CMTIME_IS_NUMERIC(const CMTime& t) {
    return CMTIME_IS_VALID(t) && (t.flags & kCMTimeFlags_ImpliedValueFlagsMask) == 0 && t.timescale > 0;
}
constexpr bool CMTIME_HAS_BEEN_ROUNDED(const CMTime& t) {
    return CMTIME_IS_NUMERIC(t) && (t.flags & kCMTimeFlags_HasBeenRounded) != 0;
}

using CMTimeRoundingMethod = std::uint32_t;
constexpr CMTimeRoundingMethod kCMTimeRoundingMethod_RoundHalfAwayFromZero = 1;
constexpr CMTimeRoundingMethod kCMTimeRoundingMethod_RoundTowardZero = 2;
constexpr CMTimeRoundingMethod kCMTimeRoundingMethod_RoundAwayFromZero = 3;
// Toward zero when the new timescale is coarser, away from zero otherwise.
constexpr CMTimeRoundingMethod kCMTimeRoundingMethod_QuickTime = 4;
constexpr CMTimeRoundingMethod kCMTimeRoundingMethod_RoundTowardPositiveInfinity = 5;
constexpr CMTimeRoundingMethod kCMTimeRoundingMethod_RoundTowardNegativeInfinity = 6;
constexpr CMTimeRoundingMethod kCMTimeRoundingMethod_Default = kCMTimeRoundingMethod_RoundHalfAwayFromZero;

// value/timescale; a timescale of 0 or less gives an invalid time (fields kept, flags 0).
CMTime CMTimeMake(CMTimeValue value, CMTimeScale timescale);
CMTime CMTimeMakeWithEpoch(CMTimeValue value, CMTimeScale timescale, CMTimeEpoch epoch);
// seconds at preferredTimescale, rounded half away from zero; NaN gives invalid, ±inf the infinities.
// A value too large for 64 bits is kept by halving the timescale (and marked rounded).
CMTime CMTimeMakeWithSeconds(Float64 seconds, CMTimeScale preferredTimescale);
// NaN for invalid and indefinite, ±infinity for the infinities.
Float64 CMTimeGetSeconds(const CMTime& time);

// Operands of different timescales meet at their least common multiple when it fits 32 bits; otherwise the
// result is rounded (half away from zero) to the larger of the two timescales and marked rounded.
// Invalid in gives invalid out; indefinite gives indefinite; +inf and -inf cancel to invalid; different
// epochs give invalid; a value beyond 64 bits saturates to the infinity of its sign.
CMTime CMTimeAdd(const CMTime& lhs, const CMTime& rhs);
CMTime CMTimeSubtract(const CMTime& lhs, const CMTime& rhs);
CMTime CMTimeMultiply(const CMTime& time, std::int32_t multiplier);
CMTime CMTimeMultiplyByRatio(const CMTime& time, std::int32_t multiplier, std::int32_t divisor);

// -1, 0 or 1, exact (cross-multiplied). Ordering: invalid < -inf < numeric < +inf < indefinite; invalid equals
// invalid (so a buffer without timing compares earlier than every valid time). Numeric times of different
// epochs order by epoch first.
std::int32_t CMTimeCompare(const CMTime& time1, const CMTime& time2);
CMTime CMTimeMinimum(const CMTime& time1, const CMTime& time2);
CMTime CMTimeMaximum(const CMTime& time1, const CMTime& time2);
CMTime CMTimeAbsoluteValue(const CMTime& time);

// The same instant at newTimescale. Non-numeric times are returned unchanged; newTimescale <= 0 gives invalid.
CMTime CMTimeConvertScale(const CMTime& time, CMTimeScale newTimescale, CMTimeRoundingMethod method);

// "{value/timescale = seconds}" for numeric times, "{INVALID}", "{+INFINITY}", "{-INFINITY}", "{INDEFINITE}".
std::string CMTimeCopyDescription(const CMTime& time);

inline bool operator==(const CMTime& a, const CMTime& b) {
    return CMTimeCompare(a, b) == 0;
}
inline bool operator!=(const CMTime& a, const CMTime& b) {
    return CMTimeCompare(a, b) != 0;
}
inline bool operator<(const CMTime& a, const CMTime& b) {
    return CMTimeCompare(a, b) < 0;
}
inline bool operator<=(const CMTime& a, const CMTime& b) {
    return CMTimeCompare(a, b) <= 0;
}
inline bool operator>(const CMTime& a, const CMTime& b) {
    return CMTimeCompare(a, b) > 0;
}
inline bool operator>=(const CMTime& a, const CMTime& b) {
    return CMTimeCompare(a, b) >= 0;
}
inline CMTime operator+(const CMTime& a, const CMTime& b) {
    return CMTimeAdd(a, b);
}
inline CMTime operator-(const CMTime& a, const CMTime& b) {
    return CMTimeSubtract(a, b);
}
inline CMTime& operator+=(CMTime& a, const CMTime& b) {
    return a = CMTimeAdd(a, b);
}
inline CMTime& operator-=(CMTime& a, const CMTime& b) {
    return a = CMTimeSubtract(a, b);
}
