/*
 * Creates sample buffers, which tie media data or an image to a format, a sample count, timing and
 * sizes, and reads them back. Timing and sizes are each stored as no entry, one entry shared by
 * all samples, or one per sample; the creators enforce this and the getters index on the strength
 * of it. PCM data lives in one block with its planes back to back, a layout that the function
 * filling it from an audio buffer list and the one exposing it as such a list both follow. Data
 * may be attached after creation, but just once, and a separate flag says whether it is ready.
 * Armed test failures are returned ahead of argument checks.
 */
#include "CMInternal.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

// The stream description is tested here, so a true result allows callers to dereference it without
// another check.
bool isLinearPcm(const CMFormatDescriptionRef& desc) {
    return desc && desc->mediaType == kCMMediaType_Audio && desc->streamDescription &&
           desc->streamDescription->mFormatID == kAudioFormatLinearPCM;
}

// Planes of an audio format: one per channel when non-interleaved, else one.
std::size_t planeCount(const AudioStreamBasicDescription& asbd) {
    return (asbd.mFormatFlags & kAudioFormatFlagIsNonInterleaved) != 0 ? asbd.mChannelsPerFrame : 1;
}

// Bytes of one plane of numSamples frames; false on overflow.
bool planeBytes(const AudioStreamBasicDescription& asbd, CMItemCount numSamples, std::size_t& bytes) {
    return !__builtin_mul_overflow(std::size_t(numSamples), std::size_t(asbd.mBytesPerFrame), &bytes);
}

// mBytesPerFrame covers one plane. For 1024 frames at 4 bytes per frame, interleaved 16-bit stereo
// has 4096 bytes per plane and 4096 in total, while non-interleaved 32-bit stereo has 4096 per
// plane and 8192 in total.
bool audioBytes(const AudioStreamBasicDescription& asbd, CMItemCount numSamples, std::size_t& perPlane,
                std::size_t& total) {
    return planeBytes(asbd, numSamples, perPlane) && !__builtin_mul_overflow(perPlane, planeCount(asbd), &total);
}

// Entry counts must be 0, 1 or one per sample, with an array when there are entries.
OSStatus checkEntries(CMItemCount numSamples, CMItemCount entries, const void* array) {
    if (entries < 0 || (entries > 1 && entries != numSamples)) {
        return kCMSampleBufferError_InvalidEntryCount;
    }
    return entries > 0 && array == nullptr ? kCMSampleBufferError_RequiredParameterMissing : noErr;
}

// An entry of the single shared timing moved on by `index` sample durations.
CMTime advanced(const CMTime& time, const CMTime& duration, CMItemIndex index) {
    if (index == 0 || !CMTIME_IS_VALID(time)) {
        return time;
    }
    // The multiplier is a 32-bit integer, so a larger index gives an invalid time instead of a
    // wrapped one.
    if (index > INT32_MAX) {
        return kCMTimeInvalid;
    }
    return CMTimeAdd(time, CMTimeMultiply(duration, std::int32_t(index)));
}

// Earliest valid time among the entries, invalid when there is none.
template <typename Field> CMTime earliest(const std::vector<CMSampleTimingInfo>& timing, Field field) {
    CMTime best = kCMTimeInvalid;
    for (const auto& entry : timing) {
        const CMTime& time = entry.*field;
        if (CMTIME_IS_VALID(time) && (!CMTIME_IS_VALID(best) || CMTimeCompare(time, best) < 0)) {
            best = time;
        }
    }
    return best;
}

} // namespace

