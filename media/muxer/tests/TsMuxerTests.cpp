/*
 * Checks the multiplexer's output against hand-written packets and against a small parser that
 * splits it into 188-byte packets and joins the PES payload again. The mux helper copies each
 * result, parse and pesOf take it apart, and the tests compare tables, time stamps, delimiter
 * insertion, padding, counters and the output limit. Counter checks depend on call order, because
 * one Multiplexer keeps counting for as long as it lives; tests that expect a counter of 0
 * therefore build a new one.
 */
#include "media/muxer/Multiplexer.h"
#include "media/muxer/TsMuxerInterface.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

using tsmuxer::Codec;
using tsmuxer::Multiplexer;
using Bytes = std::vector<uint8_t>;

namespace {

// Spelled out again instead of taken from the multiplexer, with counter 0 in byte 3, so they match
// a new object's first call.
const Bytes kPatStart = {0x47, 0x40, 0x00, 0x10, 0x00, 0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1,
                         0x00, 0x00, 0x00, 0x01, 0xF0, 0x00, 0x2A, 0xB1, 0x04, 0xB2};
const Bytes kPmtStart = {0x47, 0x50, 0x00, 0x10, 0x00, 0x02, 0xB0, 0x17, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1, 0x00, 0xF0,
                         0x00, 0x1B, 0xE1, 0x00, 0xF0, 0x00, 0x0F, 0xE1, 0x01, 0xF0, 0x00, 0x2F, 0x44, 0xB9, 0x9B};
const Bytes kAud = {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0};

Bytes padded(Bytes start) {
    start.resize(188, 0xFF);
    return start;
}

struct Output {
    Bytes bytes;
    bool refused = false;
};

// Copies the packets out, since the pointer lasts only until the next call on m. Starting length
// at -1 shows that a refusal really writes 0.
Output mux(Multiplexer& m, Codec codec, const Bytes& au, uint64_t pts = 0) {
    int32_t length = -1;
    const uint8_t* p = codec == Codec::H264 ? m.muxH264(au.data(), static_cast<int32_t>(au.size()), pts, &length)
                                            : m.muxAac(au.data(), static_cast<int32_t>(au.size()), pts, &length);
    if (p == nullptr) {
        EXPECT_EQ(length, 0);
        return {{}, true};
    }
    return {Bytes(p, p + length), false};
}

Bytes packet(const Bytes& ts, size_t index) {
    return Bytes(ts.begin() + static_cast<long>(index * 188), ts.begin() + static_cast<long>((index + 1) * 188));
}

// Minimal reading of our own packets: enough to reassemble one PES packet and see its counters.
struct Packet {
    int pid;
    bool start;
    int afc;
    int cc;
    int adaptationSize; // bytes of the adaptation field, length byte included
    Bytes payload;
};

// The field's length byte excludes itself, hence the + 1, and the payload starts behind the field.
// A field running past the packet leaves the payload empty instead of forming an invalid range.
std::vector<Packet> parse(const Bytes& ts) {
    EXPECT_EQ(ts.size() % 188, 0u);
    std::vector<Packet> out;
    for (size_t off = 0; off + 188 <= ts.size(); off += 188) {
        const uint8_t* p = ts.data() + off;
        EXPECT_EQ(p[0], 0x47) << "offset " << off;
        Packet pk{(p[1] & 0x1F) << 8 | p[2], (p[1] & 0x40) != 0, (p[3] >> 4) & 3, p[3] & 0x0F, 0, {}};
        size_t pos = 4;
        if (pk.afc & 2) {
            pk.adaptationSize = p[4] + 1;
            pos += pk.adaptationSize;
        }
        if (pos <= 188) {
            pk.payload.assign(p + pos, p + 188);
        }
        out.push_back(pk);
    }
    return out;
}

// Joins audio and video payloads alike, so the packets should come from one call, which carries a
// single stream.
Bytes pesOf(const std::vector<Packet>& packets) {
    Bytes pes;
    for (const auto& pk : packets) {
        if (pk.pid == 0x100 || pk.pid == 0x101) {
            pes.insert(pes.end(), pk.payload.begin(), pk.payload.end());
        }
    }
    return pes;
}

// Reverses the 3-15-15 bit split of writePesHeader: a first byte of 0x29 holds 4 in its three time
// bits, and 4 << 30 is 2^32. The mask 0xF1 checks the prefix and the first marker together.
uint64_t decodePts(const uint8_t* b) {
    EXPECT_EQ(b[0] & 0xF1, 0x21);
    EXPECT_EQ(b[2] & 1, 1);
    EXPECT_EQ(b[4] & 1, 1);
    return (uint64_t(b[0] >> 1) & 7) << 30 | uint64_t(b[1]) << 22 | uint64_t(b[2] >> 1) << 15 | uint64_t(b[3]) << 7 |
           uint64_t(b[4] >> 1);
}

Bytes randomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) {
        x = static_cast<uint8_t>(rng());
    }
    return b;
}

