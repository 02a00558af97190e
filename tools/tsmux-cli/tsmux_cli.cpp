// Muxes an Annex B H.264 elementary stream (access units at 30 fps) and an ADTS AAC stream (1024-sample frames)
// with our multiplexer, so that real tools can check its bytes.

#include "media/TsMuxer.h"

#include "CliSupport/CommandLine.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Both inputs are read whole and cut into units, which are byte ranges into those buffers. The
// main loop then merges the two lists by time, hands each unit to a single multiplexer and writes
// the returned packets straight away. Since that multiplexer lives through every segment, its
// state carries over from one output file to the next. The first failure clears a flag that ends
// the loop, and the exit status follows from it.
const char* const kUsage =
    "usage: tsmux-cli [--segment-seconds S] VIDEO.h264 AUDIO.aac OUT.ts\n"
    "Muxes an Annex B H.264 stream (access units at 30 fps) and an ADTS AAC stream (1024-sample frames) into an\n"
    "MPEG-2 transport stream with our multiplexer. OUT is replaced when it exists.\n"
    "options:\n"
    "  --segment-seconds S  write segments instead: OUT holds one %d, which counts the files from 0, and a new\n"
    "                       file starts at the first key frame at or after every S seconds (S a positive\n"
    "                       number); the files continue one another's continuity counters\n"
    "  -h, --help           print this text\n"
    "exit status: 0 when every file was written, 1 when an input could not be read or used or an output could\n"
    "not be written, 2 on bad usage\n";

using Bytes = std::vector<uint8_t>;

// A range in an input buffer, not a copy, so it is valid only while that buffer stays alive and
// unchanged. Audio frames set key to true, but only video units have it read.
struct Unit {
    size_t offset;
    size_t size;
    bool key;
};

// Splits an Annex B stream into access units: a unit begins at an AUD, SPS, PPS or SEI after a slice, or at a
// slice whose first_mb_in_slice is 0 after a slice of the same unit.
std::vector<Unit> splitAccessUnits(const Bytes& s) {
    struct Nal {
        size_t start; // of its start code
        size_t header;
    };
    std::vector<Nal> nals;
    // Adding 3 to i, rather than subtracting it from the unsigned size, keeps inputs shorter than
    // 3 bytes from wrapping around.
    for (size_t i = 0; i + 3 <= s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            // A zero just before the three-byte code belongs to this NAL. With 00 00 00 01 at byte
            // 10 the match comes at i = 11, giving start 10 and header 14.
            const size_t start = (i > 0 && s[i - 1] == 0) ? i - 1 : i;
            nals.push_back({start, i + 3});
            i += 2;
        }
    }
    std::vector<Unit> units;
    bool unitHasSlice = false;
    for (const Nal& nal : nals) {
        // A start code that ends the stream has no header byte to read; its bytes stay in the last
        // unit.
        if (nal.header >= s.size()) {
            break;
        }
        const int type = s[nal.header] & 0x1F;
        const bool slice = type >= 1 && type <= 5;
        // first_mb_in_slice is Exp-Golomb coded, where 0 is the single bit 1, so the top bit after
        // the header is enough: 0x88 starts a picture, 0x42 does not.
        const bool firstMb = slice && nal.header + 1 < s.size() && (s[nal.header + 1] & 0x80);
        const bool prefix = type == 9 || type == 7 || type == 8 || type == 6 || (type >= 14 && type <= 18);
        // Waiting for a slice keeps leading parameter sets with their picture: AUD SPS PPS IDR AUD
        // slice gives two units, split at the second AUD.
        if (units.empty() || (unitHasSlice && (prefix || firstMb))) {
            if (!units.empty()) {
                // A unit's size is known only once the next one begins, so units adjoin without
                // gaps. Bytes before the first start code belong to none.
                units.back().size = nal.start - units.back().offset;
            }
            units.push_back({nal.start, 0, false});
            unitHasSlice = false;
        }
        unitHasSlice = unitHasSlice || slice;
        // One IDR slice (type 5) makes the whole unit a key frame.
        units.back().key = units.back().key || type == 5;
    }
    if (!units.empty()) {
        units.back().size = s.size() - units.back().offset;
    }
    return units;
}

