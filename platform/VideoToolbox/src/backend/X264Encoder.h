#pragma once
// libx264 behind the compression session: I420 or NV12 pictures in, access units of NAL units behind 4-byte
// big-endian lengths out, parameter sets kept apart for the format description.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct x264_t;

namespace vtbackend {

enum class Profile { Baseline, Main };

// Chosen so that 1920x1080 at 30 fps encodes in real time on two cores (see bench/h264).
inline constexpr const char* kX264Preset = "veryfast";
inline constexpr const char* kX264Tune = "zerolatency";
inline constexpr int kX264Threads = 2;
inline constexpr float kX264QualityFallbackCrf = 23.0f;

struct X264Config {
    int width = 0; // odd values are padded to the next even size
    int height = 0;
    int maxKeyFrameInterval = 0; // <= 0: no periodic key frames beyond the forced ones
    Profile profile = Profile::Main;
    std::int64_t averageBitRate = 0; // bits per second; <= 0: constant quality
    int threads = kX264Threads;
    double frameRate = 30; // the rate control's frame rate
};

enum class PictureFormat { I420, NV12 };

// Planes at the coded (even) size.
struct Picture {
    PictureFormat format = PictureFormat::I420;
    const std::uint8_t* plane[3] = {nullptr, nullptr, nullptr};
    int stride[3] = {0, 0, 0};
};

struct EncodedFrame {
    std::vector<std::uint8_t> data; // NAL units, each behind a 4-byte big-endian length
    bool keyFrame = false;
    std::uint64_t tag = 0; // the caller's tag of the picture it came from
};

class X264Encoder {
public:
    // Null with a reason in `error` when the settings are refused.
    static std::unique_ptr<X264Encoder> open(const X264Config& config, std::string& error);
    ~X264Encoder();
    X264Encoder(const X264Encoder&) = delete;
    X264Encoder& operator=(const X264Encoder&) = delete;

    int codedWidth() const { return codedWidth_; }
    int codedHeight() const { return codedHeight_; }
    const std::vector<std::uint8_t>& sps() const { return sps_; }
    const std::vector<std::uint8_t>& pps() const { return pps_; }

    // `tag` comes back with the frame. Appends any finished frame to `out` (at once: there is no delay); false
    // when the encoder failed.
    bool encode(const Picture& picture, std::uint64_t tag, bool forceKeyFrame, std::vector<EncodedFrame>& out);
    // Emits every frame still held inside the encoder.
    bool flush(std::vector<EncodedFrame>& out);
    int delayedFrames() const;

private:
    X264Encoder() = default;
    bool collect(int size, void* nals, int count, const void* pictureOut, std::vector<EncodedFrame>& out);

    x264_t* handle_ = nullptr;
    int codedWidth_ = 0;
    int codedHeight_ = 0;
    std::int64_t nextPts_ = 0;
    std::vector<std::uint8_t> sps_;
    std::vector<std::uint8_t> pps_;
};

} // namespace vtbackend