OSStatus CMSampleBufferCreate(const CMBlockBufferRef& dataBuffer, Boolean dataReady,
                              const CMFormatDescriptionRef& formatDescription, CMItemCount numSamples,
                              CMItemCount numSampleTimingEntries, const CMSampleTimingInfo* sampleTimingArray,
                              CMItemCount numSampleSizeEntries, const std::size_t* sampleSizeArray,
                              CMSampleBufferRef* sampleBufferOut) {
    OSStatus status = noErr;
    if (cmTestFaults.take(CMTestCall::SampleBufferCreate, status)) {
        return status;
    }
    if (sampleBufferOut == nullptr) {
        return kCMSampleBufferError_RequiredParameterMissing;
    }
    if (numSamples < 0) {
        return kCMSampleBufferError_InvalidEntryCount;
    }
    // The second check runs only if the first passed, and status keeps the code of the one that
    // failed. Both must pass before the arrays are read below.
    if ((status = checkEntries(numSamples, numSampleTimingEntries, sampleTimingArray)) != noErr ||
        (status = checkEntries(numSamples, numSampleSizeEntries, sampleSizeArray)) != noErr) {
        return status;
    }
    auto buffer = std::make_shared<CMSampleBuffer>();
    buffer->dataBuffer = dataBuffer;
    buffer->formatDescription = formatDescription;
    buffer->numSamples = numSamples;
    // A null array is possible only with a count of 0, thanks to checkEntries, and null plus 0 is
    // a valid empty range. The entries are copied; the data buffer and the format are shared
    // through their handles.
    buffer->timing.assign(sampleTimingArray, sampleTimingArray + numSampleTimingEntries);
    buffer->sizes.assign(sampleSizeArray, sampleSizeArray + numSampleSizeEntries);
    buffer->dataReady = dataReady != 0;
    *sampleBufferOut = std::move(buffer);
    return noErr;
}

// Wraps one image as exactly one sample with one timing entry. No size entry is stored, so the
// size getters return 0 or report that there are no sizes.
OSStatus CMSampleBufferCreateForImageBuffer(const CVImageBufferRef& imageBuffer, Boolean dataReady,
                                            const CMVideoFormatDescriptionRef& formatDescription,
                                            const CMSampleTimingInfo* sampleTiming,
                                            CMSampleBufferRef* sampleBufferOut) {
    OSStatus status = noErr;
    if (cmTestFaults.take(CMTestCall::SampleBufferCreateForImageBuffer, status)) {
        return status;
    }
    if (!imageBuffer || !formatDescription || sampleTiming == nullptr || sampleBufferOut == nullptr) {
        return kCMSampleBufferError_RequiredParameterMissing;
    }
    // Checks the media type alone; whether the format fits the image's size and pixel format can
    // be tested with CMVideoFormatDescriptionMatchesImageBuffer.
    if (formatDescription->mediaType != kCMMediaType_Video) {
        return kCMSampleBufferError_InvalidMediaFormat;
    }
    auto buffer = std::make_shared<CMSampleBuffer>();
    buffer->imageBuffer = imageBuffer;
    buffer->formatDescription = formatDescription;
    buffer->numSamples = 1;
    buffer->timing.push_back(*sampleTiming);
    buffer->dataReady = dataReady != 0;
    *sampleBufferOut = std::move(buffer);
    return noErr;
}

// Goes through the general image creator with the ready flag set, so a failure armed for that call
// applies here too.
OSStatus CMSampleBufferCreateReadyWithImageBuffer(const CVImageBufferRef& imageBuffer,
                                                  const CMVideoFormatDescriptionRef& formatDescription,
                                                  const CMSampleTimingInfo* sampleTiming,
                                                  CMSampleBufferRef* sampleBufferOut) {
    return CMSampleBufferCreateForImageBuffer(imageBuffer, true, formatDescription, sampleTiming, sampleBufferOut);
}