// Steps from header to header by the stored length and never searches for a sync word, so stray
// bytes between frames are an error. Empty input succeeds with no frames and a rate of 0; main
// rejects that before using the rate.
bool splitAdts(const Bytes& s, std::vector<Unit>& frames, int& sampleRate) {
    static const int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                 22050, 16000, 12000, 11025, 8000,  7350};
    size_t pos = 0;
    sampleRate = 0;
    while (pos < s.size()) {
        // The length test comes first so the header reads stay in bounds. Mask 0xF6 ignores the
        // MPEG version and protection bits, so both 0xF1 and 0xF9 pass.
        if (pos + 7 > s.size() || s[pos] != 0xFF || (s[pos + 1] & 0xF6) != 0xF0) {
            std::fprintf(stderr, "tsmux-cli: no ADTS frame at byte %zu\n", pos);
            return false;
        }
        const int rateIndex = (s[pos + 2] >> 2) & 0x0F;
        // The 13-bit length spans three bytes and includes the header: 0x80 0x2E 0x7F gives 0 +
        // 368 + 3 = 371.
        const size_t length = size_t(s[pos + 3] & 0x03) << 11 | size_t(s[pos + 4]) << 3 | (s[pos + 5] >> 5);
        // Refusing lengths below 7 also guarantees that pos advances, so the loop ends.
        if (rateIndex > 12 || length < 7 || pos + length > s.size()) {
            std::fprintf(stderr, "tsmux-cli: bad ADTS header at byte %zu\n", pos);
            return false;
        }
        if (sampleRate == 0) {
            sampleRate = kRates[rateIndex];
        }
        frames.push_back({pos, length, true});
        pos += length;
    }
    return true;
}

// Holds at most one open file. The name is a pattern whose %d, if there is one, is replaced as
// plain text: index 3 turns seg%d.ts into seg3.ts.
class Output {
public:
    explicit Output(std::string pattern) : pattern_(std::move(pattern)) {}
    ~Output() { close(); }

    bool open(int index) {
        close();
        std::string path = pattern_;
        const size_t at = path.find("%d");
        if (at != std::string::npos) {
            path.replace(at, 2, std::to_string(index));
        }
        file_ = std::fopen(path.c_str(), "wb");
        if (file_ == nullptr) {
            std::perror(("tsmux-cli: cannot create " + path).c_str());
            return false;
        }
        path_ = path;
        return true;
    }

    // Needs a successful open first, because file_ is not checked here.
    bool write(const std::vector<uint8_t>& bytes) {
        if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
            std::perror(("tsmux-cli: cannot write " + path_).c_str());
            return false;
        }
        return true;
    }

    bool close() {
        bool ok = true;
        if (file_ != nullptr) {
            // fclose flushes buffered bytes, so a full disk may show up only here.
            ok = std::fclose(file_) == 0;
            if (!ok) {
                std::fprintf(stderr, "tsmux-cli: cannot write %s\n", path_.c_str());
            }
            file_ = nullptr;
        }
        return ok;
    }

private:
    std::string pattern_;
    std::string path_;
    std::FILE* file_ = nullptr;
};

int usageError(const std::string& why) {
    std::fprintf(
        stderr,
        "tsmux-cli: %s\nusage: tsmux-cli [--segment-seconds S] VIDEO.h264 AUDIO.aac OUT.ts; --help lists the options\n",
        why.c_str());
    return 2;
}

bool readInput(const std::string& path, Bytes& bytes) {
    std::string why;
    if (!clisupport::readWholeFile(path, bytes, why)) {
        std::fprintf(stderr, "tsmux-cli: cannot read %s: %s\n", path.c_str(), why.c_str());
        return false;
    }
    return true;
}

} // namespace

