/*
 * Exercises block buffers as sequences of pieces that refer to ranges of memory: joining,
 * lifetime, contiguity, copying and refused requests. One helper fills a new block with
 * consecutive byte values, so a byte's value tells which source offset it came from. Another
 * helper flattens a buffer of several pieces into a vector for comparison. The tests build
 * references on top of such blocks, then write through them, drop them or ask for bad ranges to
 * see which memory is shared.
 */
#include <CoreMedia/CMBlockBuffer.h>

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

namespace {

// A block of `length` bytes counting up from `first`, allocated by the block buffer.
CMBlockBufferRef countingBlock(std::size_t length, std::uint8_t first = 0) {
    // These helpers use EXPECT because the ASSERT macros return without a value, which does not
    // compile in a function that returns something. Values wrap to 0 after 255, so offsets are
    // unambiguous only up to 256 bytes.
    CMBlockBufferRef block;
    EXPECT_EQ(noErr, CMBlockBufferCreateWithMemoryBlock(nullptr, length, nullptr, 0, length, 0, &block));
    std::vector<std::uint8_t> bytes(length);
    std::iota(bytes.begin(), bytes.end(), first);
    EXPECT_EQ(noErr, CMBlockBufferReplaceDataBytes(bytes.data(), block, 0, length));
    return block;
}

std::vector<std::uint8_t> contents(const CMBlockBufferRef& block) {
    std::vector<std::uint8_t> bytes(CMBlockBufferGetDataLength(block));
    EXPECT_EQ(noErr, CMBlockBufferCopyDataBytes(block, 0, bytes.size(), bytes.data()));
    return bytes;
}

TEST(BlockBuffer, ReferencesJoinRangesWithoutCopying) {
    const CMBlockBufferRef source = countingBlock(10);
    // Declared before joined, so the bytes and the counter still exist if the release callback
    // runs when joined is destroyed.
    std::vector<std::uint8_t> foreign = {100, 101};
    int releases = 0;

    CMBlockBufferRef joined;
    ASSERT_EQ(noErr, CMBlockBufferCreateEmpty(0, 0, &joined));
    EXPECT_TRUE(CMBlockBufferIsEmpty(joined));
    // The two source ranges are bytes 2 to 4 and 7 to 9. They land at offsets 0 and 3 of joined,
    // the foreign bytes at 6, and joined's own first byte at 8.
    ASSERT_EQ(noErr, CMBlockBufferAppendBufferReference(joined, source, 2, 3, 0));
    ASSERT_EQ(noErr, CMBlockBufferAppendBufferReference(joined, source, 7, 3, 0));
    ASSERT_EQ(noErr, CMBlockBufferAppendMemoryBlock(
                         joined, foreign.data(), foreign.size(), [&](void*, std::size_t) { ++releases; }, 0, 2, 0));
    ASSERT_EQ(noErr, CMBlockBufferAppendBufferReference(joined, joined, 0, 1, 0)); // a range of itself

    EXPECT_EQ((std::vector<std::uint8_t>{2, 3, 4, 7, 8, 9, 100, 101, 2}), contents(joined));

    std::size_t atOffset = 0;
    std::size_t total = 0;
    char* pointer = nullptr;
    // Offset 4 is one byte into the second piece, which starts at 3. It therefore points at source
    // byte 8, with 8 and 9 left in that piece.
    ASSERT_EQ(noErr, CMBlockBufferGetDataPointer(joined, 4, &atOffset, &total, &pointer));
    EXPECT_EQ(2u, atOffset); // the rest of the second piece only: not contiguous to the end
    EXPECT_EQ(9u, total);
    EXPECT_EQ(8, *pointer);
    // Offsets 3 to 5 are exactly the second piece, while 2 and 3 lie on both sides of a boundary.
    // A length of 0 means up to the end, which here crosses several pieces.
    EXPECT_TRUE(CMBlockBufferIsRangeContiguous(joined, 3, 3));
    EXPECT_FALSE(CMBlockBufferIsRangeContiguous(joined, 2, 2));
    EXPECT_FALSE(CMBlockBufferIsRangeContiguous(joined, 0, 0));

    // Writing through a reference writes the shared memory.
    const std::uint8_t marker = 0xEE;
    ASSERT_EQ(noErr, CMBlockBufferReplaceDataBytes(&marker, joined, 3, 1));
    // Offset 3 of joined is byte 7 of source, so one write shows up in both.
    EXPECT_EQ(0xEE, contents(source)[7]);
    EXPECT_EQ(0xEE, contents(joined)[3]);
    EXPECT_EQ(0, releases);
}

TEST(BlockBuffer, MemoryLivesAsLongAsAnyReference) {
    std::vector<std::uint8_t> foreign(8, 7);
    int releases = 0;
    CMBlockBufferRef wrapped;
    // Only bytes 2 to 5 become the buffer's data, yet the release callback must get the start and
    // full length of the 8-byte block.
    ASSERT_EQ(noErr, CMBlockBufferCreateWithMemoryBlock(
                         foreign.data(), foreign.size(),
                         [&](void* memory, std::size_t length) {
                             EXPECT_EQ(foreign.data(), memory);
                             EXPECT_EQ(8u, length);
                             ++releases;
                         },
                         2, 4, 0, &wrapped));
    CMBlockBufferRef owned = countingBlock(16);
    CMBlockBufferRef reference;
    ASSERT_EQ(noErr, CMBlockBufferCreateWithBufferReference(owned, 8, 8, 0, &reference));
    ASSERT_EQ(noErr, CMBlockBufferAppendBufferReference(reference, wrapped, 0, 4, 0));
    // From here on, reference alone keeps both the allocated and the foreign memory alive.
    owned.reset();
    wrapped.reset();
    EXPECT_EQ(0, releases);
    // Read after the sources are gone: AddressSanitizer would flag freed memory here.
    EXPECT_EQ((std::vector<std::uint8_t>{8, 9, 10, 11, 12, 13, 14, 15, 7, 7, 7, 7}), contents(reference));
    reference.reset();
    EXPECT_EQ(1, releases);
}

TEST(BlockBuffer, ContiguousCopyOnlyWhenNeeded) {
    const CMBlockBufferRef first = countingBlock(4, 0);
    CMBlockBufferRef two;
    ASSERT_EQ(noErr, CMBlockBufferCreateWithBufferReference(first, 0, 4, 0, &two));
    // The second block is a temporary that dies at the end of this statement, so two has to hold
    // its memory itself.
    ASSERT_EQ(noErr, CMBlockBufferAppendBufferReference(two, countingBlock(4, 4), 0, 4, 0));

    CMBlockBufferRef flat;
    // Starts at offset 1 and takes the rest, 7 bytes. They lie in two separate allocations, so
    // only a copy can make them contiguous.
    ASSERT_EQ(noErr, CMBlockBufferCreateContiguous(two, 1, 0, 0, &flat));
    EXPECT_TRUE(CMBlockBufferIsRangeContiguous(flat, 0, 0));
    EXPECT_EQ((std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7}), contents(flat));

