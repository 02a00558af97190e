/*
 * Accumulates counts and distributions from sample buffers and renders them as one text line. A
 * buffer is first counted under its media kind; processed audio then goes on to format and
 * continuity checks, and processed video yields the gap to the video buffer before it. A segment
 * is the run of calls between two resets. Calling log and then reset matters for the discard
 * figures, because the totals saved by the first become the baseline taken by the second.
 */
#include "ZovovereZuv/MediaStats.h"

#include "ZovovereZuv/UInt32Extension.h"

#include <cmath>

namespace {

// "audio", "video", or the media type's four characters; a buffer without description counts as "void".
std::string kindKey(const CMSampleBufferRef& buffer) {
    const CMFormatDescriptionRef description = buffer ? CMSampleBufferGetFormatDescription(buffer) : nullptr;
    const CMMediaType type = description ? CMFormatDescriptionGetMediaType(description) : FourCC("void");
    if (type == kCMMediaType_Audio) {
        return "audio";
    }
    if (type == kCMMediaType_Video) {
        return "video";
    }
    // Other kinds get a key of their own, which the caller's ++ creates at zero on first sight.
    return toString(type);
}

// Returns 0 without a buffer or description, which matches neither audio nor video, so processed
// stops after counting.
CMMediaType mediaTypeOf(const CMSampleBufferRef& buffer) {
    const CMFormatDescriptionRef description = buffer ? CMSampleBufferGetFormatDescription(buffer) : nullptr;
    return description ? CMFormatDescriptionGetMediaType(description) : 0;
}

// The rate as a whole number of Hz, truncated; none when it has no such value (NaN, infinite, out of range).
std::optional<std::int64_t> wholeSampleRate(double rate) {
    // 2^63 itself is out of range; every double below it converts.
    if (!std::isfinite(rate) || rate >= 9223372036854775808.0 || rate < -9223372036854775808.0) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(rate);
}

} // namespace

MediaStats::MediaStats(std::optional<std::string> name) : name(std::move(name)) {
    // Seeds the zero counts and takes the current process-wide discard totals as baseline, so
    // earlier discards are not charged to this object.
    reset();
}

void MediaStats::processed(const CMSampleBufferRef& buffer) {
    ++samplesProcessed[kindKey(buffer)];
    const CMMediaType type = mediaTypeOf(buffer);
    if (type == kCMMediaType_Audio) {
        processedAudio(buffer);
    } else if (type == kCMMediaType_Video) {
        const CMTime pts = CMSampleBufferGetPresentationTimeStamp(buffer);
        if (videoLastPts) {
            // Timestamps 20/600 and 50/600 give 30/600 s, added as 50 ms. A timestamp that goes
            // backwards adds a negative value.
            videoDeltaPtsMsStatistics.add(CMTimeGetSeconds(CMTimeSubtract(pts, *videoLastPts)) * 1000);
        }
        videoLastPts = pts;
    }
}

void MediaStats::dropped(const CMSampleBufferRef& buffer) {
    ++samplesDropped[kindKey(buffer)];
}

void MediaStats::processedAudio(const CMSampleBufferRef& buffer) {
    const CMFormatDescriptionRef description = CMSampleBufferGetFormatDescription(buffer);
    const AudioStreamBasicDescription* asbd =
        description ? CMAudioFormatDescriptionGetStreamBasicDescription(description) : nullptr;
    if (asbd == nullptr) {
        return;
    }
    const std::optional<std::int64_t> rate = wholeSampleRate(asbd->mSampleRate);
    if (!rate) {
        // Leaves before any collector or the continuity check, so the expected start time stays as
        // the last usable buffer set it.
        return;
    }
    audioSampleRateStatistics.add(*rate);
    audioNumberOfChannelsStatistics.add(asbd->mChannelsPerFrame);
    audioSampleDurationMsStatistics.add(CMTimeGetSeconds(CMSampleBufferGetDuration(buffer)) * 1000);
    audioInterleavenessStatistics.add((asbd->mFormatFlags & kAudioFormatFlagIsNonInterleaved) == 0);
    audioPacknessStatistics.add((asbd->mFormatFlags & kAudioFormatFlagIsPacked) != 0);
    audioBitDepthStatistics.add(asbd->mBitsPerChannel);
    audioDataType.add((asbd->mFormatFlags & kAudioFormatFlagIsFloat) != 0 ? "Float" : "Integer");
    audioNumSamplesStatistics.add(static_cast<double>(CMSampleBufferGetNumSamples(buffer)));
    // The check also moves the expected time on, so it must run for each buffer that gets this
    // far, and once only.
    if (!audioPtsChecker.examine(buffer)) {
        ++audioNumSamplesWrongPts;
    }
}

void MediaStats::reset() {
    // Assigning whole maps removes keys such as "void" while audio and video stay listed at zero.
    samplesDropped = {{"audio", 0}, {"video", 0}};
    samplesProcessed = {{"audio", 0}, {"video", 0}};
    videoDeltaPtsMsStatistics.reset();
    audioSampleDurationMsStatistics.reset();
    audioNumSamplesStatistics.reset();
    audioSampleRateStatistics.removeAll();
    audioNumberOfChannelsStatistics.removeAll();
    audioInterleavenessStatistics.removeAll();
    audioBitDepthStatistics.removeAll();
    audioDataType.removeAll();
    audioPacknessStatistics.removeAll();
    audioNumSamplesWrongPts = 0;
    // With 2 blocks discarded at the last log and 3 now, the new segment starts from 2 and will
    // show 1.
    discardsAtStart_ = discardsLogged_.value_or(playThroughDiscardTotals());
    // Cleared so that a segment which logs nothing does not hand an outdated snapshot to the reset
    // after it.
    discardsLogged_.reset();
}

std::string MediaStats::log() const {
    std::string text = name.value_or("") + " [";
    for (const auto& [key, count] : samplesDropped) {
        text += key + "SamplesDropped: " + std::to_string(count) + ", ";
    }
    for (const auto& [key, count] : samplesProcessed) {
        text += key + "SamplesProcessed: " + std::to_string(count) + ", ";
    }
    for (const std::string& part :
         {videoDeltaPtsMsStatistics.log(), audioSampleRateStatistics.log(), audioNumberOfChannelsStatistics.log(),
          audioBitDepthStatistics.log(), audioDataType.log(), audioInterleavenessStatistics.log(),
          audioPacknessStatistics.log(), audioSampleDurationMsStatistics.log(), audioNumSamplesStatistics.log()}) {
        text += part + ", ";
    }
    const PlayThroughDiscards now = playThroughDiscardTotals();
    // Although const, this method writes state that reset reads, so it needs the owner's lock like
    // the other calls.
    discardsLogged_ = now;
    return text + "audioNumSamplesWrongPts: " + std::to_string(audioNumSamplesWrongPts) +
           ", playThroughDiscardedBlocks: " + std::to_string(now.blocks - discardsAtStart_.blocks) +
           ", playThroughDiscardedFrames: " + std::to_string(now.frames - discardsAtStart_.frames) + "]";
}
