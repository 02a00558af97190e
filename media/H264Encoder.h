#pragma once
// One compression session turning video frames into H.264 access units in Annex B form: parameter sets before
// every key frame, each NAL unit behind a 4-byte start code, no access unit delimiter.

#include "AVFoundation/AVVideoSettings.h"
#include "Foundation/Error.h"

#include <CoreMedia/CoreMedia.h>
#include <CoreVideo/CoreVideo.h>
#include <VideoToolbox/VideoToolbox.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class H264Encoder {
public:
    struct Configuration {
        std::int64_t width = 320;
        std::int64_t height = 240;
        std::optional<std::int64_t> bitrate;
        std::int64_t keyFrameInterval = 60;
        std::string profileAndLevel = std::string(kVTProfileLevel_H264_Main_AutoLevel);
        std::string scalingMode = std::string(kVTScalingMode_Normal);
        // Frames per second the rate control spreads the bit rate over; absent leaves the session's own guess.
        std::optional<std::int64_t> expectedFrameRate;
    };

    class StartupError : public ns::ErrorCopyable<StartupError> {
    public:
        enum class Case { failedToCreateSession, failedToSetProperties, failedToPrepareEncoder, unknownError };
        StartupError(Case c, std::int32_t status = 0) : case_(c), status_(status) {}
        Case errorCase() const { return case_; }
        std::int32_t status() const { return status_; }
        std::string description() const override;
        std::string domain() const override { return "OvrelClientRecorder.H264Encoder.StartupError"; }
        long code() const override { return static_cast<long>(case_); }

    private:
        Case case_;
        std::int32_t status_;
    };

    // (Annex B bytes, key frame, presentation time, duration), on the session's output thread.
    using Completion = std::function<void(std::vector<std::uint8_t>, bool, CMTime, CMTime)>;

    // Throws StartupError.
    H264Encoder(const Configuration& configuration, Completion completion);
    ~H264Encoder();
    H264Encoder(const H264Encoder&) = delete;
    H264Encoder& operator=(const H264Encoder&) = delete;

    bool encodeSampleBuffer(const CMSampleBufferRef& sampleBuffer, bool forceKeyFrame = false);
    bool encode(const CVImageBufferRef& imageBuffer, CMTime presentationTimeStamp, CMTime duration, bool forceKeyFrame);
    // Returns once every frame handed in so far has gone through the completion.
    void flush();

    static Configuration getConfiguration(const avf::SettingsDictionary& fromAVVideoOutputConfig);
    static std::optional<std::vector<std::uint8_t>> convertToAnnexBFormat(const CMSampleBufferRef& sampleBuffer);

private:
    static void callback(void* outputCallbackRefCon, void* sourceFrameRefCon, OSStatus status,
                         VTEncodeInfoFlags infoFlags, const CMSampleBufferRef& sampleBuffer);
    static bool isKeyFrame(const CMSampleBufferRef& sampleBuffer);
    static bool getH264ParametersInAnnexB(const CMSampleBufferRef& sampleBuffer, std::vector<std::uint8_t>& out);
    static bool encapsulateFrameInAnnexB(const CMSampleBufferRef& sampleBuffer, std::vector<std::uint8_t>& out);

    VTCompressionSessionRef session;
    Completion completion;
    std::int64_t keyFrameInterval;
    std::uint64_t frameNumber = 0;
};
