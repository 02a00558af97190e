/*
 * Pins down the exact behaviour of CMTime arithmetic, comparison, scale conversion and conversion
 * to and from seconds. The larger tests walk tables of named cases, and SCOPED_TRACE puts the case
 * name into any failure message. Results that are themselves times go through expectSame, which
 * also checks timescale, flags and epoch, so a correct number with the wrong rounding flag still
 * fails. Expected values are written out by hand with the helpers t and rounded rather than
 * computed by the functions under test.
 */
#include <CoreMedia/CMTime.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// Leaves no room for one more tick, so adding or scaling up has to saturate. Negating it is also
// representable, which the negative cases rely on.
constexpr CMTimeValue kMax = std::numeric_limits<CMTimeValue>::max();

CMTime t(CMTimeValue v, CMTimeScale s) {
    return CMTimeMake(v, s);
}

// Works on a copy and only adds the flag, so validity and epoch carry over from the time passed
// in.
CMTime rounded(CMTime time) {
    time.flags |= kCMTimeFlags_HasBeenRounded;
    return time;
}

// Exact field comparison: operator== would call 1/30 and 2/60 equal.
void expectSame(const CMTime& expected, const CMTime& actual) {
    EXPECT_EQ(expected.value, actual.value);
    EXPECT_EQ(expected.timescale, actual.timescale);
    // Catches a result that was rounded without saying so, or one marked as rounded although it
    // was exact.
    EXPECT_EQ(expected.flags, actual.flags);
    EXPECT_EQ(expected.epoch, actual.epoch);
}

// One row of the add/subtract table; subtract selects lhs - rhs instead of lhs + rhs.
struct ArithmeticCase {
    const char* name;
    CMTime lhs;
    CMTime rhs;
    bool subtract;
    CMTime expected;
};

