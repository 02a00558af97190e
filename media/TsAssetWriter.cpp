#include "media/TsAssetWriter.h"

#include "AVFoundation/AVAudioSettings.h"
#include "media/AacEncoderAudioToolbox.h"
#include "media/CMSampleBufferExtension.h"
#include "media/OvrelClientRecorderLogger.h"

#include <Foundation/NSError.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

using LogLevel = OvrelClientRecorderLogger::LogLevel;
using Status = avf::AVAssetWriterStatus;

namespace {

constexpr const char* kQueuePrefix = "com.ovrel.recorder";

// The fallback stands in both for a missing key and for a value that is not an integer.
std::int64_t integerSetting(const avf::SettingsDictionary& settings, std::string_view key, std::int64_t fallback) {
    const avf::SettingsValue* v = avf::settingsValue(settings, key);
    return v != nullptr && v->integer() ? *v->integer() : fallback;
}

// Stretches [first, last] so that it takes in [start, end]; unset bounds take them as they are.
void widen(std::optional<CMTime>& first, std::optional<CMTime>& last, CMTime start, CMTime end) {
    if (!first || CMTimeCompare(start, *first) < 0) {
        first = start;
    }
    if (!last || CMTimeCompare(end, *last) > 0) {
        last = end;
    }
}

} // namespace

TsAssetWriter::TsAssetWriter(const ns::URL& urlTs, std::optional<avf::SettingsDictionary> videoSettings,
                             const avf::SettingsDictionary& audioOutputSettings)
    : aacEncoder(std::make_unique<AacEncoderAudioToolbox>(
          integerSetting(audioOutputSettings, avf::AVSampleRateKey, 48000),
          integerSetting(audioOutputSettings, avf::AVNumberOfChannelsKey, 1),
          integerSetting(audioOutputSettings, avf::AVEncoderBitRateKey, 64000))),
      fileWriterTs(std::make_unique<FileWriter>(urlTs.path())),
      mediaQueue(std::make_shared<dispatch::DispatchQueue>(std::string(kQueuePrefix) + ".tsassetwriter.mediaqueue",
                                                           dispatch::QoS::userInteractive)),
      callbackQueue(std::make_shared<dispatch::DispatchQueue>(
          std::string(kQueuePrefix) + ".tsassetwriter.callbackqueue", dispatch::QoS::unspecified)) {
    if (videoSettings) {
        videoOutputSettings = std::move(*videoSettings);
    }
    // A missing frame rate counts as 30, and zero or less is raised to 1, so that the time scale
    // of the frame interval is not 0.
    const std::int64_t fps =
        std::max<std::int64_t>(1, H264Encoder::getConfiguration(videoOutputSettings).expectedFrameRate.value_or(30));
    // The upper bound keeps the cast to the 32-bit time scale in range.
    configuredFrameInterval = CMTimeMake(1, static_cast<CMTimeScale>(std::min<std::int64_t>(fps, 1'000'000)));
    // An AAC frame is 1024 samples.
    audioPacketDuration =
        CMTimeMake(1024, static_cast<CMTimeScale>(integerSetting(audioOutputSettings, avf::AVSampleRateKey, 48000)));
}

TsAssetWriter::~TsAssetWriter() = default;

avf::AVAssetWriterStatus TsAssetWriter::status() {
    MutexLock hold(mutexStatus);
    return _status;
}

ns::ErrorPtr TsAssetWriter::error() {
    MutexLock hold(mutexStatus);
    return _error;
}

void TsAssetWriter::startSession(CMTime atSourceTime) {
    // The owner passes the same origin with every buffer: the multiplexer has it already, and a queue hop per
    // buffer would wake the media queue for nothing.
    if (startTime && CMTimeCompare(*startTime, atSourceTime) == 0 && startTime->timescale == atSourceTime.timescale) {
        return;
    }
    startTime = atSourceTime;
    mediaQueue.queue()->async([self = shared_from_this(), atSourceTime] {
        self->mediaQueue.assertCurrent();
        self->tsMuxer.startSession(atSourceTime);
    });
}

