#pragma once
// Block buffers: a run of bytes made of one or more pieces of memory. A buffer either owns its memory, wraps
// memory with a release callback, or references ranges of other block buffers without copying; references keep
// the memory they point into alive, whatever happens to the buffer they were taken from.
//
// A block buffer is not locked: build it on one thread, then share it read-only (or write through
// CMBlockBufferReplaceDataBytes from one owner at a time).

#include <CoreMedia/CMBase.h>

#include <functional>
#include <memory>

constexpr OSStatus kCMBlockBufferNoErr = 0;
constexpr OSStatus kCMBlockBufferStructureAllocationFailedErr = -12700;
constexpr OSStatus kCMBlockBufferBlockAllocationFailedErr = -12701;
constexpr OSStatus kCMBlockBufferBadCustomBlockSourceErr = -12702;
constexpr OSStatus kCMBlockBufferBadOffsetParameterErr = -12703;
constexpr OSStatus kCMBlockBufferBadLengthParameterErr = -12704;
constexpr OSStatus kCMBlockBufferBadPointerParameterErr = -12705;
constexpr OSStatus kCMBlockBufferEmptyBBufErr = -12706;
constexpr OSStatus kCMBlockBufferUnallocatedBlockErr = -12707;
constexpr OSStatus kCMBlockBufferInsufficientSpaceErr = -12708;

using CMBlockBufferFlags = std::uint32_t;
constexpr CMBlockBufferFlags kCMBlockBufferAssureMemoryNowFlag = 1u << 0; // memory is always allocated at once
constexpr CMBlockBufferFlags kCMBlockBufferAlwaysCopyDataFlag = 1u << 1;
constexpr CMBlockBufferFlags kCMBlockBufferDontOptimizeDepthFlag = 1u << 2;
// Allows a reference of length 0 (otherwise a bad-length error).
constexpr CMBlockBufferFlags kCMBlockBufferPermitEmptyReferenceFlag = 1u << 3;

class CMBlockBuffer;
using CMBlockBufferRef = std::shared_ptr<CMBlockBuffer>;

// Frees memory the block buffer does not own; called once, when the last piece referring to it goes.
using CMBlockBufferReleaseCallback = std::function<void(void* memoryBlock, std::size_t blockLength)>;

// A buffer with no pieces yet (length 0), to be filled with appends.
OSStatus CMBlockBufferCreateEmpty(std::uint32_t subBlockCapacity, CMBlockBufferFlags flags,
                                  CMBlockBufferRef* blockBufferOut);

// One piece of blockLength bytes whose bytes [offsetToData, offsetToData + dataLength) are the buffer's data.
// memoryBlock null: we allocate the memory (zero-filled). Otherwise the memory is the caller's and stays valid
// until releaseCallback runs (an empty callback: the caller guarantees it outlives every reference). On failure
// the callback is not called.
OSStatus CMBlockBufferCreateWithMemoryBlock(void* memoryBlock, std::size_t blockLength,
                                            CMBlockBufferReleaseCallback releaseCallback, std::size_t offsetToData,
                                            std::size_t dataLength, CMBlockBufferFlags flags,
                                            CMBlockBufferRef* blockBufferOut);
// A buffer whose data is bytes [offsetToData, offsetToData + dataLength) of bufferReference.
OSStatus CMBlockBufferCreateWithBufferReference(const CMBlockBufferRef& bufferReference, std::size_t offsetToData,
                                                std::size_t dataLength, CMBlockBufferFlags flags,
                                                CMBlockBufferRef* blockBufferOut);
// One contiguous copy of a range of sourceBuffer; dataLength 0 means the rest from offsetToData. When the range is
// already contiguous and kCMBlockBufferAlwaysCopyDataFlag is clear, the result references it instead.
OSStatus CMBlockBufferCreateContiguous(const CMBlockBufferRef& sourceBuffer, std::size_t offsetToData,
                                       std::size_t dataLength, CMBlockBufferFlags flags,
                                       CMBlockBufferRef* blockBufferOut);

OSStatus CMBlockBufferAppendMemoryBlock(const CMBlockBufferRef& theBuffer, void* memoryBlock, std::size_t blockLength,
                                        CMBlockBufferReleaseCallback releaseCallback, std::size_t offsetToData,
                                        std::size_t dataLength, CMBlockBufferFlags flags);
OSStatus CMBlockBufferAppendBufferReference(const CMBlockBufferRef& theBuffer, const CMBlockBufferRef& targetBBuf,
                                            std::size_t offsetToData, std::size_t dataLength, CMBlockBufferFlags flags);

std::size_t CMBlockBufferGetDataLength(const CMBlockBufferRef& theBuffer);
Boolean CMBlockBufferIsEmpty(const CMBlockBufferRef& theBuffer);
Boolean CMBlockBufferIsRangeContiguous(const CMBlockBufferRef& theBuffer, std::size_t offset, std::size_t length);

// The address of the byte at offset, the bytes that follow it contiguously in the same piece (lengthAtOffsetOut)
// and the buffer's total length. Contiguous over the whole rest exactly when lengthAtOffset == total - offset.
// Any out pointer may be null. An offset at or past the end is kCMBlockBufferBadOffsetParameterErr.
OSStatus CMBlockBufferGetDataPointer(const CMBlockBufferRef& theBuffer, std::size_t offset,
                                     std::size_t* lengthAtOffsetOut, std::size_t* totalLengthOut,
                                     char** dataPointerOut);
// Copies the range out across pieces; a range past the end is refused and nothing is copied.
OSStatus CMBlockBufferCopyDataBytes(const CMBlockBufferRef& theSourceBuffer, std::size_t offsetToData,
                                    std::size_t dataLength, void* destination);
// Writes into the buffer's memory (shared with every buffer that references it).
OSStatus CMBlockBufferReplaceDataBytes(const void* sourceBytes, const CMBlockBufferRef& destinationBuffer,
                                       std::size_t offsetIntoDestination, std::size_t dataLength);
