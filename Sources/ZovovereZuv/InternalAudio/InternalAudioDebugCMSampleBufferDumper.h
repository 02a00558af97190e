#pragma once
// Writes the samples of chosen pipeline stages to raw files in a fresh folder on the Desktop: one file per
// channel buffer and stage, named <stage>_channel<i>_<rate>.raw, native-endian samples of the buffer's format.
// Used from one queue only (the internal-audio pipeline's).

#include <CoreMedia/CMSampleBuffer.h>
#include <Foundation/FileHandle.h>
#include <Foundation/URL.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class InternalAudioDebugCMSampleBufferDumper {
public:
    // Creates the folder "InternalAudio-<seconds since 2001>"; null when it cannot be made.
    static std::shared_ptr<InternalAudioDebugCMSampleBufferDumper> create();

    InternalAudioDebugCMSampleBufferDumper(const InternalAudioDebugCMSampleBufferDumper&) = delete;
    InternalAudioDebugCMSampleBufferDumper& operator=(const InternalAudioDebugCMSampleBufferDumper&) = delete;

    // Appends each channel buffer to its file of the stage; the files are made by the stage's first buffer,
    // for its channel count and rate.
    void dump(const CMSampleBufferRef& sampleBuffer, const std::string& prefix);

    // A new folder of that name on the Desktop, replacing any item there of the same name.
    static std::optional<ns::URL> createFolder(const std::string& name);

    const ns::URL& outputDir() const { return outputDir_; }

private:
    struct SampleBufferOutput {
        std::vector<std::shared_ptr<ns::FileHandle>> channelFiles;
    };

    explicit InternalAudioDebugCMSampleBufferDumper(ns::URL outputDir) : outputDir_(std::move(outputDir)) {}
    std::optional<SampleBufferOutput> makeOutput(UInt32 numChannels, long sampleRate, const std::string& prefix);

    ns::URL outputDir_;
    std::map<std::string, SampleBufferOutput> outputs_;
};