// Builds a PCM sample buffer in which one frame is one sample, then passes it to
// CMSampleBufferCreate with a single shared timing entry and a single shared size. A failure armed
// for that inner call is therefore returned from here as well.
OSStatus CMAudioSampleBufferCreateWithPacketDescriptions(const CMBlockBufferRef& dataBuffer, Boolean dataReady,
                                                         const CMFormatDescriptionRef& formatDescription,
                                                         CMItemCount numSamples, CMTime presentationTimeStamp,
                                                         const AudioStreamPacketDescription* packetDescriptions,
                                                         CMSampleBufferRef* sampleBufferOut) {
    OSStatus status = noErr;
    if (cmTestFaults.take(CMTestCall::AudioSampleBufferCreateWithPacketDescriptions, status)) {
        return status;
    }
    if (!formatDescription || sampleBufferOut == nullptr) {
        return kCMSampleBufferError_RequiredParameterMissing;
    }
    if (!isLinearPcm(formatDescription)) {
        return kCMSampleBufferError_InvalidMediaFormat;
    }
    // Frames of linear PCM have a constant size, so per-packet descriptions are refused. Negative
    // counts must be stopped here, before the byte computation casts the count to an unsigned
    // type.
    if (packetDescriptions != nullptr || numSamples < 0) {
        return kCMSampleBufferError_InvalidEntryCount;
    }
    const AudioStreamBasicDescription& asbd = *formatDescription->streamDescription;
    std::size_t perPlane = 0;
    std::size_t total = 0;
    if (!audioBytes(asbd, numSamples, perPlane, total)) {
        return kCMSampleBufferError_InvalidSampleData;
    }
    // The length is checked only when the data is said to be ready and is present. A buffer still
    // being filled, or to be attached later, passes; the audio buffer list getter checks the
    // length again before use.
    if (dataReady && dataBuffer && dataBuffer->length < total) {
        return kCMSampleBufferError_InvalidSampleData;
    }
    // One frame lasts 1/rate; a rate that is no usable timescale leaves the duration invalid.
    const double rate = asbd.mSampleRate;
    // A rate of 44100 gives a frame duration of 1/44100. Rates such as 44100.5, 0 or NaN give an
    // invalid duration, yet the buffer is still created. The finite and range tests come before
    // the conversion to a 32-bit timescale, which would be undefined for values that do not fit.
    const bool integralRate = std::isfinite(rate) && rate >= 1 && rate <= INT32_MAX && std::floor(rate) == rate;
    const CMSampleTimingInfo timing{integralRate ? CMTimeMake(1, CMTimeScale(rate)) : kCMTimeInvalid,
                                    presentationTimeStamp, kCMTimeInvalid};
    const std::size_t size = asbd.mBytesPerFrame;
    return CMSampleBufferCreate(dataBuffer, dataReady, formatDescription, numSamples, 1, &timing, 1, &size,
                                sampleBufferOut);
}

// Makes a second sample buffer with other timing over the same media. Format, block buffer and
// image are shared with the original, so changes to the bytes show in both.
OSStatus CMSampleBufferCreateCopyWithNewTiming(const CMSampleBufferRef& originalSBuf,
                                               CMItemCount numSampleTimingEntries,
                                               const CMSampleTimingInfo* sampleTimingArray,
                                               CMSampleBufferRef* sampleBufferOut) {
    OSStatus status = noErr;
    if (cmTestFaults.take(CMTestCall::SampleBufferCreateCopyWithNewTiming, status)) {
        return status;
    }
    if (!originalSBuf || sampleBufferOut == nullptr) {
        return kCMSampleBufferError_RequiredParameterMissing;
    }
    // The new entries are measured against the original's sample count, which the copy keeps: a
    // buffer of 5 samples takes 0, 1 or 5 entries. Passing 0 produces a copy without timing.
    if ((status = checkEntries(originalSBuf->numSamples, numSampleTimingEntries, sampleTimingArray)) != noErr) {
        return status;
    }
    auto copy = std::make_shared<CMSampleBuffer>();
    copy->formatDescription = originalSBuf->formatDescription;
    copy->dataBuffer = originalSBuf->dataBuffer;
    copy->imageBuffer = originalSBuf->imageBuffer;
    copy->numSamples = originalSBuf->numSamples;
    copy->timing.assign(sampleTimingArray, sampleTimingArray + numSampleTimingEntries);
    copy->sizes = originalSBuf->sizes;
    // Attachments are duplicated, not shared, so editing those of the copy leaves the original's
    // alone.
    if (originalSBuf->attachments) {
        copy->attachments = std::make_unique<CMSampleAttachmentsArray>(*originalSBuf->attachments);
    }
    // An atomic cannot be copied directly, so the flag is read once. The copy has a flag of its
    // own: marking the original ready later does not mark the copy.
    copy->dataReady = originalSBuf->dataReady.load();
    *sampleBufferOut = std::move(copy);
    return noErr;
}

// Attaches data to a buffer created without any. The ready flag is not touched, so the caller has
// to follow with CMSampleBufferSetDataReady if the flag was not already set.
OSStatus CMSampleBufferSetDataBuffer(const CMSampleBufferRef& sbuf, const CMBlockBufferRef& dataBuffer) {
    OSStatus status = noErr;
    if (cmTestFaults.take(CMTestCall::SampleBufferSetDataBuffer, status)) {
        return status;
    }
    if (!sbuf || !dataBuffer) {
        return kCMSampleBufferError_RequiredParameterMissing;
    }
    // Media can be set once only, and an image counts as media, so a sample buffer does not gain a
    // data buffer next to its image.
    if (sbuf->dataBuffer || sbuf->imageBuffer) {
        return kCMSampleBufferError_AlreadyHasDataBuffer;
    }
    sbuf->dataBuffer = dataBuffer;
    return noErr;
}

