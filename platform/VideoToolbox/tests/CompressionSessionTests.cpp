/*
 * Drives compression sessions through the public calls and checks what arrives at the output
 * callback. A test passes its Collector's address as the callback's refcon; makeSession returns a
 * configured, prepared session, submit feeds it a numbered synthetic frame, and collect records
 * the result on whichever thread the session calls from. The Collector is declared before the
 * session reference, so it is destroyed after it. Recorded outputs are read without the mutex only
 * once VTCompressionSessionCompleteFrames has returned.
 */
#include <VideoToolbox/VTTestHooks.h>
#include <VideoToolbox/VideoToolbox.h>

#include <TestSupport/BgraFrames.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct Output {
    OSStatus status;
    VTEncodeInfoFlags flags;
    CMSampleBufferRef sample;
    std::thread::id thread;
};

struct Collector {
    std::mutex mutex;
    std::vector<Output> outputs;
    // Goes up as the callback's last step, so a count of n means that n callbacks have stored
    // their output and finished their optional invalidation.
    std::atomic<int> calls{0};
    std::atomic<bool> invalidated{false};
    std::atomic<bool> calledAfterInvalidate{false};
    std::chrono::milliseconds delay{0};
    // Points at the test's own session variable; null leaves the session alone. Set it before the
    // first submit, since the callback reads it without a lock.
    VTCompressionSessionRef* invalidateFromCallback = nullptr;
};

void collect(void* refcon, void*, OSStatus status, VTEncodeInfoFlags flags, const CMSampleBufferRef& sample) {
    auto* c = static_cast<Collector*>(refcon);
    // Tested on entry, before the delay, because the flag is there to catch callbacks that start
    // after invalidation.
    if (c->invalidated) {
        c->calledAfterInvalidate = true;
    }
    if (c->delay.count() > 0) {
        std::this_thread::sleep_for(c->delay);
    }
    {
        std::lock_guard lock(c->mutex);
        c->outputs.push_back({status, flags, sample, std::this_thread::get_id()});
    }
    if (c->invalidateFromCallback != nullptr) {
        VTCompressionSessionInvalidate(*c->invalidateFromCallback);
    }
    ++c->calls;
}

// The frame number shifts two of the channels, so successive frames differ. Values wrap at 256: x
// = 159 with n = 39 gives 354 - 256 = 98.
CVPixelBufferRef bgraFrame(int w, int h, int n) {
    CVPixelBufferRef pb = testsupport::bgraPixelBuffer(w, h, [n](int x, int y, std::uint8_t* p) {
        p[0] = std::uint8_t(x + n * 5);
        p[1] = std::uint8_t(y * 3);
        p[2] = std::uint8_t((x * y + n) & 0xFF);
        p[3] = 255;
    });
    return pb;
}

VTCompressionSessionRef makeSession(Collector& c, int w = 160, int h = 90) {
    VTCompressionSessionRef s;
    EXPECT_EQ(
        VTCompressionSessionCreate(nullptr, w, h, kCMVideoCodecType_H264, nullptr, nullptr, nullptr, collect, &c, &s),
        noErr);
    // An interval of 1000 is beyond the frame count of these tests, so a key frame after the first
    // comes only from a forced submit. Bit rate 0 selects constant quality.
    VTPropertyDictionary props{
        {std::string(kVTCompressionPropertyKey_MaxKeyFrameInterval), 1000},
        {std::string(kVTCompressionPropertyKey_AllowFrameReordering), false},
        {std::string(kVTCompressionPropertyKey_ProfileLevel), kVTProfileLevel_H264_Main_AutoLevel},
        {std::string(kVTCompressionPropertyKey_AverageBitRate), 0},
    };
    EXPECT_EQ(VTSessionSetProperties(s, props), noErr);
    EXPECT_EQ(VTCompressionSessionPrepareToEncodeFrames(s), noErr);
    return s;
}

// Frame n is stamped (1000 + n) / 30 s; starting away from zero shows that the caller's timestamps
// come through, not a count from the first frame.
OSStatus submit(const VTCompressionSessionRef& s, int n, bool force, int w = 160, int h = 90) {
    VTPropertyDictionary forceKey{{std::string(kVTEncodeFrameOptionKey_ForceKeyFrame), true}};
    VTEncodeInfoFlags flags = 0;
    return VTCompressionSessionEncodeFrame(s, bgraFrame(w, h, n), CMTimeMake(1000 + n, 30), CMTimeMake(1, 30),
                                           force ? &forceKey : nullptr, nullptr, &flags);
}

// A missing attachment array or key means a sync sample, so those cases give false; the second
// argument asks the getter not to create an array.
bool notSync(const CMSampleBufferRef& sample) {
    auto* a = CMSampleBufferGetSampleAttachmentsArray(sample, false);
    if (a == nullptr || a->empty()) {
        return false;
    }
    auto it = a->front().find(kCMSampleAttachmentKey_NotSync);
    return it != a->front().end() && std::get<bool>(it->second);
}

} // namespace

