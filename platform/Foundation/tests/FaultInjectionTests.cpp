/*
 * Exercises a table of armed failures: a test arms values for a call, then takes them as the code
 * under test would and checks which come out, in what order and how often. Faults are armed either
 * as a count for one call or one by one in a queue, optionally tied to a detail number. Each
 * scenario builds its own table, so nothing armed leaks into the next.
 */
#include <Foundation/FaultInjection.h>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

namespace {

enum class Call { open, read, close };
using Faults = ns::FaultInjection<Call, int>;

// Takes `call` (with `detail`) until it stops failing, at most `limit` times: the values, in order.
std::vector<int> drain(Faults& faults, Call call, std::uint32_t detail = 0, int limit = 10) {
    std::vector<int> values;
    // The cap ends the loop even if a fault never runs out, so a wrong count shows up as a
    // mismatch instead of a hang.
    while (limit-- > 0) {
        const auto value = faults.take(call, detail);
        if (!value) {
            break;
        }
        values.push_back(*value);
    }
    return values;
}

TEST(FaultInjection, NothingArmedNothingFails) {
    Faults faults;
    EXPECT_EQ(faults.take(Call::open), std::nullopt);
    int status = 5;
    EXPECT_FALSE(faults.take(Call::read, status));
    EXPECT_EQ(status, 5) << "a call without a fault must keep what it has";
}

TEST(FaultInjection, ArmedCallsFailTheirCountOnlyForTheirCall) {
    Faults faults;
    faults.failNextCalls(Call::read, -7, 2);
    EXPECT_EQ(faults.take(Call::open), std::nullopt);
    // Detail 99 was never armed, so this also shows that counted faults ignore the detail.
    EXPECT_EQ(drain(faults, Call::read, 99), (std::vector<int>{-7, -7}));
    EXPECT_EQ(faults.take(Call::close), std::nullopt);

    int status = 0;
    faults.failNextCalls(Call::close, -3);
    EXPECT_TRUE(faults.take(Call::close, status));
    EXPECT_EQ(status, -3);
    EXPECT_FALSE(faults.take(Call::close, status));
}

TEST(FaultInjection, ArmingACallAgainReplacesWhatWasArmedForIt) {
    struct Case {
        const char* name;
        int count;
        std::vector<int> expected;
    };
    // With count 1 the three armed -1 faults give way to a single -2, so the drain yields {-2},
    // not {-1, -1, -1, -2}.
    for (const Case& c : {Case{"another count", 1, {-2}}, Case{"zero disarms", 0, {}}, Case{"below zero", -1, {}}}) {
        Faults faults;
        faults.failNextCalls(Call::open, -1, 3);
        faults.failNextCalls(Call::read, -9, 1);
        faults.failNextCalls(Call::open, -2, c.count);
        EXPECT_EQ(drain(faults, Call::open), c.expected) << c.name;
        EXPECT_EQ(drain(faults, Call::read), std::vector<int>{-9}) << c.name << ": another call's fault stays";
    }
}

TEST(FaultInjection, QueuedFaultsFailInOrderWhereTheirDetailMatches) {
    Faults faults;
    faults.failNext(Call::read, 1, 42);
    faults.failNext(Call::read, 2);
    faults.failNext(Call::read, 3, 42);
    // Detail 7: the fault for 42 does not match, the one for any detail does.
    EXPECT_EQ(drain(faults, Call::read, 7), std::vector<int>{2});
    // Faults 1 and 3 were passed over by the drain for 7 and stay queued in order; draining 42
    // first would also have taken 2.
    EXPECT_EQ(drain(faults, Call::read, 42), (std::vector<int>{1, 3}));
}

TEST(FaultInjection, ResetDisarmsEverything) {
    Faults faults;
    faults.failNextCalls(Call::open, -1, 100);
    faults.failNext(Call::close, -2, 3);
    faults.reset();
    EXPECT_EQ(faults.take(Call::open), std::nullopt);
    // Passes the armed detail 3, so an empty result cannot come from a mere mismatch.
    EXPECT_EQ(faults.take(Call::close, 3), std::nullopt);
    faults.failNextCalls(Call::open, -4);
    EXPECT_EQ(drain(faults, Call::open), std::vector<int>{-4}) << "a reset table arms again";
}

// Calls on several threads use up exactly the armed count between them, never one more.
TEST(FaultInjection, ConcurrentCallsTakeEachArmedFaultOnce) {
    constexpr int kArmed = 500;
    Faults faults;
    faults.failNextCalls(Call::read, -1, kArmed);
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            // Four threads make 2000 attempts at 500 faults, so they compete and most attempts
            // must find nothing.
            for (int i = 0; i < kArmed; ++i) {
                if (faults.take(Call::read)) {
                    failed.fetch_add(1, std::memory_order_relaxed);
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failed.load(), kArmed);
    EXPECT_EQ(faults.take(Call::read), std::nullopt);
}

} // namespace
