// The checker must accept a clean stream and name each kind of damage; the streams come from our multiplexer and
// are then broken on purpose.
#include "media/muxer/Multiplexer.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

namespace {

// Ten video units (the first an IDR) and audio frames between them; continuity counters run on across calls.
Bytes cleanStream(tsmuxer::Multiplexer& m, uint64_t firstPts = 0, uint8_t firstNal = 0x65) {
    Bytes out;
    // Copies each result out at once, so nothing here depends on how long the multiplexer's
    // pointer stays valid.
    auto append = [&](const uint8_t* p, int32_t n) { out.insert(out.end(), p, p + n); };
    for (int i = 0; i < 10; ++i) {
        Bytes au(800 + 311 * i, 0x5A);
        // A four-byte start code, then the NAL header, whose low five bits are the type: 0x65
        // gives 5 (IDR slice) and 0x41 gives 1 (other slice). Passing 0x41 as firstNal therefore
        // makes a stream without a key frame.
        au[0] = au[1] = au[2] = 0;
        au[3] = 1;
        au[4] = i == 0 ? firstNal : 0x41;
        int32_t n = 0;
        const uint8_t* p = m.muxH264(au.data(), int32_t(au.size()), firstPts + 3000 * i, &n);
        append(p, n);
        Bytes frame(300 + i, 0x33);
        // The two bytes of an ADTS header start; the rest of the frame is filler, as the checker
        // does not look into audio data.
        frame[0] = 0xFF;
        frame[1] = 0xF1;
        p = m.muxAac(frame.data(), int32_t(frame.size()), firstPts + 2090 * i, &n);
        append(p, n);
    }
    return out;
}

struct CheckRun {
    int status;
    std::string output;
};

CheckRun tscheck(const std::string& args) {
    // The checker reports errors on standard error and its summary on standard output; joining
    // them lets one string be searched for both. The line goes through the shell, so args may hold
    // several words.
    const std::string command = std::string(TSCHECK_PATH) + " " + args + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    CheckRun run{-1, {}};
    std::array<char, 4096> buffer;
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        run.output.append(buffer.data(), n);
    }
    const int status = pclose(pipe);
    // -1 marks a run that did not exit by itself, so that it matches none of the expected
    // statuses.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Every path that save() wrote. A name saved twice is listed twice, and the second removal then
// simply finds nothing.
std::vector<std::string> saved;

struct RemoveSaved : testing::Environment {
    void TearDown() override {
        for (const auto& path : saved) {
            std::remove(path.c_str());
        }
    }
};
// Registered while globals are initialised, before any test runs. GoogleTest owns the object and
// deletes it, so it must not be deleted here.
const auto* const removeSaved = testing::AddGlobalTestEnvironment(new RemoveSaved);

std::string save(const Bytes& b, const std::string& name) {
    const std::string path = testing::TempDir() + "tscheck_" + std::to_string(getpid()) + "_" + name + ".ts";
    saved.push_back(path);
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // checker opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    return path;
}

// Index of the first packet on `pid` at or after packet `from` with payload_unit_start as given.
size_t find(const Bytes& b, int pid, size_t from, bool start) {
    // Gives a packet index, not a byte offset; callers multiply by 188. When nothing matches, the
    // test is marked failed and 0 is returned, which is still a valid index.
    for (size_t i = from; (i + 1) * 188 <= b.size(); ++i) {
        const uint8_t* p = &b[i * 188];
        if (((p[1] & 0x1F) << 8 | p[2]) == pid && ((p[1] & 0x40) != 0) == start) {
            return i;
        }
    }
    ADD_FAILURE() << "no packet on PID " << pid;
    return 0;
}

// Byte offset of the payload of packet `index`.
size_t payloadAt(const Bytes& b, size_t index) {
    const size_t at = index * 188;
    // An adaptation field takes its length byte plus that many more: with length 7 the payload
    // starts at 4 + 8 = 12.
    return at + 4 + ((b[at + 3] & 0x20) ? b[at + 4] + 1 : 0);
}

// First packet on `pid` with an adaptation field of at least two bytes.
size_t findAdapted(const Bytes& b, int pid) {
    for (size_t i = 0; (i + 1) * 188 <= b.size(); ++i) {
        const uint8_t* p = &b[i * 188];
        // A length above 0 guarantees that the flags byte at offset 5 exists, which the PCR cases
        // overwrite.
        if (((p[1] & 0x1F) << 8 | p[2]) == pid && (p[3] & 0x20) && p[4] > 0) {
            return i;
        }
    }
    ADD_FAILURE() << "no adapted packet on PID " << pid;
    return 0;
}

} // namespace