void TsAssetWriter::setUrl(const ns::URL& url) {
    ns::LockGuard lock(newUrlMutex);
    // The request takes the count before the increment. The first gets sequence 0 and leaves 1, so
    // audio appended earlier carries 0 and may not open it, while audio appended later carries 1
    // and may.
    newUrl.push_back({url, fragmentsRequested++, std::nullopt});
}

bool TsAssetWriter::append(const CMSampleBufferRef& buffer) {
    const Status s = status();
    if (s == Status::completed || s == Status::failed || !startTime) {
        return false;
    }
    if (CMTimeCompare(CMSampleBufferGetPresentationTimeStamp(buffer), *startTime) < 0) {
        return false;
    }
    CMFormatDescriptionRef format = CMSampleBufferGetFormatDescription(buffer);
    if (!format) {
        return false;
    }
    const CMMediaType type = CMFormatDescriptionGetMediaType(format);
    if (type == kCMMediaType_Audio && CMFormatDescriptionGetMediaSubType(format) == kAudioFormatLinearPCM) {
        std::uint64_t requestsBefore = 0;
        {
            ns::LockGuard lock(newUrlMutex);
            requestsBefore = fragmentsRequested;
        }
        mediaQueue.queue()->async(
            [self = shared_from_this(), buffer, requestsBefore] { self->appendAudio(buffer, requestsBefore); });
        return true;
    }
    if (type == kCMMediaType_Video) {
        return appendVideo(buffer);
    }
    return false;
}

std::shared_ptr<H264Encoder> TsAssetWriter::createH264Encoder() {
    std::weak_ptr<TsAssetWriter> weak = weak_from_this();
    try {
        return std::make_shared<H264Encoder>(
            H264Encoder::getConfiguration(videoOutputSettings),
            [weak](std::vector<std::uint8_t> bytes, bool isKeyFrame, CMTime pts, CMTime duration) {
                auto self = weak.lock();
                if (!self) {
                    return;
                }
                self->mediaQueue.queue()->async([self, bytes = std::move(bytes), isKeyFrame, pts, duration]() mutable {
                    self->writeEncodedFrame(std::move(bytes), isKeyFrame, pts, duration);
                });
            });
    } catch (const ns::Error& e) {
        // Creation is tried again with every frame; the reason is logged once, not 30 times a second.
        if (!h264CreationErrorLogged) {
            h264CreationErrorLogged = true;
            OvrelClientRecorderLogger::log(LogLevel::error, "Could not create H264Encoder. Error: " + e.description(),
                                           "createH264Encoder()");
        }
        return nullptr;
    }
}

bool TsAssetWriter::appendVideo(const CMSampleBufferRef& buffer) {
    ns::LockGuard appendLock(appendMutex);
    // finishWriting may have completed the writer since append looked.
    if (status() == Status::completed || status() == Status::failed) {
        return false;
    }
    // This lock covers only the pointer, which finishWriting reads as well. Creation runs outside
    // it, and appendMutex already keeps two appends from each making an encoder.
    std::shared_ptr<H264Encoder> encoder;
    {
        ns::LockGuard lock(h264EncoderMutex);
        encoder = h264Encoder;
    }
    if (!encoder) {
        encoder = createH264Encoder();
        if (!encoder) {
            return false;
        }
        ns::LockGuard lock(h264EncoderMutex);
        h264Encoder = encoder;
    }
    CVImageBufferRef image = CMSampleBufferGetImageBuffer(buffer);
    if (!image) {
        return false;
    }
    // A pending fragment is only spent once the encoder really took the frame forced for it.
    const CMTime pts = CMSampleBufferGetPresentationTimeStamp(buffer);
    bool force = false;
    {
        ns::LockGuard lock(newUrlMutex);
        // One request without a key frame time is enough to force a key frame.
        force = std::any_of(newUrl.begin(), newUrl.end(), [](const auto& f) { return !f.keyFramePts; });
    }
    if (!encoder->encode(image, pts, CMSampleBufferGetDuration(buffer), force)) {
        return false;
    }
    if (force) {
        ns::LockGuard lock(newUrlMutex);
        // The list is searched again because it may have changed while the encoder ran without the
        // lock. Each forced frame resolves one request, the oldest: with two waiting, the first
        // frame taken serves the first and the next frame the second.
        auto it = std::find_if(newUrl.begin(), newUrl.end(), [](const auto& f) { return !f.keyFramePts; });
        if (it != newUrl.end()) {
            it->keyFramePts = pts;
        }
    }
    // Set only after a frame was taken; from here on audio no longer opens fragments.
    isVideoPresent.setWrappedValue(true);
    return true;
}