// Copies the PCM planes of the list into a new block and marks the buffer ready. The sample count
// and the format must already be set, since they determine the sizes the list has to match. The
// flags have no effect.
OSStatus CMSampleBufferSetDataBufferFromAudioBufferList(const CMSampleBufferRef& sbuf, CMSampleBufferFlags,
                                                        const AudioBufferList* bufferList) {
    OSStatus status = noErr;
    if (cmTestFaults.take(CMTestCall::SampleBufferSetDataBufferFromAudioBufferList, status)) {
        return status;
    }
    if (!sbuf || bufferList == nullptr) {
        return kCMSampleBufferError_RequiredParameterMissing;
    }
    if (sbuf->dataBuffer || sbuf->imageBuffer) {
        return kCMSampleBufferError_AlreadyHasDataBuffer;
    }
    if (!isLinearPcm(sbuf->formatDescription)) {
        return kCMSampleBufferError_InvalidMediaFormat;
    }
    const AudioStreamBasicDescription& asbd = *sbuf->formatDescription->streamDescription;
    std::size_t perPlane = 0;
    std::size_t total = 0;
    // audioBytes runs first and fills perPlane and total, which the rest of the function uses. The
    // list needs one buffer per plane: two for non-interleaved stereo, one for interleaved.
    if (!audioBytes(asbd, sbuf->numSamples, perPlane, total) || bufferList->mNumberBuffers != planeCount(asbd)) {
        return kCMSampleBufferError_InvalidSampleData;
    }
    // All buffers are checked before anything is allocated or copied. Sizes must match exactly,
    // since the copy below reads perPlane bytes from each; a null data pointer is accepted only if
    // there is nothing to read.
    for (UInt32 i = 0; i < bufferList->mNumberBuffers; ++i) {
        const AudioBuffer& buffer = bufferList->mBuffers[i];
        if (buffer.mDataByteSize != perPlane || (perPlane > 0 && buffer.mData == nullptr)) {
            return kCMSampleBufferError_InvalidSampleData;
        }
    }
    CMBlockBufferRef block;
    // Zero bytes take the other branch, which asks for an empty block, so a buffer with no samples
    // still goes through the same final steps.
    if (total > 0) {
        if ((status = CMBlockBufferCreateWithMemoryBlock(nullptr, total, nullptr, 0, total, 0, &block)) != noErr) {
            return status;
        }
        // Writing through the first piece's start assumes that the new block is one contiguous
        // region of total bytes. Plane i goes to offset i * perPlane, so with 4096-byte planes the
        // second channel starts at 4096.
        std::uint8_t* out = block->pieces.front().start;
        for (UInt32 i = 0; i < bufferList->mNumberBuffers; ++i) {
            std::memcpy(out + i * perPlane, bufferList->mBuffers[i].mData, perPlane);
        }
    } else if ((status = CMBlockBufferCreateEmpty(0, 0, &block)) != noErr) {
        return status;
    }
    // Reached only after the copy has succeeded, so any error above leaves the sample buffer
    // unchanged. The handle is stored before the flag, so a thread that sees the flag change to
    // true also finds the data buffer set.
    sbuf->dataBuffer = std::move(block);
    sbuf->dataReady = true;
    return noErr;
}

// Sets the flag without looking at the data, so it also succeeds on a buffer that has none.
// Nothing in this file sets the flag back to false.
OSStatus CMSampleBufferSetDataReady(const CMSampleBufferRef& sbuf) {
    if (!sbuf) {
        return kCMSampleBufferError_RequiredParameterMissing;
    }
    sbuf->dataReady = true;
    return noErr;
}

Boolean CMSampleBufferDataIsReady(const CMSampleBufferRef& sbuf) {
    return sbuf && sbuf->dataReady.load();
}

CMFormatDescriptionRef CMSampleBufferGetFormatDescription(const CMSampleBufferRef& sbuf) {
    return sbuf ? sbuf->formatDescription : nullptr;
}

// Returns a handle that shares ownership, so the block outlives the sample buffer if the caller
// keeps it. Null stands for a null buffer as well as for one without data, for example one holding
// an image.
CMBlockBufferRef CMSampleBufferGetDataBuffer(const CMSampleBufferRef& sbuf) {
    return sbuf ? sbuf->dataBuffer : nullptr;
}