    CMBlockBufferRef shared;
    // The source is already one piece, so no copy is made and the write through shared appears in
    // first.
    ASSERT_EQ(noErr, CMBlockBufferCreateContiguous(first, 0, 0, 0, &shared));
    const std::uint8_t marker = 0xAA;
    ASSERT_EQ(noErr, CMBlockBufferReplaceDataBytes(&marker, shared, 0, 1));
    EXPECT_EQ(0xAA, contents(first)[0]);

    CMBlockBufferRef copied;
    // The flag forces a copy even for contiguous data, so 0xBB stays out of first, which keeps the
    // 0xAA written above.
    ASSERT_EQ(noErr, CMBlockBufferCreateContiguous(first, 0, 0, kCMBlockBufferAlwaysCopyDataFlag, &copied));
    const std::uint8_t other = 0xBB;
    ASSERT_EQ(noErr, CMBlockBufferReplaceDataBytes(&other, copied, 0, 1));
    EXPECT_EQ(0xAA, contents(first)[0]);
}

TEST(BlockBuffer, OutOfRangeRequestsAreRefusedAndTouchNothing) {
    const CMBlockBufferRef block = countingBlock(8);
    std::vector<std::uint8_t> destination(16, 0x55);
    // With 8 bytes, 4 + 5 exceeds the end and counts as a bad length. An offset of 9 is a bad
    // offset even for zero bytes. In the third call the sum would wrap to 1 and pass a plain end
    // check.
    EXPECT_EQ(kCMBlockBufferBadLengthParameterErr, CMBlockBufferCopyDataBytes(block, 4, 5, destination.data()));
    EXPECT_EQ(kCMBlockBufferBadOffsetParameterErr, CMBlockBufferCopyDataBytes(block, 9, 0, destination.data()));
    EXPECT_EQ(kCMBlockBufferBadLengthParameterErr,
              CMBlockBufferCopyDataBytes(block, 4, SIZE_MAX - 2, destination.data())); // would wrap around
    EXPECT_EQ(std::vector<std::uint8_t>(16, 0x55), destination);
    // One of the two bytes would fit at offset 7, but nothing is written.
    EXPECT_EQ(kCMBlockBufferBadLengthParameterErr, CMBlockBufferReplaceDataBytes(destination.data(), block, 7, 2));
    EXPECT_EQ((std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 6, 7}), contents(block));

    char* pointer = nullptr;
    // Offset 8 equals the length, so there is no byte to point at. An empty buffer reports its own
    // error even for offset 0.
    EXPECT_EQ(kCMBlockBufferBadOffsetParameterErr, CMBlockBufferGetDataPointer(block, 8, nullptr, nullptr, &pointer));
    CMBlockBufferRef empty;
    ASSERT_EQ(noErr, CMBlockBufferCreateEmpty(0, 0, &empty));
    EXPECT_EQ(kCMBlockBufferEmptyBBufErr, CMBlockBufferGetDataPointer(empty, 0, nullptr, nullptr, &pointer));
    EXPECT_EQ(nullptr, pointer);

    CMBlockBufferRef out;
    // No bytes remain at offset 8, which is accepted only with the flag that permits empty
    // references.
    EXPECT_EQ(kCMBlockBufferBadLengthParameterErr, CMBlockBufferCreateWithBufferReference(block, 8, 0, 0, &out));
    EXPECT_EQ(noErr, CMBlockBufferCreateWithBufferReference(block, 8, 0, kCMBlockBufferPermitEmptyReferenceFlag, &out));
    EXPECT_EQ(0u, CMBlockBufferGetDataLength(out));
    EXPECT_EQ(kCMBlockBufferBadLengthParameterErr, CMBlockBufferAppendBufferReference(out, block, 2, 7, 0));

    int releases = 0;
    std::uint8_t memory[4] = {};
    // The data range 2 + 3 ends past the 4-byte block, so creation fails and the callback must not
    // run.
    EXPECT_NE(noErr, CMBlockBufferCreateWithMemoryBlock(
                         memory, 4, [&](void*, std::size_t) { ++releases; }, 2, 3, 0, &out));
    EXPECT_EQ(0, releases); // a refused block stays the caller's
}

} // namespace
