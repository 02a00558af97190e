#pragma once
// What the two segmented forms of recording (HlsEncoder, MediaEncoderVideoMp4AudioTs) share: the names of the
// segment files, the start, stop and end flags with the time origin, and the decision when the next segment is
// due. Each encoder holds one SegmentedEncoderCore as a field; what it writes and how it logs stay its own.
//
// Threads: the lock is the encoder's one recursive lock. appendBuffer and stopWriting run wholly under it; the
// fields it guards are touched nowhere else but in the encoder's constructor.

#include "Foundation/Error.h"
#include "Foundation/Locks.h"
#include "Foundation/NSError.h"
#include "Foundation/ThreadSafety.h"
#include "Foundation/URL.h"

#include <CoreMedia/CoreMedia.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace media {

// Settings under which a segmented encoder cannot work: no picture, or a split on every frame. Thrown by the
// encoders' create(); the domain names the encoder ("OvrelClientRecorder.HlsEncoder.ConfigurationError").
class SegmentedEncoderConfigurationError : public ns::ErrorCopyable<SegmentedEncoderConfigurationError> {
public:
    enum class Case { invalidSize, invalidFrameRate, invalidSegmentDuration };
    SegmentedEncoderConfigurationError(Case c, std::string value, std::string encoder)
        : case_(c), value_(std::move(value)), encoder_(std::move(encoder)) {}
    Case errorCase() const { return case_; }
    std::string description() const override;
    std::string domain() const override { return "OvrelClientRecorder." + encoder_ + ".ConfigurationError"; }
    long code() const override { return static_cast<long>(case_); }

private:
    Case case_;
    std::string value_;
    std::string encoder_;
};

// Throws SegmentedEncoderConfigurationError, naming `encoder`, for a size of 0 or less, a frame rate of 0 or
// less, or a segment duration that rounds to less than one second.
void checkSegmentedEncoderSettings(std::int64_t width, std::int64_t height, std::int64_t fps, double segmentDuration,
                                   const std::string& encoder);

// Another recording (another process) holds the output folder.
class OutputFolderInUseError : public ns::ErrorCopyable<OutputFolderInUseError> {
public:
    explicit OutputFolderInUseError(std::string directory) : directory_(std::move(directory)) {}
    std::string description() const override;
    std::string domain() const override { return "OvrelClientRecorder.OutputFolderInUseError"; }
    long code() const override { return 0; }
    ns::UserInfo userInfo() const override { return {{ns::NSFilePathErrorKey, directory_}}; }

private:
    std::string directory_;
};

// An advisory lock (flock) on a recording's output folder, held from the encoder's creation to its end, so that
// a second recorder process writing into the same folder is refused at its start instead of interleaving its
// files with the first one's. It is taken on the folder itself, so no file of its own appears there, and the
// kernel drops it with the process, so a folder left by a killed recorder stays usable. Within one process the
// folder is shared: the recording session makes a new recording wait for the old one's files there.
class OutputFolderLock {
public:
    // Throws OutputFolderInUseError when another process holds the folder. A folder that cannot be opened or
    // does not take the lock (not there yet, a file system without flock) is used without one, as before.
    explicit OutputFolderLock(const std::string& directory);
    ~OutputFolderLock();
    OutputFolderLock(const OutputFolderLock&) = delete;
    OutputFolderLock& operator=(const OutputFolderLock&) = delete;

    // Lets the folder go (once the recording has ended); from any thread, any number of times.
    void release();

    // The folder's identity (device and inode) while held.
    struct Key {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        auto operator<=>(const Key&) const = default;
    };

private:
    std::atomic<bool> held_{false};
    Key key_; // set before held_ is, read by the one release() that takes held_ back
};

// Source of segment URLs: the directory with the counter in decimal and the suffix appended ("0.ts", "1.ts", ...
// or "0", "1", ...); it never runs out.
struct URLIterator {
    std::int64_t counter = 0;
    ns::URL directory;
    std::string suffix;
    ns::URL next();
};

class SegmentedEncoderCore {
public:
    // Segments go into the directory of playlistUrl, named by `suffix`; the split threshold is segmentDuration
    // seconds at time scale 1 (rounded to whole seconds); a video buffer without a valid duration counts 1/fps s.
    // Takes the directory's OutputFolderLock (throws OutputFolderInUseError).
    SegmentedEncoderCore(const ns::URL& playlistUrl, std::string suffix, std::int64_t fps, double segmentDuration);

    mutable ns::RecursiveLock lock;

    // A buffer has been taken and onStart called.
    bool hasStarted OVREL_GUARDED_BY(lock) = false;
    // The writers' time origin: the presentation time at which the first writing session started.
    std::optional<CMTime> startTime OVREL_GUARDED_BY(lock);
    // The encoder has ended; every later buffer is refused.
    bool hasEnded OVREL_GUARDED_BY(lock) = false;
    // stopWriting has been called.
    bool stopping OVREL_GUARDED_BY(lock) = false;

    std::int64_t fps() const { return fps_; }

    // The output folder is held until the encoder reports its end: call right before onFinish.
    void releaseFolder() { folderLock.release(); }

    // The URL of the next segment.
    ns::URL nextSegmentUrl() OVREL_REQUIRES(lock) { return urlIterator.next(); }

    // The time origin for a buffer at `pts`: the kept start time, else `pts`.
    CMTime sessionOrigin(CMTime pts) const OVREL_REQUIRES(lock) { return startTime ? *startTime : pts; }

    // Counts one appended video buffer towards the split (its duration, or 1/fps s without a valid one). When the
    // video counted since the last split is now more than the segment duration (equal is not), the count starts
    // again from zero and the amount counted comes back: the next segment is due.
    std::optional<CMTime> countTowardsSplit(const CMSampleBufferRef& buffer) OVREL_REQUIRES(lock);

private:
    std::int64_t fps_ = 30;
    URLIterator urlIterator OVREL_GUARDED_BY(lock);
    OutputFolderLock folderLock;
    CMTime accumulatedSegmentDuration OVREL_GUARDED_BY(lock) = kCMTimeZero;
    CMTime segmentDuration = kCMTimeInvalid;
};

} // namespace media
