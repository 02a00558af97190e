/*
 * Carries PCM buffers through the AAC encoder and the transport-stream multiplexer into the
 * current file. The public calls queue blocks on one serial queue, so the order of calls is the
 * order of effects: finishWriting for the old file must come before setUrl for the next, or it
 * closes the new one. Changing files replaces only the file writer. A failed write reaches the
 * owner through the handler, since append has returned by then.
 */
#include "ZovovereZuv/TsAssetWriterAudioOnly.h"

#include "AVFoundation/AVAudioSettings.h"
#include "ZovovereZuv/PrintWithPrepend.h"
#include "media/AacEncoderAudioToolbox.h"

#include <Foundation/Error.h>
#include <Foundation/NSError.h>

namespace {

// A key that is absent and a value that has no integer form both give the fallback, so settings
// without a channel count yield 1.
std::int64_t integerSetting(const avf::SettingsDictionary& settings, std::string_view key, std::int64_t fallback) {
    const avf::SettingsValue* v = avf::settingsValue(settings, key);
    return v != nullptr && v->integer() ? *v->integer() : fallback;
}

} // namespace

TsAssetWriterAudioOnly::TsAssetWriterAudioOnly(const ns::URL& urlTs, const avf::SettingsDictionary& audioOutputSettings)
    : aacEncoder(std::make_unique<AacEncoderAudioToolbox>(
          integerSetting(audioOutputSettings, avf::AVSampleRateKey, 48000),
          integerSetting(audioOutputSettings, avf::AVNumberOfChannelsKey, 1),
          integerSetting(audioOutputSettings, avf::AVEncoderBitRateKey, 64000))),
      fileWriterTs(std::make_unique<FileWriter>(urlTs.path())),
      writer(std::make_shared<dispatch::DispatchQueue>("ovrel.tsassetwriter.queue", dispatch::QoS::userInteractive)) {}

TsAssetWriterAudioOnly::~TsAssetWriterAudioOnly() = default;

bool TsAssetWriterAudioOnly::append(const CMSampleBufferRef& buffer) {
    CMFormatDescriptionRef format = CMSampleBufferGetFormatDescription(buffer);
    // The null check comes first because the media type and subtype are read from the format.
    if (!format || CMFormatDescriptionGetMediaType(format) != kCMMediaType_Audio ||
        CMFormatDescriptionGetMediaSubType(format) != kAudioFormatLinearPCM) {
        return false;
    }
    writer.queue()->async([self = shared_from_this(), buffer] {
        self->writer.assertCurrent();
        self->appendAudio(buffer);
    });
    // True means queued, not written: the block can still find no file set, or fail to write.
    return true;
}

void TsAssetWriterAudioOnly::setUrl(const ns::URL& url) {
    writer.queue()->async([self = shared_from_this(), url] {
        self->writer.assertCurrent();
        self->fileWriterTs = std::make_unique<FileWriter>(url.path());
    });
}

void TsAssetWriterAudioOnly::startSession(CMTime atSourceTime) {
    writer.queue()->async([self = shared_from_this(), atSourceTime] {
        self->writer.assertCurrent();
        self->tsMuxer.startSession(atSourceTime);
    });
}

void TsAssetWriterAudioOnly::finishWriting(std::function<void()> completionHandler, bool endOfStream) {
    writer.queue()->async([self = shared_from_this(), handler = std::move(completionHandler), endOfStream]() mutable {
        self->writer.assertCurrent();
        // Without an open file the flush is skipped, because writePackets dereferences the file
        // writer.
        if (endOfStream && self->fileWriterTs) {
            self->writePackets(self->aacEncoder->flush(true));
        }
        // The file is closed before the handler can run, so whoever it tells finds the file complete.
        self->fileWriterTs.reset();
        // Leaving the writer's queue lets a slow or blocking handler run without holding up audio
        // queued for the next file.
        dispatch::DispatchQueue::global()->async([handler = std::move(handler)] {
            if (handler) {
                handler();
            }
        });
    });
}

void TsAssetWriterAudioOnly::appendAudio(const CMSampleBufferRef& buffer) {
    if (!fileWriterTs) {
        printWithPrepend("No file set for TsAssetWriter", "appendAudio(_:)");
        return;
    }
    writePackets(aacEncoder->encodeSampleBuffer(buffer, true));
}

// Needs an open file, which both callers check. The packets of one call are joined into a single
// write, so a failure drops them together.
void TsAssetWriterAudioOnly::writePackets(const std::vector<AacEncoderProtocol::Packet>& packets) {
    std::vector<std::uint8_t> bytes;
    for (const auto& [packet, pts] : packets) {
        if (packet.empty()) {
            continue;
        }
        std::vector<std::uint8_t> ts = tsMuxer.writeAac(packet, pts);
        bytes.insert(bytes.end(), ts.begin(), ts.end());
    }
    try {
        // A failed write is cut back to the last whole write, so later packets start on a packet boundary.
        fileWriterTs->write(bytes);
    } catch (const ns::Error& error) {
        // The flag is not cleared by setUrl: after a failure in one file, later failures in any
        // file are neither logged nor passed on.
        if (writeFailed) {
            return;
        }
        writeFailed = true;
        // The file joins what the failure says (its cause), so that the log line names both.
        ns::UserInfo info = error.userInfo();
        info.emplace(ns::NSFilePathErrorKey, fileWriterTs->filePath());
        const ns::ErrorPtr failure = std::make_shared<ns::NSError>(error.domain(), error.code(), std::move(info));
        printWithPrepend("Error when writing ts data to disk. Error: " + failure->description(), "appendAudio(_:)");
        if (onWriteFailure) {
            onWriteFailure(failure);
        }
    }
}

void TsAssetWriterAudioOnly::setOnWriteFailure(std::function<void(const ns::ErrorPtr&)> handler) {
    writer.queue()->async([self = shared_from_this(), handler = std::move(handler)]() mutable {
        self->writer.assertCurrent();
        self->onWriteFailure = std::move(handler);
    });
}
