// Independent checker of MPEG-2 transport streams (ISO/IEC 13818-1), for tests of the files we write.
// Files are read in the order given and per-PID state runs on from one into the next, as if concatenated.

#include "CliSupport/CommandLine.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr size_t kPacket = 188;
// Null packets are padding. They leave packet() before any per-PID state is made for them.
constexpr int kNullPid = 0x1FFF;

const char* const kUsage =
    "usage: tscheck [options] FILE...\n"
    "Checks MPEG-2 transport-stream files; continuity and the other per-PID state run on from each file into\n"
    "the next, as if the files were concatenated in the order given.\n"
    "Always checked: whole 188-byte packets, sync bytes, transport_error_indicator, adaptation fields,\n"
    "per-PID continuity counters, PAT and PMT section syntax and CRC_32, PES start codes, PES_packet_length,\n"
    "PTS/DTS flags and marker bits, PIDs that no PMT lists, no PCR, PAT then PMT before each PES start.\n"
    "options:\n"
    "  --allow-pcr             accept packets that carry a PCR\n"
    "  --psi-once              PAT and PMT need only come before the first PES start, not before each\n"
    "  --file-starts-psi       each file must begin with a PAT packet followed by a PMT packet\n"
    "  --file-starts-keyframe  as --file-starts-psi, and each file's first PES packet must be an H.264\n"
    "                          access unit with an IDR slice (NAL type 5)\n"
    "  --pts-increasing        each PID's PTS must increase from one PES packet to the next\n"
    "  --print-pts             print per file and PID one line: FILE PID PTS...\n"
    "  --print-pes             print one line per PES packet: FILE PID STREAM_ID PTS DTS BYTES KEY\n"
    "                          (PID and stream id in hex; '-' for an absent PTS or DTS; KEY is 1 when an\n"
    "                          H.264 access unit holds an IDR slice, 0 when not, '-' for other streams)\n"
    "  -q, --quiet             print no summary line per file\n"
    "  -h, --help              print this text\n"
    "A FILE that does not exist, is a directory or cannot be read stops the run with its reason.\n"
    "exit status: 0 when every check passed, 1 when a check failed, 2 on bad usage or an unreadable file\n";

const char* const kShortUsage = "usage: tscheck [options] FILE...; --help lists the options\n";

// One switch per command-line option. fileStartsKeyframe also turns on the PAT and PMT checks of
// fileStartsPsi, which is done where the switches are tested, not here.
struct Options {
    bool allowPcr = false;
    bool psiOnce = false;
    bool fileStartsPsi = false;
    bool fileStartsKeyframe = false;
    bool ptsIncreasing = false;
    bool printPts = false;
    bool printPes = false;
    bool quiet = false;
};

// CRC_32 of the standard's Annex A, bit by bit: over a section including its CRC field the register ends at 0.
uint32_t crc32(const uint8_t* p, size_t n) {
    // Starts from all ones, takes the highest bit first and applies no final inversion.
    // parseSection relies on this twice: it tests a whole section for 0, and runs the section
    // without its last four bytes to name the expected value.
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < n; ++i) {
        for (int bit = 7; bit >= 0; --bit) {
            const bool in = ((p[i] >> bit) & 1) != ((crc >> 31) & 1);
            crc <<= 1;
            if (in) {
                crc ^= 0x04C11DB7;
            }
        }
    }
    return crc;
}

std::string hexPid(int pid) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%04x", pid);
    return b;
}

// What is remembered about one PID, kept from file to file. A lastCc of -1 means that no packet
// has been seen, so the first counter is accepted whatever it is. firstOfFile belongs to the PES
// packet being assembled, not to the PID.
struct PidState {
    int lastCc = -1;
    bool lastWasDuplicate = false;
    std::vector<uint8_t> lastPacket;
    // PSI section being assembled
    std::vector<uint8_t> section;
    bool inSection = false;
    // PES packet being assembled
    std::vector<uint8_t> pes;
    bool inPes = false;
    size_t pesStartPacket = 0;
    bool firstOfFile = false;
    bool havePts = false;
    uint64_t lastPts = 0;
};

