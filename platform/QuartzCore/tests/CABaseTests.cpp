// The host media clock is monotonic and counts real seconds.

#include <QuartzCore/CABase.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

TEST(CACurrentMediaTimeTest, NeverGoesBackAndCountsSeconds) {
    double previous = CACurrentMediaTime();
    for (int i = 0; i < 100000; ++i) {
        const double now = CACurrentMediaTime();
        ASSERT_GE(now, previous);
        previous = now;
    }
    // Only a lower bound: a loaded machine may sleep longer.
    const double before = CACurrentMediaTime();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_GE(CACurrentMediaTime() - before, 0.049);
}

} // namespace
