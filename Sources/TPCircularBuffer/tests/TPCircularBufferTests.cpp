

/*
 * Checks the ring's set-up, its index arithmetic across the end of the storage and its failure
 * paths, on a virtual-memory layer that can be told to fail and that counts mapped bytes. The
 * fixture records the mapped bytes before a test and compares them at teardown, so a ring left
 * without clean-up fails its own test. The death tests stand outside the fixture, since they look
 * only at how the process stops and with which message.
 */
#include <Mach/VirtualMemoryTesting.h>
#include <TPCircularBuffer/TPCircularBuffer.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

class Ring : public ::testing::Test {
protected:
    void SetUp() override {
        machsim::clearFaults();
        // A baseline rather than zero, so mappings that exist already do not disturb the
        // comparison.
        mapped = machsim::mappedBytes();
    }
    void TearDown() override {
        machsim::clearFaults();
        EXPECT_EQ(machsim::mappedBytes(), mapped) << "mappings left behind";
    }
    std::size_t mapped = 0;
};

TEST_F(Ring, LengthIsRoundedToPagesAndTheStorageIsMirrored) {
    TPCircularBuffer ring;
    ASSERT_TRUE(TPCircularBufferInit(&ring, 5000));
    // With 4096-byte pages, 5000 bytes round up to 8192; the factor of two relies on a page size
    // in that range.
    EXPECT_EQ(ring.length, 2 * vm_page_size);
    // The same storage is mapped twice back to back, so the address space taken is double the
    // length.
    EXPECT_EQ(machsim::mappedBytes(), mapped + 2 * std::size_t(ring.length));
    EXPECT_TRUE(ring.atomic);
    EXPECT_EQ(ring.fillCount.load(), 0);

    auto* bytes = static_cast<char*>(ring.buffer);
    // One write goes through the second mapping and is read in the first, the next goes the other
    // way: both views must share the same memory.
    bytes[ring.length + 3] = 'm';
    EXPECT_EQ(bytes[3], 'm');
    bytes[ring.length - 1] = 'e';
    EXPECT_EQ(bytes[2 * ring.length - 1], 'e');

    TPCircularBufferCleanup(&ring);
    EXPECT_EQ(ring.buffer, nullptr);
    EXPECT_EQ(ring.length, 0u);
    EXPECT_FALSE(ring.atomic);
}

TEST_F(Ring, HeadAndTailTrackFreeAndQueuedBytesAcrossTheEnd) {
    TPCircularBuffer ring;
    ASSERT_TRUE(TPCircularBufferInit(&ring, 1));
    const UInt32 length = ring.length;
    UInt32 available = 0;
    EXPECT_EQ(TPCircularBufferTail(&ring, &available), nullptr);
    EXPECT_EQ(available, 0u);

    // Walk the head near the end, then write a stretch that runs past it in one go.
    TPCircularBufferProduce(&ring, length - 10);
    // The ring is now empty with head and tail at length - 10, so the whole length is free
    // although only 10 bytes lie before the end.
    TPCircularBufferConsume(&ring, length - 10);
    auto* head = static_cast<char*>(TPCircularBufferHead(&ring, &available));
    ASSERT_EQ(available, length);
    for (int i = 0; i < 30; ++i) {
        head[i] = char('a' + i % 26);
    }
    TPCircularBufferProduce(&ring, 30);
    // The index wraps while the pointer did not have to: length - 10 + 30, less length, is 20.
    EXPECT_EQ(ring.head, 20u);

    auto* tail = static_cast<char*>(TPCircularBufferTail(&ring, &available));
    ASSERT_EQ(available, 30u);
    EXPECT_EQ(tail, static_cast<char*>(ring.buffer) + length - 10);
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(tail[i], char('a' + i % 26)) << i;
    }
    EXPECT_EQ(static_cast<char*>(ring.buffer)[0], 'k'); // the eleventh byte, seen through the first mapping

    // The 30 queued bytes plus length - 30 fill the ring exactly. The head comes back to length -
    // 10, where the tail stands, just as in an empty ring, so the indices alone cannot tell full
    // from empty.
    TPCircularBufferProduce(&ring, length - 30);
    EXPECT_EQ(TPCircularBufferHead(&ring, &available), nullptr); // full
    EXPECT_EQ(available, 0u);
    TPCircularBufferConsume(&ring, length);
    EXPECT_EQ(TPCircularBufferTail(&ring, &available), nullptr);
    TPCircularBufferCleanup(&ring);
}