// checkFile cuts a file into packets; packet checks the header and hands the payload to psi or
// pesPayload according to the PID. That routing is learned from the stream: a PAT fills pmtPids_
// and a PMT fills esPids_, so packets must be fed in stream order. Damage is counted and reported
// through error, and checking then goes on; only an unreadable file ends it.
class Checker {
public:
    explicit Checker(Options options) : options_(options) {}

    // Returns false when the file cannot be read.
    bool checkFile(const std::string& name) {
        std::vector<uint8_t> data;
        std::string why;
        if (!clisupport::readWholeFile(name, data, why)) {
            std::fprintf(stderr, "tscheck: %s: cannot read: %s\n", name.c_str(), why.c_str());
            return false;
        }
        file_ = name;
        // Just the per-file figures start over. state_, the learned PIDs and the PAT and PMT flags
        // stay, which is what makes several files count as one stream.
        fileErrors_ = 0;
        filePesCount_ = 0;
        filePts_.clear();
        pids_.clear();
        if (data.empty()) {
            // An empty file is a failed check, not an unreadable file, so it leads to exit status
            // 1 rather than 2.
            error(0, -1, "file is empty");
        } else if (data.size() % kPacket != 0) {
            // Leftover bytes are reported once and not parsed: 939 bytes give 4 packets, 187 bytes
            // over and an error at index 4.
            error(data.size() / kPacket, -1,
                  "size " + std::to_string(data.size()) + " is not a multiple of 188 (" +
                      std::to_string(data.size() % kPacket) + " bytes left over)");
        }
        const size_t packets = data.size() / kPacket;
        for (size_t i = 0; i < packets; ++i) {
            packet(i, data.data() + i * kPacket);
        }
        // A PES packet ends with its file.
        for (auto& [pid, st] : state_) {
            // Nothing in the stream marks the end of a PES packet except the next start on its
            // PID, so the last one of each PID is completed here. A PSI section, in contrast, may
            // go on in the next file.
            if (st.inPes) {
                finishPes(pid, st);
            }
        }
        // The key frame test sits in finishPes, which never runs for a file without PES packets.
        if (options_.fileStartsKeyframe && filePesCount_ == 0) {
            error(0, -1, "file holds no PES packet, so no key frame");
        }
        if (options_.printPts) {
            for (const auto& [pid, list] : filePts_) {
                std::printf("%s %s", file_.c_str(), hexPid(pid).c_str());
                for (uint64_t pts : list) {
                    std::printf(" %llu", static_cast<unsigned long long>(pts));
                }
                std::printf("\n");
            }
        }
        if (!options_.quiet) {
            std::string list;
            for (int pid : pids_) {
                list += " " + hexPid(pid);
            }
            // Comes after the open PES packets were finished, so that their errors count in the
            // verdict.
            std::printf("%s: %zu packets, PIDs%s, %zu PES packets: %s\n", file_.c_str(), packets, list.c_str(),
                        filePesCount_, fileErrors_ == 0 ? "ok" : (std::to_string(fileErrors_) + " errors").c_str());
        }
        return true;
    }

    size_t errors() const { return errors_; }

private:
    void error(size_t index, int pid, const std::string& message) {
        // Every error counts towards the exit status, though only the first hundred of the whole
        // run are printed. A negative pid leaves the PID out of the message.
        ++errors_;
        ++fileErrors_;
        if (errors_ <= 100) {
            std::fprintf(stderr, "tscheck: %s: packet %zu (byte %zu)%s: %s\n", file_.c_str(), index, index * kPacket,
                         pid < 0 ? "" : (", PID " + hexPid(pid)).c_str(), message.c_str());
        } else if (errors_ == 101) {
            std::fprintf(stderr, "tscheck: further errors not shown\n");
        }
    }

