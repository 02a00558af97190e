#pragma once
// The audio of the MP4 form of recording: PCM buffers are encoded to AAC with ADTS headers, multiplexed into
// transport-stream packets and appended to the current "n.audio.ts". One encoder and one multiplexer serve the
// whole recording, so the AAC stream, the continuity counters and the time origin run on across files.
//
// Every operation only queues its work on the writer's serial queue and returns. Held by std::shared_ptr: the
// queued work keeps the writer alive until it has run.

#include "AVFoundation/AVVideoSettings.h"
#include "Foundation/DispatchQueue.h"
#include "Foundation/Error.h"
#include "Foundation/QueueRole.h"
#include "Foundation/ThreadSafety.h"
#include "Foundation/URL.h"
#include "media/AacEncoderProtocol.h"
#include "media/FileWriter.h"
#include "media/TsMuxer.h"

#include <CoreMedia/CoreMedia.h>

#include <functional>
#include <memory>

class TsAssetWriterAudioOnly : public std::enable_shared_from_this<TsAssetWriterAudioOnly> {
public:
    // Reads the sample rate (48000), channel count (1) and bit rate (64000) from the settings, defaults in
    // brackets. Throws AacEncoderAudioToolbox::ConfigurationError for values no AAC stream can carry. Nothing
    // touches the disk yet.
    TsAssetWriterAudioOnly(const ns::URL& urlTs, const avf::SettingsDictionary& audioOutputSettings);
    ~TsAssetWriterAudioOnly();
    TsAssetWriterAudioOnly(const TsAssetWriterAudioOnly&) = delete;
    TsAssetWriterAudioOnly& operator=(const TsAssetWriterAudioOnly&) = delete;

    // True when the buffer is uncompressed audio and was queued for writing; anything else is refused untouched.
    bool append(const CMSampleBufferRef& buffer);
    // The next file; it is created (or replaced) by its first non-empty write.
    void setUrl(const ns::URL& url);
    // The origin of the stream's time stamps.
    void startSession(CMTime atSourceTime);
    // Closes the current file once every write queued before has been done, then runs the handler on the global
    // queue. Audio queued after it and before the next setUrl is dropped. At the end of the stream the frames
    // the encoder still holds are written into the file first; the stream cannot go on after that.
    void finishWriting(std::function<void()> completionHandler, bool endOfStream = false);
    // The handler runs on the writer's queue at its first failed write, with the error (naming the file); the
    // failure is logged once. Audio queued before this call is written without it.
    void setOnWriteFailure(std::function<void(const ns::ErrorPtr&)> handler);

private:
    void appendAudio(const CMSampleBufferRef& buffer) OVREL_REQUIRES(writer);
    void writePackets(const std::vector<AacEncoderProtocol::Packet>& packets) OVREL_REQUIRES(writer);

    // Past the constructor, all of it is used on the writer's serial queue only (its role, writer).
    std::unique_ptr<AacEncoderProtocol> aacEncoder OVREL_GUARDED_BY(writer);
    media::TsMuxer tsMuxer OVREL_GUARDED_BY(writer);
    std::unique_ptr<FileWriter> fileWriterTs OVREL_GUARDED_BY(writer);
    dispatch::QueueRole writer;
    std::function<void(const ns::ErrorPtr&)> onWriteFailure OVREL_GUARDED_BY(writer);
    bool writeFailed OVREL_GUARDED_BY(writer) = false;
};