TEST(TsCheck, NamesEachKindOfDamage) {
    struct Case {
        const char* name;
        std::function<void(Bytes&)> damage;
        const char* options;
        int status;
        const char* message;
    };
    // Offsets count from the packet start: byte 3 ends in the continuity counter and byte 5 of an
    // adapted packet holds the flags, 0x10 being the PCR flag. In the PAT, 4 header bytes, the
    // pointer byte and 15 more lead to offset 20, the last byte of the CRC of a 16-byte section.
    // Flipping its lowest bit turns the stored ...b2 into ...b3 while the computed value stays. In
    // a PES packet, byte 5 is the low length byte and byte 13 ends the PTS with a marker bit.
    const std::vector<Case> cases = {
        {"clean", [](Bytes&) {}, "--file-starts-keyframe --pts-increasing", 0, ": ok"},
        {"truncated", [](Bytes& b) { b.pop_back(); }, "", 1, "is not a multiple of 188"},
        {"sync", [](Bytes& b) { b[188 * 5] = 0x46; }, "", 1, "sync byte is 0x46"},
        {"continuity", [](Bytes& b) { b[188 * find(b, 0x100, 3, false) + 3] ^= 0x01; }, "", 1,
         "PID 0x0100: continuity counter"},
        {"pat crc", [](Bytes& b) { b[188 * find(b, 0, 3, true) + 20] ^= 0x01; }, "", 1,
         "PAT CRC_32 is 0x2ab104b3, computed 0x2ab104b2"},
        {"pmt crc", [](Bytes& b) { b[188 + 22] = 0x03; }, "", 1, "PMT CRC_32"},
        {"pcr", [](Bytes& b) { b[188 * findAdapted(b, 0x101) + 5] = 0x10; }, "", 1, "packet carries a PCR"},
        {"pcr allowed", [](Bytes& b) { b[188 * findAdapted(b, 0x101) + 5] = 0x10; }, "--allow-pcr", 0, ": ok"},
        {"pat missing before a PES",
         [](Bytes& b) {
             // A PAT turned into a null packet: the following PES start lacks its PAT.
             const size_t at = 188 * find(b, 0, 3, true);
             // PID 0x1FFF with the unit start bit cleared. The search began at packet 3 to pass
             // over the first PAT, so that the PMT PID is already known.
             b[at + 1] = 0x1F;
             b[at + 2] = 0xFF;
         },
         "", 1, "PES start not preceded by PAT and PMT"},
        {"pes length", [](Bytes& b) { b[payloadAt(b, find(b, 0x101, 0, true)) + 5] += 1; }, "", 1, "PES_packet_length"},
        {"pts marker", [](Bytes& b) { b[payloadAt(b, find(b, 0x101, 0, true)) + 13] &= 0xFE; }, "", 1,
         "PTS prefix or marker bits are wrong"},
        {"unlisted pid", [](Bytes& b) { b[188 * find(b, 0x101, 0, true) + 2] = 0x02; }, "", 1,
         "PID 0x0102: PID is listed in no PMT"},
    };
    for (const auto& c : cases) {
        // A new multiplexer for each case starts the counters afresh, so no case depends on the
        // one before.
        tsmuxer::Multiplexer m(false);
        Bytes b = cleanStream(m);
        c.damage(b);
        const CheckRun run = tscheck(std::string(c.options) + " " + save(b, "damage"));
        EXPECT_EQ(run.status, c.status) << c.name << "\n" << run.output;
        // Looks for the message anywhere in the output, since one damaged byte may cause further
        // errors as well.
        EXPECT_NE(run.output.find(c.message), std::string::npos) << c.name << "\n" << run.output;
    }
}

