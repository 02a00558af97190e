/*
 * Feeds one tiny unit with chosen times to the muxer and reads the result back out of the raw
 * 188-byte transport packets. The helpers decode the third packet, which starts the PES data,
 * while the tests look at the first packet's header for the continuity counter. An empty result
 * means the write was refused, and the counter of the next accepted write shows whether the
 * refusal left a trace.
 */
#include "media/TsMuxer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using media::TsMuxer;
using Bytes = std::vector<uint8_t>;

namespace {

const Bytes kUnit = {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0, 0x00, 0x00, 0x00, 0x01, 0x65, 0x88, 0x84, 0x21};

// The 33-bit PTS of the first PES packet in a call's output (PAT and PMT come first).
int64_t ptsOf(const Bytes& ts) {
    // Needs at least three packets in ts, as the size is not checked here.
    const uint8_t* p = ts.data() + 2 * 188;
    // Bit 0x20 announces an adaptation field, whose length byte does not count itself: a length of
    // 7 moves the PES start to 4 + 8 = 12.
    const uint8_t* pes = p + 4 + ((p[3] & 0x20) ? p[4] + 1 : 0);
    const uint8_t* b = pes + 9;
    // The pieces hold 3, 8, 7, 8 and 7 bits, and the shifts drop the marker bits between them. For
    // 90000 the last three are 2, 191 and 16: 65536 + 24448 + 16.
    return (int64_t(b[0] >> 1) & 7) << 30 | int64_t(b[1]) << 22 | int64_t(b[2] >> 1) << 15 | int64_t(b[3]) << 7 |
           int64_t(b[4] >> 1);
}

int pidOf(const Bytes& ts) {
    return (ts[2 * 188 + 1] & 0x1F) << 8 | ts[2 * 188 + 2];
}

} // namespace

TEST(TsMuxerWrapper, TicksFromTheSessionStart) {
    struct Case {
        const char* name;
        CMTime start;
        CMTime pts;
        int64_t ticks; // -1: nothing written
    };
    const CMTime start = CMTimeMake(123456789, 1000000000);
    // Ticks are 1/90000 s, so 3/180000 s is 1.5 ticks and gives 2, and 1 s less 5/44100 s is
    // 89989.8 and gives 89990.
    const std::vector<Case> cases = {
        {"at the start", start, start, 0},
        {"1 ms before", start, CMTimeSubtract(start, CMTimeMake(1, 1000)), -1},
        {"1/3 s after", start, CMTimeAdd(start, CMTimeMake(1, 3)), 30000},
        {"half a tick rounds away from zero", CMTimeMake(0, 1), CMTimeMake(3, 180000), 2},
        {"just under half a tick", CMTimeMake(0, 1), CMTimeMake(4999, 900000000), 0},
        {"host clock against 44.1 kHz", CMTimeMake(5, 44100), CMTimeMake(1000000000, 1000000000), 89990},
        {"beyond 2^31 ticks", CMTimeMake(0, 1), CMTimeMake((1ll << 31) + 7, 90000), (1ll << 31) + 7},
        {"wraps at 2^33 ticks", CMTimeMake(0, 1), CMTimeMake((1ll << 33) + 5, 90000), 5},
        {"invalid time", start, kCMTimeInvalid, -1},
        {"invalid start", kCMTimeInvalid, start, -1},
        {"infinite time", start, kCMTimePositiveInfinity, -1},
        {"indefinite time", start, kCMTimeIndefinite, -1},
    };
    for (const auto& c : cases) {
        TsMuxer muxer;
        muxer.startSession(c.start);
        const Bytes out = muxer.writeH264(kUnit, c.pts);
        if (c.ticks < 0) {
            EXPECT_TRUE(out.empty()) << c.name;
            // Nothing moved: the next unit's PAT still carries counter 0.
            const Bytes next = muxer.writeH264(kUnit, CMTimeAdd(c.start, CMTimeMake(1, 1)));
            // With a start that is not numeric the later time is not numeric either, so no output
            // can be demanded.
            if (CMTIME_IS_NUMERIC(c.start)) {
                ASSERT_FALSE(next.empty()) << c.name;
                EXPECT_EQ(next[3], 0x10) << c.name;
            }
            continue;
        }
        ASSERT_EQ(out.size(), 3u * 188) << c.name;
        EXPECT_EQ(ptsOf(out), c.ticks) << c.name;
    }
}

TEST(TsMuxerWrapper, RefusesWritesItCannotPlace) {
    TsMuxer muxer;
    EXPECT_TRUE(muxer.writeAac(kUnit, CMTimeMake(1, 1)).empty()) << "before startSession";
    muxer.startSession(CMTimeMake(10, 1));
    // More bytes than a signed 32-bit count: refused before any byte is read.
    const std::span<const uint8_t> huge(kUnit.data(), size_t{1} << 31);
    EXPECT_TRUE(muxer.writeH264(huge, CMTimeMake(10, 1)).empty());

    const Bytes audio = muxer.writeAac(kUnit, CMTimeMake(11, 1));
    const Bytes video = muxer.writeEncodedMedia(kUnit, CMTimeMake(12, 1), TsMuxer::Codec::H264);
    ASSERT_FALSE(audio.empty());
    ASSERT_FALSE(video.empty());
    EXPECT_EQ(pidOf(audio), 0x101);
    EXPECT_EQ(pidOf(video), 0x100);
    EXPECT_EQ(ptsOf(audio), 90000);
    EXPECT_EQ(ptsOf(video), 180000);
    EXPECT_EQ(audio[3], 0x10) << "the refused calls moved no counter";
    // Audio and video share the PAT counter, so the second accepted write carries 1.
    EXPECT_EQ(video[3], 0x11);

    // A later origin replaces the first.
    muxer.startSession(CMTimeMake(12, 1));
    EXPECT_EQ(ptsOf(muxer.writeH264(kUnit, CMTimeMake(12, 1))), 0);
}
