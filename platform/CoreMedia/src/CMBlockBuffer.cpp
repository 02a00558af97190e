/*
 * Builds byte buffers out of lists of pieces, where each piece is a run of bytes inside a
 * reference-counted memory block. Creating or appending by reference cuts the source's piece list
 * and shares its memory, so bytes are copied only for a contiguous copy or through the copy and
 * replace calls. The public functions first ask the test fault table, then check pointers and
 * ranges, and change a buffer or an out parameter after those checks have passed. Reads and writes
 * rely on one invariant: a buffer's length equals the sum of its pieces' lengths, so whatever adds
 * a piece must raise the length with it.
 */
#include "CMInternal.h"

#include <cstdlib>
#include <cstring>

// Runs when the last piece sharing the block goes away, which may be long after the buffer that
// created it. The callback gets the start and length of the whole block, not of the part a piece
// used. With neither an owned allocation nor a callback the memory is borrowed, and the caller
// must keep it alive.
CMMemoryBlock::~CMMemoryBlock() {
    if (owned) {
        std::free(data);
    } else if (release) {
        release(data, length);
    }
}

// Walks the pieces, turning the buffer offset into an offset within one piece. With pieces of 4
// and 6 bytes, offset 5 gives the second piece and 1. Offset 10, the end, gives null and leaves
// offsetInPiece unwritten.
const CMBlockBuffer::Piece* CMBlockBuffer::pieceAt(std::size_t offset, std::size_t& offsetInPiece) const {
    for (const Piece& piece : pieces) {
        if (offset < piece.length) {
            offsetInPiece = offset;
            return &piece;
        }
        offset -= piece.length;
    }
    return nullptr;
}

namespace {

// [offset, offset + length) lies inside a run of `total` bytes.
bool rangeFits(std::size_t offset, std::size_t length, std::size_t total) {
    // Comparing against total - offset avoids the sum offset + length, which could wrap around.
    // The first test must come first, since it keeps the subtraction from wrapping.
    return offset <= total && length <= total - offset;
}

// Tells a bad offset from a bad length. An offset equal to total passes with length 0, so an empty
// range at the very end is valid.
OSStatus checkRange(std::size_t offset, std::size_t length, std::size_t total) {
    if (offset > total) {
        return kCMBlockBufferBadOffsetParameterErr;
    }
    return length <= total - offset ? noErr : kCMBlockBufferBadLengthParameterErr;
}

// The pieces of `source` covering [offset, offset + length), sharing its memory.
std::vector<CMBlockBuffer::Piece> slice(const CMBlockBuffer& source, std::size_t offset, std::size_t length) {
    // Callers check the range first; a range past the end would just yield fewer bytes. With
    // pieces of 4 and 6 bytes, offset 2 and length 5 give two pieces: the last 2 bytes of the
    // first and the first 3 of the second.
    std::vector<CMBlockBuffer::Piece> result;
    for (const auto& piece : source.pieces) {
        if (length == 0) {
            break;
        }
        // An offset equal to the piece's length moves on to the next piece, so take is never 0 and
        // no empty piece is produced.
        if (offset >= piece.length) {
            offset -= piece.length;
            continue;
        }
        const std::size_t take = std::min(piece.length - offset, length);
        // Copying piece.memory adds a reference to the block, so the bytes outlive the source
        // buffer.
        result.push_back({piece.memory, piece.start + offset, take});
        // Later pieces are read from their first byte.
        offset = 0;
        length -= take;
    }
    return result;
}

// A null memoryBlock means allocate blockLength zeroed bytes, and the callback is then ignored. On
// failure the caller's callback has not been moved or called, so memory the caller passed in still
// belongs to the caller.
OSStatus makeMemoryPiece(void* memoryBlock, std::size_t blockLength, CMBlockBufferReleaseCallback& releaseCallback,
                         std::size_t offsetToData, std::size_t dataLength, CMBlockBuffer::Piece& piece) {
    if (blockLength == 0 || dataLength == 0) {
        return kCMBlockBufferBadLengthParameterErr;
    }
    if (const OSStatus status = checkRange(offsetToData, dataLength, blockLength); status != noErr) {
        return status;
    }
    auto memory = std::make_shared<CMMemoryBlock>();
    if (memoryBlock == nullptr) {
        memory->data = static_cast<std::uint8_t*>(std::calloc(1, blockLength));
        if (memory->data == nullptr) {
            return kCMBlockBufferBlockAllocationFailedErr;
        }
        memory->owned = true;
    } else {
        memory->data = static_cast<std::uint8_t*>(memoryBlock);
        memory->release = std::move(releaseCallback);
    }
    // The length of the whole block, which the release callback receives, while the piece below
    // covers just the requested part.
    memory->length = blockLength;
    piece = {memory, memory->data + offsetToData, dataLength};
    return noErr;
}

OSStatus checkReference(const CMBlockBufferRef& target, std::size_t offsetToData, std::size_t dataLength,
                        CMBlockBufferFlags flags) {
    if (!target) {
        return kCMBlockBufferBadPointerParameterErr;
    }
    // With the permit-empty flag a zero-length reference passes; slice then returns no pieces and
    // the length stays consistent at 0.
    if (dataLength == 0 && (flags & kCMBlockBufferPermitEmptyReferenceFlag) == 0) {
        return kCMBlockBufferBadLengthParameterErr;
    }
    return checkRange(offsetToData, dataLength, target->length);
}

} // namespace