    void packet(size_t index, const uint8_t* p) {
        if (p[0] != 0x47) {
            error(index, -1, "sync byte is 0x" + hex2(p[0]) + ", not 0x47");
            // Without the sync byte the other header fields mean nothing, so the packet changes no
            // state. Its loss can show again as a counter jump on its PID.
            return;
        }
        // The PID is 13 bits wide: bytes 0x41 0x00 give PID 0x0100 with the unit start bit set.
        const int pid = (p[1] & 0x1F) << 8 | p[2];
        const bool tei = (p[1] & 0x80) != 0;
        const bool pusi = (p[1] & 0x40) != 0;
        const int scrambling = p[3] >> 6;
        const int afc = (p[3] >> 4) & 3;
        const int cc = p[3] & 0x0F;
        pids_.insert(pid);
        if (index == 0 && (options_.fileStartsPsi || options_.fileStartsKeyframe) && pid != 0) {
            error(index, pid, "file does not begin with a PAT packet");
        }
        // Works because packet 0 has been parsed by now and its PAT has named the PMT PIDs. PIDs
        // learned from earlier files count too.
        if (index == 1 && (options_.fileStartsPsi || options_.fileStartsKeyframe) && pmtPids_.count(pid) == 0) {
            error(index, pid, "second packet of the file is not a PMT packet");
        }
        if (tei) {
            error(index, pid, "transport_error_indicator is set");
        }
        if (scrambling != 0) {
            error(index, pid, "transport_scrambling_control is not 0");
        }
        if (afc == 0) {
            error(index, pid, "adaptation_field_control 00 is reserved");
            return;
        }
        size_t pos = 4;
        bool discontinuity = false;
        // Bit 2 says that an adaptation field is present, bit 1 that a payload is.
        if (afc & 2) {
            const int length = p[4];
            // After the 4 header bytes and the length byte 183 remain. Without a payload the field
            // must fill them all; with one it must leave at least a byte. The code below relies on
            // this, as psi reads payload[0] without checking the size.
            if ((afc == 2 && length != 183) || (afc == 3 && length > 182)) {
                error(index, pid, "adaptation_field_length " + std::to_string(length) + " does not fit the packet");
                return;
            }
            // Length 0 is a single stuffing byte with no flags byte after it.
            if (length > 0) {
                const uint8_t flags = p[5];
                discontinuity = (flags & 0x80) != 0;
                if ((flags & 0x10) && !options_.allowPcr) {
                    error(index, pid, "packet carries a PCR");
                }
                // The flags byte and the six bytes of a PCR make 7.
                if ((flags & 0x10) && length < 7) {
                    error(index, pid, "PCR flag set in a too short adaptation field");
                }
            }
            // The length byte does not count itself: length 7 puts the payload at 12 and leaves
            // 176 bytes.
            pos += 1 + static_cast<size_t>(length);
        }
        if (pid == kNullPid) {
            return;
        }
        // Creates the state at the first packet of a PID.
        PidState& st = state_[pid];
        continuity(index, pid, p, st, afc, cc, discontinuity);
        if (!(afc & 1)) {
            return;
        }
        const uint8_t* payload = p + pos;
        const size_t size = kPacket - pos;
        // A PID means something only once a table has named it, so elementary stream packets that
        // come before their PMT are reported as unlisted. PIDs 0x01 to 0x1F are reserved for other
        // tables and pass without a message.
        if (pid == 0 || pmtPids_.count(pid)) {
            psi(index, pid, st, payload, size, pusi);
        } else if (esPids_.count(pid)) {
            pesPayload(index, pid, st, payload, size, pusi);
        } else if (pid >= 0x20) {
            error(index, pid, "PID is listed in no PMT");
        }
    }

    static std::string hex2(int v) {
        char b[4];
        std::snprintf(b, sizeof b, "%02x", v & 0xFF);
        return b;
    }