TEST(CompressionSession, EmitsLengthPrefixedFramesWithParameterSetsOnItsOwnThread) {
    Collector c;
    auto s = makeSession(c);
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(submit(s, i, i == 0 || i == 12), noErr);
    }
    // An invalid time asks for completion of all pending frames, not just those up to a timestamp.
    ASSERT_EQ(VTCompressionSessionCompleteFrames(s, kCMTimeInvalid), noErr);
    ASSERT_EQ(c.outputs.size(), 20u);
    for (std::size_t i = 0; i < c.outputs.size(); ++i) {
        const Output& o = c.outputs[i];
        ASSERT_EQ(o.status, noErr);
        ASSERT_TRUE(o.sample);
        EXPECT_NE(o.thread, std::this_thread::get_id());
        EXPECT_EQ(CMSampleBufferGetPresentationTimeStamp(o.sample), CMTimeMake(1000 + int(i), 30));
        EXPECT_EQ(CMSampleBufferGetDuration(o.sample), CMTimeMake(1, 30));
        EXPECT_EQ(notSync(o.sample), !(i == 0 || i == 12)) << i;
        std::size_t count = 0;
        int headerLength = 0;
        // The null output pointers skip the parameter set itself; the call then reports only the
        // number of sets and the size of the NAL length field.
        ASSERT_EQ(CMVideoFormatDescriptionGetH264ParameterSetAtIndex(CMSampleBufferGetFormatDescription(o.sample), 0,
                                                                     nullptr, nullptr, &count, &headerLength),
                  noErr);
        EXPECT_EQ(count, 2u);
        EXPECT_EQ(headerLength, 4);
        auto block = CMSampleBufferGetDataBuffer(o.sample);
        std::vector<std::uint8_t> bytes(CMBlockBufferGetDataLength(block));
        ASSERT_EQ(CMBlockBufferCopyDataBytes(block, 0, bytes.size(), bytes.data()), noErr);
        // Hops from length to length. Two units of 5 and 9 bytes take `off` from 0 to 9 to 22, the
        // buffer's size; a wrong length overshoots or leaves a remainder, and the comparison after
        // the loop fails.
        std::size_t off = 0;
        while (off + 4 <= bytes.size()) {
            off += 4 + ((std::size_t(bytes[off]) << 24) | (std::size_t(bytes[off + 1]) << 16) |
                        (std::size_t(bytes[off + 2]) << 8) | bytes[off + 3]);
        }
        EXPECT_EQ(off, bytes.size());
    }
    VTCompressionSessionInvalidate(s);
}

TEST(CompressionSession, CompleteFramesFromAnotherThreadWaitsForEveryCallback) {
    Collector c;
    c.delay = std::chrono::milliseconds(3);
    auto s = makeSession(c);
    std::atomic<int> submitted{0};
    std::thread producer([&] {
        for (int i = 0; i < 40; ++i) {
            ASSERT_EQ(submit(s, i, i == 0), noErr);
            // Counted after submit returns, so the number stands for frames the session has
            // accepted.
            ++submitted;
        }
    });
    while (submitted < 25) {
        std::this_thread::yield();
    }
    // Everything submitted before this call has gone through the callback when it returns.
    const int before = submitted;
    ASSERT_EQ(VTCompressionSessionCompleteFrames(s, kCMTimeInvalid), noErr);
    EXPECT_GE(c.calls.load(), before);
    producer.join();
    // With the producer joined nothing more can be queued, so this second completion makes the
    // count exact.
    ASSERT_EQ(VTCompressionSessionCompleteFrames(s, kCMTimeInvalid), noErr);
    EXPECT_EQ(c.calls.load(), 40);
    VTCompressionSessionInvalidate(s);
}

TEST(CompressionSession, NoCallbackRunsAfterInvalidate) {
    Collector c;
    c.delay = std::chrono::milliseconds(2);
    auto s = makeSession(c);
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(submit(s, i, false), noErr);
    }
    VTCompressionSessionInvalidate(s);
    // Set only after invalidation has returned, so a callback that starts from here on trips the
    // check in collect.
    c.invalidated = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(c.calledAfterInvalidate);
    // Frames pending at invalidation may be delivered or discarded; only the upper bound is fixed.
    EXPECT_LE(c.calls.load(), 10);
    EXPECT_EQ(submit(s, 11, false), kVTInvalidSessionErr);
    EXPECT_EQ(VTCompressionSessionCompleteFrames(s, kCMTimeInvalid), kVTInvalidSessionErr);
}

