/*
 * Appends blocks of bytes to a file opened on first use. A completed write advances a length
 * counter; a failed one is rolled back to that counter before its error is thrown. Once a rollback
 * fails, further non-empty writes are refused.
 */
#include "media/FileWriter.h"

#include "media/PlatformExceptions.h"

#include <Foundation/PlatformException.h>

#include <sys/stat.h>

void FileWriter::write(std::span<const std::uint8_t> data) {
    if (data.empty()) {
        return;
    }
    if (!fileHandle_) {
        // One open that creates or truncates: no gap between creating the file and opening it.
        fileHandle_ = ns::FileHandle::forWritingTo(url());
        goodLength_ = 0;
    }
    if (unusable_) {
        throw ns::NSError(ns::NSFileHandleOperationException, 0,
                          {{ns::NSFilePathErrorKey, filePath_},
                           {"NSFileHandleOperationExceptionReason", "an earlier failed write could not be undone"}});
    }
    std::shared_ptr<const ns::NSError> error;
    if (PlatformExceptions::catchException([&] { fileHandle_->write(data); }, &error)) {
        goodLength_ += data.size();
        return;
    }
    undoPartialWrite();
    throw ns::NSError(*error);
}

void FileWriter::undoPartialWrite() {
    try {
        // With 376 good bytes and 100 more from the failed write, the offset is 476 and the file
        // is cut to 376.
        if (fileHandle_->offsetInFile() != goodLength_) {
            fileHandle_->truncate(goodLength_);
        }
    } catch (const ns::Error&) {
        unusable_ = true;
    }
}

bool FileWriter::lostItsName() const {
    // An unlinked file stays writable through its descriptor, so the link count is what reveals
    // the removal.
    struct stat st {};
    return fileHandle_ && ::fstat(fileHandle_->fileDescriptor(), &st) == 0 && st.st_nlink == 0;
}