    void continuity(size_t index, int pid, const uint8_t* p, PidState& st, int afc, int cc, bool discontinuity) {
        const bool hasPayload = (afc & 1) != 0;
        std::vector<uint8_t> bytes(p, p + kPacket);
        if (st.lastCc >= 0 && !discontinuity) {
            // The counter advances, modulo 16, just on packets with a payload: 15 is followed by
            // 0, while a packet with only an adaptation field repeats the last value.
            const int expected = hasPayload ? (st.lastCc + 1) & 0x0F : st.lastCc;
            if (cc != expected) {
                // One duplicate of a packet is allowed: the same counter and the same bytes.
                const bool duplicate = hasPayload && cc == st.lastCc && bytes == st.lastPacket && !st.lastWasDuplicate;
                if (!duplicate) {
                    error(index, pid,
                          "continuity counter " + std::to_string(cc) + ", expected " + std::to_string(expected));
                }
                // Remembering the duplicate makes a third copy in a row an error.
                st.lastWasDuplicate = duplicate;
                if (duplicate) {
                    return;
                }
            } else {
                st.lastWasDuplicate = false;
            }
        }
        // The counter seen is adopted even after an error, so one gap gives one message instead of
        // one for each packet that follows. A signalled discontinuity sets a new starting point
        // the same way.
        st.lastCc = cc;
        st.lastPacket = std::move(bytes);
    }

    void psi(size_t index, int pid, PidState& st, const uint8_t* payload, size_t size, bool pusi) {
        size_t pos = 0;
        if (pusi) {
            // The pointer counts the bytes that still belong to the previous section; the new one
            // starts after them.
            const size_t pointer = payload[0];
            pos = 1;
            if (pos + pointer > size) {
                error(index, pid, "pointer_field points past the packet");
                st.inSection = false;
                return;
            }
            if (st.inSection) {
                // Feeds in the tail of the old section first. If it is still incomplete after
                // that, its remaining bytes can no longer come.
                st.section.insert(st.section.end(), payload + pos, payload + pos + pointer);
                sectionProgress(index, pid, st);
                if (st.inSection) {
                    error(index, pid, "section cut short by a new section start");
                    st.inSection = false;
                }
            }
            pos += pointer;
            // One or more sections may start here; 0xFF stuffing ends them.
            while (pos < size && payload[pos] != 0xFF) {
                // Takes the whole rest of the packet, as the section's end is not known yet;
                // sectionProgress removes what the section used.
                st.section.assign(payload + pos, payload + size);
                st.inSection = true;
                const size_t before = st.section.size();
                sectionProgress(index, pid, st);
                if (st.inSection) {
                    // The section continues in the next packet of this PID, so its bytes stay in
                    // st.section.
                    return;
                }
                // The shrinkage is the length of the section just parsed: 183 bytes before and 167
                // after move pos by 16. A section dropped for its length empties the buffer, which
                // moves pos to the end of the payload.
                pos += before - st.section.size();
            }
        } else if (st.inSection) {
            st.section.insert(st.section.end(), payload, payload + size);
            sectionProgress(index, pid, st);
        } else if (st.lastCc >= 0) {
            // Stuffing after a section is fine; anything else belongs to no section.
            if (std::any_of(payload, payload + size, [](uint8_t b) { return b != 0xFF; })) {
                error(index, pid, "PSI payload outside any section");
            }
        }
    }

    // Parses the section in st.section when it is complete; leaves the bytes after it in st.section.
    void sectionProgress(size_t index, int pid, PidState& st) {
        auto& s = st.section;
        // The length field ends with the third byte; until then the section's size is unknown.
        if (s.size() < 3) {
            return;
        }
        // Twelve bits that count the bytes after themselves, so a length of 13 means a section of
        // 16 bytes and the limit of 1021 allows 1024.
        const size_t length = (s[1] & 0x0F) << 8 | s[2];
        if (length > 1021) {
            error(index, pid, "section_length " + std::to_string(length) + " exceeds 1021");
            st.inSection = false;
            s.clear();
            return;
        }
        if (s.size() < 3 + length) {
            return;
        }
        std::vector<uint8_t> section(s.begin(), s.begin() + static_cast<long>(3 + length));
        s.erase(s.begin(), s.begin() + static_cast<long>(3 + length));
        // Cleared once a section is complete or dropped; psi reads this flag to tell whether more
        // bytes are needed.
        st.inSection = false;
        parseSection(index, pid, section);
    }

