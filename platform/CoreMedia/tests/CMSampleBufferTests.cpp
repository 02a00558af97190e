/*
 * Tests sample buffers that carry either audio or encoded data in a block buffer, or a picture in
 * an image buffer. The helpers build a format, counting data and the finished buffer in turn, so
 * expected sample values follow from their position. The tests then check audio buffer lists,
 * timing, sizes, readiness, attachments and copies with new timing. Errors are provoked with bad
 * input, with buffers that are not ready, or with the shared fault table, and outputs are checked
 * to be untouched in several of these cases.
 */
#include <CoreMedia/CMTestHooks.h>
#include <CoreMedia/CoreMedia.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

AudioStreamBasicDescription floatFormat(double rate, UInt32 channels, bool planar) {
    AudioStreamBasicDescription asbd;
    asbd.mSampleRate = rate;
    asbd.mFormatID = kAudioFormatLinearPCM;
    asbd.mFormatFlags =
        kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked | (planar ? kAudioFormatFlagIsNonInterleaved : 0);
    // Interleaved frames hold all channels, so stereo takes 8 bytes per frame. Planar frames count
    // one channel only and take 4.
    asbd.mBytesPerFrame = planar ? 4 : 4 * channels;
    asbd.mBytesPerPacket = asbd.mBytesPerFrame;
    asbd.mFramesPerPacket = 1;
    asbd.mChannelsPerFrame = channels;
    asbd.mBitsPerChannel = 32;
    return asbd;
}

CMFormatDescriptionRef describe(const AudioStreamBasicDescription& asbd) {
    CMFormatDescriptionRef desc;
    EXPECT_EQ(noErr, CMAudioFormatDescriptionCreate(&asbd, &desc));
    return desc;
}

// A block holding floats 0, 1, 2, ... of `count` samples, optionally split into two pieces at `splitAt` floats.
CMBlockBufferRef countingFloats(std::size_t count, std::size_t splitAt = 0) {
    std::vector<float> values(count);
    for (std::size_t i = 0; i < count; ++i) {
        values[i] = float(i);
    }
    CMBlockBufferRef whole;
    EXPECT_EQ(noErr, CMBlockBufferCreateWithMemoryBlock(nullptr, count * 4, nullptr, 0, count * 4, 0, &whole));
    EXPECT_EQ(noErr, CMBlockBufferReplaceDataBytes(values.data(), whole, 0, count * 4));
    if (splitAt == 0) {
        return whole;
    }
    CMBlockBufferRef split;
    EXPECT_EQ(noErr, CMBlockBufferCreateWithBufferReference(whole, 0, splitAt * 4, 0, &split));
    EXPECT_EQ(noErr, CMBlockBufferAppendBufferReference(split, whole, splitAt * 4, (count - splitAt) * 4, 0));
    return split;
}

CMSampleBufferRef audioBuffer(const AudioStreamBasicDescription& asbd, CMItemCount frames, CMTime pts,
                              std::size_t splitAt = 0) {
    // The number of floats is the same for both layouts; only their meaning differs. Planar data
    // has all frames of channel 0 first, then those of channel 1, and so on. The format must use
    // 4-byte samples to match the counting data.
    const std::size_t floats = std::size_t(frames) * asbd.mChannelsPerFrame;
    CMSampleBufferRef sbuf;
    EXPECT_EQ(noErr, CMAudioSampleBufferCreateWithPacketDescriptions(countingFloats(floats, splitAt), true,
                                                                     describe(asbd), frames, pts, nullptr, &sbuf));
    return sbuf;
}

struct AudioListCase {
    const char* name;
    UInt32 channels;
    bool planar;
    std::size_t splitAt; // 0: one contiguous piece
};

