#include "RingFixtures.h"

#include <Mach/VirtualMemory.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using ringtest::kStereoFloat;
using ringtest::sampleTime;
using ringtest::StereoList;
using Block = TPCircularBufferABLBlockHeader;

class Blocks : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(TPCircularBufferInit(&ring, UInt32(bytes))); }
    void TearDown() override { TPCircularBufferCleanup(&ring); }

    bool copy(UInt32 frames, float first, const AudioTimeStamp* ts = nullptr) {
        StereoList list(frames, first);
        return TPCircularBufferCopyAudioBufferList(&ring, list.list.get(), ts, kTPCircularBufferCopyAll, &kStereoFloat);
    }
    // Dequeues up to `frames` and checks that they continue the count at `first` in both planes.
    UInt32 expectFrames(UInt32 frames, float first, AudioTimeStamp* ts = nullptr) {
        StereoList out(frames, -1000.0f);
        UInt32 got = frames;
        TPCircularBufferDequeueBufferListFrames(&ring, &got, out.list.get(), ts, &kStereoFloat);
        for (UInt32 i = 0; i < got; ++i) {
            EXPECT_EQ(out.left[i], first + float(i)) << i;
            EXPECT_EQ(out.right[i], -(first + float(i))) << i;
        }
        return got;
    }
    UInt32 fill() const { return UInt32(ring.fillCount.load()); }
    Block* tail() {
        UInt32 queued = 0;
        return static_cast<Block*>(TPCircularBufferTail(&ring, &queued));
    }

    std::size_t bytes = 8 * vm_page_size;
    TPCircularBuffer ring;
};

TEST_F(Blocks, LayoutIsAlignedAndTheHeaderFitsItsDescriptors) {
    const AudioTimeStamp ts = sampleTime(512);
    ASSERT_TRUE(copy(100, 0, &ts));
    Block* block = tail();
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 16, 0u);
    EXPECT_EQ(block->totalLength % 16, 0u);
    EXPECT_EQ(block->totalLength, fill());
    EXPECT_EQ(block->timestamp.mSampleTime, 512);
    const AudioBufferList& list = block->bufferList;
    ASSERT_EQ(list.mNumberBuffers, 2u);
    auto* headerEnd = reinterpret_cast<char*>(&block->bufferList.mBuffers[2]);
    EXPECT_GE(static_cast<char*>(list.mBuffers[0].mData), headerEnd);
    for (UInt32 i = 0; i < 2; ++i) {
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(list.mBuffers[i].mData) % 16, 0u);
        EXPECT_EQ(list.mBuffers[i].mDataByteSize, 400u);
        EXPECT_EQ(list.mBuffers[i].mNumberChannels, 1u);
    }
    // Each plane's data starts at the next aligned address after the previous one, and the block ends there.
    EXPECT_EQ(static_cast<char*>(list.mBuffers[1].mData), static_cast<char*>(list.mBuffers[0].mData) + 400);
    EXPECT_EQ(static_cast<char*>(list.mBuffers[1].mData) + 400 - reinterpret_cast<char*>(block),
              std::ptrdiff_t(block->totalLength));
    AudioTimeStamp peeked{};
    EXPECT_EQ(TPCircularBufferPeek(&ring, &peeked, &kStereoFloat), 100u);
    EXPECT_EQ(peeked.mSampleTime, 512);
}

TEST_F(Blocks, ABlockRunningPastTheEndIsContiguousAndReadsBackExactly) {
    // Walk the head close to the end of the first mapping with blocks taken straight out again.
    float next = 0;
    while (ring.head < ring.length - 2000) {
        ASSERT_TRUE(copy(300, next));
        ASSERT_EQ(expectFrames(300, next), 300u);
        next += 300;
    }
    const UInt32 startOffset = ring.head;
    ASSERT_TRUE(copy(1000, next)); // 8000 bytes of samples from a head less than 2000 bytes from the end
    Block* block = tail();
    auto* end = static_cast<char*>(ring.buffer) + ring.length;
    EXPECT_EQ(reinterpret_cast<char*>(block), static_cast<char*>(ring.buffer) + startOffset);
    EXPECT_GT(static_cast<char*>(block->bufferList.mBuffers[1].mData), end); // the data lies in the mirror
    EXPECT_LT(ring.head, startOffset);                                       // and the head wrapped round
    EXPECT_EQ(TPCircularBufferPeek(&ring, nullptr, &kStereoFloat), 1000u);
    EXPECT_EQ(expectFrames(1000, next), 1000u);
    EXPECT_EQ(fill(), 0u);
}

