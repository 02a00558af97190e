#pragma once
// Writing to a file through its descriptor, straight to the kernel (no buffering of our own).

#include "Foundation/URL.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace ns {

class FileHandle {
public:
    // Opens the file once for writing, creating it (mode 0644 before the umask) or truncating it.
    // Throws NSError (POSIX domain) when it cannot be opened.
    static std::shared_ptr<FileHandle> forWritingTo(const URL& url);

    explicit FileHandle(int fd) : fd_(fd) {}
    ~FileHandle();
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    // Writes everything (through short writes and interruptions). A failure raises PlatformException
    // named NSFileHandleOperationException; bytes written before the failure stay written and the position
    // stays after them.
    void write(std::span<const std::uint8_t> data);
    void write(std::string_view data);

    // Position of the next write. Throws NSError.
    std::uint64_t offsetInFile() const;
    // Cuts the file to the length and moves the position there. Throws NSError.
    void truncate(std::uint64_t length);
    void synchronize();
    void close();
    int fileDescriptor() const { return fd_; }

private:
    int fd_;
};

} // namespace ns