CVImageBufferRef CMSampleBufferGetImageBuffer(const CMSampleBufferRef& sbuf) {
    return sbuf ? sbuf->imageBuffer : nullptr;
}

CMItemCount CMSampleBufferGetNumSamples(const CMSampleBufferRef& sbuf) {
    return sbuf ? sbuf->numSamples : 0;
}

// Gives the earliest presentation time, not the first stored one. With a single shared entry this
// is that entry's time, which belongs to sample 0.
CMTime CMSampleBufferGetPresentationTimeStamp(const CMSampleBufferRef& sbuf) {
    return sbuf ? earliest(sbuf->timing, &CMSampleTimingInfo::presentationTimeStamp) : kCMTimeInvalid;
}

CMTime CMSampleBufferGetDecodeTimeStamp(const CMSampleBufferRef& sbuf) {
    return sbuf ? earliest(sbuf->timing, &CMSampleTimingInfo::decodeTimeStamp) : kCMTimeInvalid;
}

CMTime CMSampleBufferGetDuration(const CMSampleBufferRef& sbuf) {
    if (!sbuf || sbuf->timing.empty()) {
        return kCMTimeInvalid;
    }
    // One entry holds the duration of each sample, so it is scaled by the count: 1024 samples of
    // 1/48000 last 1024/48000. With 0 or 1 samples the entry is returned as it is, and a count
    // beyond 32 bits gives an invalid time.
    if (sbuf->timing.size() == 1) {
        const CMTime& each = sbuf->timing.front().duration;
        if (sbuf->numSamples <= 1) {
            return each;
        }
        return sbuf->numSamples <= INT32_MAX ? CMTimeMultiply(each, std::int32_t(sbuf->numSamples)) : kCMTimeInvalid;
    }
    // With one entry per sample the durations may differ and are summed: 1/30, 1/30 and 2/30 give
    // 4/30. Gaps between presentation times do not count.
    CMTime total = kCMTimeZero;
    for (const auto& entry : sbuf->timing) {
        total = CMTimeAdd(total, entry.duration);
    }
    return total;
}

OSStatus CMSampleBufferGetSampleTimingInfo(const CMSampleBufferRef& sbuf, CMItemIndex sampleIndex,
                                           CMSampleTimingInfo* timingInfoOut) {
    OSStatus status = noErr;
    if (cmTestFaults.take(CMTestCall::SampleBufferGetSampleTimingInfo, status)) {
        return status;
    }
    if (!sbuf || timingInfoOut == nullptr) {
        return kCMSampleBufferError_RequiredParameterMissing;
    }
    if (sbuf->timing.empty()) {
        return kCMSampleBufferError_BufferHasNoSampleTimingInfo;
    }
    // Differs from the sample count only when there are 0 samples and one timing entry; index 0 is
    // then still accepted.
    const CMItemCount samples = std::max<CMItemCount>(sbuf->numSamples, CMItemCount(sbuf->timing.size()));
    if (sampleIndex < 0 || sampleIndex >= samples) {
        return kCMSampleBufferError_SampleIndexOutOfRange;
    }
    // More than one entry means one per sample, so the range check above also keeps this index
    // inside the vector.
    if (sbuf->timing.size() > 1) {
        *timingInfoOut = sbuf->timing[std::size_t(sampleIndex)];
        return noErr;
    }
    // A single entry describes sample 0, and both time stamps are moved on by the index. The
    // duration is the same for all samples.
    const CMSampleTimingInfo& shared = sbuf->timing.front();
    *timingInfoOut = {shared.duration, advanced(shared.presentationTimeStamp, shared.duration, sampleIndex),
                      advanced(shared.decodeTimeStamp, shared.duration, sampleIndex)};
    return noErr;
}