TEST(CMTime, AddAndSubtract) {
    // Worked values: 1/30 is 1470/44100, so adding 1/44100 gives 1471. At a scale of 1e9, 1/44100
    // is 22675.7 ticks, which rounds to 22676, plus 1 makes 22677. One second minus one second on
    // those same scales is exact, so that row carries no rounded flag. In sixths, -kMax/2 - kMax/3
    // is -5 * kMax, far below the 64-bit range, hence negative infinity.
    const ArithmeticCase cases[] = {
        {"same timescale", t(1, 30), t(1, 30), false, t(2, 30)},
        {"least common timescale", t(1, 30), t(1, 44100), false, t(1471, 44100)},
        {"negative difference", t(1, 3), t(1, 2), true, t(-1, 6)},
        // 1e9 and 44100 have an LCM beyond 32 bits: the sum is rounded to the finer scale.
        {"host clock plus audio", t(1, 1000000000), t(1, 44100), false, rounded(t(22677, 1000000000))},
        {"host clock minus audio", t(1000000000, 1000000000), t(44100, 44100), true, t(0, 1000000000)},
        {"rounding is sticky", rounded(t(1, 30)), t(1, 30), false, rounded(t(2, 30))},
        {"invalid left", kCMTimeInvalid, t(1, 30), false, kCMTimeInvalid},
        {"invalid right stays invalid", t(5, 30), kCMTimeInvalid, true, kCMTimeInvalid},
        {"zero timescale is invalid", t(0, 0), t(1, 30), false, kCMTimeInvalid},
        {"opposite infinities cancel", kCMTimePositiveInfinity, kCMTimeNegativeInfinity, false, kCMTimeInvalid},
        {"equal infinities subtract to invalid", kCMTimePositiveInfinity, kCMTimePositiveInfinity, true,
         kCMTimeInvalid},
        {"minus infinity", t(3, 1), kCMTimePositiveInfinity, true, kCMTimeNegativeInfinity},
        {"indefinite wins", kCMTimeIndefinite, t(1, 1), false, kCMTimeIndefinite},
        {"overflow saturates", t(kMax, 1), t(1, 1), false, kCMTimePositiveInfinity},
        {"overflow across timescales saturates", t(-kMax, 2), t(kMax, 3), true, kCMTimeNegativeInfinity},
        {"different epochs", CMTimeMakeWithEpoch(1, 30, 1), t(1, 30), false, kCMTimeInvalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectSame(c.expected, c.subtract ? CMTimeSubtract(c.lhs, c.rhs) : CMTimeAdd(c.lhs, c.rhs));
    }
}

TEST(CMTime, MultiplyKeepsTimescaleExactly) {
    expectSame(t(1024, 44100), CMTimeMultiply(t(1, 44100), 1024));
    // kMax / 2 + 1 is 2^62, so doubling it gives 2^63, one more than the value can hold.
    expectSame(kCMTimePositiveInfinity, CMTimeMultiply(t(kMax / 2 + 1, 1), 2));
    expectSame(kCMTimeNegativeInfinity, CMTimeMultiply(kCMTimePositiveInfinity, -1));
    expectSame(rounded(t(3, 30)), CMTimeMultiplyByRatio(t(5, 30), 1, 2)); // 2.5 -> 3
    expectSame(kCMTimeInvalid, CMTimeMultiply(kCMTimeInvalid, 3));
}

// expected is the sign of a against b: -1, 0 or 1.
struct CompareCase {
    const char* name;
    CMTime a;
    CMTime b;
    int expected;
};

TEST(CMTime, CompareIsExactAndOrdersSpecialTimes) {
    // The second row needs exact arithmetic: cross-multiplying gives 1000000000 against 999999999,
    // a difference of one. The ordering fixed here is invalid, minus infinity, numbers, plus
    // infinity. In the last row time 0 of epoch 1 comes after time 100 of epoch 0.
    const CompareCase cases[] = {
        {"equal instants in different timescales", t(1, 30), t(2, 60), 0},
        {"cross-multiplied, no float", t(1, 3), t(333333333, 1000000000), 1},
        {"large values do not overflow", t(kMax, 1), t(kMax, 2), 1},
        {"large negative values", t(-kMax, 3), t(-kMax, 2), 1},
        {"invalid equals invalid", kCMTimeInvalid, t(0, 0), 0},
        {"invalid is earlier than zero", kCMTimeInvalid, kCMTimeZero, -1},
        {"invalid is earlier than minus infinity", kCMTimeInvalid, kCMTimeNegativeInfinity, -1},
        {"minus infinity before any number", kCMTimeNegativeInfinity, t(-kMax, 1), -1},
        {"plus infinity after any number", kCMTimePositiveInfinity, t(kMax, 1), 1},
        {"infinities equal themselves", kCMTimePositiveInfinity, kCMTimePositiveInfinity, 0},
        {"epoch orders first", CMTimeMakeWithEpoch(0, 1, 1), CMTimeMakeWithEpoch(100, 1, 0), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, CMTimeCompare(c.a, c.b));
        // Swapping the operands must flip the sign, so each row also covers its mirror image.
        EXPECT_EQ(-c.expected, CMTimeCompare(c.b, c.a));
    }
    // The operators follow CMTimeCompare's idea of equality, not the field comparison of
    // expectSame.
    EXPECT_TRUE(t(1, 30) == t(2, 60));
    EXPECT_TRUE(t(-1, 1000) < kCMTimeZero);
    EXPECT_FALSE(kCMTimeInvalid > kCMTimeZero);
    // The chosen operand comes back with its own timescale, not converted to a common one.
    expectSame(t(1, 3), CMTimeMinimum(t(1, 3), t(1, 2)));
    expectSame(t(1, 2), CMTimeMaximum(t(1, 3), t(1, 2)));
}

// One conversion of time to scale under the given rounding method.
struct ConvertCase {
    const char* name;
    CMTime time;
    CMTimeScale scale;
    CMTimeRoundingMethod method;
    CMTime expected;
};

TEST(CMTime, ConvertScaleRoundsAsAsked) {
    constexpr auto halfAway = kCMTimeRoundingMethod_RoundHalfAwayFromZero;
    // At 90000, a tick of 1/180000 is half a tick and one of 1/270000 is a third, so 3/180000 is
    // 1.5 ticks: 2 when halves go away from zero, 1 toward zero. For QuickTime, 1/3 at scale 7 is
    // 2.33 ticks and becomes 3 because the scale gets finer. Rows without rounded() are exact or
    // special times.
    const ConvertCase cases[] = {
        {"exact", t(1, 3), 90000, halfAway, t(30000, 90000)},
        {"half a tick rounds up", t(1, 180000), 90000, halfAway, rounded(t(1, 90000))},
        {"half a tick past a tick rounds away", t(3, 180000), 90000, halfAway, rounded(t(2, 90000))},
        {"negative half rounds away from zero", t(-3, 180000), 90000, halfAway, rounded(t(-2, 90000))},
        {"just under half rounds down", t(49999, 100000), 1, halfAway, rounded(t(0, 1))},
        {"toward zero", t(3, 180000), 90000, kCMTimeRoundingMethod_RoundTowardZero, rounded(t(1, 90000))},
        {"away from zero", t(1, 270000), 90000, kCMTimeRoundingMethod_RoundAwayFromZero, rounded(t(1, 90000))},
        {"toward plus infinity", t(-1, 270000), 90000, kCMTimeRoundingMethod_RoundTowardPositiveInfinity,
         rounded(t(0, 90000))},
        {"toward minus infinity", t(-1, 270000), 90000, kCMTimeRoundingMethod_RoundTowardNegativeInfinity,
         rounded(t(-1, 90000))},
        {"quicktime to a coarser scale truncates", t(3, 180000), 90000, kCMTimeRoundingMethod_QuickTime,
         rounded(t(1, 90000))},
        {"quicktime to a finer scale rounds away", t(1, 3), 7, kCMTimeRoundingMethod_QuickTime, rounded(t(3, 7))},
        {"host clock to 90 kHz", t(1000000000LL * 3600 * 24, 1000000000), 90000, halfAway,
         t(90000LL * 3600 * 24, 90000)},
        {"too large saturates", t(kMax, 1), 90000, halfAway, kCMTimePositiveInfinity},
        {"invalid unchanged", kCMTimeInvalid, 90000, halfAway, kCMTimeInvalid},
        {"infinity unchanged", kCMTimeNegativeInfinity, 90000, halfAway, kCMTimeNegativeInfinity},
        {"bad timescale", t(1, 30), 0, halfAway, kCMTimeInvalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectSame(c.expected, CMTimeConvertScale(c.time, c.scale, c.method));
    }
}

TEST(CMTime, SecondsBothWays) {
    expectSame(t(5, 1), CMTimeMakeWithSeconds(5.0, 1));
    // A half goes away from zero on both sides: 2.5 becomes 3 and, below, -2.5 becomes -3.
    expectSame(rounded(t(3, 1)), CMTimeMakeWithSeconds(2.5, 1));
    expectSame(rounded(t(-3, 1)), CMTimeMakeWithSeconds(-2.5, 1));
    // The double nearest to 1/3 is not exactly a third, so 200 ticks counts as rounded.
    expectSame(rounded(t(200, 600)), CMTimeMakeWithSeconds(1.0 / 3.0, 600));
    // 2^-30 seconds is exactly one tick at a timescale of 2^30, so no flag is expected.
    expectSame(t(1, 1 << 30), CMTimeMakeWithSeconds(std::ldexp(1.0, -30), 1 << 30));
    expectSame(kCMTimeInvalid, CMTimeMakeWithSeconds(std::nan(""), 600));
    expectSame(kCMTimePositiveInfinity, CMTimeMakeWithSeconds(INFINITY, 600));
    expectSame(kCMTimePositiveInfinity, CMTimeMakeWithSeconds(1e300, 1000000000));

    // Too many ticks for 64 bits: the timescale gives way rather than the value.
    const CMTime huge = CMTimeMakeWithSeconds(1e12, 1000000000);
    EXPECT_TRUE(CMTIME_HAS_BEEN_ROUNDED(huge));
    EXPECT_LT(huge.timescale, 1000000000);
    EXPECT_DOUBLE_EQ(1e12, CMTimeGetSeconds(huge));

    // Plain EXPECT_EQ on doubles is deliberate: the result must be the very double that the
    // division gives.
    EXPECT_EQ(151.0 / 30.0, CMTimeGetSeconds(t(151, 30)));
    EXPECT_EQ(-0.5, CMTimeGetSeconds(t(-1, 2)));
    EXPECT_TRUE(std::isnan(CMTimeGetSeconds(kCMTimeInvalid)));
    EXPECT_TRUE(std::isnan(CMTimeGetSeconds(t(1, 0))));
    EXPECT_EQ(-INFINITY, CMTimeGetSeconds(kCMTimeNegativeInfinity));
}

TEST(CMTime, ValidityAndDescription) {
    // A value-initialized time has no flags set, so it must not pass for a valid zero.
    EXPECT_FALSE(CMTIME_IS_VALID(CMTime{}));
    EXPECT_EQ(0, kCMTimeInvalid.value);
    EXPECT_FALSE(CMTIME_IS_VALID(t(0, 0)));
    EXPECT_TRUE(CMTIME_IS_NUMERIC(kCMTimeZero));
    EXPECT_FALSE(CMTIME_IS_NUMERIC(kCMTimePositiveInfinity));
    // 151/30 is 5.0333..., printed with three decimals.
    EXPECT_EQ("{151/30 = 5.033}", CMTimeCopyDescription(t(151, 30)));
    EXPECT_EQ("{INVALID}", CMTimeCopyDescription(kCMTimeInvalid));
}

} // namespace