TEST_F(Blocks, RequestsSpanBlocksAndEndInsideOne) {
    const AudioTimeStamp first = sampleTime(0, 1'000'000'000);
    const AudioTimeStamp second = sampleTime(512, 2'000'000'000);
    ASSERT_TRUE(copy(512, 0, &first));
    ASSERT_TRUE(copy(512, 512, &second));
    const UInt32 blockLength = tail()->totalLength;

    AudioTimeStamp ts{};
    EXPECT_EQ(expectFrames(1000, 0, &ts), 1000u);
    EXPECT_EQ(ts.mSampleTime, 0); // the first block's
    EXPECT_EQ(TPCircularBufferPeek(&ring, nullptr, &kStereoFloat), 24u);

    // The second block's header moved forward by the 488 frames' bytes (1952, already a multiple of 16) and its
    // times advanced by 488 frames.
    Block* rest = tail();
    EXPECT_EQ(fill(), blockLength - 1952);
    EXPECT_EQ(rest->totalLength, blockLength - 1952);
    EXPECT_EQ(rest->timestamp.mSampleTime, 512 + 488);
    EXPECT_EQ(rest->timestamp.mHostTime, 2'000'000'000u + UInt64(488.0 / 44100.0 * 1e9));
    EXPECT_EQ(rest->bufferList.mBuffers[0].mDataByteSize, 24u * 4);
    EXPECT_EQ(expectFrames(100, 1000, &ts), 24u);
    EXPECT_EQ(ts.mSampleTime, 1000);
    EXPECT_EQ(fill(), 0u);
}

TEST_F(Blocks, PartialConsumeMovesTheHeaderByWholeSixteens) {
    struct Case {
        UInt32 frames;
        UInt32 moved;
    };
    for (const Case c : {Case{1, 0}, Case{3, 0}, Case{4, 16}, Case{5, 16}, Case{33, 128}}) {
        SCOPED_TRACE(c.frames);
        AudioTimeStamp ts = sampleTime(100);
        ts.mFlags = 0; // times not valid: left alone
        ASSERT_TRUE(copy(64, 0, &ts));
        Block* before = tail();
        const UInt32 length = before->totalLength;
        TPCircularBufferConsumeNextBufferListPartial(&ring, c.frames, &kStereoFloat);
        Block* after = tail();
        EXPECT_EQ(reinterpret_cast<char*>(after) - reinterpret_cast<char*>(before), std::ptrdiff_t(c.moved));
        EXPECT_EQ(after->totalLength, length - c.moved);
        EXPECT_EQ(fill(), length - c.moved);
        EXPECT_EQ(after->timestamp.mSampleTime, 100);
        // The moved header still ends before the first remaining sample.
        EXPECT_LE(reinterpret_cast<char*>(&after->bufferList.mBuffers[2]),
                  static_cast<char*>(after->bufferList.mBuffers[0].mData));
        EXPECT_EQ(TPCircularBufferPeek(&ring, nullptr, &kStereoFloat), 64 - c.frames);
        EXPECT_EQ(expectFrames(64, float(c.frames)), 64 - c.frames);
        EXPECT_EQ(fill(), 0u);
    }
    // Asking for more than the block holds takes just the block.
    ASSERT_TRUE(copy(10, 0));
    ASSERT_TRUE(copy(10, 10));
    TPCircularBufferConsumeNextBufferListPartial(&ring, 50, &kStereoFloat);
    EXPECT_EQ(expectFrames(50, 10), 10u);
}

TEST_F(Blocks, CopiesThatQueueNothingOrDoNotFit) {
    StereoList list(64);
    EXPECT_TRUE(TPCircularBufferCopyAudioBufferList(&ring, list.list.get(), nullptr, 0, &kStereoFloat));
    list.list->mBuffers[0].mDataByteSize = 0;
    EXPECT_TRUE(
        TPCircularBufferCopyAudioBufferList(&ring, list.list.get(), nullptr, kTPCircularBufferCopyAll, &kStereoFloat));
    EXPECT_EQ(ring.head, 0u);
    EXPECT_EQ(fill(), 0u);

    // Part of a list: only the frames asked for.
    list.point();
    ASSERT_TRUE(TPCircularBufferCopyAudioBufferList(&ring, list.list.get(), nullptr, 10, &kStereoFloat));
    EXPECT_EQ(TPCircularBufferPeek(&ring, nullptr, &kStereoFloat), 10u);

    // Fill up, then a list too large for what is left changes nothing.
    while (copy(1000, 0)) {
    }
    const UInt32 head = ring.head, tailOffset = ring.tail, filled = fill();
    EXPECT_FALSE(copy(1000, 0));
    EXPECT_EQ(ring.head, head);
    EXPECT_EQ(ring.tail, tailOffset);
    EXPECT_EQ(fill(), filled);
    EXPECT_EQ(TPCircularBufferPrepareEmptyAudioBufferList(&ring, 2, 4000, nullptr), nullptr);
    // Sizes whose sum wraps round 32 bits are refused, not taken as small.
    EXPECT_EQ(TPCircularBufferPrepareEmptyAudioBufferList(&ring, 2, 0x80000000u, nullptr), nullptr);
    EXPECT_EQ(TPCircularBufferPrepareEmptyAudioBufferList(&ring, 0x10000000u, 16, nullptr), nullptr);
    EXPECT_EQ(fill(), filled);
}

TEST_F(Blocks, PreparedBlocksMayShrinkBeforeTheyAreProduced) {
    const AudioTimeStamp prepared = sampleTime(7);
    AudioBufferList* list = TPCircularBufferPrepareEmptyAudioBufferList(&ring, 2, 400, &prepared);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(fill(), 0u); // nothing queued yet
    for (UInt32 b = 0; b < 2; ++b) {
        auto* samples = static_cast<float*>(list->mBuffers[b].mData);
        for (int i = 0; i < 60; ++i) {
            samples[i] = b == 0 ? float(i) : -float(i);
        }
        list->mBuffers[b].mDataByteSize = 60 * 4;
    }
    const AudioTimeStamp produced = sampleTime(9);
    TPCircularBufferProduceAudioBufferList(&ring, &produced);
    // The block ends where the second plane's 240 bytes now end (at the original 400-byte spacing).
    Block* block = tail();
    const auto end = static_cast<char*>(block->bufferList.mBuffers[1].mData) + 240 - reinterpret_cast<char*>(block);
    EXPECT_EQ(block->totalLength, (UInt32(end) + 15) / 16 * 16);
    EXPECT_EQ(fill(), block->totalLength);
    AudioTimeStamp ts{};
    EXPECT_EQ(expectFrames(100, 0, &ts), 60u);
    EXPECT_EQ(ts.mSampleTime, 9);
}

TEST_F(Blocks, DequeueFromTooLittleOrNothing) {
    // Empty: no frames, the timestamp zeroed, the destination untouched.
    StereoList out(8, 50);
    AudioTimeStamp ts = sampleTime(99, 99);
    UInt32 frames = 8;
    TPCircularBufferDequeueBufferListFrames(&ring, &frames, out.list.get(), &ts, &kStereoFloat);
    EXPECT_EQ(frames, 0u);
    EXPECT_EQ(ts.mSampleTime, 0);
    EXPECT_EQ(ts.mHostTime, 0u);
    EXPECT_EQ(ts.mFlags, 0u);
    EXPECT_EQ(out.left[0], 50);
    AudioTimeStamp peeked = sampleTime(5);
    EXPECT_EQ(TPCircularBufferPeek(&ring, &peeked, &kStereoFloat), 0u);

    // Fewer than asked: the rest of the destination keeps what it held.
    ASSERT_TRUE(copy(3, 0));
    frames = 8;
    TPCircularBufferDequeueBufferListFrames(&ring, &frames, out.list.get(), nullptr, &kStereoFloat);
    EXPECT_EQ(frames, 3u);
    EXPECT_EQ(out.left[2], 2);
    EXPECT_EQ(out.left[3], 53);
    EXPECT_EQ(out.right[3], -53);

    // Without a destination the frames are dropped, oldest first.
    ASSERT_TRUE(copy(100, 0));
    ASSERT_TRUE(copy(100, 100));
    frames = 150;
    TPCircularBufferDequeueBufferListFrames(&ring, &frames, nullptr, nullptr, &kStereoFloat);
    EXPECT_EQ(frames, 150u);
    EXPECT_EQ(expectFrames(100, 150), 50u);
}

TEST_F(Blocks, OddSourcesNeitherOverreadNorHang) {
    // A second plane shorter than the first is padded with silence rather than read past its end.
    std::vector<float> left{1, 2, 3, 4}, right{-1, -2};
    auto list = makeAudioBufferList(2);
    list->mBuffers[0] = AudioBuffer{1, 16, left.data()};
    list->mBuffers[1] = AudioBuffer{1, 8, right.data()};
    ASSERT_TRUE(
        TPCircularBufferCopyAudioBufferList(&ring, list.get(), nullptr, kTPCircularBufferCopyAll, &kStereoFloat));
    StereoList out(4, 9);
    UInt32 frames = 4;
    TPCircularBufferDequeueBufferListFrames(&ring, &frames, out.list.get(), nullptr, &kStereoFloat);
    ASSERT_EQ(frames, 4u);
    EXPECT_EQ(out.left, left);
    EXPECT_EQ(out.right, (std::vector<float>{-1, -2, 0, 0}));

    // A list whose size is not a whole number of frames: the whole frames come out, the fragment is dropped.
    list->mBuffers[0] = AudioBuffer{1, 10, left.data()};
    list->mBuffers[1] = AudioBuffer{1, 10, left.data()};
    ASSERT_TRUE(
        TPCircularBufferCopyAudioBufferList(&ring, list.get(), nullptr, kTPCircularBufferCopyAll, &kStereoFloat));
    EXPECT_EQ(TPCircularBufferPeek(&ring, nullptr, &kStereoFloat), 2u);
    frames = 4;
    TPCircularBufferDequeueBufferListFrames(&ring, &frames, out.list.get(), nullptr, &kStereoFloat);
    EXPECT_EQ(frames, 2u);
    EXPECT_EQ(fill(), 0u);

    // A destination with more planes than the blocks: the extra plane is left alone.
    ASSERT_TRUE(copy(4, 0));
    auto wide = makeAudioBufferList(3);
    std::vector<float> a(4), b(4), c(4, 7);
    wide->mBuffers[0] = AudioBuffer{1, 16, a.data()};
    wide->mBuffers[1] = AudioBuffer{1, 16, b.data()};
    wide->mBuffers[2] = AudioBuffer{1, 16, c.data()};
    frames = 4;
    TPCircularBufferDequeueBufferListFrames(&ring, &frames, wide.get(), nullptr, &kStereoFloat);
    EXPECT_EQ(frames, 4u);
    EXPECT_EQ(b[3], -3);
    EXPECT_EQ(c, (std::vector<float>(4, 7)));
}

TEST(BlocksDeathTest, CallerErrorsStopTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TPCircularBuffer ring;
    ASSERT_TRUE(TPCircularBufferInit(&ring, 4096));
    StereoList list(16);
    EXPECT_DEATH(TPCircularBufferCopyAudioBufferList(&ring, list.list.get(), nullptr, 17, &kStereoFloat),
                 "precondition failed: byteCount <=");
    EXPECT_DEATH(TPCircularBufferProduceAudioBufferList(&ring, nullptr), "precondition failed: block->bufferList");
    ASSERT_TRUE(
        TPCircularBufferCopyAudioBufferList(&ring, list.list.get(), nullptr, kTPCircularBufferCopyAll, &kStereoFloat));
    StereoList small(8);
    UInt32 frames = 16;
    EXPECT_DEATH(TPCircularBufferDequeueBufferListFrames(&ring, &frames, small.list.get(), nullptr, &kStereoFloat),
                 "precondition failed: bytesCopied \\+ bytesToCopy <= destination.mDataByteSize");
    TPCircularBufferCleanup(&ring);
}

} // namespace