void TsAssetWriter::appendAudio(const CMSampleBufferRef& buffer, std::uint64_t requestsBefore) {
    mediaQueue.assertCurrent();
    if (status() == Status::failed) {
        return;
    }
    if (!fileWriterTs) {
        OvrelClientRecorderLogger::log(LogLevel::error, "No file set for TsAssetWriter", "appendAudio(_:)");
        return;
    }
    writeAudioPackets(aacEncoder->encodeSampleBuffer(buffer, true), true, requestsBefore);
}

void TsAssetWriter::writeAudioPackets(const std::vector<AacEncoderProtocol::Packet>& packets, bool mayRotate,
                                      std::uint64_t requestsBefore) {
    std::vector<std::uint8_t> bytes;
    std::optional<CMTime> first;
    std::optional<CMTime> end;
    for (auto& [packet, pts] : packets) {
        if (packet.empty()) {
            continue;
        }
        std::vector<std::uint8_t> ts = tsMuxer.writeAac(packet, pts);
        if (ts.empty()) {
            continue;
        }
        bytes.insert(bytes.end(), ts.begin(), ts.end());
        if (!first) {
            first = pts;
        }
        end = CMTimeAdd(pts, audioPacketDuration);
    }
    if (mayRotate && !rotateFragmentIfNecessary(false, true, kCMTimeInvalid, requestsBefore)) {
        return;
    }
    if (write(bytes) && first) {
        countMedia(*first, *end, false);
    }
}

void TsAssetWriter::writeEncodedFrame(std::vector<std::uint8_t> bytes, bool isKeyFrame, CMTime pts, CMTime duration) {
    mediaQueue.assertCurrent();
    if (status() == Status::failed) {
        return;
    }
    if (!fileWriterTs) {
        OvrelClientRecorderLogger::log(LogLevel::error, "No file set for TsAssetWriter", "appendVideo(_:)");
        return;
    }
    widen(fragmentFirstTimeStamp, fragmentLastTimeStamp, pts, CMTimeAdd(pts, duration));
    if (!rotateFragmentIfNecessary(true, isKeyFrame, pts, 0)) {
        return;
    }
    // A frame without a duration of its own lasts as long as the spacing to the one before, else 1/fps.
    CMTime interval = duration;
    if (!CMTIME_IS_NUMERIC(interval) || CMTimeCompare(interval, kCMTimeZero) <= 0) {
        interval = lastFramePts && CMTimeCompare(pts, *lastFramePts) > 0 ? CMTimeSubtract(pts, *lastFramePts)
                                                                         : configuredFrameInterval;
    }
    lastFramePts = pts;
    lastFrameInterval = interval;
    const std::vector<std::uint8_t> ts = tsMuxer.writeH264(bytes, pts);
    if (write(ts) && !ts.empty()) {
        countMedia(pts, CMTimeAdd(pts, interval), true);
    }
}

void TsAssetWriter::countMedia(CMTime start, CMTime end, bool video) {
    // This span describes what the file holds, apart from the span of frame times that
    // writeEncodedFrame widens before a change of file.
    widen(fragmentMediaStart, fragmentMediaEnd, start, end);
    fragmentHoldsVideo = fragmentHoldsVideo || video;
}