OSStatus CMBlockBufferCreateEmpty(std::uint32_t subBlockCapacity, CMBlockBufferFlags,
                                  CMBlockBufferRef* blockBufferOut) {
    OSStatus status = noErr;
    // Asked before the arguments are looked at, so an armed failure wins over a bad-pointer error.
    if (cmTestFaults.take(CMTestCall::BlockBufferCreateEmpty, status)) {
        return status;
    }
    if (blockBufferOut == nullptr) {
        return kCMBlockBufferBadPointerParameterErr;
    }
    auto buffer = std::make_shared<CMBlockBuffer>();
    // Reserves room only; the buffer still starts with no pieces and length 0, and can grow past
    // this capacity.
    buffer->pieces.reserve(subBlockCapacity);
    *blockBufferOut = std::move(buffer);
    return noErr;
}

OSStatus CMBlockBufferCreateWithMemoryBlock(void* memoryBlock, std::size_t blockLength,
                                            CMBlockBufferReleaseCallback releaseCallback, std::size_t offsetToData,
                                            std::size_t dataLength, CMBlockBufferFlags,
                                            CMBlockBufferRef* blockBufferOut) {
    OSStatus status = noErr;
    if (cmTestFaults.take(CMTestCall::BlockBufferCreateWithMemoryBlock, status)) {
        return status;
    }
    if (blockBufferOut == nullptr) {
        return kCMBlockBufferBadPointerParameterErr;
    }
    CMBlockBuffer::Piece piece;
    status = makeMemoryPiece(memoryBlock, blockLength, releaseCallback, offsetToData, dataLength, piece);
    if (status != noErr) {
        return status;
    }
    auto buffer = std::make_shared<CMBlockBuffer>();
    buffer->length = piece.length;
    buffer->pieces.push_back(std::move(piece));
    *blockBufferOut = std::move(buffer);
    return noErr;
}

OSStatus CMBlockBufferCreateWithBufferReference(const CMBlockBufferRef& bufferReference, std::size_t offsetToData,
                                                std::size_t dataLength, CMBlockBufferFlags flags,
                                                CMBlockBufferRef* blockBufferOut) {
    OSStatus status = noErr;
    if (cmTestFaults.take(CMTestCall::BlockBufferCreateWithBufferReference, status)) {
        return status;
    }
    if (blockBufferOut == nullptr) {
        return kCMBlockBufferBadPointerParameterErr;
    }
    if ((status = checkReference(bufferReference, offsetToData, dataLength, flags)) != noErr) {
        return status;
    }
    auto buffer = std::make_shared<CMBlockBuffer>();
    // The piece list is a snapshot. Bytes replaced through either buffer show in both, but pieces
    // appended to the source later do not appear here.
    buffer->pieces = slice(*bufferReference, offsetToData, dataLength);
    buffer->length = dataLength;
    *blockBufferOut = std::move(buffer);
    return noErr;
}

