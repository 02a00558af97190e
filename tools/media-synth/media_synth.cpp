// Drives the media encoders with synthetic captured input, as fast as they take it: BGRA frames of a moving
// pattern on the host clock (a white frame where each beep starts) and 48 kHz float audio of a quiet 1 kHz
// tone with loud beeps, in buffers of 1024 frames on contiguous timestamps. kUsage below lists the options.

#include "ZovovereZuv/MediaEncoderVideoMp4AudioTs.h"
#include "media/HlsEncoder.h"
#include "media/MediaEncoderProtocol.h"

#include <Foundation/NSError.h>

#include <CoreMedia/CoreMedia.h>
#include <CoreVideo/CoreVideo.h>

#include <CliSupport/CommandLine.h>
#include <TestSupport/FloatPcm.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;

const char* const kUsage =
    "usage: media-synth --form hls|mp4|bgra --out PATH --seconds S [--fps N] [--size WxH] [--mono]\n"
    "                   [--beep-every S] [--bitrate BPS] [--overwrite]\n"
    "Drives the recorder's encoders with synthetic input as fast as they take it: frames of a moving pattern\n"
    "(a white frame where each beep starts) and 48 kHz audio of a quiet 1 kHz tone with loud beeps.\n"
    "options:\n"
    "  --form hls        5-second transport-stream segments N.ts and playlist.m3u8 in the folder PATH\n"
    "  --form mp4        5-second MP4 segments N.mp4 beside audio segments N.audio.ts in the folder PATH\n"
    "  --form bgra       the raw BGRA pictures alone, to the file PATH, replaced when it exists (\"-\" for\n"
    "                    standard output)\n"
    "  --seconds S       length of the recording: more than 0, at most 1000000, at least one frame\n"
    "  --fps N           frames per second, 1 to 1000 (30)\n"
    "  --size WxH        picture size in pixels, each side 1 to 8192 (1280x720)\n"
    "  --mono            one audio channel instead of two\n"
    "  --beep-every S    a beep, and a white frame, every S seconds (\"1\" or \"1s\"); 0 for none (0)\n"
    "  --bitrate BPS     video bit rate in bits per second, a positive whole number (2500000)\n"
    "  --overwrite       use an output folder that holds segments or a playlist: those are removed first\n"
    "  -h, --help        print this text\n"
    "An output folder that does not exist is created. A folder that already holds segments (N.ts, N.mp4,\n"
    "N.audio.ts) or a playlist (playlist.m3u8) is refused unless --overwrite is given, so that the files of two\n"
    "runs never mix; --overwrite removes those files and leaves every other file in the folder alone.\n"
    "Prints \"segment PATH [SECONDS]\" as each segment is finished and \"finish PATH\" once everything is written\n"
    "(on standard error when the pictures go to standard output).\n"
    "exit status: 0 when everything was written, 1 when a file or folder could not be written, 2 on bad usage\n"
    "or an output folder refused for an earlier run's files\n";

struct Options {
    std::string form;
    std::string out;
    double seconds = 0;
    int fps = 30;
    int width = 1280;
    int height = 720;
    bool mono = false;
    double beepEvery = 0;
    std::int64_t bitrate = 2'500'000;
    bool overwrite = false;
};

[[noreturn]] void usage(const std::string& why) {
    std::cerr << "media-synth: " << why << "\n"
              << "usage: media-synth --form hls|mp4|bgra --out PATH --seconds S [options]; --help lists the options\n";
    std::exit(2); // NOLINT(concurrency-mt-unsafe): only while the arguments are read, before any thread
}

// The whole text as an integer in [lo, hi]; nothing otherwise.
std::optional<std::int64_t> integerWithin(std::string_view text, std::int64_t lo, std::int64_t hi) {
    const std::optional<std::int64_t> v = clisupport::parseInteger(text);
    return v && *v >= lo && *v <= hi ? v : std::nullopt;
}

