/*
 * Saves audio from chosen stages as raw files that can be examined after a recording. create()
 * makes the folder once; dump() then appends each buffer's channel data to handles kept in a map
 * under the stage name, which makeOutput() opens when a name first appears. A stage whose files
 * could not be opened is not stored, so its next buffer tries again. Failed steps in dump() end
 * quietly, and the caller goes on with its buffer.
 */
#include "ZovovereZuv/InternalAudioDebugCMSampleBufferDumper.h"

#include "ZovovereZuv/AudioSampleBufferUtilities.h"

#include <Foundation/Describing.h>
#include <Foundation/FileManager.h>

#include <chrono>
#include <cmath>
#include <span>

namespace {

// The platform's reference date, 1 January 2001, in Unix time.
constexpr double kReferenceDateUnixSeconds = 978307200.0;

double secondsSinceReferenceDate() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(now).count() - kReferenceDateUnixSeconds;
}

} // namespace

std::shared_ptr<InternalAudioDebugCMSampleBufferDumper> InternalAudioDebugCMSampleBufferDumper::create() {
    auto folder = createFolder("InternalAudio-" + ns::describing(secondsSinceReferenceDate()));
    if (!folder) {
        return nullptr;
    }
    return std::shared_ptr<InternalAudioDebugCMSampleBufferDumper>(
        new InternalAudioDebugCMSampleBufferDumper(std::move(*folder)));
}

std::optional<ns::URL> InternalAudioDebugCMSampleBufferDumper::createFolder(const std::string& name) {
    const auto& files = ns::FileManager::defaultManager();
    const auto desktop = files.desktopDirectory();
    if (!desktop) {
        return std::nullopt;
    }
    const ns::URL folder = desktop->appendingPathComponent(name, true);
    try {
        // A leftover of the same name has to go before the create call, since its files would
        // otherwise stay or make the creation fail.
        files.removeItem(folder);
    } catch (...) {
        // Nothing there yet.
    }
    try {
        files.createDirectory(folder, false);
    } catch (...) {
        return std::nullopt;
    }
    return folder;
}

void InternalAudioDebugCMSampleBufferDumper::dump(const CMSampleBufferRef& sampleBuffer, const std::string& prefix) {
    const auto view = asAudioBufferList(sampleBuffer);
    if (!view) {
        return;
    }
    const auto buffers = view.value()->scopedABL().buffers();
    auto entry = outputs_.find(prefix);
    if (entry == outputs_.end()) {
        const AudioStreamBasicDescription* asbd =
            CMAudioFormatDescriptionGetStreamBasicDescription(CMSampleBufferGetFormatDescription(sampleBuffer));
        // Converting a NaN, an infinity or a value beyond the range of long is undefined, so such
        // rates are turned away before the cast below. A rate of 44100.0 becomes 44100 in the file
        // name.
        if (!asbd || !std::isfinite(asbd->mSampleRate) || std::fabs(asbd->mSampleRate) > 1e15) {
            return;
        }
        // The count is of buffers, not of channels: planar audio with three channels gets three
        // files, interleaved stereo gets one file holding both channels.
        auto output = makeOutput(static_cast<UInt32>(buffers.size()), static_cast<long>(asbd->mSampleRate), prefix);
        if (!output) {
            return;
        }
        entry = outputs_.emplace(prefix, std::move(*output)).first;
    }
    const auto& files = entry->second.channelFiles;
    // The first buffer fixed the number of files, so extra channels of a later buffer are dropped
    // and missing ones leave their files shorter.
    for (std::size_t i = 0; i < buffers.size() && i < files.size(); ++i) {
        if (!buffers[i].mData) {
            continue;
        }
        try {
            files[i]->write(std::span(static_cast<const std::uint8_t*>(buffers[i].mData), buffers[i].mDataByteSize));
        } catch (...) {
            // A full disk loses diagnostics, not the recording.
        }
    }
}

std::optional<InternalAudioDebugCMSampleBufferDumper::SampleBufferOutput>
InternalAudioDebugCMSampleBufferDumper::makeOutput(UInt32 numChannels, long sampleRate, const std::string& prefix) {
    const auto& files = ns::FileManager::defaultManager();
    SampleBufferOutput output;
    for (UInt32 i = 0; i < numChannels; ++i) {
        const ns::URL url = outputDir_.appendingPathComponent(prefix + "_channel" + std::to_string(i) + "_" +
                                                              std::to_string(sampleRate) + ".raw");
        // The file must exist before a handle can be opened for writing to it. One failure gives
        // up the whole stage, so dump() never gets a partly opened set.
        if (!files.createFile(url.path())) {
            return std::nullopt;
        }
        try {
            output.channelFiles.push_back(ns::FileHandle::forWritingTo(url));
        } catch (...) {
            return std::nullopt;
        }
    }
    return output;
}