OSStatus CMBlockBufferCreateContiguous(const CMBlockBufferRef& sourceBuffer, std::size_t offsetToData,
                                       std::size_t dataLength, CMBlockBufferFlags flags,
                                       CMBlockBufferRef* blockBufferOut) {
    OSStatus status = noErr;
    if (cmTestFaults.take(CMTestCall::BlockBufferCreateContiguous, status)) {
        return status;
    }
    if (blockBufferOut == nullptr || !sourceBuffer) {
        return kCMBlockBufferBadPointerParameterErr;
    }
    // Must precede the subtraction below, which would wrap for an offset past the end.
    if (offsetToData > sourceBuffer->length) {
        return kCMBlockBufferBadOffsetParameterErr;
    }
    // Zero means everything from the offset on: in a 10-byte buffer, offset 4 gives 6 bytes, and
    // offset 10 leaves nothing and reports an empty buffer.
    if (dataLength == 0) {
        dataLength = sourceBuffer->length - offsetToData;
        if (dataLength == 0) {
            return kCMBlockBufferEmptyBBufErr;
        }
    }
    if ((status = checkRange(offsetToData, dataLength, sourceBuffer->length)) != noErr) {
        return status;
    }
    auto buffer = std::make_shared<CMBlockBuffer>();
    buffer->length = dataLength;
    std::vector<CMBlockBuffer::Piece> pieces = slice(*sourceBuffer, offsetToData, dataLength);
    // A range inside one piece is already contiguous, so its memory is shared and not copied. A
    // caller that needs bytes of its own must pass the always-copy flag.
    if (pieces.size() == 1 && (flags & kCMBlockBufferAlwaysCopyDataFlag) == 0) {
        buffer->pieces = std::move(pieces);
    } else {
        CMBlockBuffer::Piece piece;
        CMBlockBufferReleaseCallback none;
        // The null pointer asks for a fresh owned block. The empty callback is a named variable
        // because the parameter is a non-const reference.
        if ((status = makeMemoryPiece(nullptr, dataLength, none, 0, dataLength, piece)) != noErr) {
            return status;
        }
        std::uint8_t* next = piece.start;
        for (const auto& source : pieces) {
            std::memcpy(next, source.start, source.length);
            next += source.length;
        }
        buffer->pieces.push_back(std::move(piece));
    }
    *blockBufferOut = std::move(buffer);
    return noErr;
}

OSStatus CMBlockBufferAppendMemoryBlock(const CMBlockBufferRef& theBuffer, void* memoryBlock, std::size_t blockLength,
                                        CMBlockBufferReleaseCallback releaseCallback, std::size_t offsetToData,
                                        std::size_t dataLength, CMBlockBufferFlags) {
    OSStatus status = noErr;
    if (cmTestFaults.take(CMTestCall::BlockBufferAppendMemoryBlock, status)) {
        return status;
    }
    if (!theBuffer) {
        return kCMBlockBufferBadPointerParameterErr;
    }
    CMBlockBuffer::Piece piece;
    if ((status = makeMemoryPiece(memoryBlock, blockLength, releaseCallback, offsetToData, dataLength, piece)) !=
        noErr) {
        return status;
    }
    // Reached after all checks, so a failed status leaves both length and pieces as they were.
    theBuffer->length += piece.length;
    theBuffer->pieces.push_back(std::move(piece));
    return noErr;
}

OSStatus CMBlockBufferAppendBufferReference(const CMBlockBufferRef& theBuffer, const CMBlockBufferRef& targetBBuf,
                                            std::size_t offsetToData, std::size_t dataLength,
                                            CMBlockBufferFlags flags) {
    OSStatus status = noErr;
    if (cmTestFaults.take(CMTestCall::BlockBufferAppendBufferReference, status)) {
        return status;
    }
    if (!theBuffer) {
        return kCMBlockBufferBadPointerParameterErr;
    }
    if ((status = checkReference(targetBBuf, offsetToData, dataLength, flags)) != noErr) {
        return status;
    }
    // Sliced before appending, so a buffer may append a range of itself.
    std::vector<CMBlockBuffer::Piece> pieces = slice(*targetBBuf, offsetToData, dataLength);
    theBuffer->pieces.insert(theBuffer->pieces.end(), pieces.begin(), pieces.end());
    theBuffer->length += dataLength;
    return noErr;
}

std::size_t CMBlockBufferGetDataLength(const CMBlockBufferRef& theBuffer) {
    // A null buffer reads as length 0, in line with the emptiness test below.
    return theBuffer ? theBuffer->length : 0;
}

Boolean CMBlockBufferIsEmpty(const CMBlockBufferRef& theBuffer) {
    return !theBuffer || theBuffer->length == 0;
}

Boolean CMBlockBufferIsRangeContiguous(const CMBlockBufferRef& theBuffer, std::size_t offset, std::size_t length) {
    if (!theBuffer || offset >= theBuffer->length) {
        return false;
    }
    // Zero again means up to the end of the buffer.
    if (length == 0) {
        length = theBuffer->length - offset;
    }
    std::size_t inPiece = 0;
    const auto* piece = theBuffer->pieceAt(offset, inPiece);
    // The whole range must lie in the piece holding its first byte. With pieces of 4 and 6 bytes,
    // offset 1 and length 3 pass but length 4 does not, even if the two pieces happen to be
    // neighbours in memory.
    return piece != nullptr && rangeFits(offset, length, theBuffer->length) && length <= piece->length - inPiece;
}