// The whole value as an integer in [lo, hi], or a message naming the option and the value.
std::int64_t integerIn(const std::string& option, const std::string& text, std::int64_t lo, std::int64_t hi,
                       const char* wanted) {
    const std::optional<std::int64_t> v = integerWithin(text, lo, hi);
    if (!v) {
        usage(clisupport::badValue(option, text, wanted));
    }
    return *v;
}

Options parse(int argc, char** argv) {
    Options o;
    std::string secondsText;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage("missing value for " + a);
            }
            return argv[++i];
        };
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            std::exit(0); // NOLINT(concurrency-mt-unsafe): before any thread
        } else if (a == "--form") {
            o.form = value();
        } else if (a == "--out") {
            o.out = value();
        } else if (a == "--seconds") {
            secondsText = value();
            const std::optional<double> v = clisupport::parseNumber(secondsText);
            if (!v || !(*v > 0) || *v > 1e6) {
                usage(clisupport::badValue(a, secondsText, "a number of seconds above 0 and at most 1000000"));
            }
            o.seconds = *v;
        } else if (a == "--fps") {
            o.fps = int(integerIn(a, value(), 1, 1000, "a whole number of frames per second from 1 to 1000"));
        } else if (a == "--size") {
            const std::string text = value();
            const auto x = text.find('x');
            const char* wanted = "WIDTHxHEIGHT, each a whole number from 1 to 8192";
            if (x == std::string::npos) {
                usage(clisupport::badValue(a, text, wanted));
            }
            const std::optional<std::int64_t> w = integerWithin(std::string_view(text).substr(0, x), 1, 8192);
            const std::optional<std::int64_t> h = integerWithin(std::string_view(text).substr(x + 1), 1, 8192);
            if (!w || !h) {
                usage(clisupport::badValue(a, text, wanted));
            }
            o.width = int(*w);
            o.height = int(*h);
        } else if (a == "--mono") {
            o.mono = true;
        } else if (a == "--beep-every") {
            const std::string text = value();
            std::string_view number = text;
            if (!number.empty() && number.back() == 's') {
                number.remove_suffix(1);
            }
            const std::optional<double> v = clisupport::parseNumber(number);
            if (!v || *v < 0 || std::signbit(*v)) {
                usage(clisupport::badValue(a, text, "a number of seconds, 0 or more (\"1\" or \"1s\")"));
            }
            o.beepEvery = *v;
        } else if (a == "--bitrate") {
            o.bitrate = integerIn(a, value(), 1, INT64_MAX, "a positive whole number of bits per second");
        } else if (a == "--overwrite") {
            o.overwrite = true;
        } else {
            usage("unknown argument " + a);
        }
    }
    if (o.form.empty()) {
        usage("--form is required");
    }
    if (o.form != "hls" && o.form != "mp4" && o.form != "bgra") {
        usage(clisupport::badValue("--form", o.form, "hls, mp4 or bgra"));
    }
    if (o.out.empty() || !(o.seconds > 0)) {
        usage("--out and a positive --seconds are required");
    }
    if (std::llround(o.seconds * o.fps) < 1) {
        usage(clisupport::badValue("--seconds", secondsText, "at least one frame's length"));
    }
    return o;
}

[[noreturn]] void fail(const std::string& why) {
    std::cerr << "media-synth: " << why << "\n";
    std::exit(1); // NOLINT(concurrency-mt-unsafe): only before the encoder starts its threads
}