    void parseSection(size_t index, int pid, const std::vector<uint8_t>& s) {
        const int tableId = s[0];
        const char* what = pid == 0 ? "PAT" : "PMT";
        if (!(s[1] & 0x80)) {
            error(index, pid, std::string(what) + " section_syntax_indicator is 0");
            return;
        }
        // Eight header bytes and the four of the CRC. The check also keeps the reads of s[5],
        // s[10] and s[11] inside the section.
        if (s.size() < 12) {
            error(index, pid, std::string(what) + " section too short");
            return;
        }
        if (crc32(s.data(), s.size()) != 0) {
            const size_t n = s.size();
            const uint32_t stored =
                uint32_t(s[n - 4]) << 24 | uint32_t(s[n - 3]) << 16 | uint32_t(s[n - 2]) << 8 | s[n - 1];
            char b[96];
            std::snprintf(b, sizeof b, "%s CRC_32 is 0x%08x, computed 0x%08x", what, stored, crc32(s.data(), n - 4));
            error(index, pid, b);
            return;
        }
        const bool current = (s[5] & 1) != 0;
        if (!current) {
            // A table marked as not yet current announces a later state, so it neither names PIDs
            // nor counts as the PAT or PMT before a PES start.
            return;
        }
        const size_t end = s.size() - 4;
        if (pid == 0) {
            if (tableId != 0x00) {
                error(index, pid, "table_id on PID 0 is 0x" + hex2(tableId) + ", not 0x00");
                return;
            }
            // Four bytes per program after the 8-byte header: 00 01 F0 00 is program 1 with its
            // PMT on PID 0x1000. Program 0 names the network PID, which carries no PMT.
            for (size_t i = 8; i + 4 <= end; i += 4) {
                const int program = s[i] << 8 | s[i + 1];
                const int mapPid = (s[i + 2] & 0x1F) << 8 | s[i + 3];
                if (program != 0) {
                    pmtPids_.insert(mapPid);
                }
            }
            patSeen_ = true;
            // A new PAT makes earlier PMTs void for the order check, so a PMT has to follow it.
            pmtAfterPat_ = false;
            return;
        }
        if (tableId != 0x02) {
            // Other tables may share the PMT PID; they are passed over once their syntax and CRC
            // have been checked.
            return;
        }
        const size_t infoLength = (s[10] & 0x0F) << 8 | s[11];
        // Each stream entry is 5 bytes plus its descriptors. A descriptor length that is too large
        // carries i past the end, which the comparison after the loop reports.
        size_t i = 12 + infoLength;
        while (i + 5 <= end) {
            const int type = s[i];
            const int esPid = (s[i + 1] & 0x1F) << 8 | s[i + 2];
            const size_t esInfo = (s[i + 3] & 0x0F) << 8 | s[i + 4];
            esPids_[esPid] = type;
            i += 5 + esInfo;
        }
        if (i != end) {
            error(index, pid, "PMT stream loop does not end at the CRC");
        }
        // A PMT counts for the order check only when a PAT came since the last PES start. anyPmt_
        // is never cleared, which suits the looser --psi-once.
        if (patSeen_) {
            pmtAfterPat_ = true;
        }
        anyPmt_ = true;
    }

    void pesPayload(size_t index, int pid, PidState& st, const uint8_t* payload, size_t size, bool pusi) {
        if (pusi) {
            if (st.inPes) {
                // The new start is what completes the previous PES packet, so its checks run now,
                // before its bytes are replaced.
                finishPes(pid, st);
            }
            const bool ready = options_.psiOnce ? anyPmt_ : (patSeen_ && pmtAfterPat_);
            if (!ready) {
                error(index, pid,
                      options_.psiOnce ? "PES start before any PAT and PMT" : "PES start not preceded by PAT and PMT");
            }
            if (!options_.psiOnce) {
                // Each PES start uses up the tables before it, on whichever PID it comes. In the
                // order PAT, PMT, video, audio, the audio start is therefore reported unless
                // --psi-once is given.
                patSeen_ = false;
                pmtAfterPat_ = false;
            }
            st.inPes = true;
            // The count is shared by all PIDs, so just one PES packet per file is the first.
            st.firstOfFile = filePesCount_++ == 0;
            st.pes.assign(payload, payload + size);
            st.pesStartPacket = index;
            return;
        }
        if (!st.inPes) {
            error(index, pid, "payload without a PES start");
            return;
        }
        st.pes.insert(st.pes.end(), payload, payload + size);
    }

