#pragma once
// Writes encoded media into an MP4 file.
//
// Life cycle: create for a file URL, add the inputs, startWriting (opens the file, replacing one of that name),
// startSession at the source time that becomes time zero of the file, append through the inputs, then
// finishWriting (asynchronous) or cancelWriting. A session started before the first sample leaves that much
// empty time at the start of the track, kept as an edit list.
//
// A frame that would take the file beyond the process's file-size limit (RLIMIT_FSIZE, with the room the movie
// header needs) is not written: the writer completes the file with the frames before it, which stays playable,
// and takes no more; its status is then completed with error() the POSIX error EFBIG naming the file. Without a
// frame that fits, the writer fails with that error.
//
// status, error and outputURL may be read from any thread; the other operations belong to one caller at a time.

#include <AVFoundation/AVAssetWriterInput.h>
#include <AVFoundation/AVAssetWriterStatus.h>
#include <AVFoundation/AVError.h>
#include <AVFoundation/AVMediaFormat.h>
#include <AVFoundation/AVVideoSettings.h>
#include <CoreMedia/CoreMedia.h>
#include <Foundation/Error.h>
#include <Foundation/URL.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace avf {

using AVFileType = std::string;
inline const AVFileType AVFileTypeMPEG4 = "public.mpeg-4";

class AVAssetWriter {
public:
    using Status = AVAssetWriterStatus;

    // Throws an AVError for a URL that is not a file URL or a file type other than MPEG-4. Nothing touches the
    // disk before startWriting.
    AVAssetWriter(const ns::URL& outputURL, const AVFileType& fileType);
    ~AVAssetWriter();
    AVAssetWriter(const AVAssetWriter&) = delete;
    AVAssetWriter& operator=(const AVAssetWriter&) = delete;

    const ns::URL& outputURL() const;
    const AVFileType& outputFileType() const;

    // Puts the movie header before the media data, so that a reader can start before it has the whole file.
    bool shouldOptimizeForNetworkUse() const;
    void setShouldOptimizeForNetworkUse(bool optimize);

    // Whether the settings describe a track this writer can encode: video, H.264, positive width and height,
    // known compression properties of the right types.
    bool canApply(const std::optional<SettingsDictionary>& outputSettings, const AVMediaType& mediaType) const;
    // Before startWriting, one video input, not yet part of any writer, whose settings canApply.
    bool canAdd(const std::shared_ptr<AVAssetWriterInput>& input) const;
    // Throws ns::PlatformException (NSInvalidArgumentException) when canAdd is false.
    void add(const std::shared_ptr<AVAssetWriterInput>& input);

    // Sets up the encoder and opens the file. True with the status writing; false with the status failed and
    // the error set (also when the writer was not in the unknown status).
    bool startWriting();
    // Source time that becomes time zero of the file; samples are appended after it.
    void startSession(CMTime atSourceTime);
    // Encodes what is still queued, writes the movie header and closes the file; the status becomes completed
    // or failed. The handler runs afterwards on a worker thread, also when the writer was not writing (its status
    // is then left as it was). Several writers may finish at the same time.
    void finishWriting(std::function<void()> completionHandler);
    // Stops at once: the status becomes cancelled and a file this writer created is removed. Does nothing once
    // finishWriting was called or the writer has completed or failed.
    void cancelWriting();

    Status status() const;
    ns::ErrorPtr error() const;

private:
    std::shared_ptr<detail::AssetWriterCore> core_;
};

} // namespace avf
