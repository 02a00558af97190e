/*
 * Does arithmetic, comparison, rescaling and printing on times held as a 64-bit value over a
 * timescale. Operations on existing times first classify them with kindOf and settle invalid,
 * indefinite and infinite ones without integer arithmetic. Numeric times are then combined in
 * 128-bit integers, with roundedDivide reporting whether a remainder was lost. Results that do not
 * fit 64 bits end as an infinity of their sign. The functions share no mutable state, so they can
 * be called in any order.
 */
#include "CoreMedia/CMTime.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>

namespace {

using i128 = __int128;

// Held in 128 bits so that kInt64Max + 1 does not overflow.
constexpr i128 kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr i128 kInt64Min = std::numeric_limits<std::int64_t>::min();

// Ordered so that comparing kinds gives the order of times of different kinds.
enum class Kind { invalid, negativeInfinity, numeric, positiveInfinity, indefinite };

// The order of the tests matters: a time with several special flags counts as indefinite before
// infinite. A valid flag with a timescale of zero or less still gives invalid, so code that sees
// numeric may divide by the timescale.
Kind kindOf(const CMTime& t) {
    if (!CMTIME_IS_VALID(t)) {
        return Kind::invalid;
    }
    if ((t.flags & kCMTimeFlags_Indefinite) != 0) {
        return Kind::indefinite;
    }
    if ((t.flags & kCMTimeFlags_PositiveInfinity) != 0) {
        return Kind::positiveInfinity;
    }
    if ((t.flags & kCMTimeFlags_NegativeInfinity) != 0) {
        return Kind::negativeInfinity;
    }
    return t.timescale > 0 ? Kind::numeric : Kind::invalid;
}

struct Quotient {
    i128 value;
    bool inexact;
};

// n / d for d > 0, rounded by method. coarser tells the QuickTime method which way the scale changes.
Quotient roundedDivide(i128 n, i128 d, CMTimeRoundingMethod method, bool coarser) {
    // Division truncates toward zero and the remainder takes the sign of n, so the cases below
    // only decide whether to move one step. For -7 / 2, q is -3 and r is -1: half away from zero
    // gives -4, toward positive infinity keeps -3.
    i128 q = n / d;
    i128 r = n % d;
    if (r == 0) {
        return {q, false};
    }
    const i128 away = n < 0 ? -1 : 1;
    const i128 absR = r < 0 ? -r : r;
    switch (method) {
    case kCMTimeRoundingMethod_RoundTowardZero:
        break;
    case kCMTimeRoundingMethod_RoundAwayFromZero:
        q += away;
        break;
    case kCMTimeRoundingMethod_QuickTime:
        // 2/3 taken to scale 10 is 20 / 3 and becomes 7, while 7/10 taken to scale 3 is 21 / 10
        // and stays 2.
        if (!coarser) {
            q += away;
        }
        break;
    case kCMTimeRoundingMethod_RoundTowardPositiveInfinity:
        if (n > 0) {
            q += 1;
        }
        break;
    case kCMTimeRoundingMethod_RoundTowardNegativeInfinity:
        if (n < 0) {
            q -= 1;
        }
        break;
    default: // half away from zero, also for unknown methods
        if (absR >= d - absR) {
            q += away;
        }
        break;
    }
    return {q, true};
}

CMTime infinityOfSign(bool negative) {
    return negative ? kCMTimeNegativeInfinity : kCMTimePositiveInfinity;
}

// A numeric result, or the infinity of its sign when the value does not fit 64 bits.
CMTime makeResult(i128 value, CMTimeScale timescale, CMTimeFlags flags, CMTimeEpoch epoch) {
    if (value > kInt64Max || value < kInt64Min) {
        return infinityOfSign(value < 0);
    }
    return CMTime{static_cast<CMTimeValue>(value), timescale, flags | kCMTimeFlags_Valid, epoch};
}

CMTime addOrSubtract(const CMTime& a, const CMTime& b, bool subtract) {
    const Kind ka = kindOf(a);
    Kind kb = kindOf(b);
    if (ka == Kind::invalid || kb == Kind::invalid) {
        return kCMTimeInvalid;
    }
    if (ka == Kind::indefinite || kb == Kind::indefinite) {
        return kCMTimeIndefinite;
    }
    // Subtracting an infinity equals adding the opposite one, so turning kb lets the code below
    // serve both operations.
    if (subtract && kb == Kind::positiveInfinity) {
        kb = Kind::negativeInfinity;
    } else if (subtract && kb == Kind::negativeInfinity) {
        kb = Kind::positiveInfinity;
    }
    const bool aInfinite = ka != Kind::numeric;
    const bool bInfinite = kb != Kind::numeric;
    if (aInfinite && bInfinite) {
        // Infinities of opposite sign have no defined sum.
        return ka == kb ? infinityOfSign(ka == Kind::negativeInfinity) : kCMTimeInvalid;
    }
    if (aInfinite || bInfinite) {
        return infinityOfSign((aInfinite ? ka : kb) == Kind::negativeInfinity);
    }
    // Epochs are compared only between numeric times; an infinity on either side has already
    // returned.
    if (a.epoch != b.epoch) {
        return kCMTimeInvalid;
    }

    // Rounding sticks: a numeric result is marked if either input was, even when this step is
    // exact.
    const CMTimeFlags carried = (a.flags | b.flags) & kCMTimeFlags_HasBeenRounded;
    const i128 sign = subtract ? -1 : 1;
    if (a.timescale == b.timescale) {
        return makeResult(i128(a.value) + sign * i128(b.value), a.timescale, carried, a.epoch);
    }
    const i128 ta = a.timescale;
    const i128 tb = b.timescale;
    // For 1/600 + 1/1000 the common scale is 3000, and 5/3000 + 3/3000 gives 8/3000 without
    // rounding.
    const i128 lcm = ta / std::gcd(a.timescale, b.timescale) * tb;
    if (lcm <= kCMTimeMaxTimescale) {
        const i128 value = i128(a.value) * (lcm / ta) + sign * i128(b.value) * (lcm / tb);
        return makeResult(value, static_cast<CMTimeScale>(lcm), carried, a.epoch);
    }
    // The exact sum is numerator / (ta * tb); bring it to the finer of the two scales.
    const CMTimeScale target = std::max(a.timescale, b.timescale);
    // Each product is below 2^94 in size, so the sum times target stays below 2^126 and fits i128.
    const i128 numerator = i128(a.value) * tb + sign * i128(b.value) * ta;
    const Quotient q = roundedDivide(numerator * target, ta * tb, kCMTimeRoundingMethod_RoundHalfAwayFromZero, true);
    return makeResult(q.value, target, carried | (q.inexact ? kCMTimeFlags_HasBeenRounded : 0), a.epoch);
}

} // namespace