// Returns the entries as stored, without expanding a shared one: 1024 PCM frames with one timing
// entry report that 1 entry is needed. Use CMSampleBufferGetSampleTimingInfo for the time of a
// single sample.
OSStatus CMSampleBufferGetSampleTimingInfoArray(const CMSampleBufferRef& sbuf, CMItemCount numSampleTimingEntries,
                                                CMSampleTimingInfo* timingArrayOut, CMItemCount* entriesNeededOut) {
    OSStatus status = noErr;
    if (cmTestFaults.take(CMTestCall::SampleBufferGetSampleTimingInfoArray, status)) {
        return status;
    }
    if (!sbuf) {
        return kCMSampleBufferError_RequiredParameterMissing;
    }
    // Written ahead of the remaining checks, so the caller learns the needed count even when the
    // call ends in an error for missing timing or a short array. A call with a null array is a
    // plain size query and succeeds.
    if (entriesNeededOut != nullptr) {
        *entriesNeededOut = CMItemCount(sbuf->timing.size());
    }
    if (sbuf->timing.empty()) {
        return kCMSampleBufferError_BufferHasNoSampleTimingInfo;
    }
    if (timingArrayOut == nullptr) {
        return noErr;
    }
    if (numSampleTimingEntries < CMItemCount(sbuf->timing.size())) {
        return kCMSampleBufferError_ArrayTooSmall;
    }
    std::copy(sbuf->timing.begin(), sbuf->timing.end(), timingArrayOut);
    return noErr;
}

// Follows the same protocol as the timing array: the needed count is written first, a null array
// asks for the count alone, and a shared size is returned as one entry.
OSStatus CMSampleBufferGetSampleSizeArray(const CMSampleBufferRef& sbuf, CMItemCount sizeArrayEntries,
                                          std::size_t* sizeArrayOut, CMItemCount* sizeArrayEntriesNeededOut) {
    OSStatus status = noErr;
    if (cmTestFaults.take(CMTestCall::SampleBufferGetSampleSizeArray, status)) {
        return status;
    }
    if (!sbuf) {
        return kCMSampleBufferError_RequiredParameterMissing;
    }
    if (sizeArrayEntriesNeededOut != nullptr) {
        *sizeArrayEntriesNeededOut = CMItemCount(sbuf->sizes.size());
    }
    if (sbuf->sizes.empty()) {
        return kCMSampleBufferError_BufferHasNoSampleSizes;
    }
    if (sizeArrayOut == nullptr) {
        return noErr;
    }
    if (sizeArrayEntries < CMItemCount(sbuf->sizes.size())) {
        return kCMSampleBufferError_ArrayTooSmall;
    }
    std::copy(sbuf->sizes.begin(), sbuf->sizes.end(), sizeArrayOut);
    return noErr;
}

std::size_t CMSampleBufferGetSampleSize(const CMSampleBufferRef& sbuf, CMItemIndex sampleIndex) {
    // The upper limit is at least 1, so a buffer with 0 samples and one size entry still answers
    // for index 0. A result of 0 can mean a bad index or missing sizes as well as an empty sample.
    if (!sbuf || sbuf->sizes.empty() || sampleIndex < 0 || sampleIndex >= std::max<CMItemCount>(sbuf->numSamples, 1)) {
        return 0;
    }
    return sbuf->sizes.size() == 1 ? sbuf->sizes.front() : sbuf->sizes[std::size_t(sampleIndex)];
}

std::size_t CMSampleBufferGetTotalSampleSize(const CMSampleBufferRef& sbuf) {
    if (!sbuf || sbuf->sizes.empty()) {
        return 0;
    }
    // A shared size is multiplied by the sample count: 1024 samples of 4 bytes give 4096. A count
    // of 0 is treated as 1, in line with CMSampleBufferGetSampleSize.
    if (sbuf->sizes.size() == 1) {
        return sbuf->sizes.front() * std::size_t(std::max<CMItemCount>(sbuf->numSamples, 1));
    }
    std::size_t total = 0;
    for (const std::size_t size : sbuf->sizes) {
        total += size;
    }
    return total;
}

// The array belongs to the sample buffer, so the returned pointer must not be freed or used after
// the buffer is gone. Null means there is no buffer, or no attachments exist and creating them was
// not requested.
CMSampleAttachmentsArray* CMSampleBufferGetSampleAttachmentsArray(const CMSampleBufferRef& sbuf,
                                                                  Boolean createIfNecessary) {
    if (!sbuf) {
        return nullptr;
    }
    if (!sbuf->attachments && createIfNecessary) {
        // Built on first request and sized by the sample count; later calls return the same array.
        sbuf->attachments = std::make_unique<CMSampleAttachmentsArray>(std::size_t(sbuf->numSamples));
    }
    return sbuf->attachments.get();
}