// An access unit of `size` bytes starting with `prefix` (cut to size).
Bytes accessUnit(const Bytes& prefix, size_t size, uint32_t seed = 1) {
    Bytes au = randomBytes(size, seed);
    std::memcpy(au.data(), prefix.data(), std::min(prefix.size(), size));
    return au;
}

} // namespace

TEST(TsMuxerTables, CrcsOfPatAndPmtMatchTheStandard) {
    // Both ranges start behind the 4-byte header and the pointer byte and stop before the stored
    // CRC: 12 of the PAT's 16 section bytes, 22 of the PMT's 26.
    EXPECT_EQ(tsmuxer::crc32Mpeg2(kPatStart.data() + 5, 12), 0x2AB104B2u);
    EXPECT_EQ(tsmuxer::crc32Mpeg2(kPmtStart.data() + 5, 22), 0x2F44B99Bu);
    // The CRC appended over a whole section leaves a zero residue.
    EXPECT_EQ(tsmuxer::crc32Mpeg2(kPmtStart.data() + 5, 26), 0u);
}

TEST(TsMuxerTables, PatAndPmtPacketsAreByteExact) {
    // Without audio the PMT loses its five-byte stream entry, so the length byte drops from 0x17
    // to 0x12 and the CRC differs.
    const Bytes videoOnlyPmt = {0x47, 0x50, 0x00, 0x10, 0x00, 0x02, 0xB0, 0x12, 0x00, 0x01, 0xC1, 0x00, 0x00,
                                0xE1, 0x00, 0xF0, 0x00, 0x1B, 0xE1, 0x00, 0xF0, 0x00, 0x15, 0xBD, 0x4D, 0x56};
    struct Case {
        bool videoOnly;
        Bytes pmt;
    };
    for (const auto& c : {Case{false, kPmtStart}, Case{true, videoOnlyPmt}}) {
        Multiplexer m(c.videoOnly);
        const Output out = mux(m, Codec::H264, accessUnit(kAud, 300));
        ASSERT_FALSE(out.refused);
        EXPECT_EQ(packet(out.bytes, 0), padded(kPatStart));
        EXPECT_EQ(packet(out.bytes, 1), padded(c.pmt)) << "videoOnly " << c.videoOnly;
    }
}

TEST(TsMuxerTables, AudioFrameOf100BytesAtZeroIsByteExact) {
    Multiplexer m(false);
    const Bytes frame = randomBytes(100, 7);
    const Output out = mux(m, Codec::AAC, frame, 0);
    ASSERT_EQ(out.bytes.size(), 564u);

    Bytes expected = padded(kPatStart);
    const Bytes pmt = padded(kPmtStart);
    expected.insert(expected.end(), pmt.begin(), pmt.end());
    // The adaptation field fills 188 - (4 + 14 + 100) = 70 bytes: the length byte 69, one flags
    // byte and 68 bytes of stuffing.
    expected.insert(expected.end(), {0x47, 0x41, 0x01, 0x30, 69, 0x00});
    expected.insert(expected.end(), 68, 0xFF);
    // 108 is the 100-byte frame plus the 8 header bytes behind the length field. At time 0 the PTS
    // bytes hold nothing but prefix and marker bits.
    expected.insert(expected.end(),
                    {0x00, 0x00, 0x01, 0xC0, 0x00, 108, 0x80, 0x80, 0x05, 0x21, 0x00, 0x01, 0x00, 0x01});
    expected.insert(expected.end(), frame.begin(), frame.end());
    EXPECT_EQ(out.bytes, expected);
}