CMTime CMTimeMake(CMTimeValue value, CMTimeScale timescale) {
    return CMTimeMakeWithEpoch(value, timescale, 0);
}

CMTime CMTimeMakeWithEpoch(CMTimeValue value, CMTimeScale timescale, CMTimeEpoch epoch) {
    // With a timescale of zero or less the numbers are kept but the valid flag is not set.
    return CMTime{value, timescale, timescale > 0 ? kCMTimeFlags_Valid : 0u, epoch};
}

CMTime CMTimeMakeWithSeconds(Float64 seconds, CMTimeScale preferredTimescale) {
    if (std::isnan(seconds) || preferredTimescale <= 0) {
        return kCMTimeInvalid;
    }
    if (std::isinf(seconds)) {
        return infinityOfSign(seconds < 0);
    }
    // seconds = mantissa * 2^exponent exactly, so the product with the timescale is exact in 128 bits.
    int exponent = 0;
    const double fraction = std::frexp(seconds, &exponent);
    // The fraction has at most 53 significant bits, so the cast loses nothing. For 0.5 seconds the
    // mantissa is 2^52 and the exponent ends at -53; at timescale 600 the division below gives
    // 300.
    const auto mantissa = static_cast<std::int64_t>(std::ldexp(fraction, 53));
    exponent -= 53;
    // Halving the timescale trades precision for range. 1e16 seconds at 1000 would need 1e19, too
    // large for 64 bits, so the result is 5e18 at timescale 500, marked as rounded. Infinity comes
    // back only when timescale 1 fails too.
    for (CMTimeScale timescale = preferredTimescale; timescale >= 1; timescale /= 2) {
        const i128 product = i128(mantissa) * timescale;
        Quotient q{0, false};
        if (exponent >= 0) {
            if (exponent > 40) { // a 53-bit mantissa shifted this far is beyond 64 bits
                // The value only has to fail the range check below; the sign of the final infinity
                // comes from seconds.
                q = {product == 0 ? 0 : kInt64Max + 1, false};
            } else {
                q = {product * (i128(1) << exponent), false};
            }
        } else if (-exponent >= 120) {
            // The product is below 2^84, so dividing it by 2^120 or more rounds to zero, and the
            // shift below stays within 128 bits.
            q = {0, product != 0};
        } else {
            q = roundedDivide(product, i128(1) << -exponent, kCMTimeRoundingMethod_RoundHalfAwayFromZero, true);
        }
        if (q.value <= kInt64Max && q.value >= kInt64Min) {
            const bool rounded = q.inexact || timescale != preferredTimescale;
            return CMTime{static_cast<CMTimeValue>(q.value), timescale,
                          kCMTimeFlags_Valid | (rounded ? kCMTimeFlags_HasBeenRounded : 0u), 0};
        }
    }
    return infinityOfSign(seconds < 0);
}

Float64 CMTimeGetSeconds(const CMTime& time) {
    switch (kindOf(time)) {
    case Kind::numeric:
        return static_cast<double>(time.value) / static_cast<double>(time.timescale);
    case Kind::positiveInfinity:
        return std::numeric_limits<double>::infinity();
    case Kind::negativeInfinity:
        return -std::numeric_limits<double>::infinity();
    default:
        return std::numeric_limits<double>::quiet_NaN();
    }
}

CMTime CMTimeAdd(const CMTime& lhs, const CMTime& rhs) {
    return addOrSubtract(lhs, rhs, false);
}

