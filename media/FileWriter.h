#pragma once
// A lazily opened, append-only file: the first non-empty write creates the file (replacing one of that name) and
// every later write appends. Writes go straight to the kernel, so a reader sees them as soon as write returns.
//
// A failed write leaves the file as it was before that write: bytes a partial write got out are cut off again,
// so later writes continue at a packet boundary. Should that cut fail, the file takes no further writes.
// Not thread-safe: each writer belongs to one serial queue.

#include <Foundation/FileHandle.h>
#include <Foundation/URL.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

class FileWriter {
public:
    explicit FileWriter(std::string filePath) : filePath_(std::move(filePath)) {}
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    // Throws the open error (the writer then keeps no handle and tries again next time), or the NSError with code
    // 0 that a failed write raised; the writer stays usable after a failed write.
    void write(std::span<const std::uint8_t> data);

    const std::shared_ptr<ns::FileHandle>& fileHandle() const { return fileHandle_; }
    // The open file has no name any more (it, or its folder, was removed): what it holds reaches nobody.
    // False while no file is open.
    bool lostItsName() const;
    const std::string& filePath() const { return filePath_; }
    ns::URL url() const { return ns::URL::fileURLWithPath(filePath_); }

private:
    void undoPartialWrite();

    std::shared_ptr<ns::FileHandle> fileHandle_;
    std::string filePath_;
    std::uint64_t goodLength_ = 0; // bytes of completed writes
    bool unusable_ = false;        // a partial write could not be cut off
};
