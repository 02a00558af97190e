// Drives the media encoders with synthetic captured input, as fast as they take it: BGRA frames of a moving
// pattern on the host clock (a white frame where each beep starts) and 48 kHz float audio of a quiet 1 kHz
// tone with loud beeps, in buffers of 1024 frames on contiguous timestamps.
//
//   media-synth --form hls|mp4 --out DIR --seconds S [--fps 30] [--size 1280x720] [--mono] [--beep-every SECONDS]
//               [--bitrate BPS]
//
// --form bgra writes the video frames raw to the file --out names ("-" for standard output) instead, so that
// another program can encode exactly the same pictures.

#include "ZovovereZuv/MediaEncoderVideoMp4AudioTs.h"
#include "media/HlsEncoder.h"
#include "media/MediaEncoderProtocol.h"

#include <Foundation/NSError.h>

#include <CoreMedia/CoreMedia.h>
#include <CoreVideo/CoreVideo.h>

#include <TestSupport/FloatPcm.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

namespace {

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
};

[[noreturn]] void usage(const std::string& why) {
    std::cerr << "media-synth: " << why << "\n"
              << "usage: media-synth --form hls|mp4|bgra --out DIR --seconds S [--fps 30] [--size 1280x720] [--mono]"
                 " [--beep-every SECONDS] [--bitrate BPS]\n";
    std::exit(2); // NOLINT(concurrency-mt-unsafe): only while the arguments are read, before any thread
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage("missing value for " + a);
            }
            return argv[++i];
        };
        try {
            if (a == "--form") {
                o.form = value();
            } else if (a == "--out") {
                o.out = value();
            } else if (a == "--seconds") {
                o.seconds = std::stod(value());
            } else if (a == "--fps") {
                o.fps = std::stoi(value());
            } else if (a == "--size") {
                std::string s = value();
                auto x = s.find('x');
                if (x == std::string::npos) {
                    usage("size must be WIDTHxHEIGHT");
                }
                o.width = std::stoi(s.substr(0, x));
                o.height = std::stoi(s.substr(x + 1));
            } else if (a == "--mono") {
                o.mono = true;
            } else if (a == "--beep-every") {
                std::string s = value();
                if (!s.empty() && s.back() == 's') {
                    s.pop_back();
                }
                o.beepEvery = std::stod(s);
            } else if (a == "--bitrate") {
                o.bitrate = std::stoll(value());
            } else {
                usage("unknown argument " + a);
            }
        } catch (const std::logic_error&) {
            usage("bad value for " + a);
        }
    }
    if (o.form.empty()) {
        usage("--form is required");
    }
    if (o.out.empty() || !(o.seconds > 0)) {
        usage("--out and a positive --seconds are required");
    }
    if (o.fps <= 0 || o.width <= 0 || o.height <= 0) {
        usage("--fps and --size must be positive");
    }
    return o;
}

// The raw pictures of every video buffer, one after the other; audio is dropped.
class RawVideoWriter : public MediaEncoderProtocol {
public:
    explicit RawVideoWriter(const std::string& path)
        : file_(path == "-" ? stdout : std::fopen(path.c_str(), "wb")), path_(path) {}
    ~RawVideoWriter() override {
        if (file_ != nullptr && file_ != stdout) {
            std::fclose(file_);
        }
    }
    bool appendBuffer(const CMSampleBufferRef& buffer) override {
        CVImageBufferRef image = CMSampleBufferGetImageBuffer(buffer);
        if (!image || file_ == nullptr || failed_) {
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
        for (std::size_t y = 0; y < CVPixelBufferGetHeight(image) && !failed_; ++y) {
            failed_ = std::fwrite(base + y * stride, 1, row, file_) != row;
        }
        CVPixelBufferUnlockBaseAddress(image, kCVPixelBufferLock_ReadOnly);
        return !failed_;
    }
    void stopWriting() override {
        failed_ = failed_ || file_ == nullptr || std::fflush(file_) != 0;
        if (onFinish) {
            onFinish(failed_ ? std::make_shared<ns::NSError>("NSPOSIXErrorDomain", EIO,
                                                             ns::UserInfo{{ns::NSFilePathErrorKey, path_}})
                             : nullptr);
        }
    }

private:
    std::FILE* file_;
    std::string path_;
    bool started_ = false;
    bool failed_ = false;
};

// The one place where --form picks the encoder. Null with a message for a form it does not know.
std::shared_ptr<MediaEncoderProtocol> makeEncoder(const Options& o, std::string& finishLine) {
    if (o.form == "hls") {
        std::filesystem::create_directories(o.out);
        const ns::URL playlist = ns::URL::fileURLWithPath(o.out).appendingPathComponent("playlist.m3u8");
        finishLine = playlist.path();
        return HlsEncoder::create(o.width, o.height, o.bitrate, o.fps, o.mono, playlist, 5.0);
    }
    if (o.form == "mp4") {
        // 0.mp4 beside 0.audio.ts, ...; no playlist is written.
        std::filesystem::create_directories(o.out);
        finishLine = o.out;
        const ns::URL playlist = ns::URL::fileURLWithPath(o.out).appendingPathComponent("playlist.m3u8");
        return std::make_shared<MediaEncoderVideoMp4AudioTs>(o.width, o.height, o.bitrate, o.fps, o.mono, playlist,
                                                             5.0);
    }
    if (o.form == "bgra") {
        finishLine = o.out;
        return std::make_shared<RawVideoWriter>(o.out);
    }
    return nullptr;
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

} // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    std::shared_ptr<MediaEncoderProtocol> encoder;
    std::string finishLine;
    try {
        encoder = makeEncoder(o, finishLine);
    } catch (const ns::Error& e) {
        std::cerr << "media-synth: " << e.description() << "\n";
        return 1;
    }
    if (!encoder) {
        usage("unsupported form " + o.form);
    }
    // Raw pictures may go to standard output: the reports go to standard error then.
    std::FILE* report = o.form == "bgra" && o.out == "-" ? stderr : stdout;
    std::mutex mutex;
    std::condition_variable cv;
    bool finished = false;
    ns::ErrorPtr finishError;
    int reports = 0;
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
        ++reports;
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
        return 1;
    }
    if (o.form == "mp4") {
        // A segment finishing in the background may report after the end: wait for every file's report.
        int files = 0;
        for (const auto& entry : std::filesystem::directory_iterator(o.out)) {
            files += entry.path().extension() == ".mp4" ? 1 : 0;
        }
        cv.wait_for(lock, std::chrono::seconds(30), [&] { return reports >= files; });
    }
    std::fprintf(report, "finish %s\n", finishLine.c_str());
    return 0;
}