// The raw pictures of every video buffer, one after the other; audio is dropped.
class RawVideoWriter : public MediaEncoderProtocol {
public:
    // Opens (or replaces) the file at once, so that a path that cannot be written is refused before any work.
    explicit RawVideoWriter(const std::string& path) : path_(path) {
        file_ = path == "-" ? stdout : std::fopen(path.c_str(), "wb");
        if (file_ == nullptr) {
            fail("cannot create " + path + ": " + clisupport::reason(errno));
        }
    }
    ~RawVideoWriter() override {
        if (file_ != nullptr && file_ != stdout) {
            std::fclose(file_);
        }
    }
    bool appendBuffer(const CMSampleBufferRef& buffer) override {
        CVImageBufferRef image = CMSampleBufferGetImageBuffer(buffer);
        if (!image || file_ == nullptr || error_ != 0) {
            return false;
        }
        if (!started_ && onStart) {
            onStart();
        }
        started_ = true;
        CVPixelBufferLockBaseAddress(image, kCVPixelBufferLock_ReadOnly);
        const auto* base = static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddress(image));
        const std::size_t stride = CVPixelBufferGetBytesPerRow(image);
        const std::size_t row = CVPixelBufferGetWidth(image) * 4;
        for (std::size_t y = 0; y < CVPixelBufferGetHeight(image) && error_ == 0; ++y) {
            if (std::fwrite(base + y * stride, 1, row, file_) != row) {
                noteFailure();
            }
        }
        CVPixelBufferUnlockBaseAddress(image, kCVPixelBufferLock_ReadOnly);
        return error_ == 0;
    }
    void stopWriting() override {
        // A full disk may show only when the last bytes leave the buffer, or when the file is closed.
        if (file_ != nullptr) {
            if (std::fflush(file_) != 0) {
                noteFailure();
            }
            if (file_ != stdout && std::fclose(file_) != 0) {
                noteFailure();
            }
            file_ = nullptr;
        }
        if (onFinish) {
            onFinish(error_ != 0 ? std::make_shared<ns::NSError>("NSPOSIXErrorDomain", error_,
                                                                 ns::UserInfo{{ns::NSFilePathErrorKey, path_}})
                                 : nullptr);
        }
    }

private:
    // Keeps the first failure: errno of the call that just failed, EIO where it set none.
    void noteFailure() {
        if (error_ == 0) {
            error_ = errno != 0 ? errno : EIO;
        }
    }

    std::FILE* file_ = nullptr; // null once closed
    std::string path_;
    bool started_ = false;
    int error_ = 0;
};

// The names this program writes into an output folder, in either form: segments and the playlist with the
// temporary file it is written through.
bool isOwnFile(const std::string& name) {
    static const std::regex own(R"([0-9]+\.(ts|audio\.ts|mp4)|playlist\.m3u8(\.tmp)?)");
    return std::regex_match(name, own);
}

// Makes the output folder ready: created when missing, refused when it holds files of an earlier run (unless
// --overwrite, which removes just those), and writable. Ends the program with the reason otherwise.
void prepareFolder(const Options& o) {
    std::error_code ec;
    const fs::path dir(o.out);
    const fs::file_status status = fs::status(dir, ec);
    if (status.type() == fs::file_type::not_found) {
        if (!fs::create_directories(dir, ec) && ec) {
            fail("cannot create the folder " + o.out + ": " + ec.message());
        }
    } else if (ec) {
        fail("cannot use " + o.out + ": " + ec.message());
    } else if (status.type() != fs::file_type::directory) {
        fail(o.out + " is not a folder");
    }
    std::vector<fs::path> earlier;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (isOwnFile(it->path().filename().string())) {
            earlier.push_back(it->path());
        }
    }
    if (ec) {
        fail("cannot read the folder " + o.out + ": " + ec.message());
    }
    if (!earlier.empty() && !o.overwrite) {
        std::cerr << "media-synth: " << o.out << " already holds " << earlier.front().filename().string()
                  << (earlier.size() > 1 ? " and " + std::to_string(earlier.size() - 1) + " more" : std::string())
                  << " of an earlier run; give --overwrite to remove those files first, or another folder\n";
        std::exit(2); // NOLINT(concurrency-mt-unsafe): before any thread
    }
    for (const fs::path& p : earlier) {
        if (!fs::remove(p, ec) && ec) {
            fail("cannot remove " + p.string() + ": " + ec.message());
        }
    }
    if (::access(dir.c_str(), W_OK | X_OK) != 0) {
        fail("cannot write in the folder " + o.out + ": " + clisupport::reason(errno));
    }
}