// Every way the mapping can fail, with and without retries left.
TEST_F(Ring, MappingFailuresAreRetriedThenReportedWithoutLeaks) {
    const vm_size_t page = vm_page_size;
    struct Case {
        machsim::VmOperation op;
        bool elsewhere;
        // Three failures leave the fourth attempt to succeed; four use up every attempt.
        int failures;
        const char* line; // printed when it gives up; empty when it succeeds
    };
    const Case cases[] = {
        {machsim::VmOperation::allocate, false, 3, ""},
        {machsim::VmOperation::allocate, false, 4, "Buffer allocation: "},
        {machsim::VmOperation::deallocate, false, 3, ""},
        {machsim::VmOperation::deallocate, false, 4, "Buffer deallocation: "},
        {machsim::VmOperation::remap, false, 3, ""},
        {machsim::VmOperation::remap, false, 4, "Remap buffer memory: "},
        {machsim::VmOperation::remap, true, 3, ""},
        {machsim::VmOperation::remap, true, 4, "Couldn't map buffer memory to end of buffer\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("operation " + std::to_string(int(c.op)) + (c.elsewhere ? " elsewhere" : "") + ", " +
                     std::to_string(c.failures) + " failures");
        machsim::clearFaults();
        if (c.elsewhere) {
            machsim::remapElsewhereNext(c.failures);
        } else {
            // Sized so that only the release of the second half fails, not the clean-up of a failed attempt.
            machsim::failNext(c.op, KERN_NO_SPACE, c.failures, c.op == machsim::VmOperation::deallocate ? page : 0);
        }
        // The call counter runs on across cases, so only the difference belongs to this one.
        const int remaps = machsim::calls(machsim::VmOperation::remap);
        TPCircularBuffer ring;
        // Captured for successful cases too, to show that attempts which are retried print
        // nothing.
        testing::internal::CaptureStdout();
        const bool ok = TPCircularBufferInit(&ring, UInt32(page));
        const std::string out = testing::internal::GetCapturedStdout();
        const bool succeeds = *c.line == 0;
        EXPECT_EQ(ok, succeeds);
        if (succeeds) {
            EXPECT_EQ(out, "");
            EXPECT_EQ(machsim::mappedBytes(), mapped + 2 * page);
            TPCircularBufferCleanup(&ring);
        } else {
            EXPECT_NE(out.find(c.line), std::string::npos) << out;
            // A remap that lands elsewhere is no kernel error, so only the other cases are checked
            // for the error text.
            if (!c.elsewhere) {
                EXPECT_EQ(out.rfind("TPCircularBuffer.cpp:", 0), 0u) << out;
                EXPECT_NE(out.find(mach_error_string(KERN_NO_SPACE)), std::string::npos) << out;
            }
            EXPECT_EQ(machsim::mappedBytes(), mapped); // nothing of the four attempts stays mapped
        }
        if (c.op == machsim::VmOperation::remap) {
            EXPECT_EQ(machsim::calls(machsim::VmOperation::remap) - remaps, std::min(c.failures + 1, 4));
        }
    }
}

TEST(RingDeathTest, BrokenPreconditionsStopTheProcessNamingTheCondition) {
    // This style runs each death statement in a freshly started process, which does not depend on
    // the threads of the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TPCircularBuffer ring;
    EXPECT_DEATH(TPCircularBufferInit(&ring, 0), "precondition failed: length > 0");
    // A structure size 8 bytes short stands for a caller compiled against a different layout of
    // the ring.
    EXPECT_DEATH(_TPCircularBufferInit(&ring, 4096, sizeof(TPCircularBuffer) - 8),
                 "TPCircularBuffer: Header version mismatch. Check for old versions of TPCircularBuffer in your "
                 "project");
    ASSERT_TRUE(TPCircularBufferInit(&ring, 4096));
    // Nothing is queued, so 16 bytes are more than can be consumed; below, the full ring has no
    // room for 16 more. Both statements die in a child process, so the parent's ring stays usable
    // and is cleaned up at the end.
    EXPECT_DEATH(TPCircularBufferConsume(&ring, 16), "precondition failed: amount <=");
    TPCircularBufferProduce(&ring, ring.length);
    EXPECT_DEATH(TPCircularBufferProduce(&ring, 16), "precondition failed: amount <=");
    TPCircularBufferCleanup(&ring);
}

} // namespace