TEST(CompressionSession, InvalidateFromInsideTheCallbackDoesNotDeadlock) {
    Collector c;
    VTCompressionSessionRef s = makeSession(c);
    c.invalidateFromCallback = &s;
    ASSERT_EQ(submit(s, 0, true), noErr);
    // Polls for at most 500 * 10 ms = 5 s. The count rises only after the invalidation inside the
    // callback returns, so reaching 1 shows that it did not block.
    for (int i = 0; i < 500 && c.calls.load() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(c.calls.load(), 1);
    EXPECT_EQ(submit(s, 1, false), kVTInvalidSessionErr);
    s.reset(); // the last reference goes while the session's thread may still be finishing
}

TEST(CompressionSession, RefusesBadSettings) {
    Collector c;
    VTCompressionSessionRef s;
    EXPECT_EQ(
        VTCompressionSessionCreate(nullptr, 0, 0, kCMVideoCodecType_H264, nullptr, nullptr, nullptr, collect, &c, &s),
        kVTParameterErr);
    EXPECT_EQ(
        VTCompressionSessionCreate(nullptr, 64, -4, kCMVideoCodecType_H264, nullptr, nullptr, nullptr, collect, &c, &s),
        kVTParameterErr);
    EXPECT_EQ(VTCompressionSessionCreate(nullptr, 64, 64, FourCC("hvc1"), nullptr, nullptr, nullptr, collect, &c, &s),
              kVTCouldNotFindVideoEncoderErr);
    // One valid session serves the property cases below: a refused set must leave it usable, which
    // the later prepare confirms.
    ASSERT_EQ(
        VTCompressionSessionCreate(nullptr, 64, 64, kCMVideoCodecType_H264, nullptr, nullptr, nullptr, collect, &c, &s),
        noErr);
    struct Case {
        const char* name;
        VTPropertyDictionary props;
        OSStatus expected;
    };
    const Case cases[] = {
        {"unknown key", {{"Quality", 0.5}}, kVTPropertyNotSupportedErr},
        {"interval as text", {{std::string(kVTCompressionPropertyKey_MaxKeyFrameInterval), "60"}}, kVTParameterErr},
        {"negative interval", {{std::string(kVTCompressionPropertyKey_MaxKeyFrameInterval), -1}}, kVTParameterErr},
        {"unknown profile",
         {{std::string(kVTCompressionPropertyKey_ProfileLevel), "HEVC_Main"}},
         kVTPropertyNotSupportedErr},
        {"unknown scaling",
         {{std::string(kVTCompressionPropertyKey_PixelTransferProperties),
           VTPropertyDictionary{{std::string(kVTPixelTransferPropertyKey_ScalingMode), "Zoom"}}}},
         kVTPropertyNotSupportedErr},
        {"bit rate 0 means quality", {{std::string(kVTCompressionPropertyKey_AverageBitRate), 0}}, noErr},
    };
    for (const auto& cs : cases) {
        EXPECT_EQ(VTSessionSetProperties(s, cs.props), cs.expected) << cs.name;
    }
    ASSERT_EQ(VTCompressionSessionPrepareToEncodeFrames(s), noErr);
    EXPECT_EQ(VTSessionSetProperty(s, kVTCompressionPropertyKey_AverageBitRate, 100000), kVTPropertyReadOnlyErr);
    VTEncodeInfoFlags flags = 0;
    EXPECT_EQ(VTCompressionSessionEncodeFrame(s, bgraFrame(64, 64, 0), kCMTimeInvalid, kCMTimeInvalid, nullptr, nullptr,
                                              &flags),
              kVTParameterErr);
    VTCompressionSessionInvalidate(s);
}

TEST(CompressionSession, FaultHookDropsOrFailsTheNextEncode) {
    Collector c;
    auto s = makeSession(c, 64, 64);
    // The hook can report success along with the dropped flag: the call returns noErr but yields
    // no callback.
    VTTestFailNextCalls(VTTestCall::EncodeFrame, noErr, 1, kVTEncodeInfo_FrameDropped);
    VTEncodeInfoFlags flags = 0;
    EXPECT_EQ(VTCompressionSessionEncodeFrame(s, bgraFrame(64, 64, 0), CMTimeMake(1, 30), CMTimeMake(1, 30), nullptr,
                                              nullptr, &flags),
              noErr);
    EXPECT_EQ(flags, kVTEncodeInfo_FrameDropped);
    VTTestFailNextCalls(VTTestCall::EncodeFrame, kVTVideoEncoderMalfunctionErr);
    EXPECT_EQ(submit(s, 1, false, 64, 64), kVTVideoEncoderMalfunctionErr);
    EXPECT_EQ(submit(s, 2, false, 64, 64), noErr);
    ASSERT_EQ(VTCompressionSessionCompleteFrames(s, kCMTimeInvalid), noErr);
    // Of three submissions one was dropped and one failed, so a single callback remains.
    EXPECT_EQ(c.calls.load(), 1);
    // The hook is armed without naming a session, so a leftover could reach whichever test encodes
    // next.
    VTTestResetFailures();
    VTCompressionSessionInvalidate(s);
}