TEST(SampleBuffer, AudioBufferListViewsInterleavedAndPlanarData) {
    constexpr CMItemCount frames = 100;
    // The splits fall at awkward places. Float 150 is in the middle of channel 1, which covers 100
    // to 199, so that channel's samples span two pieces. Float 7 falls between the two samples of
    // stereo frame 3.
    const AudioListCase cases[] = {
        {"interleaved stereo", 2, false, 0},
        {"planar three channels", 3, true, 0},
        {"planar from two pieces", 3, true, 150},
        {"interleaved from two pieces", 2, false, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CMSampleBufferRef sbuf = audioBuffer(floatFormat(48000, c.channels, c.planar), frames, kCMTimeZero, c.splitAt);
        // Planar data needs one list entry per channel, interleaved data a single entry for all
        // channels.
        const std::size_t buffers = c.planar ? c.channels : 1;

        // A first call with no list only asks for the size in bytes, which depends on the number
        // of buffers. One byte less than that is refused below, and the exact size is enough.
        std::size_t needed = 0;
        ASSERT_EQ(noErr,
                  CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer(sbuf, &needed, nullptr, 0, 0, nullptr));
        EXPECT_EQ(audioBufferListSize(UInt32(buffers)), needed);
        AudioBufferListPtr list = makeAudioBufferList(UInt32(buffers));
        CMBlockBufferRef block;
        EXPECT_EQ(kCMSampleBufferError_ArrayTooSmall, CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer(
                                                          sbuf, nullptr, list.get(), needed - 1, 0, &block));
        ASSERT_EQ(noErr, CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer(sbuf, nullptr, list.get(), needed, 0,
                                                                                 &block));
        ASSERT_EQ(buffers, list->mNumberBuffers);
        // The list holds plain pointers into the block's memory, so the reads below are valid only
        // while block lives.
        sbuf.reset(); // the retained block alone keeps the bytes

        for (std::size_t b = 0; b < buffers; ++b) {
            const AudioBuffer& buffer = list->mBuffers[b];
            EXPECT_EQ(c.planar ? 1u : c.channels, buffer.mNumberChannels);
            // For 100 frames this is 400 bytes per planar buffer and 800 bytes for interleaved
            // stereo.
            EXPECT_EQ(std::size_t(frames) * (c.planar ? 4 : 4 * c.channels), buffer.mDataByteSize);
            const auto* samples = static_cast<const float*>(buffer.mData);
            for (std::size_t i = 0; i < buffer.mDataByteSize / 4; ++i) {
                // Planar buffer 2 starts at 2 * 100 = 200. Interleaved data has only buffer 0,
                // whose values run from 0 to 199. ASSERT stops at the first wrong sample instead
                // of reporting hundreds.
                ASSERT_EQ(float(b * frames + i), samples[i]) << "buffer " << b << " sample " << i;
            }
        }
    }
}

TEST(SampleBuffer, LinearPcmTimingCoversEveryFrame) {
    // The start time 88200/44100 is 2 seconds, and the duration keeps the sample rate as its
    // timescale. No decode time was given, so it stays invalid.
    const CMSampleBufferRef sbuf = audioBuffer(floatFormat(44100, 2, false), 1024, CMTimeMake(88200, 44100));
    EXPECT_EQ(1024, CMSampleBufferGetNumSamples(sbuf));
    const CMTime duration = CMSampleBufferGetDuration(sbuf);
    EXPECT_EQ(1024, duration.value);
    EXPECT_EQ(44100, duration.timescale);
    EXPECT_EQ(0, CMTimeCompare(CMTimeMake(2, 1), CMSampleBufferGetPresentationTimeStamp(sbuf)));
    EXPECT_FALSE(CMTIME_IS_VALID(CMSampleBufferGetDecodeTimeStamp(sbuf)));

    CMSampleTimingInfo timing;
    // Sample times are derived from the first one: sample 10 starts at 88200 + 10 and lasts one
    // tick. Index 1024 is one past the last sample and is refused.
    ASSERT_EQ(noErr, CMSampleBufferGetSampleTimingInfo(sbuf, 10, &timing));
    EXPECT_EQ(0, CMTimeCompare(CMTimeMake(88210, 44100), timing.presentationTimeStamp));
    EXPECT_EQ(0, CMTimeCompare(CMTimeMake(1, 44100), timing.duration));
    EXPECT_EQ(kCMSampleBufferError_SampleIndexOutOfRange, CMSampleBufferGetSampleTimingInfo(sbuf, 1024, &timing));

    // All samples have the same size, so a single entry stands for the 1024 of them: 2 channels of
    // 4 bytes make 8, and 1024 * 8 gives 8192 in total.
    std::size_t size = 0;
    CMItemCount sizes = 0;
    ASSERT_EQ(noErr, CMSampleBufferGetSampleSizeArray(sbuf, 1, &size, &sizes));
    EXPECT_EQ(1, sizes);
    EXPECT_EQ(8u, size);
    EXPECT_EQ(8192u, CMSampleBufferGetTotalSampleSize(sbuf));

    // A rate that is no timescale leaves the duration invalid rather than wrong.
    const CMSampleBufferRef odd = audioBuffer(floatFormat(44100.5, 1, false), 10, kCMTimeZero);
    EXPECT_FALSE(CMTIME_IS_VALID(CMSampleBufferGetDuration(odd)));
}

TEST(SampleBuffer, AudioCreationChecksTheData) {
    const auto asbd = floatFormat(48000, 2, true);
    CMSampleBufferRef sbuf;
    // Two channels of 100 frames need 200 floats, so 199 is one sample short.
    EXPECT_EQ(kCMSampleBufferError_InvalidSampleData,
              CMAudioSampleBufferCreateWithPacketDescriptions(countingFloats(199), true, describe(asbd), 100,
                                                              kCMTimeZero, nullptr, &sbuf));
    // The data now has the right size, so the packet description is what makes creation fail for
    // this linear PCM format.
    AudioStreamPacketDescription packet;
    EXPECT_NE(noErr, CMAudioSampleBufferCreateWithPacketDescriptions(countingFloats(200), true, describe(asbd), 100,
                                                                     kCMTimeZero, &packet, &sbuf));
    CMFormatDescriptionRef video;
    ASSERT_EQ(noErr, CMVideoFormatDescriptionCreate(kCMVideoCodecType_H264, 16, 16, &video));
    EXPECT_EQ(kCMSampleBufferError_InvalidMediaFormat,
              CMAudioSampleBufferCreateWithPacketDescriptions(countingFloats(200), true, video, 100, kCMTimeZero,
                                                              nullptr, &sbuf));
    // None of the three failures above wrote to the output.
    EXPECT_FALSE(sbuf);
}

TEST(SampleBuffer, FillingFromAnAudioBufferListCopiesAndMakesReady) {
    const auto asbd = floatFormat(48000, 2, true);
    const CMSampleTimingInfo timing{CMTimeMake(1, 48000), CMTimeMake(480, 48000), kCMTimeInvalid};
    // One size entry and one timing entry apply to all 3 samples. The size is that of a planar
    // frame, 4 bytes in each channel's buffer.
    const std::size_t size = 4;
    CMSampleBufferRef sbuf;
    // Created with neither data nor readiness, so that the list can supply both later.
    ASSERT_EQ(noErr, CMSampleBufferCreate(nullptr, false, describe(asbd), 3, 1, &timing, 1, &size, &sbuf));
    EXPECT_FALSE(CMSampleBufferDataIsReady(sbuf));

    float left[3] = {1, 2, 3};
    float right[3] = {4, 5, 6};
    AudioBufferListPtr list = makeAudioBufferList(2);
    // The entries give the channel count, the byte size and the data pointer; 12 bytes are 3
    // floats.
    list->mBuffers[0] = {1, 12, left};
    list->mBuffers[1] = {1, 8, right}; // one frame short
    EXPECT_EQ(kCMSampleBufferError_InvalidSampleData,
              CMSampleBufferSetDataBufferFromAudioBufferList(sbuf, 0, list.get()));
    // The failed call must leave the buffer empty and not ready, or the corrected attempt below
    // would be refused.
    EXPECT_FALSE(CMSampleBufferDataIsReady(sbuf));
    list->mBuffers[1].mDataByteSize = 12;
    ASSERT_EQ(noErr, CMSampleBufferSetDataBufferFromAudioBufferList(sbuf, 0, list.get()));
    EXPECT_TRUE(CMSampleBufferDataIsReady(sbuf));
    left[0] = 99; // the buffer has its own copy

    std::vector<float> stored(6);
    // The channels are stored one after the other, left then right, in 6 * 4 = 24 bytes. The first
    // value is still 1 despite the 99 written to the source.
    ASSERT_EQ(noErr, CMBlockBufferCopyDataBytes(CMSampleBufferGetDataBuffer(sbuf), 0, 24, stored.data()));
    EXPECT_EQ((std::vector<float>{1, 2, 3, 4, 5, 6}), stored);
    // Data can be set only once, even if the list is valid.
    EXPECT_EQ(kCMSampleBufferError_AlreadyHasDataBuffer,
              CMSampleBufferSetDataBufferFromAudioBufferList(sbuf, 0, list.get()));
}

TEST(SampleBuffer, NotReadyBuffersRefuseTheirData) {
    const auto asbd = floatFormat(48000, 1, false);
    CMSampleBufferRef sbuf;
    // The data is complete from the start; only the false argument marks it as not ready. The same
    // request for the list therefore fails before the flag is set and works after it.
    ASSERT_EQ(noErr, CMAudioSampleBufferCreateWithPacketDescriptions(countingFloats(10), false, describe(asbd), 10,
                                                                     kCMTimeZero, nullptr, &sbuf));
    EXPECT_FALSE(CMSampleBufferDataIsReady(sbuf));
    AudioBufferListPtr list = makeAudioBufferList(1);
    CMBlockBufferRef block;
    EXPECT_EQ(kCMSampleBufferError_BufferNotReady, CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer(
                                                       sbuf, nullptr, list.get(), audioBufferListSize(1), 0, &block));
    ASSERT_EQ(noErr, CMSampleBufferSetDataReady(sbuf));
    EXPECT_EQ(noErr, CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer(sbuf, nullptr, list.get(),
                                                                             audioBufferListSize(1), 0, &block));
}

CMSampleBufferRef videoFrame(CMTime pts, CMTime duration, bool ready = true) {
    CVPixelBufferRef pixels;
    EXPECT_EQ(kCVReturnSuccess, CVPixelBufferCreate(64, 48, kCVPixelFormatType_32BGRA, &pixels));
    CMVideoFormatDescriptionRef desc;
    EXPECT_EQ(noErr, CMVideoFormatDescriptionCreateForImageBuffer(pixels, &desc));
    // The timing entry takes the duration before the presentation time, the reverse of this
    // function's parameters. The decode time is left invalid, as frames here are not reordered.
    const CMSampleTimingInfo timing{duration, pts, kCMTimeInvalid};
    CMSampleBufferRef sbuf;
    // The pixel buffer and description are local references, so the sample buffer has to keep its
    // own.
    EXPECT_EQ(noErr, CMSampleBufferCreateForImageBuffer(pixels, ready, desc, &timing, &sbuf));
    return sbuf;
}

TEST(SampleBuffer, ImageBufferFrames) {
    const CMSampleBufferRef frame = videoFrame(CMTimeMake(3, 30), CMTimeMake(1, 30));
    EXPECT_TRUE(CMSampleBufferGetImageBuffer(frame));
    EXPECT_FALSE(CMSampleBufferGetDataBuffer(frame));
    EXPECT_EQ(kCMMediaType_Video, CMFormatDescriptionGetMediaType(CMSampleBufferGetFormatDescription(frame)));
    EXPECT_EQ(1, CMSampleBufferGetNumSamples(frame));
    // 3/30 equals 1/10: times compare by value, not by their value and timescale fields.
    EXPECT_EQ(0, CMTimeCompare(CMTimeMake(1, 10), CMSampleBufferGetPresentationTimeStamp(frame)));
    EXPECT_TRUE(CMSampleBufferDataIsReady(frame));

    const CMSampleBufferRef pending = videoFrame(CMTimeMake(3, 30), CMTimeMake(1, 30), false);
    EXPECT_FALSE(CMSampleBufferDataIsReady(pending));
    // The picture takes the place of a data buffer, so adding one is refused even while the frame
    // is not ready.
    EXPECT_EQ(kCMSampleBufferError_AlreadyHasDataBuffer, CMSampleBufferSetDataBuffer(pending, countingFloats(1)));
}

// Three encoded frames in decode order with presentation times 0, 2, 1 (a reordered stream).
CMSampleBufferRef threeFrames() {
    CMFormatDescriptionRef desc;
    EXPECT_EQ(noErr, CMVideoFormatDescriptionCreate(kCMVideoCodecType_H264, 16, 16, &desc));
    // Each entry gives duration, presentation time and decode time. Decode times rise from -1 to 1
    // while presentation times jump, and no frame is shown before it is decoded.
    const CMSampleTimingInfo timing[] = {
        {CMTimeMake(1, 30), CMTimeMake(0, 30), CMTimeMake(-1, 30)},
        {CMTimeMake(1, 30), CMTimeMake(2, 30), CMTimeMake(0, 30)},
        {CMTimeMake(1, 30), CMTimeMake(1, 30), CMTimeMake(1, 30)},
    };
    // Three floats make 12 bytes of data, 4 for each frame.
    const std::size_t sizes[] = {4, 4, 4};
    CMSampleBufferRef sbuf;
    EXPECT_EQ(noErr, CMSampleBufferCreate(countingFloats(3), true, desc, 3, 3, timing, 3, sizes, &sbuf));
    return sbuf;
}

TEST(SampleBuffer, PerSampleTimingAndCopyWithNewTiming) {
    const CMSampleBufferRef sbuf = threeFrames();
    EXPECT_EQ(0, CMTimeCompare(kCMTimeZero, CMSampleBufferGetPresentationTimeStamp(sbuf)));
    EXPECT_EQ(0, CMTimeCompare(CMTimeMake(-1, 30), CMSampleBufferGetDecodeTimeStamp(sbuf)));
    // Three frames of 1/30 cover 3/30, which is 1/10 of a second, despite their order.
    EXPECT_EQ(0, CMTimeCompare(CMTimeMake(1, 10), CMSampleBufferGetDuration(sbuf)));

    CMItemCount count = 0;
    // With no array, the call only reports how many entries are needed. Room for 2 of the 3 is
    // refused.
    ASSERT_EQ(noErr, CMSampleBufferGetSampleTimingInfoArray(sbuf, 0, nullptr, &count));
    EXPECT_EQ(3, count);
    std::vector<CMSampleTimingInfo> timing(3);
    EXPECT_EQ(kCMSampleBufferError_ArrayTooSmall,
              CMSampleBufferGetSampleTimingInfoArray(sbuf, 2, timing.data(), &count));
    ASSERT_EQ(noErr, CMSampleBufferGetSampleTimingInfoArray(sbuf, 3, timing.data(), &count));
    // Entries come back in decode order, so the second one has the presentation time 2/30.
    EXPECT_EQ(0, CMTimeCompare(CMTimeMake(2, 30), timing[1].presentationTimeStamp));

    // The true argument creates the attachments, one dictionary per sample, all empty until
    // written.
    CMSampleAttachmentsArray* attachments = CMSampleBufferGetSampleAttachmentsArray(sbuf, true);
    ASSERT_NE(nullptr, attachments);
    ASSERT_EQ(3u, attachments->size());
    (*attachments)[1][std::string(kCMSampleAttachmentKey_NotSync)] = true;

    for (auto& entry : timing) {
        entry.presentationTimeStamp = CMTimeAdd(entry.presentationTimeStamp, CMTimeMake(1, 1));
    }
    CMSampleBufferRef copy;
    // Two entries fit neither a shared timing nor one entry for each of the 3 samples.
    EXPECT_EQ(kCMSampleBufferError_InvalidEntryCount,
              CMSampleBufferCreateCopyWithNewTiming(sbuf, 2, timing.data(), &copy));
    ASSERT_EQ(noErr, CMSampleBufferCreateCopyWithNewTiming(sbuf, 3, timing.data(), &copy));
    // The shift by one second reaches the copy only; the original still starts at 0.
    EXPECT_EQ(0, CMTimeCompare(CMTimeMake(1, 1), CMSampleBufferGetPresentationTimeStamp(copy)));
    EXPECT_EQ(0, CMTimeCompare(kCMTimeZero, CMSampleBufferGetPresentationTimeStamp(sbuf)));
    // Data and description are the same objects in both buffers, and the sizes carry over: 3 * 4 =
    // 12 bytes.
    EXPECT_EQ(CMSampleBufferGetDataBuffer(sbuf), CMSampleBufferGetDataBuffer(copy));
    EXPECT_EQ(CMSampleBufferGetFormatDescription(sbuf), CMSampleBufferGetFormatDescription(copy));
    EXPECT_EQ(12u, CMSampleBufferGetTotalSampleSize(copy));

    // The copy has its own attachments, with the original's values.
    CMSampleAttachmentsArray* copied = CMSampleBufferGetSampleAttachmentsArray(copy, false);
    ASSERT_NE(nullptr, copied);
    EXPECT_EQ(CMAttachmentValue(true), (*copied)[1].at(std::string(kCMSampleAttachmentKey_NotSync)));
    (*copied)[0][std::string(kCMSampleAttachmentKey_NotSync)] = true;
    // Marking sample 0 in the copy must not reach the original, whose first entry is still empty.
    EXPECT_TRUE((*attachments)[0].empty());
}

TEST(SampleBuffer, AttachmentsAreNotCreatedByReading) {
    const CMSampleBufferRef frame = videoFrame(kCMTimeZero, CMTimeMake(1, 30));
    EXPECT_EQ(nullptr, CMSampleBufferGetSampleAttachmentsArray(frame, false));
    // Asked a second time because the first read could have created the array it was looking for.
    EXPECT_EQ(nullptr, CMSampleBufferGetSampleAttachmentsArray(frame, false));
    CMSampleBufferRef copy;
    ASSERT_EQ(noErr, CMSampleBufferCreateCopyWithNewTiming(frame, 0, nullptr, &copy));
    // Copying a frame without attachments does not create them either.
    EXPECT_EQ(nullptr, CMSampleBufferGetSampleAttachmentsArray(copy, false));
    CMSampleAttachmentsArray* created = CMSampleBufferGetSampleAttachmentsArray(frame, true);
    ASSERT_NE(nullptr, created);
    EXPECT_EQ(1u, created->size());
    // Once created, the same array is returned to callers that only read.
    EXPECT_EQ(created, CMSampleBufferGetSampleAttachmentsArray(frame, false));
}

TEST(SampleBuffer, WithoutTimingEveryTimeIsInvalid) {
    const CMSampleBufferRef frame = videoFrame(kCMTimeZero, CMTimeMake(1, 30));
    CMSampleBufferRef untimed;
    // Zero timing entries make a copy without any timing, even though the original frame had some.
    ASSERT_EQ(noErr, CMSampleBufferCreateCopyWithNewTiming(frame, 0, nullptr, &untimed));
    EXPECT_FALSE(CMTIME_IS_VALID(CMSampleBufferGetPresentationTimeStamp(untimed)));
    EXPECT_EQ(0, CMSampleBufferGetPresentationTimeStamp(untimed).value);
    EXPECT_FALSE(CMTIME_IS_VALID(CMSampleBufferGetDuration(untimed)));
    // Starts at 7 to show that the failing query writes 0 to the count.
    CMItemCount count = 7;
    EXPECT_EQ(kCMSampleBufferError_BufferHasNoSampleTimingInfo,
              CMSampleBufferGetSampleTimingInfoArray(untimed, 0, nullptr, &count));
    EXPECT_EQ(0, count);
    std::size_t size = 0;
    // Picture frames are created without sample sizes, so asking for them is an error of its own.
    EXPECT_EQ(kCMSampleBufferError_BufferHasNoSampleSizes, CMSampleBufferGetSampleSizeArray(untimed, 1, &size, &count));
    // Null is accepted by both queries and reads as no samples and not ready.
    EXPECT_EQ(0, CMSampleBufferGetNumSamples(nullptr));
    EXPECT_FALSE(CMSampleBufferDataIsReady(nullptr));
}

TEST(SampleBuffer, InjectedFailuresLeaveOutputsAlone) {
    const CMSampleBufferRef frame = videoFrame(kCMTimeZero, CMTimeMake(1, 30));
    // Queues one failure for this call only; the helper calls around it are unaffected. The retry
    // below uses the same arguments, which shows that the queued fault caused the error and was
    // then used up.
    CMTestFailNextCalls(CMTestCall::SampleBufferCreateCopyWithNewTiming, kCMSampleBufferError_AllocationFailed);
    CMSampleBufferRef copy;
    const CMSampleTimingInfo timing{CMTimeMake(1, 30), kCMTimeZero, kCMTimeInvalid};
    EXPECT_EQ(kCMSampleBufferError_AllocationFailed, CMSampleBufferCreateCopyWithNewTiming(frame, 1, &timing, &copy));
    EXPECT_FALSE(copy);
    EXPECT_EQ(noErr, CMSampleBufferCreateCopyWithNewTiming(frame, 1, &timing, &copy));

    const CMSampleBufferRef audio = audioBuffer(floatFormat(48000, 1, false), 4, kCMTimeZero);
    // The queued status is returned as it is, so it need not be an error this call could produce
    // itself.
    CMTestFailNextCalls(CMTestCall::SampleBufferGetAudioBufferListWithRetainedBlockBuffer, -50);
    AudioBufferListPtr list = makeAudioBufferList(1);
    CMBlockBufferRef block;
    EXPECT_EQ(-50, CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer(audio, nullptr, list.get(),
                                                                           audioBufferListSize(1), 0, &block));
    // Empties the shared table, so that nothing queued here can fail calls in later tests.
    CMTestResetFailures();
    EXPECT_EQ(noErr, CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer(audio, nullptr, list.get(),
                                                                             audioBufferListSize(1), 0, &block));
}

} // namespace