// Arguments are checked before any input is read, and both inputs are split before OUT is opened,
// so bad input leaves an existing OUT untouched.
int main(int argc, char** argv) {
    // Zero means one plain file; the option itself accepts only positive values.
    double segmentSeconds = 0;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--segment-seconds") {
            if (i + 1 >= argc) {
                return usageError("missing value for --segment-seconds");
            }
            const std::string_view value = argv[++i];
            const std::optional<double> s = clisupport::parseNumber(value);
            // Written as a negated comparison so that NaN is refused too.
            if (!s || !(*s > 0)) {
                return usageError(clisupport::badValue(a, value, "a positive number of seconds"));
            }
            segmentSeconds = *s;
        } else if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--") {
            // Everything after -- is a file name, even with a leading dash.
            args.insert(args.end(), argv + i + 1, argv + argc);
            break;
        } else if (a.size() > 1 && a[0] == '-') {
            return usageError("unknown option " + std::string(a));
        } else {
            args.emplace_back(a);
        }
    }
    if (args.size() != 3) {
        return usageError(args.size() < 3 ? "VIDEO, AUDIO and OUT are required" : "too many arguments");
    }
    const std::string& out = args[2];
    const size_t percent = out.find('%');
    // The first % must begin %d and no other may follow: a%d.ts passes, a%d_%d.ts does not.
    const bool pattern = percent != std::string::npos && out.compare(percent, 2, "%d") == 0 &&
                         out.find('%', percent + 1) == std::string::npos;
    if (segmentSeconds > 0 ? !pattern : percent != std::string::npos) {
        return usageError(segmentSeconds > 0 ? "OUT must hold exactly one %d" : "OUT holds a %");
    }

    Bytes video;
    Bytes audio;
    if (!readInput(args[0], video) || !readInput(args[1], audio)) {
        return 1;
    }
    const std::vector<Unit> units = splitAccessUnits(video);
    std::vector<Unit> frames;
    int sampleRate = 0;
    if (!splitAdts(audio, frames, sampleRate)) {
        return 1;
    }
    // Either stream empty would give a file of the other alone, not what was asked for.
    if (units.empty() || frames.empty()) {
        std::fprintf(stderr, "tsmux-cli: %s holds no %s\n", (units.empty() ? args[0] : args[1]).c_str(),
                     units.empty() ? "H.264 access unit" : "ADTS frame");
        return 1;
    }

    media::TsMuxer muxer;
    // Time zero here matches the first video unit and the first audio frame, which are both
    // stamped 0.
    muxer.startSession(CMTimeMake(0, 1));
    Output output(out);
    int segment = 0;
    bool ok = output.open(segment);
    size_t v = 0;
    size_t a = 0;
    // Times are compared by cross-multiplying, exact in integers. At 48000 Hz, video 1 weighs
    // 48000 against 30720 per audio frame, so the order starts video 0, audio 0, audio 1, video 1.
    // When one list runs out, the other is drained.
    while (ok && (v < units.size() || a < frames.size())) {
        // Presentation order: video frame v at v/30 s against audio frame a at a*1024/rate s; video first on ties.
        const bool takeVideo =
            v < units.size() && (a >= frames.size() || uint64_t(v) * uint64_t(sampleRate) <= uint64_t(a) * 1024 * 30);
        std::vector<uint8_t> packets;
        if (takeVideo) {
            const Unit& u = units[v];
            // Limits are multiples of S from zero, so late key frames cause no drift. With S = 2
            // and key frames at 0, 50 and 100, file 1 starts at frame 100 (3.33 s), and the next
            // limit is still 4 s.
            if (segmentSeconds > 0 && u.key && double(v) / 30.0 >= double(segment + 1) * segmentSeconds) {
                // Switching before the key frame is multiplexed puts its packets first in the new
                // file.
                ok = output.open(++segment);
            }
            packets = muxer.writeH264(std::span(video).subspan(u.offset, u.size), CMTimeMake(int64_t(v), 30));
            ++v;
        } else {
            const Unit& f = frames[a];
            // With the sample rate as timescale, each frame advances exactly 1024 ticks, without
            // rounding.
            packets =
                muxer.writeAac(std::span(audio).subspan(f.offset, f.size), CMTimeMake(int64_t(a) * 1024, sampleRate));
            ++a;
        }
        if (ok && packets.empty()) {
            std::fprintf(stderr, "tsmux-cli: the multiplexer refused a unit\n");
            ok = false;
        }
        // Testing ok first keeps write away from a file that failed to open.
        ok = ok && output.write(packets);
    }
    // close stands first so that it runs even after an earlier failure.
    ok = output.close() && ok;
    return ok ? 0 : 1;
}