OSStatus CMBlockBufferGetDataPointer(const CMBlockBufferRef& theBuffer, std::size_t offset,
                                     std::size_t* lengthAtOffsetOut, std::size_t* totalLengthOut,
                                     char** dataPointerOut) {
    OSStatus status = noErr;
    if (cmTestFaults.take(CMTestCall::BlockBufferGetDataPointer, status)) {
        return status;
    }
    if (!theBuffer) {
        return kCMBlockBufferBadPointerParameterErr;
    }
    // Checked apart from the lookup, which would otherwise report an empty buffer as a bad offset.
    if (theBuffer->length == 0) {
        return kCMBlockBufferEmptyBBufErr;
    }
    std::size_t inPiece = 0;
    const auto* piece = theBuffer->pieceAt(offset, inPiece);
    if (piece == nullptr) {
        return kCMBlockBufferBadOffsetParameterErr;
    }
    // The bytes readable from the returned pointer, which can be fewer than remain in the buffer.
    // With pieces of 4 and 6 bytes, offset 5 gives 5 here and a total of 10, so a reader must ask
    // again at each piece's end.
    if (lengthAtOffsetOut != nullptr) {
        *lengthAtOffsetOut = piece->length - inPiece;
    }
    if (totalLengthOut != nullptr) {
        *totalLengthOut = theBuffer->length;
    }
    if (dataPointerOut != nullptr) {
        *dataPointerOut = reinterpret_cast<char*>(piece->start + inPiece);
    }
    return noErr;
}

namespace {

// Calls visit(pieceBytes, runLength, positionInRange) for each run of [offset, offset + length).
template <typename Visit>
void forEachRun(const CMBlockBuffer& buffer, std::size_t offset, std::size_t length, Visit visit) {
    // Counts from the start of the range, not of the buffer, so it indexes the caller's flat
    // memory directly. Offset 2 and length 5 over pieces of 4 and 6 bytes visit 2 bytes at
    // position 0, then 3 at position 2.
    std::size_t done = 0;
    for (const auto& piece : slice(buffer, offset, length)) {
        visit(piece.start, piece.length, done);
        done += piece.length;
    }
}

} // namespace

OSStatus CMBlockBufferCopyDataBytes(const CMBlockBufferRef& theSourceBuffer, std::size_t offsetToData,
                                    std::size_t dataLength, void* destination) {
    OSStatus status = noErr;
    if (cmTestFaults.take(CMTestCall::BlockBufferCopyDataBytes, status)) {
        return status;
    }
    // A null destination is accepted for 0 bytes, since no run is visited and memcpy is never
    // called.
    if (!theSourceBuffer || (destination == nullptr && dataLength > 0)) {
        return kCMBlockBufferBadPointerParameterErr;
    }
    if ((status = checkRange(offsetToData, dataLength, theSourceBuffer->length)) != noErr) {
        return status;
    }
    auto* out = static_cast<std::uint8_t*>(destination);
    forEachRun(*theSourceBuffer, offsetToData, dataLength,
               [out](std::uint8_t* run, std::size_t length, std::size_t at) { std::memcpy(out + at, run, length); });
    return noErr;
}

OSStatus CMBlockBufferReplaceDataBytes(const void* sourceBytes, const CMBlockBufferRef& destinationBuffer,
                                       std::size_t offsetIntoDestination, std::size_t dataLength) {
    OSStatus status = noErr;
    if (cmTestFaults.take(CMTestCall::BlockBufferReplaceDataBytes, status)) {
        return status;
    }
    if (!destinationBuffer || (sourceBytes == nullptr && dataLength > 0)) {
        return kCMBlockBufferBadPointerParameterErr;
    }
    if ((status = checkRange(offsetIntoDestination, dataLength, destinationBuffer->length)) != noErr) {
        return status;
    }
    const auto* in = static_cast<const std::uint8_t*>(sourceBytes);
    // Writes into the shared memory blocks, so the change shows in each buffer that refers to the
    // same bytes. memmove allows the source bytes to overlap the run being written.
    forEachRun(*destinationBuffer, offsetIntoDestination, dataLength,
               [in](std::uint8_t* run, std::size_t length, std::size_t at) { std::memmove(run, in + at, length); });
    return noErr;
}
