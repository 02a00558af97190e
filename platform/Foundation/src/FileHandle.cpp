/*
 * Owns a file descriptor and writes through it until it is closed. Writes and truncate share the
 * kernel's file position, so each write continues where the previous operation left it. A failed
 * write throws PlatformException, while the other failures that are reported throw NSError. close
 * sets the descriptor to -1, which turns later close calls, including the destructor's, into
 * no-ops.
 */
#include "Foundation/FileHandle.h"

#include "Foundation/NSError.h"
#include "Foundation/PlatformException.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ns {

std::shared_ptr<FileHandle> FileHandle::forWritingTo(const URL& url) {
    const std::string path = url.path();
    // One open that creates or truncates: no window between a check and the open.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        throw NSError::posix(errno, path);
    return std::make_shared<FileHandle>(fd);
}

FileHandle::~FileHandle() {
    close();
}

void FileHandle::write(std::span<const std::uint8_t> data) {
    const std::uint8_t* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        // A closed handle is treated as EBADF without a system call. Empty data never gets here,
        // so writing it succeeds even after close.
        const ssize_t n = fd_ < 0 ? -1 : ::write(fd_, p, left);
        if (n < 0) {
            const int err = fd_ < 0 ? EBADF : errno;
            if (err == EINTR)
                continue;
            const std::string reason = std::strerror(err);
            throw PlatformException(
                NSFileHandleOperationException,
                {{"NSFileHandleOperationExceptionReason", reason},
                 {"NSFileHandleOperationExceptionUnderlyingError", NSError::posix(err).description()}},
                reason);
        }
        // write may accept fewer bytes than asked: with 10 left and n = 4, the next pass sends the
        // remaining 6.
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void FileHandle::write(std::string_view data) {
    write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

std::uint64_t FileHandle::offsetInFile() const {
    const off_t at = ::lseek(fd_, 0, SEEK_CUR);
    if (at < 0)
        throw NSError::posix(errno);
    return static_cast<std::uint64_t>(at);
}

void FileHandle::truncate(std::uint64_t length) {
    // ftruncate doesn't move the file position, so the seek puts the next write at the new end.
    if (::ftruncate(fd_, static_cast<off_t>(length)) != 0 || ::lseek(fd_, static_cast<off_t>(length), SEEK_SET) < 0)
        throw NSError::posix(errno);
}

void FileHandle::synchronize() {
    // A closed handle is skipped quietly here, whereas offsetInFile and truncate throw on one.
    if (fd_ >= 0 && ::fsync(fd_) != 0)
        throw NSError::posix(errno);
}

void FileHandle::close() {
    if (fd_ >= 0) {
        ::close(fd_); // not retried on EINTR: the descriptor is gone either way on Linux
        fd_ = -1;
    }
}

} // namespace ns