// The one place where --form picks the encoder.
std::shared_ptr<MediaEncoderProtocol> makeEncoder(const Options& o, std::string& finishLine) {
    if (o.form == "hls") {
        prepareFolder(o);
        const ns::URL playlist = ns::URL::fileURLWithPath(o.out).appendingPathComponent("playlist.m3u8");
        finishLine = playlist.path();
        return HlsEncoder::create(o.width, o.height, o.bitrate, o.fps, o.mono, playlist, 5.0);
    }
    if (o.form == "mp4") {
        // 0.mp4 beside 0.audio.ts, ...; no playlist is written.
        prepareFolder(o);
        finishLine = o.out;
        const ns::URL playlist = ns::URL::fileURLWithPath(o.out).appendingPathComponent("playlist.m3u8");
        return std::make_shared<MediaEncoderVideoMp4AudioTs>(o.width, o.height, o.bitrate, o.fps, o.mono, playlist,
                                                             5.0);
    }
    finishLine = o.out;
    return std::make_shared<RawVideoWriter>(o.out);
}

// The MP4 files in the folder that were not reported finished.
std::vector<std::string> unreportedMp4(const std::string& dir, const std::set<std::string>& reported) {
    std::vector<std::string> missing;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.ends_with(".mp4") && isOwnFile(name) && reported.count(name) == 0) {
            missing.push_back(name);
        }
    }
    return missing;
}

constexpr std::int64_t kHostTimescale = 1'000'000'000;
constexpr std::int64_t kStartNs = 1'000'000'000; // a timestamp value of 0 is never taken
constexpr int kAudioRate = 48000;
constexpr int kAudioFrames = 1024;

// The moving pattern: rows of a wider picture, shifted a few pixels per frame, copied with memcpy.
class VideoSource {
public:
    VideoSource(int w, int h) : w_(w), h_(h), pattern_(std::size_t(w) * 2 * h * 4) {
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < 2 * w; ++x) {
                std::uint8_t* p = &pattern_[(std::size_t(y) * 2 * w + x) * 4];
                const bool bar = (x / 40) % 2 == 0;
                const bool text = (y / 16) % 4 == 1 && (x * 7 + y) % 11 < 4;
                p[0] = std::uint8_t(bar ? 180 : 60);
                p[1] = std::uint8_t(text ? 20 : (y * 255 / h));
                p[2] = std::uint8_t((x * 255) / (2 * w));
                p[3] = 255;
            }
        }
    }
    CVPixelBufferRef frame(int n, bool white) {
        CVPixelBufferRef pb;
        // Reuse a buffer the encoder has let go of.
        for (auto& b : pool_) {
            if (b.use_count() == 1) {
                pb = b;
                break;
            }
        }
        if (!pb) {
            if (CVPixelBufferCreate(w_, h_, kCVPixelFormatType_32BGRA, &pb) != kCVReturnSuccess) {
                return nullptr;
            }
            pool_.push_back(pb);
        }
        CVPixelBufferLockBaseAddress(pb, 0);
        auto* base = static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddress(pb));
        const std::size_t stride = CVPixelBufferGetBytesPerRow(pb);
        const int shift = (n * 6) % w_;
        for (int y = 0; y < h_; ++y) {
            if (white) {
                std::memset(base + y * stride, 255, std::size_t(w_) * 4);
            } else {
                std::memcpy(base + y * stride, &pattern_[(std::size_t(y) * 2 * w_ + shift) * 4], std::size_t(w_) * 4);
            }
        }
        CVPixelBufferUnlockBaseAddress(pb, 0);
        return pb;
    }