// An empty unit is accepted, not refused: it gets PAT and PMT, 2 * 188 = 376 bytes, and no PES
// packet.
TEST(TsMuxerTables, EmptyUnitAndMissingAudioStream) {
    Multiplexer both(false);
    EXPECT_EQ(mux(both, Codec::H264, {}).bytes.size(), 376u);
    EXPECT_EQ(mux(both, Codec::AAC, {}).bytes.size(), 376u);

    Multiplexer videoOnly(true);
    EXPECT_TRUE(mux(videoOnly, Codec::AAC, randomBytes(100, 1)).refused);
    // The refused call moved no counter: the next PAT still carries 0.
    EXPECT_EQ(mux(videoOnly, Codec::H264, accessUnit(kAud, 10)).bytes[3], 0x10);
}

// Times wrap at 2^33, so 2^33 + 3000 must read back as 3000. The cases at 2^31 and 2^32 each set
// one time bit in the first PTS byte, where a cut to 32 bits would show.
TEST(TsMuxerTables, PresentationTimeKeeps33Bits) {
    struct Case {
        uint64_t pts;
        Bytes bytes; // empty: only the decoded value is checked
    };
    const std::vector<Case> cases = {
        {0, {0x21, 0x00, 0x01, 0x00, 0x01}},
        {30000, {}},
        {(1ull << 31) - 1, {}},
        {1ull << 31, {0x25, 0x00, 0x01, 0x00, 0x01}},
        {1ull << 32, {0x29, 0x00, 0x01, 0x00, 0x01}},
        {(1ull << 33) - 1, {0x2F, 0xFF, 0xFF, 0xFF, 0xFF}},
        {(1ull << 33) + 3000, {}},
    };
    for (const Codec codec : {Codec::AAC, Codec::H264}) {
        Multiplexer m(false);
        for (const auto& c : cases) {
            const Output out = mux(m, codec, accessUnit(kAud, 50), c.pts);
            // Steps over PAT, PMT, the 4-byte packet header and the adaptation field. That field
            // is present because a 50-byte unit leaves its packet partly empty.
            const uint8_t* pes = out.bytes.data() + size_t{2} * 188 + 4 + out.bytes[size_t{2} * 188 + 4] + 1;
            ASSERT_EQ(pes[3], codec == Codec::H264 ? 0xE0 : 0xC0);
            EXPECT_EQ(decodePts(pes + 9), c.pts % (1ull << 33)) << c.pts;
            if (!c.bytes.empty()) {
                EXPECT_EQ(Bytes(pes + 9, pes + 14), c.bytes) << c.pts;
            }
        }
    }
}

// Field sizes show where the padding lands. For 164 bytes without a delimiter the first field is
// 188 - (4 + 19 + 164) = 1; the 6 inserted bytes then push the unit's last 6 into a second packet,
// padded by 188 - (4 + 6) = 178. At 165 bytes the first packet has no field.
TEST(TsMuxerDelimiter, InsertedOnlyWhenTheUnitLacksOne) {
    struct Case {
        const char* name;
        Bytes prefix;
        size_t size;
        bool inserted;
        size_t packets; // PES packets
        std::vector<int> adaptationSizes;
    };
    const std::vector<Case> cases = {
        {"164 with delimiter", {0, 0, 0, 1, 0x09, 0xF0}, 164, false, 1, {1}},
        {"164 without", {0, 0, 0, 1, 0x67}, 164, true, 2, {1, 178}},
        {"three-byte start code, delimiter", {0, 0, 1, 0x09, 0xF0}, 500, false, 3, {0, 0, 33}},
        {"three-byte start code, slice", {0, 0, 1, 0x65}, 500, true, 3, {0, 0, 27}},
        {"no start code", {0x09, 0xF0}, 30, false, 1, {135}},
        {"165 without", {0, 0, 0, 1, 0x41}, 165, true, 2, {0, 178}},
        {"three bytes", {0, 0, 1}, 3, false, 1, {162}},
    };
    for (const auto& c : cases) {
        Multiplexer m(false);
        const Bytes au = accessUnit(c.prefix, c.size);
        const auto packets = parse(mux(m, Codec::H264, au).bytes);
        ASSERT_EQ(packets.size(), 2 + c.packets) << c.name;
        for (size_t i = 0; i < c.packets; ++i) {
            const int size = packets[2 + i].afc & 2 ? packets[2 + i].adaptationSize : 0;
            EXPECT_EQ(size, c.adaptationSizes[i]) << c.name << " packet " << i;
        }
        Bytes expected = {0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, 0x80, 0x80, 0x05, 0x21,
                          0x00, 0x01, 0x00, 0x01, 0,    0,    0,    0,    0};
        if (c.inserted) {
            expected.insert(expected.end(), kAud.begin(), kAud.end());
        }
        expected.insert(expected.end(), au.begin(), au.end());
        EXPECT_EQ(pesOf(packets), expected) << c.name;
    }
}