TEST(TsCheck, ContinuityRunsAcrossFilesInOrder) {
    tsmuxer::Multiplexer m(false);
    const std::string first = save(cleanStream(m), "first");
    // The same multiplexer carries its counters on, and 30000 lies beyond the first file's last
    // video stamp of 27000, so the pair also passes the check for increasing stamps.
    const std::string second = save(cleanStream(m, 30000), "second");
    EXPECT_EQ(tscheck(first + " " + second).status, 0);
    EXPECT_EQ(tscheck("--pts-increasing " + first + " " + second).status, 0);

    const CheckRun swapped = tscheck(second + " " + first);
    EXPECT_EQ(swapped.status, 1);
    EXPECT_NE(swapped.output.find("continuity counter"), std::string::npos) << swapped.output;

    const CheckRun backwards = tscheck("--pts-increasing " + second + " " + first);
    EXPECT_NE(backwards.output.find("does not increase"), std::string::npos) << backwards.output;
}

TEST(TsCheck, FileStartRequirements) {
    tsmuxer::Multiplexer m(false);
    const std::string nonKey = save(cleanStream(m, 0, 0x41), "nonkey");
    const CheckRun run = tscheck("--file-starts-keyframe " + nonKey);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find("first PES packet of the file is not an H.264 key frame"), std::string::npos);
    // The same file meets the weaker demand, which shows that only the key frame was at fault.
    EXPECT_EQ(tscheck("--file-starts-psi " + nonKey).status, 0);

    Bytes b = cleanStream(m);
    b.erase(b.begin(), b.begin() + 188); // starts with the PMT now
    const CheckRun noPat = tscheck("--file-starts-psi --psi-once " + save(b, "nopat"));
    EXPECT_NE(noPat.output.find("file does not begin with a PAT packet"), std::string::npos) << noPat.output;
}

TEST(TsCheck, PrintsTimeStampsAndRefusesBadUsage) {
    tsmuxer::Multiplexer m(false);
    // Starts 6000 ticks below 2^33, where the 33-bit PTS wraps: the stamps run 8589928592,
    // 8589931592, 0, 3000.
    const std::string path = save(cleanStream(m, (1ull << 33) - 6000), "pts");
    const CheckRun run = tscheck("-q --print-pts " + path);
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.output.find(path + " 0x0100 8589928592 8589931592 0 3000 "), std::string::npos) << run.output;
    const CheckRun pes = tscheck("-q --print-pes " + path);
    EXPECT_NE(pes.output.find(path + " 0x0100 0xe0 8589928592 - 825 1\n"), std::string::npos) << pes.output;
    // The size is that of the whole PES packet: 14 header bytes and the 300-byte frame make 314.
    EXPECT_NE(pes.output.find(path + " 0x0101 0xc0 8589928592 - 314 -\n"), std::string::npos) << pes.output;

    EXPECT_EQ(tscheck("").status, 2);
    EXPECT_EQ(tscheck("--no-such-option " + path).status, 2);
    EXPECT_EQ(tscheck(testing::TempDir() + "does-not-exist.ts").status, 2);
}

// Units of a few bytes behind an inserted delimiter once overfilled their first packet.
TEST(TsCheck, AcceptsOurShortestUnits) {
    tsmuxer::Multiplexer m(false);
    Bytes b = cleanStream(m);
    // Each size cuts both patterns short, so the units run from a single byte, through a
    // broken-off start code, to eight bytes. The second pattern does not begin with a start code
    // at all.
    for (int32_t size = 1; size <= 8; ++size) {
        for (const Bytes& prefix : {Bytes{0, 0, 0, 1, 0x41, 0, 0, 0}, Bytes{0x7A, 0, 0, 1, 0, 0, 0, 0}}) {
            int32_t n = 0;
            const uint8_t* p = m.muxH264(prefix.data(), size, 30000 + 3000 * size, &n);
            b.insert(b.end(), p, p + n);
        }
    }
    const CheckRun run = tscheck(save(b, "short"));
    EXPECT_EQ(run.status, 0) << run.output;
}
