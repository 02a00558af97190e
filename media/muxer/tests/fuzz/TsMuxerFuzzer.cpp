// libFuzzer target: a sequence of access units of any size, content and time stamp, and calls the multiplexer
// must refuse, on one multiplexer. Every call's output is parsed packet by packet and checked against an
// independent model of the stream: packet size and sync byte, the PAT and PMT, continuity counters per PID that
// run on across calls and do not move for a refused call, the PES header and time stamp, and a reassembled
// payload that equals the access unit (behind the leading zero bytes and the delimiter for video).
#include "media/muxer/Multiplexer.h"
#include "media/muxer/TsMuxerInterface.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace {

constexpr size_t kPacket = 188;
constexpr uint16_t kVideo = 0x100;
constexpr uint16_t kAudio = 0x101;
constexpr uint16_t kPmt = 0x1000;

[[noreturn]] void fail(const char* what, size_t call, size_t packet) {
    std::fprintf(stderr, "multiplexer fault: %s (call %zu, packet %zu)\n", what, call, packet);
    std::abort();
}

#define CHECK(cond, what)                                                                                              \
    do {                                                                                                               \
        if (!(cond))                                                                                                   \
            fail(what, call, packet);                                                                                  \
    } while (0)

// Bit by bit, so that it shares nothing with the multiplexer's table.
uint32_t crc32(const uint8_t* data, size_t size) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) {
        crc ^= uint32_t(data[i]) << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

std::vector<uint8_t> expectedPmtSection(bool withAudio) {
    std::vector<uint8_t> s = {0x02, 0xB0, 0x00, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1,
                              0x00, 0xF0, 0x00, 0x1B, 0xE1, 0x00, 0xF0, 0x00};
    if (withAudio)
        s.insert(s.end(), {0x0F, 0xE1, 0x01, 0xF0, 0x00});
    s[2] = uint8_t(s.size() - 3 + 4);
    const uint32_t crc = crc32(s.data(), s.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        s.push_back(uint8_t(crc >> shift));
    return s;
}

// What the checker expects of the stream so far.
struct Model {
    bool withAudio = true;
    unsigned pat = 0;
    unsigned pmt = 0;
    unsigned video = 0;
    unsigned audio = 0;
    std::vector<uint8_t> pmtSection;
};

// The H.264 access unit's first NAL header decides the delimiter; a unit too short to hold a header may get
// either answer, as long as the bytes come out right.
enum class Delimiter { no, yes, either };

Delimiter delimiterFor(const uint8_t* data, int32_t size) {
    if (size < 4)
        return Delimiter::no;
    int32_t nal = 0;
    if (data[1] == 0 && data[2] == 0 && data[3] == 1)
        nal = 4;
    else if (data[0] == 0 && data[1] == 0 && data[2] == 1)
        nal = 3;
    if (nal >= size)
        return Delimiter::either;
    return (data[nal] & 0x1F) == 9 ? Delimiter::no : Delimiter::yes;
}

uint16_t pidOf(const uint8_t* p) {
    return uint16_t(((p[1] & 0x1F) << 8) | p[2]);
}

// The PES bytes of one call, read in place from the packets' payloads.
struct Payload {
    std::vector<std::pair<const uint8_t*, size_t>> parts;
    size_t total = 0;
    size_t part = 0;
    size_t offset = 0;

    void add(const uint8_t* p, size_t n) {
        parts.emplace_back(p, n);
        total += n;
    }
    // Visits the next n bytes; false when fewer are left or the visitor says stop.
    template <typename F> bool next(size_t n, F&& visit) {
        while (n > 0) {
            if (part == parts.size())
                return false;
            const size_t chunk = std::min(n, parts[part].second - offset);
            if (!visit(parts[part].first + offset, chunk))
                return false;
            n -= chunk;
            offset += chunk;
            if (offset == parts[part].second) {
                ++part;
                offset = 0;
            }
        }
        return true;
    }
    bool take(uint8_t* out, size_t n) {
        return next(n, [&](const uint8_t* p, size_t k) {
            out = std::copy(p, p + k, out);
            return true;
        });
    }
    bool compare(const uint8_t* expected, size_t n) {
        return next(n, [&](const uint8_t* p, size_t k) {
            const bool same = std::memcmp(p, expected, k) == 0;
            expected += k;
            return same;
        });
    }
};

void checkCall(Model& m, size_t call, bool video, const uint8_t* data, int32_t size, uint64_t pts, const uint8_t* out,
               int32_t length) {
    size_t packet = 0;
    CHECK(out != nullptr && length > 0, "an accepted call returned no bytes");
    CHECK(length % int32_t(kPacket) == 0, "output is not a whole number of 188-byte packets");
    const size_t count = size_t(length) / kPacket;
    CHECK(count >= 2, "output lacks the PAT and PMT");

    static const uint8_t kPat[] = {0x47, 0x40, 0x00, 0x10, 0x00, 0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1,
                                   0x00, 0x00, 0x00, 0x01, 0xF0, 0x00, 0x2A, 0xB1, 0x04, 0xB2};
    CHECK(out[0] == 0x47, "PAT without sync byte");
    CHECK(std::memcmp(out, kPat, 3) == 0 && out[3] == (0x10 | (m.pat & 0x0F)) &&
              std::memcmp(out + 4, kPat + 4, sizeof kPat - 4) == 0,
          "PAT bytes or continuity counter");
    CHECK(std::all_of(out + sizeof kPat, out + kPacket, [](uint8_t b) { return b == 0xFF; }), "PAT stuffing");
    m.pat = (m.pat + 1) & 0x0F;

    packet = 1;
    const uint8_t* pmt = out + kPacket;
    CHECK(pmt[0] == 0x47 && (pmt[1] & 0xE0) == 0x40 && pidOf(pmt) == kPmt && pmt[3] == (0x10 | (m.pmt & 0x0F)) &&
              pmt[4] == 0,
          "PMT header or continuity counter");
    CHECK(std::memcmp(pmt + 5, m.pmtSection.data(), m.pmtSection.size()) == 0, "PMT section or CRC");
    CHECK(std::all_of(pmt + 5 + m.pmtSection.size(), pmt + kPacket, [](uint8_t b) { return b == 0xFF; }),
          "PMT stuffing");
    m.pmt = (m.pmt + 1) & 0x0F;

    const uint16_t pid = video ? kVideo : kAudio;
    unsigned& cc = video ? m.video : m.audio;
    Payload pes;
    for (packet = 2; packet < count; ++packet) {
        const uint8_t* p = out + packet * kPacket;
        CHECK(p[0] == 0x47, "sync byte");
        CHECK(pidOf(p) == pid, "PES packet on another PID");
        CHECK((p[1] & 0x80) == 0, "transport_error set");
        CHECK(bool(p[1] & 0x40) == (packet == 2), "payload_unit_start only on the first PES packet");
        CHECK((p[3] & 0xC0) == 0, "scrambled");
        CHECK((p[3] & 0x0F) == (cc & 0x0F), "continuity counter does not run on");
        cc = (cc + 1) & 0x0F;
        const unsigned control = (p[3] >> 4) & 0x03;
        CHECK(control == 1 || control == 3, "adaptation_field_control");
        size_t start = 4;
        if (control == 3) {
            const size_t field = p[4];
            CHECK(field <= 182, "adaptation field leaves no payload");
            if (field > 0) {
                CHECK(p[5] == 0x00, "adaptation field flags");
                CHECK(std::all_of(p + 6, p + 5 + field, [](uint8_t b) { return b == 0xFF; }),
                      "adaptation field stuffing");
            }
            start = 5 + field;
            // Only the first packet (a short unit) or the last one may be padded.
            CHECK(packet == 2 || packet == count - 1, "a padded packet in the middle of an access unit");
        }
        pes.add(p + start, kPacket - start);
    }

    packet = 2;
    if (size <= 0) {
        CHECK(count == 2, "an empty access unit got PES packets");
        return;
    }
    const size_t header = video ? 19 : 14;
    uint8_t h[19] = {};
    CHECK(pes.take(h, header), "PES header cut short");
    CHECK(h[0] == 0 && h[1] == 0 && h[2] == 1 && h[3] == (video ? 0xE0 : 0xC0), "PES start code or stream_id");
    const unsigned pesLength = (unsigned(h[4]) << 8) | h[5];
    const unsigned expectedLength = video ? 0u : (unsigned(size) + 8u) & 0xFFFFu;
    CHECK(pesLength == expectedLength, "PES_packet_length");
    CHECK(h[6] == 0x80 && h[7] == 0x80 && h[8] == 0x05, "PES flags or header length");
    CHECK((h[9] & 0xF1) == 0x21 && (h[11] & 1) == 1 && (h[13] & 1) == 1, "PTS prefix or marker bits");
    const uint64_t decoded = (uint64_t(h[9] & 0x0E) << 29) | (uint64_t(h[10]) << 22) | (uint64_t(h[11] >> 1) << 15) |
                             (uint64_t(h[12]) << 7) | uint64_t(h[13] >> 1);
    CHECK(decoded == (pts & ((uint64_t{1} << 33) - 1)), "PTS is not the time stamp modulo 2^33");

    size_t inserted = 0;
    if (video) {
        CHECK(std::all_of(h + 14, h + 19, [](uint8_t b) { return b == 0; }), "leading zero bytes of video PES");
        static const uint8_t kAud[] = {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0};
        const Delimiter want = delimiterFor(data, size);
        Payload peek = pes;
        const bool has = pes.total == header + sizeof kAud + size_t(size) && peek.compare(kAud, sizeof kAud);
        CHECK(want != Delimiter::yes || has, "no access unit delimiter in front of a unit without one");
        CHECK(want != Delimiter::no || !has, "a second access unit delimiter");
        if (has) {
            pes = peek;
            inserted = sizeof kAud;
        }
    }
    CHECK(pes.total == header + inserted + size_t(size), "PES payload length differs from the access unit");
    CHECK(pes.compare(data, size_t(size)), "PES payload differs from the access unit");
    if (!video && size + 8 <= 0xFFFF)
        CHECK(pes.total - 6 == pesLength, "audio PES bytes do not add up to PES_packet_length");
}

// Once per run, both streams on either side of the output limit: the largest unit whose packets stay below it
// is taken, one byte more is refused, and the refusal moves no counter. Units of this size cost as much as
// thousands of fuzz inputs, so the fuzz loop itself only goes far beyond the limit.
void checkTheLimit() {
    const std::vector<uint8_t> unit(65'000'000, 0x5A);
    for (const bool video : {false, true}) {
        Model m;
        m.pmtSection = expectedPmtSection(true);
        void* handle = createTsMuxer();
        // The unit's first byte is no start code, so video gets the 6-byte delimiter in its first packet.
        const uint64_t first = video ? 188 - 4 - 19 - 6 : 188 - 4 - 14;
        const uint64_t packets = (tsmuxer::kMaxBufferLength - 1) / kPacket;
        const auto largest = int32_t(first + (packets - 3) * 184);
        size_t call = 0;
        for (const int32_t size : {largest + 1, largest, 100}) {
            size_t packet = 0;
            int32_t length = -1;
            const uint8_t* out =
                video ? muxH264(handle, unit.data(), size, 0, &length) : muxAac(handle, unit.data(), size, 0, &length);
            if (size > largest) {
                CHECK(out == nullptr && length == 0, "a unit beyond the output limit was taken");
            } else {
                CHECK(out != nullptr, "a unit within the output limit was refused");
                checkCall(m, call, video, unit.data(), size, 0, out, length);
            }
            ++call;
        }
        destroyTsMuxer(handle);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    checkTheLimit();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t bytesSize) {
    FuzzedDataProvider in(bytes, bytesSize);
    Model m;
    // Mode 0: the class itself, built without the audio stream.
    const unsigned mode = in.ConsumeIntegralInRange<unsigned>(0, 7);
    const bool native = mode == 0;
    m.withAudio = !native;
    m.pmtSection = expectedPmtSection(m.withAudio);
    std::unique_ptr<tsmuxer::Multiplexer> videoOnly;
    void* handle = nullptr;
    if (native)
        videoOnly = std::make_unique<tsmuxer::Multiplexer>(true);
    else
        handle = createTsMuxer();

    for (size_t call = 0; call < 64 && in.remaining_bytes() > 0; ++call) {
        size_t packet = 0;
        const unsigned op = in.ConsumeIntegralInRange<unsigned>(0, 7);
        const bool video = in.ConsumeBool();
        const uint64_t pts = in.ConsumeIntegral<uint64_t>();
        std::vector<uint8_t> unit;
        const uint8_t* data = nullptr;
        int32_t size = 0;
        bool expectRefused = false;
        switch (op) {
        case 0:
        case 1:
        case 2:
        case 3: { // ordinary units, mostly around one packet
            size = in.ConsumeIntegralInRange<int32_t>(-4, op < 2 ? 400 : 70'000);
            unit = in.ConsumeBytes<uint8_t>(size_t(std::max(size, 0)));
            unit.resize(size_t(std::max(size, 0)), 0x00);
            data = unit.data();
            break;
        }
        case 4:
        case 5: // far beyond the limit: only the first bytes exist, so an accepted call would read out of bounds
            unit = in.ConsumeBytes<uint8_t>(8);
            unit.resize(8, 0x00);
            data = unit.data();
            size = in.ConsumeIntegralInRange<int32_t>(70'000'000, INT32_MAX);
            expectRefused = true;
            break;
        case 6: // bytes promised without a pointer
            size = in.ConsumeIntegralInRange<int32_t>(1, 1000);
            expectRefused = true;
            break;
        default: { // no multiplexer at all
            int32_t length = -1;
            const uint8_t* out =
                video ? muxH264(nullptr, nullptr, 0, pts, &length) : muxAac(nullptr, nullptr, 0, pts, &length);
            CHECK(out == nullptr && length == 0, "a call without a multiplexer returned bytes");
            continue;
        }
        }
        if (native && !video)
            expectRefused = true; // no audio stream
        int32_t length = -1;
        const uint8_t* out = nullptr;
        if (native)
            out = video ? videoOnly->muxH264(data, size, pts, &length) : videoOnly->muxAac(data, size, pts, &length);
        else
            out = video ? muxH264(handle, data, size, pts, &length) : muxAac(handle, data, size, pts, &length);
        if (out == nullptr) {
            // The next accepted call shows that no counter moved.
            CHECK(length == 0, "a refused call set a length");
            CHECK(expectRefused, "an ordinary call was refused");
            continue;
        }
        CHECK(!expectRefused, "a call that must be refused returned bytes");
        CHECK(uint32_t(length) < tsmuxer::kMaxBufferLength, "output reached the buffer limit");
        checkCall(m, call, video, data, size, pts, out, length);
    }
    destroyTsMuxer(handle);
    return 0;
}