// Short units behind an inserted delimiter once overfilled their packet; every size must stay whole packets, and
// the delimiter check must stay inside the unit (AddressSanitizer sees an over-read of the exact-size buffer).
TEST(TsMuxerDelimiter, EveryUnitSizeStaysInWholePackets) {
    // Covers a slice, a delimiter already present, a three-byte start code, a nonzero byte ahead
    // of 0 0 1, a start code that ends the unit at size 4, and no start code. Sizes shorter than a
    // prefix cut it off midway.
    const std::vector<Bytes> prefixes = {{0, 0, 0, 1, 0x65}, {0, 0, 0, 1, 0x09}, {0, 0, 1, 0x41},
                                         {0xAB, 0, 0, 1},    {0, 0, 0, 1},       {0x10, 0x20}};
    Multiplexer m(false);
    // Indexed by the codec's value and never reset, because a single multiplexer serves all sizes
    // and prefixes.
    int expectedCc[2] = {0, 0};
    for (const Codec codec : {Codec::H264, Codec::AAC}) {
        for (const auto& prefix : prefixes) {
            for (size_t size = 1; size <= 600; ++size) {
                const Bytes au = accessUnit(prefix, size, static_cast<uint32_t>(size));
                const Output out = mux(m, codec, au); // au is a heap block of exactly `size` bytes
                ASSERT_EQ(out.bytes.size() % 188, 0u) << "size " << size;
                // mux allocates from this prediction, so it must equal the real output; the check
                // also works where the assert in mux is compiled out.
                ASSERT_EQ(out.bytes.size(), Multiplexer::bytesForAccessUnit(codec, au.data(), int32_t(size)));
                const auto packets = parse(out.bytes);
                Bytes pes = pesOf(packets);
                const size_t header = codec == Codec::H264 ? 19 : 14;
                const bool aud = codec == Codec::H264 && tsmuxer::needsAccessUnitDelimiter(au.data(), int32_t(size));
                ASSERT_EQ(pes.size(), header + (aud ? 6 : 0) + size) << "size " << size;
                EXPECT_TRUE(std::equal(au.begin(), au.end(), pes.end() - static_cast<long>(size))) << size;
                for (size_t i = 2; i < packets.size(); ++i) {
                    ASSERT_EQ(packets[i].cc, expectedCc[int(codec)] & 0xF);
                    ++expectedCc[int(codec)];
                }
                // These are the sizes for which writeTsPes counts the delimiter among the headers;
                // 3 means PAT, PMT and a single PES packet.
                if (codec == Codec::H264 && aud && size <= 6) {
                    EXPECT_EQ(packets.size(), 3u) << "a unit of " << size << " bytes fits one packet";
                }
            }
        }
    }
    // The delimiter check for a four-byte start code with nothing behind it.
    EXPECT_TRUE(tsmuxer::needsAccessUnitDelimiter(Bytes{0xAB, 0, 0, 1}.data(), 4));
    EXPECT_FALSE(tsmuxer::needsAccessUnitDelimiter(Bytes{0, 0, 1}.data(), 3));
}