    static bool readTimestamp(const uint8_t* b, int prefix, uint64_t& out) {
        // Joins 3 + 8 + 7 + 8 + 7 bits into the 33-bit stamp, leaving out the marker bit at the
        // end of bytes 0, 2 and 4. 21 00 05 BF 21 gives 65536 + 24448 + 16 = 90000. The value is
        // stored even when the prefix or a marker is wrong.
        out = (uint64_t(b[0] >> 1) & 7) << 30 | uint64_t(b[1]) << 22 | uint64_t(b[2] >> 1) << 15 | uint64_t(b[3]) << 7 |
              uint64_t(b[4] >> 1);
        return (b[0] >> 4) == prefix && (b[0] & 1) && (b[2] & 1) && (b[4] & 1);
    }

    void finishPes(int pid, PidState& st) {
        // Cleared first, so that each early return below leaves the PID ready for its next start.
        st.inPes = false;
        const size_t index = st.pesStartPacket;
        const auto& b = st.pes;
        const bool firstOfFile = st.firstOfFile;
        if (b.size() < 6 || b[0] != 0 || b[1] != 0 || b[2] != 1) {
            error(index, pid, "PES packet does not begin with start code 00 00 01");
            return;
        }
        const int streamId = b[3];
        const size_t length = size_t(b[4]) << 8 | b[5];
        // The field counts what follows the first 6 bytes: a packet of 314 bytes states 308. Zero
        // means that the length is left open.
        if (length != 0 && length + 6 != b.size()) {
            error(index, pid,
                  "PES_packet_length " + std::to_string(length) + " but the packet holds " +
                      std::to_string(b.size() - 6) + " bytes after it");
        }
        // Packets with these stream ids have no optional header; their data begins right after the
        // length field.
        const bool hasHeader = !(streamId == 0xBC || streamId == 0xBE || streamId == 0xBF || streamId == 0xF0 ||
                                 streamId == 0xF1 || streamId == 0xFF || streamId == 0xF2 || streamId == 0xF8);
        bool havePts = false;
        bool haveDts = false;
        uint64_t pts = 0;
        uint64_t dts = 0;
        size_t dataStart = 6;
        if (hasHeader) {
            if (b.size() < 9 || (b[6] & 0xC0) != 0x80) {
                error(index, pid, "PES header lacks its '10' marker bits");
                return;
            }
            const int flags = b[7] >> 6;
            const size_t headerLength = b[8];
            dataStart = 9 + headerLength;
            // Ending exactly at the packet's end is allowed and means a packet without data.
            if (dataStart > b.size()) {
                error(index, pid, "PES_header_data_length runs past the packet");
                return;
            }
            if (flags == 1) {
                error(index, pid, "PTS_DTS_flags '01' is forbidden");
            } else if (flags >= 2) {
                // Each stamp takes 5 bytes. With the check of dataStart above, this also keeps the
                // reads at b[9] and b[14] within the packet.
                if (headerLength < (flags == 3 ? 10u : 5u)) {
                    error(index, pid, "PES_header_data_length too short for its time stamps");
                    return;
                }
                havePts = true;
                // The prefix tells the stamps apart: 2 for a PTS alone, 3 for a PTS with a DTS
                // after it, 1 for the DTS.
                if (!readTimestamp(&b[9], flags == 3 ? 3 : 2, pts)) {
                    error(index, pid, "PTS prefix or marker bits are wrong");
                }
                if (flags == 3) {
                    haveDts = true;
                    if (!readTimestamp(&b[14], 1, dts)) {
                        error(index, pid, "DTS prefix or marker bits are wrong");
                    }
                }
            }
        }
        const auto type = esPids_.find(pid);
        // Stream type 0x1B is H.264. Other streams are not searched for slices and print '-' for
        // KEY.
        const bool h264 = type != esPids_.end() && type->second == 0x1B;
        bool key = false;
        if (h264) {
            // Looks for 00 00 01 and the NAL type in the byte after it; a four-byte start code
            // matches at its last three bytes. The bound leaves room for that type byte.
            for (size_t i = dataStart; i + 3 < b.size(); ++i) {
                if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
                    if ((b[i + 3] & 0x1F) == 5) {
                        key = true;
                        break;
                    }
                    // With the loop's own step this moves past the start code to the NAL header.
                    i += 2;
                }
            }
        }
        if (firstOfFile && options_.fileStartsKeyframe && !(h264 && key)) {
            error(index, pid, "first PES packet of the file is not an H.264 key frame");
        }
        if (havePts) {
            filePts_[pid].push_back(pts);
            // lastPts outlives the file, so the first stamp of a file is compared with the last of
            // the one before. Equal stamps are reported too.
            if (options_.ptsIncreasing && st.havePts && pts <= st.lastPts) {
                error(index, pid,
                      "PTS " + std::to_string(pts) + " does not increase on the previous " +
                          std::to_string(st.lastPts));
            }
            // Kept even after an error, so that each stamp is compared with its direct
            // predecessor.
            st.havePts = true;
            st.lastPts = pts;
        }
        // Lines appear as packets are completed, not as they start. A packet whose header failed
        // above returned early and has no line.
        if (options_.printPes) {
            std::printf("%s %s 0x%02x %s %s %zu %s\n", file_.c_str(), hexPid(pid).c_str(), streamId,
                        havePts ? std::to_string(pts).c_str() : "-", haveDts ? std::to_string(dts).c_str() : "-",
                        b.size(), h264 ? (key ? "1" : "0") : "-");
        }
    }

    Options options_;
    std::map<int, PidState> state_;
    std::set<int> pmtPids_;
    std::map<int, int> esPids_; // PID -> stream_type
    // Whether a PAT, and after it a PMT, has come since the last PES start.
    bool patSeen_ = false;
    bool pmtAfterPat_ = false;
    bool anyPmt_ = false;
    std::string file_;
    // Counts over all files and decides the exit status; fileErrors_ serves the summary line
    // alone.
    size_t errors_ = 0;
    size_t fileErrors_ = 0;
    size_t filePesCount_ = 0;
    std::map<int, std::vector<uint64_t>> filePts_;
    std::set<int> pids_;
};

} // namespace

