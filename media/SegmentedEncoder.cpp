#include "media/SegmentedEncoder.h"

#include "media/M3U8Generator.h"
#include "media/OvrelClientRecorderLogger.h"

#include "Foundation/Locks.h"
#include "Foundation/ThreadSafety.h"

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <map>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace media {

std::string SegmentedEncoderConfigurationError::description() const {
    // The names must stay in the order of Case, whose number is the index here.
    const char* names[] = {"invalidSize", "invalidFrameRate", "invalidSegmentDuration"};
    return ns::caseDescription(names[static_cast<int>(case_)], {"\"" + value_ + "\""});
}

void checkSegmentedEncoderSettings(std::int64_t width, std::int64_t height, std::int64_t fps, double segmentDuration,
                                   const std::string& encoder) {
    using Case = SegmentedEncoderConfigurationError::Case;
    if (width <= 0 || height <= 0) {
        throw SegmentedEncoderConfigurationError(Case::invalidSize,
                                                 std::to_string(width) + "x" + std::to_string(height), encoder);
    }
    if (fps <= 0) {
        throw SegmentedEncoderConfigurationError(Case::invalidFrameRate, std::to_string(fps), encoder);
    }
    // Written as a negation so that NaN, which fails the comparison, is refused too. 0.5 rounds to
    // 1 and passes; 0.4 rounds to 0 and throws.
    if (!(std::round(segmentDuration) >= 1.0)) {
        throw SegmentedEncoderConfigurationError(Case::invalidSegmentDuration, shortestRoundTrip(segmentDuration),
                                                 encoder);
    }
}

std::string OutputFolderInUseError::description() const {
    return ns::caseDescription("outputFolderInUse", {"\"" + directory_ + "\""});
}

namespace {

// The folders this process holds: the descriptor that carries the lock, and how many encoders share it.
struct HeldFolder {
    int fd = -1;
    int users = 0;
};
constinit ns::Lock heldFoldersMutex;
std::map<OutputFolderLock::Key, HeldFolder>& heldFolders() OVREL_REQUIRES(heldFoldersMutex) {
    static auto* folders = new std::map<OutputFolderLock::Key, HeldFolder>; // encoders may end during exit
    return *folders;
}

} // namespace

OutputFolderLock::OutputFolderLock(const std::string& directory) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return;
    }
    const Key key{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    ns::LockGuard guard(heldFoldersMutex);
    auto& folders = heldFolders();
    if (auto it = folders.find(key); it != folders.end()) {
        ::close(fd);
        ++it->second.users;
        key_ = key;
        held_.store(true);
        return;
    }
    int result;
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
        folders.emplace(key, HeldFolder{fd, 1});
        key_ = key;
        held_.store(true);
        return;
    }
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
        OvrelClientRecorderLogger::log(OvrelClientRecorderLogger::LogLevel::error,
                                       "The output folder is in use by another recording: " + directory,
                                       "OutputFolderLock(directory:)");
        throw OutputFolderInUseError(directory);
    }
}

OutputFolderLock::~OutputFolderLock() {
    release();
}

void OutputFolderLock::release() {
    if (!held_.exchange(false)) {
        return;
    }
    ns::LockGuard guard(heldFoldersMutex);
    auto& folders = heldFolders();
    auto it = folders.find(key_);
    if (it != folders.end() && --it->second.users == 0) {
        // Closing the folder's descriptor drops the lock.
        ::close(it->second.fd);
        folders.erase(it);
    }
}

ns::URL URLIterator::next() {
    return directory.appendingPathComponent(std::to_string(counter++) + suffix);
}

SegmentedEncoderCore::SegmentedEncoderCore(const ns::URL& playlistUrl, std::string suffix, std::int64_t fps,
                                           double segmentDuration)
    : fps_(fps), urlIterator{0, playlistUrl.deletingLastPathComponent(), std::move(suffix)},
      folderLock(playlistUrl.deletingLastPathComponent().path()),
      segmentDuration(CMTimeMakeWithSeconds(segmentDuration, 1)) {}

std::optional<CMTime> SegmentedEncoderCore::countTowardsSplit(const CMSampleBufferRef& buffer) {
    CMTime d = CMSampleBufferGetDuration(buffer);
    if (!CMTIME_IS_VALID(d)) {
        d = CMTimeMake(1, static_cast<CMTimeScale>(fps_));
    }
    accumulatedSegmentDuration = CMTimeAdd(accumulatedSegmentDuration, d);
    // With a threshold of 2 s at 30 fps, 60 buffers add up to exactly 2 s and give nothing; the
    // 61st makes 61/30 s and is returned.
    if (CMTimeCompare(accumulatedSegmentDuration, segmentDuration) <= 0) {
        return std::nullopt;
    }
    const CMTime counted = accumulatedSegmentDuration;
    accumulatedSegmentDuration = kCMTimeZero;
    return counted;
}

} // namespace media
