/*
 * Runs callables through one shared Mutex and checks that results come back, that a throwing
 * callable gives up the lock, and that blocks from several threads do not overlap. The last test
 * does the same for Synchronized, whose readers must get whole values while a writer replaces
 * them.
 */
#include "media/Mutex.h"
#include "media/Synchronized.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(Mutex, ReturnsTheResultAndReleasesOnThrow) {
    Mutex mutex;
    EXPECT_EQ(42, mutex.executeWithLocking([] { return 42; }));
    EXPECT_THROW(mutex.executeWithLocking([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
    // Another thread can take the lock after the throw; a lock left held would never let this finish.
    auto other =
        std::async(std::launch::async, [&] { return mutex.executeWithLocking([] { return std::string("ok"); }); });
    ASSERT_EQ(std::future_status::ready, other.wait_for(std::chrono::seconds(60)));
    EXPECT_EQ("ok", other.get());
}

TEST(Mutex, ExcludesConcurrentBlocks) {
    Mutex mutex;
    long counter = 0; // deliberately unsynchronised apart from the Mutex
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                // An increment is a read, an add and a write, so two overlapping blocks could lose
                // one and leave the total below 160000.
                mutex.executeWithLocking([&] { ++counter; });
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(8 * 20000, counter);
}

TEST(Mutex, SynchronizedReadsNeverSeeAHalfWrittenValue) {
    struct Pair {
        std::string first;
        std::string second;
    };
    Synchronized<Pair> shared(Pair{"0", "0"});
    std::thread writer([&] {
        for (int i = 1; i <= 20000; ++i) {
            const std::string text = std::to_string(i) + std::string(32, 'x'); // beyond the small-string buffer
            shared.setWrappedValue(Pair{text, text});
        }
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                // One call takes both strings together; reading them through two calls could
                // straddle a write and differ even with correct locking.
                const Pair seen = shared.wrappedValue();
                ASSERT_EQ(seen.first, seen.second);
            }
        });
    }
    writer.join();
    for (auto& reader : readers) {
        reader.join();
    }
    // The writer has been joined, so its last value, i = 20000, is the one left.
    EXPECT_EQ("20000" + std::string(32, 'x'), shared.wrappedValue().first);
}

} // namespace
