/*
 * One test follows the ring buffer's owner through setup, repeated setup, destruction and a failed
 * allocation. It measures mapped memory against a baseline, so leaks show as a difference, and it
 * collects the diagnostic lines to count destructions.
 */
#include "ZovovereZuv/AudioRingBuffer.h"

#include "ZovovereZuv/InternalAudioDebugging.h"

#include <Foundation/SystemLog.h>
#include <Mach/VirtualMemoryTesting.h>
#include <TPCircularBuffer/TPCircularBuffer.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Diagnostics on for this whole program, before anything reads the switch.
const bool kDiagnosticsOn = ::setenv("INTERNAL_AUDIO_DEBUG", "1", 1) == 0;

TEST(Ring, AudioRingBufferOwnsOneRingOfThePlayThroughSize) {
    machsim::clearFaults();
    const std::size_t mapped = machsim::mappedBytes();
    ASSERT_TRUE(kDiagnosticsOn && InternalAudioDebugging::enabled());
    std::vector<std::string> logged;
    ns::setSystemLogSink([&](std::string_view line) { logged.emplace_back(line); });
    {
        // The inner scope ends the ring's life before the mapped bytes are compared again.
        AudioRingBuffer ring;
        EXPECT_EQ(ring.ringBuffer(), nullptr);
        ASSERT_TRUE(ring.setupRingBuffer());
        ASSERT_NE(ring.ringBuffer(), nullptr);
        // Rounds up to whole pages: with 4096-byte pages, 883200 bytes are 215.625 pages, so 216
        // pages or 884736 bytes.
        const UInt32 expected = (883200 + UInt32(vm_page_size) - 1) / UInt32(vm_page_size) * UInt32(vm_page_size);
        EXPECT_EQ(ring.ringBuffer()->length, expected);
        if (vm_page_size == 4096) {
            EXPECT_EQ(ring.ringBuffer()->length, 884736u);
        }
        // The ring maps its memory twice in a row so that reads and writes can run past the end;
        // hence twice the length.
        EXPECT_EQ(machsim::mappedBytes(), mapped + 2 * std::size_t(expected));
        TPCircularBuffer* first = ring.ringBuffer();
        // A second setup succeeds but keeps the existing ring and maps nothing more.
        EXPECT_TRUE(ring.setupRingBuffer());
        EXPECT_EQ(ring.ringBuffer(), first);
        EXPECT_EQ(machsim::mappedBytes(), mapped + 2 * std::size_t(expected));
    }
    EXPECT_EQ(machsim::mappedBytes(), mapped);

    // A ring that cannot be mapped leaves the object without one, and it goes without error.
    machsim::failNext(machsim::VmOperation::allocate, KERN_NO_SPACE, 4);
    {
        AudioRingBuffer failed;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(failed.setupRingBuffer());
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(failed.ringBuffer(), nullptr);
    }
    machsim::clearFaults();
    EXPECT_EQ(machsim::mappedBytes(), mapped) << "mappings left behind";
    // The sink refers to the local vector, so it must be removed before the test returns.
    ns::setSystemLogSink({});
    EXPECT_EQ(logged, (std::vector<std::string>{"AudioRingBuffer deinit", "AudioRingBuffer deinit"}));
}

} // namespace