bool TsAssetWriter::rotateFragmentIfNecessary(bool isVideo, bool isKeyFrame, CMTime pts, std::uint64_t requestsBefore) {
    mediaQueue.assertCurrent();
    if (!isVideo && isVideoPresent.wrappedValue()) {
        return true;
    }
    if (isVideo && !isKeyFrame) {
        return true;
    }
    std::optional<ns::URL> next;
    {
        ns::LockGuard lock(newUrlMutex);
        if (newUrl.empty()) {
            return true;
        }
        // Video opens a fragment only with its own forced key frame or a later one, audio only with a buffer
        // appended after the request.
        const auto& front = newUrl.front();
        if (isVideo && (!front.keyFramePts || CMTimeCompare(pts, *front.keyFramePts) < 0)) {
            return true;
        }
        if (!isVideo && front.sequence >= requestsBefore) {
            return true;
        }
        next = front.url;
        newUrl.pop_front();
    }
    finishCurrentFragment();
    if (status() == Status::failed) {
        return false;
    }
    fileWriterTs = std::make_unique<FileWriter>(next->path());
    return true;
}

void TsAssetWriter::finishCurrentFragment() {
    mediaQueue.assertCurrent();
    if (!fileWriterTs) {
        return;
    }
    if (fragmentMediaEnd && status() != Status::failed && fileWriterTs->lostItsName()) {
        // Removed, or its folder was, while it was written: a report would name a file that is not there.
        setErrorAndFinishIfNecessary(
            std::make_shared<ns::NSError>(ns::NSError::posix(ENOENT, fileWriterTs->filePath())));
        forgetFragmentBounds();
        return;
    }
    CMTime duration = kCMTimeZero;
    if (fragmentFirstTimeStamp && fragmentLastTimeStamp) {
        duration = CMTimeSubtract(*fragmentLastTimeStamp, *fragmentFirstTimeStamp);
    }
    if (CMTimeCompare(duration, kCMTimeZero) > 0) {
        reportedEnd = *fragmentLastTimeStamp;
    } else if (fragmentMediaEnd) {
        // Media without a span of frames (a last fragment that holds only the key frame that opened it, whose
        // time the fragment before already counts, or audio alone) still counts, from where the earlier
        // durations end, so that the durations keep adding up to the media's length.
        const CMTime start = reportedEnd ? *reportedEnd : *fragmentMediaStart;
        duration = CMTimeSubtract(*fragmentMediaEnd, start);
        if (fragmentHoldsVideo && CMTimeCompare(duration, lastFrameInterval) < 0) {
            duration = lastFrameInterval; // never less than the frame it holds
        }
        if (CMTimeCompare(duration, kCMTimeZero) <= 0) {
            duration = CMTimeSubtract(*fragmentMediaEnd, *fragmentMediaStart);
        }
        reportedEnd = CMTimeAdd(start, duration);
    } else {
        removeFileIfNothingWritten();
    }
    const ns::URL url = ns::URL::fileURLWithPath(fileWriterTs->filePath());
    if (status() != Status::failed) {
        callbackQueue->async([self = shared_from_this(), url, duration] {
            if (self->onFragmentFinished) {
                self->onFragmentFinished(url, duration);
            }
        });
    }
    forgetFragmentBounds();
}

void TsAssetWriter::forgetFragmentBounds() {
    fragmentFirstTimeStamp.reset();
    fragmentLastTimeStamp.reset();
    fragmentMediaStart.reset();
    fragmentMediaEnd.reset();
    fragmentHoldsVideo = false;
}

void TsAssetWriter::removeFileIfNothingWritten() {
    mediaQueue.assertCurrent();
    // Only a file this writer opened, and only while no media of the fragment is in it (a failed first write was
    // cut off again): a fragment without media leaves no empty file behind.
    if (!fileWriterTs || !fileWriterTs->fileHandle() || fragmentMediaEnd) {
        return;
    }
    std::error_code ignored;
    const std::filesystem::path path(fileWriterTs->filePath());
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ignored)) &&
        std::filesystem::file_size(path, ignored) == 0) {
        std::filesystem::remove(path, ignored);
    }
}