// PAT and PMT go out once per call, so their counters equal the call number modulo 16, while a
// stream's counter advances with each of its PES packets. Forty calls carry all four past 15.
TEST(TsMuxerCounters, RunOnAcrossCallsAndWrap) {
    Multiplexer m(false);
    std::vector<Packet> all;
    for (int call = 0; call < 40; ++call) {
        const Codec codec = call % 3 == 0 ? Codec::AAC : Codec::H264;
        const auto packets = parse(mux(m, codec, accessUnit(kAud, 100 + 97 * call), uint64_t{3000} * call).bytes);
        ASSERT_EQ(packets[0].pid, 0);
        ASSERT_EQ(packets[1].pid, 0x1000);
        EXPECT_EQ(packets[0].cc, call % 16);
        EXPECT_EQ(packets[1].cc, call % 16);
        all.insert(all.end(), packets.begin(), packets.end());
    }
    std::map<int, int> next;
    for (const auto& pk : all) {
        if (next.count(pk.pid)) {
            EXPECT_EQ(pk.cc, next[pk.pid]) << "pid " << pk.pid;
        }
        next[pk.pid] = (pk.cc + 1) & 0xF;
    }
    EXPECT_EQ(next.size(), 4u);
}

TEST(TsMuxerLimit, RefusedCallMovesNoCounter) {
    // Largest audio frame whose call stays under the limit: PAT, PMT, one 170-byte first packet and full packets.
    constexpr uint32_t kPacketsAllowed = (tsmuxer::kMaxBufferLength - 1) / 188;
    // A size equal to kMaxBufferLength is refused, so 66,355,199 / 188 = 352,953 packets fit.
    // Three are PAT, PMT and the first PES packet, leaving 170 + 352,950 * 184 = 64,942,970 bytes
    // of audio.
    constexpr int32_t kLargest = 170 + (kPacketsAllowed - 3) * 184;
    Bytes frame = randomBytes(kLargest + 1, 3);

    Multiplexer m(false);
    const auto before = parse(mux(m, Codec::AAC, randomBytes(500, 1)).bytes);
    EXPECT_TRUE(mux(m, Codec::AAC, frame).refused);
    const auto after = parse(mux(m, Codec::AAC, randomBytes(500, 2)).bytes);
    // The tables read 1, not 2, because the refused call in between moved nothing.
    EXPECT_EQ(after[0].cc, 1);
    EXPECT_EQ(after[1].cc, 1);
    EXPECT_EQ(after[2].cc, (before.back().cc + 1) & 0xF);

    // That one byte needed a further packet, which made the call 66,355,352 bytes and took it over
    // the limit.
    frame.pop_back();
    const Output largest = mux(m, Codec::AAC, frame);
    ASSERT_FALSE(largest.refused);
    EXPECT_EQ(largest.bytes.size(), size_t{kPacketsAllowed} * 188);
    EXPECT_LT(largest.bytes.size(), tsmuxer::kMaxBufferLength);
}

// Feeds the same units to a handle and to a directly built object in step; their counters have to
// advance together for the bytes to match.
TEST(TsMuxerInterface, MatchesTheNativeClassAndIgnoresNull) {
    void* handle = createTsMuxer();
    Multiplexer native(false);
    for (int i = 0; i < 20; ++i) {
        const Bytes au = accessUnit({0, 0, 0, 1, 0x65}, 50 + 400 * i, i);
        const bool video = i % 2 == 0;
        int32_t length = 0;
        const uint8_t* p = video ? muxH264(handle, au.data(), int32_t(au.size()), uint64_t{1500} * i, &length)
                                 : muxAac(handle, au.data(), int32_t(au.size()), uint64_t{1500} * i, &length);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(Bytes(p, p + length), mux(native, video ? Codec::H264 : Codec::AAC, au, uint64_t{1500} * i).bytes);
    }
    destroyTsMuxer(handle);
    destroyTsMuxer(nullptr);
    // Starts at 5 so that reading 0 afterwards proves the call on a null handle wrote it.
    int32_t length = 5;
    EXPECT_EQ(muxAac(nullptr, nullptr, 0, 0, &length), nullptr);
    EXPECT_EQ(length, 0);
}