private:
    int w_, h_;
    std::vector<std::uint8_t> pattern_;
    std::vector<CVPixelBufferRef> pool_;
};

CMSampleBufferRef videoBuffer(const CVPixelBufferRef& pb, std::int64_t ptsNs, std::int64_t durationNs) {
    CMVideoFormatDescriptionRef format;
    CMSampleBufferRef sb;
    if (CMVideoFormatDescriptionCreateForImageBuffer(pb, &format) != noErr) {
        return nullptr;
    }
    CMSampleTimingInfo timing{CMTimeMake(durationNs, kHostTimescale), CMTimeMake(ptsNs, kHostTimescale),
                              kCMTimeInvalid};
    if (CMSampleBufferCreateReadyWithImageBuffer(pb, format, &timing, &sb) != noErr) {
        return nullptr;
    }
    return sb;
}

CMSampleBufferRef audioBuffer(const CMAudioFormatDescriptionRef& format, const std::vector<float>& samples,
                              std::int64_t firstFrame) {
    CMBlockBufferRef block;
    const std::size_t bytes = samples.size() * sizeof(float);
    if (CMBlockBufferCreateWithMemoryBlock(nullptr, bytes, {}, 0, bytes, 0, &block) != noErr ||
        CMBlockBufferReplaceDataBytes(samples.data(), block, 0, bytes) != noErr) {
        return nullptr;
    }
    CMSampleBufferRef sb;
    // The audio clock starts with the video's, sample-exact.
    const CMTime pts = CMTimeMake(kStartNs / (kHostTimescale / kAudioRate) + firstFrame, kAudioRate);
    if (CMAudioSampleBufferCreateWithPacketDescriptions(block, true, format, kAudioFrames, pts, nullptr, &sb) !=
        noErr) {
        return nullptr;
    }
    return sb;
}