bool TsAssetWriter::write(const std::vector<std::uint8_t>& bytes) {
    mediaQueue.assertCurrent();
    try {
        fileWriterTs->write(bytes);
    } catch (const ns::Error& e) {
        // The file's path joins what the failure says (its cause), so that the log names both.
        ns::UserInfo info = e.userInfo();
        info.emplace(ns::NSFilePathErrorKey, fileWriterTs->filePath());
        setErrorAndFinishIfNecessary(std::make_shared<ns::NSError>(e.domain(), e.code(), std::move(info)));
        return false;
    }
    MutexLock hold(mutexStatus);
    if (_status == Status::unknown) {
        _status = Status::writing;
    }
    return true;
}

void TsAssetWriter::setErrorAndFinishIfNecessary(const ns::ErrorPtr& error, bool logged) {
    if (logged) {
        OvrelClientRecorderLogger::log(LogLevel::error,
                                       "An error happened in TsAssetWriter. Error: " + error->description(),
                                       "setErrorAndFinishIfNecessary(error:)");
    }
    removeFileIfNothingWritten();
    // What is left of the current fragment was made by this writer and will never be reported.
    std::optional<std::string> unreported;
    if (fileWriterTs && fileWriterTs->fileHandle()) {
        std::error_code ignored;
        if (std::filesystem::exists(fileWriterTs->filePath(), ignored)) {
            unreported = fileWriterTs->filePath();
        }
    }
    // A failure while the work taken before finishWriting drains is still a failure: the last fragment is
    // broken and the end must say so.
    bool madeFailed = false;
    {
        MutexLock hold(mutexStatus);
        if (_status == Status::unknown || _status == Status::writing ||
            (_status == Status::completed && finishPending)) {
            _status = Status::failed;
            _error = error;
            _unreportedFragment = std::move(unreported);
            madeFailed = true;
        }
    }
    if (madeFailed) {
        // Nothing more is written: the file is closed, so that its space is free once the owner removes it.
        fileWriterTs.reset();
        callbackQueue->async([self = shared_from_this(), error] {
            if (self->onFinish) {
                self->onFinish(error);
            }
        });
    }
}

void TsAssetWriter::fail(ns::ErrorPtr error) {
    mediaQueue.queue()->async([self = shared_from_this(), error = std::move(error)] {
        self->mediaQueue.assertCurrent();
        self->setErrorAndFinishIfNecessary(error, false);
    });
}

std::optional<std::string> TsAssetWriter::unreportedFragment() {
    MutexLock hold(mutexStatus);
    return _unreportedFragment;
}

void TsAssetWriter::finishWriting() {
    std::shared_ptr<H264Encoder> encoder;
    {
        // Waits for a video append in progress; every later append sees the completed status.
        ns::LockGuard appendLock(appendMutex);
        {
            MutexLock hold(mutexStatus);
            if (_status != Status::unknown && _status != Status::writing) {
                return;
            }
            _status = Status::completed;
            finishPending = true;
        }
        ns::LockGuard lock(h264EncoderMutex);
        encoder = h264Encoder;
    }
    if (encoder) {
        encoder->flush();
    }
    mediaQueue.queue()->async([self = shared_from_this()] { self->finishOnMediaQueue(); });
}

void TsAssetWriter::finishOnMediaQueue() {
    mediaQueue.assertCurrent();
    // The encoder's last packets (the frames it still held) belong to the last fragment.
    if (status() != Status::failed && fileWriterTs) {
        writeAudioPackets(aacEncoder->flush(true), false, 0);
    }
    finishCurrentFragment();
    fileWriterTs.reset();
    bool ok = false;
    {
        MutexLock hold(mutexStatus);
        finishPending = false;
        ok = _status != Status::failed;
    }
    if (ok) {
        callbackQueue->async([self = shared_from_this()] {
            if (self->onFinish) {
                self->onFinish(nullptr);
            }
        });
    }
}