int main(int argc, char** argv) {
    Options options;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        // Options are gathered before any file is opened, so one given after a file name applies
        // to that file as well.
        const std::string_view a = argv[i];
        if (a == "--allow-pcr") {
            options.allowPcr = true;
        } else if (a == "--psi-once") {
            options.psiOnce = true;
        } else if (a == "--file-starts-psi") {
            options.fileStartsPsi = true;
        } else if (a == "--file-starts-keyframe") {
            options.fileStartsKeyframe = true;
        } else if (a == "--pts-increasing") {
            options.ptsIncreasing = true;
        } else if (a == "--print-pts") {
            options.printPts = true;
        } else if (a == "--print-pes") {
            options.printPes = true;
        } else if (a == "-q" || a == "--quiet") {
            options.quiet = true;
        } else if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--") {
            // Everything after "--" is a file name, even when it begins with a dash.
            files.insert(files.end(), argv + i + 1, argv + argc);
            break;
        } else if (a.size() > 1 && a[0] == '-') {
            // A lone "-" does not come here, as the size test lets it through as a file name.
            std::fprintf(stderr, "tscheck: unknown option %s\n%s", argv[i], kShortUsage);
            return 2;
        } else {
            files.emplace_back(a);
        }
    }
    if (files.empty()) {
        std::fprintf(stderr, "tscheck: no FILE given\n%s", kShortUsage);
        return 2;
    }
    Checker checker(options);
    for (const auto& f : files) {
        if (!checker.checkFile(f)) {
            // The files after an unreadable one stay unchecked, and status 2 takes precedence over
            // errors already found.
            return 2;
        }
    }
    // A report that did not reach its reader (a full disk behind a redirection) is no result.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "tscheck: cannot write the report to standard output\n");
        return 2;
    }
    return checker.errors() == 0 ? 0 : 1;
}