// Describes the PCM data as an audio buffer list without copying where possible. Callers usually
// call twice: first with a null list to learn its size, then with storage of that size.
OSStatus CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer(const CMSampleBufferRef& sbuf,
                                                                 std::size_t* bufferListSizeNeededOut,
                                                                 AudioBufferList* bufferListOut,
                                                                 std::size_t bufferListSize, CMSampleBufferFlags flags,
                                                                 CMBlockBufferRef* blockBufferOut) {
    OSStatus status = noErr;
    if (cmTestFaults.take(CMTestCall::SampleBufferGetAudioBufferListWithRetainedBlockBuffer, status)) {
        return status;
    }
    if (!sbuf) {
        return kCMSampleBufferError_RequiredParameterMissing;
    }
    if (CMFormatDescriptionGetMediaType(sbuf->formatDescription) != kCMMediaType_Audio) {
        return kCMSampleBufferError_InvalidMediaTypeForOperation;
    }
    if (!isLinearPcm(sbuf->formatDescription)) {
        return kCMSampleBufferError_InvalidMediaFormat;
    }
    const AudioStreamBasicDescription& asbd = *sbuf->formatDescription->streamDescription;
    const std::size_t planes = planeCount(asbd);
    const std::size_t listSize = audioBufferListSize(UInt32(planes));
    // The size is reported before the readiness checks, so it can be queried while the data is
    // still pending.
    if (bufferListSizeNeededOut != nullptr) {
        *bufferListSizeNeededOut = listSize;
    }
    if (bufferListOut == nullptr) {
        return noErr;
    }
    if (bufferListSize < listSize) {
        return kCMSampleBufferError_ArrayTooSmall;
    }
    // The list holds raw pointers into the block, so the caller must take the block handle that
    // keeps that memory alive.
    if (blockBufferOut == nullptr) {
        return kCMSampleBufferError_RequiredParameterMissing;
    }
    if (!sbuf->dataReady || !sbuf->dataBuffer) {
        return kCMSampleBufferError_BufferNotReady;
    }
    std::size_t perPlane = 0;
    std::size_t total = 0;
    // The per-plane size has to fit the 32-bit mDataByteSize field. The length is checked here
    // because data attached through CMSampleBufferSetDataBuffer was not measured against the
    // format.
    if (!audioBytes(asbd, sbuf->numSamples, perPlane, total) || perPlane > UINT32_MAX ||
        sbuf->dataBuffer->length < total) {
        return kCMSampleBufferError_InvalidSampleData;
    }
    CMBlockBufferRef block = sbuf->dataBuffer;
    std::uint8_t* base = nullptr;
    if (total > 0) {
        std::size_t inPiece = 0;
        const auto* piece = block->pieceAt(0, inPiece);
        // The planes are addressed from one base pointer, so the first piece must hold all the
        // bytes. With 8192 bytes needed and a first piece of 4096, a contiguous copy is made.
        // Misalignment alone leads to a copy only if the caller set the alignment flag, which
        // concerns the start of the data and not each plane.
        const bool contiguous = piece->length >= total;
        const bool aligned = reinterpret_cast<std::uintptr_t>(piece->start) % 16 == 0;
        if (!contiguous || ((flags & kCMSampleBufferFlag_AudioBufferList_Assure16ByteAlignment) != 0 && !aligned)) {
            // Our own allocations are 16-byte aligned, so the copy satisfies both wishes.
            if ((status = CMBlockBufferCreateContiguous(sbuf->dataBuffer, 0, total, kCMBlockBufferAlwaysCopyDataFlag,
                                                        &block)) != noErr) {
                return status;
            }
        }
        // Read after the possible copy, because block may now refer to the new memory. The sample
        // buffer itself keeps its original block.
        base = block->pieces.front().start;
    }
    bufferListOut->mNumberBuffers = UInt32(planes);
    for (std::size_t i = 0; i < planes; ++i) {
        AudioBuffer& out = bufferListOut->mBuffers[i];
        // A lone plane carries all channels of the format; with several planes each carries one.
        // Plane i starts at i * perPlane, the layout used when data is set from a list. With no
        // bytes the data pointers are null.
        out.mNumberChannels = planes == 1 ? asbd.mChannelsPerFrame : 1;
        out.mDataByteSize = UInt32(perPlane);
        out.mData = base == nullptr ? nullptr : base + i * perPlane;
    }
    *blockBufferOut = std::move(block);
    return noErr;
}