CMTime CMTimeSubtract(const CMTime& lhs, const CMTime& rhs) {
    return addOrSubtract(lhs, rhs, true);
}

CMTime CMTimeMultiply(const CMTime& time, std::int32_t multiplier) {
    // A divisor of 1 leaves no remainder, so this adds no rounded flag, but a large product can
    // still become an infinity.
    return CMTimeMultiplyByRatio(time, multiplier, 1);
}

CMTime CMTimeMultiplyByRatio(const CMTime& time, std::int32_t multiplier, std::int32_t divisor) {
    const Kind kind = kindOf(time);
    if (kind == Kind::invalid || divisor == 0) {
        return kCMTimeInvalid;
    }
    if (kind == Kind::indefinite) {
        return kCMTimeIndefinite;
    }
    const bool negative = (multiplier < 0) != (divisor < 0);
    if (kind != Kind::numeric) {
        if (multiplier == 0) {
            return kCMTimeInvalid;
        }
        return infinityOfSign((kind == Kind::negativeInfinity) != negative);
    }
    i128 n = i128(time.value) * multiplier;
    i128 d = divisor;
    // roundedDivide needs d > 0, so the sign moves to the numerator. In 128 bits even the smallest
    // 32-bit divisor can be negated.
    if (d < 0) {
        n = -n;
        d = -d;
    }
    const Quotient q = roundedDivide(n, d, kCMTimeRoundingMethod_RoundHalfAwayFromZero, true);
    return makeResult(q.value, time.timescale, time.flags | (q.inexact ? kCMTimeFlags_HasBeenRounded : 0u), time.epoch);
}

std::int32_t CMTimeCompare(const CMTime& time1, const CMTime& time2) {
    const Kind k1 = kindOf(time1);
    const Kind k2 = kindOf(time2);
    // Kinds alone decide here: invalid sorts below negative infinity, and indefinite above
    // positive infinity.
    if (k1 != k2) {
        return k1 < k2 ? -1 : 1;
    }
    if (k1 != Kind::numeric) {
        return 0;
    }
    // The epoch outranks the value, so 5 seconds in epoch 0 sorts before 1 second in epoch 1.
    if (time1.epoch != time2.epoch) {
        return time1.epoch < time2.epoch ? -1 : 1;
    }
    // Cross-multiplying avoids rounding and keeps the order, as both timescales are positive. 1/2
    // and 300/600 both give 600 and compare equal.
    const i128 lhs = i128(time1.value) * time2.timescale;
    const i128 rhs = i128(time2.value) * time1.timescale;
    return lhs < rhs ? -1 : (lhs > rhs ? 1 : 0);
}

CMTime CMTimeMinimum(const CMTime& time1, const CMTime& time2) {
    // A tie returns time1, here and in CMTimeMaximum, which shows when equal times differ in
    // timescale or flags.
    return CMTimeCompare(time1, time2) <= 0 ? time1 : time2;
}

CMTime CMTimeMaximum(const CMTime& time1, const CMTime& time2) {
    return CMTimeCompare(time1, time2) >= 0 ? time1 : time2;
}

CMTime CMTimeAbsoluteValue(const CMTime& time) {
    if (kindOf(time) == Kind::negativeInfinity) {
        return kCMTimePositiveInfinity;
    }
    if (kindOf(time) != Kind::numeric || time.value >= 0) {
        return time;
    }
    // The smallest 64-bit value negates to 2^63, which makeResult turns into positive infinity.
    return makeResult(-i128(time.value), time.timescale, time.flags, time.epoch);
}

CMTime CMTimeConvertScale(const CMTime& time, CMTimeScale newTimescale, CMTimeRoundingMethod method) {
    // Non-numeric times pass through before newTimescale is looked at, so a bad scale does not
    // make them invalid.
    if (kindOf(time) != Kind::numeric) {
        return time;
    }
    if (newTimescale <= 0) {
        return kCMTimeInvalid;
    }
    if (newTimescale == time.timescale) {
        return time;
    }
    const Quotient q =
        roundedDivide(i128(time.value) * newTimescale, time.timescale, method, newTimescale < time.timescale);
    return makeResult(q.value, newTimescale, time.flags | (q.inexact ? kCMTimeFlags_HasBeenRounded : 0u), time.epoch);
}

std::string CMTimeCopyDescription(const CMTime& time) {
    switch (kindOf(time)) {
    case Kind::invalid:
        return "{INVALID}";
    case Kind::positiveInfinity:
        return "{+INFINITY}";
    case Kind::negativeInfinity:
        return "{-INFINITY}";
    case Kind::indefinite:
        return "{INDEFINITE}";
    case Kind::numeric:
        break;
    }
    char text[96];
    // 300 at timescale 600 prints as {300/600 = 0.500}. Even the widest values stay well below 96
    // characters.
    std::snprintf(text, sizeof text, "{%lld/%d = %.3f%s}", static_cast<long long>(time.value), time.timescale,
                  CMTimeGetSeconds(time), CMTIME_HAS_BEEN_ROUNDED(time) ? ", rounded" : "");
    return text;
}