int run(const Options& o) {
    std::shared_ptr<MediaEncoderProtocol> encoder;
    std::string finishLine;
    try {
        encoder = makeEncoder(o, finishLine);
    } catch (const ns::Error& e) {
        std::cerr << "media-synth: " << e.description() << "\n";
        return 1;
    }
    // Raw pictures may go to standard output: the reports go to standard error then.
    std::FILE* report = o.form == "bgra" && o.out == "-" ? stderr : stdout;
    std::mutex mutex;
    std::condition_variable cv;
    bool finished = false;
    ns::ErrorPtr finishError;
    std::set<std::string> reported; // file names
    encoder->onFragmentWritten = [&, report](const ns::URL& url, CMTime duration) {
        std::lock_guard lock(mutex);
        // MP4 files are reported without a duration.
        if (CMTIME_IS_VALID(duration)) {
            std::fprintf(report, "segment %s %s\n", url.path().c_str(),
                         shortestRoundTrip(CMTimeGetSeconds(duration)).c_str());
        } else {
            std::fprintf(report, "segment %s\n", url.path().c_str());
        }
        std::fflush(report);
        reported.insert(url.lastPathComponent());
        cv.notify_all();
    };
    encoder->onFinish = [&](ns::ErrorPtr error) {
        std::lock_guard lock(mutex);
        finished = true;
        finishError = std::move(error);
        cv.notify_all();
    };

    const UInt32 channels = o.mono ? 1 : 2;
    const AudioStreamBasicDescription asbd = testsupport::interleavedFloatPcm(kAudioRate, channels);
    CMAudioFormatDescriptionRef audioFormat;
    CMAudioFormatDescriptionCreate(&asbd, &audioFormat);

    VideoSource video(o.width, o.height);
    const std::int64_t totalFrames = std::llround(o.seconds * o.fps);
    const std::int64_t totalAudio = std::llround(o.seconds * kAudioRate);
    const std::int64_t frameNs = kHostTimescale / o.fps;
    const double beepLength = 0.1;
    auto beepAt = [&](double t) {
        if (o.beepEvery <= 0) {
            return false;
        }
        // Beeps start half a period in, so that none falls on the very first buffers.
        const double since = t - o.beepEvery * 0.5;
        return since >= 0 && std::fmod(since, o.beepEvery) < beepLength;
    };
    std::int64_t frame = 0;
    std::int64_t audioFrame = 0;
    std::vector<float> samples(std::size_t(kAudioFrames) * channels);
    while (frame < totalFrames || audioFrame < totalAudio) {
        const double videoTime = double(frame) / o.fps;
        const double audioTime = double(audioFrame) / kAudioRate;
        if (frame < totalFrames && (videoTime <= audioTime || audioFrame >= totalAudio)) {
            // A white frame where a beep starts: the frame whose interval holds the beep's first sample.
            bool white = false;
            if (o.beepEvery > 0) {
                const double k = std::ceil((videoTime - o.beepEvery * 0.5) / o.beepEvery - 1e-12);
                const double beepStart = o.beepEvery * 0.5 + std::max(0.0, k) * o.beepEvery;
                white = beepStart >= videoTime - 1e-9 && beepStart < videoTime + 1.0 / o.fps - 1e-9;
            }
            CVPixelBufferRef pb = video.frame(int(frame), white);
            if (auto sb = pb ? videoBuffer(pb, kStartNs + frame * kHostTimescale / o.fps, frameNs) : nullptr) {
                encoder->appendBuffer(sb);
            }
            ++frame;
        } else {
            for (int i = 0; i < kAudioFrames; ++i) {
                const double t = double(audioFrame + i) / kAudioRate;
                const double amplitude = beepAt(t) ? 0.8 : 0.02;
                const float v = float(amplitude * std::sin(2 * M_PI * 1000.0 * t));
                for (UInt32 c = 0; c < channels; ++c) {
                    samples[std::size_t(i) * channels + c] = v;
                }
            }
            if (auto sb = audioBuffer(audioFormat, samples, audioFrame)) {
                encoder->appendBuffer(sb);
            }
            audioFrame += kAudioFrames;
        }
    }
    encoder->stopWriting();
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return finished; });
    if (finishError) {
        std::fprintf(report, "finish error %s\n", finishError->description().c_str());
        std::cerr << "media-synth: the recording failed: " << finishError->description() << "\n";
        return 1;
    }
    if (o.form == "mp4") {
        // A segment finishing in the background may report after the end: wait for every file's report. The
        // bound is for a file that failed after the end was reported; it is then named below.
        auto allReported = [&] { return unreportedMp4(o.out, reported).empty(); };
        if (!cv.wait_for(lock, std::chrono::seconds(2), allReported)) {
            std::cerr << "media-synth: waiting up to 30 s for the last MP4 files to be finished\n";
            cv.wait_for(lock, std::chrono::seconds(28), allReported);
        }
        const std::vector<std::string> missing = unreportedMp4(o.out, reported);
        if (!missing.empty()) {
            std::cerr << "media-synth: " << missing.front() << " in " << o.out << " was not finished\n";
            return 1;
        }
    }
    // The end is claimed only for what is there: a recording too short for its first segment writes none.
    if (o.form != "bgra" && reported.empty()) {
        std::cerr << "media-synth: no segment was written: the recording ended before its first segment\n";
        return 1;
    }
    if (o.form == "hls" && !fs::is_regular_file(finishLine)) {
        std::cerr << "media-synth: the playlist " << finishLine << " was not written\n";
        return 1;
    }
    std::fprintf(report, "finish %s\n", finishLine.c_str());
    if (std::fflush(report) != 0 || std::ferror(report)) {
        std::cerr << "media-synth: cannot write the report lines\n";
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    try {
        return run(o);
    } catch (const std::exception& e) {
        // Whatever the platform throws (an allocation too large for the machine, say) ends with its reason.
        std::cerr << "media-synth: " << e.what() << "\n";
        return 1;
    }
}
