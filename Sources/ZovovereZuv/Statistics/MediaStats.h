#pragma once
// Per-segment bookkeeping of the capture stack, for the log only: buffers taken and dropped per media kind,
// the processed audio's formats, sizes and timestamp continuity, and the spacing of video timestamps. Not
// locked: its owner holds a lock around every use.

#include "ZovovereZuv/AudioCMSampleBufferPTSChecker.h"
#include "ZovovereZuv/Histogram.h"
#include "ZovovereZuv/Statistics.h"

#include <HALAudioPlayThruRenderCallback/HALAudioPlayThruRenderCallback.h>

#include <CoreMedia/CoreMedia.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

class MediaStats {
public:
    explicit MediaStats(std::optional<std::string> name);

    // A buffer the encoder took.
    void processed(const CMSampleBufferRef& buffer);
    // A buffer dropped by the encoder or by the internal-audio pipeline; only counted.
    void dropped(const CMSampleBufferRef& buffer);
    // Starts a new segment's counts. The last video time and the audio continuity carry over, so spacing and
    // continuity are measured across segment boundaries.
    void reset();
    // The one-line summary; the play-through discards in it are those since the segment started.
    std::string log() const;

    std::map<std::string, std::int64_t> samplesDropped;
    std::map<std::string, std::int64_t> samplesProcessed;
    Statistics videoDeltaPtsMsStatistics{"videoDeltaPtsMs"};
    std::optional<CMTime> videoLastPts;
    Histogram<std::int64_t> audioSampleRateStatistics{"audioSampleRate"};
    Histogram<std::int64_t> audioNumberOfChannelsStatistics{"audioChannels"};
    Histogram<bool> audioInterleavenessStatistics{"audioInterleaveness"};
    Histogram<std::uint32_t> audioBitDepthStatistics{"audioBitDepth"};
    Histogram<std::string> audioDataType{"audioDataType"};
    Histogram<bool> audioPacknessStatistics{"audioPackness"};
    Statistics audioSampleDurationMsStatistics{"audioSampleDurationMs"};
    Statistics audioNumSamplesStatistics{"audioNumSamplesPerBuffer"};
    std::int64_t audioNumSamplesWrongPts = 0;
    AudioCMSampleBufferPTSChecker audioPtsChecker;
    std::optional<std::string> name;

private:
    void processedAudio(const CMSampleBufferRef& buffer);

    // Play-through discards are process totals: a segment shows the growth since its start. What the last line
    // showed becomes the next start, so discards between the line and the reset are not lost.
    PlayThroughDiscards discardsAtStart_;
    mutable std::optional<PlayThroughDiscards> discardsLogged_;
};
