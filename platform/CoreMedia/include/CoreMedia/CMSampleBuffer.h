#pragma once
// Sample buffers: one or more samples of one format with their timing, sizes and per-sample attachments, and
// either a data buffer (audio, encoded video) or an image buffer (raw video frames).
//
// Timing: no entries (times read as invalid), one entry that applies to every sample (LPCM audio: a duration of
// 1/rate per frame), or one entry per sample. Sizes: none, one for every sample, or one per sample.
//
// A buffer is shared read-only once handed on; creation, setting the data buffer, marking it ready and creating
// the attachments array belong to its producer.

#include <CoreMedia/CMBlockBuffer.h>
#include <CoreMedia/CMFormatDescription.h>
#include <CoreMedia/CMTime.h>
#include <CoreVideo/CVPixelBuffer.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

constexpr OSStatus kCMSampleBufferError_AllocationFailed = -12730;
constexpr OSStatus kCMSampleBufferError_RequiredParameterMissing = -12731;
constexpr OSStatus kCMSampleBufferError_AlreadyHasDataBuffer = -12732;
constexpr OSStatus kCMSampleBufferError_BufferNotReady = -12733;
constexpr OSStatus kCMSampleBufferError_SampleIndexOutOfRange = -12734;
constexpr OSStatus kCMSampleBufferError_BufferHasNoSampleSizes = -12735;
constexpr OSStatus kCMSampleBufferError_BufferHasNoSampleTimingInfo = -12736;
constexpr OSStatus kCMSampleBufferError_ArrayTooSmall = -12737;
constexpr OSStatus kCMSampleBufferError_InvalidEntryCount = -12738;
constexpr OSStatus kCMSampleBufferError_CannotSubdivide = -12739;
constexpr OSStatus kCMSampleBufferError_SampleTimingInfoInvalid = -12740;
constexpr OSStatus kCMSampleBufferError_InvalidMediaTypeForOperation = -12741;
constexpr OSStatus kCMSampleBufferError_InvalidSampleData = -12742;
constexpr OSStatus kCMSampleBufferError_InvalidMediaFormat = -12743;

struct CMSampleTimingInfo {
    CMTime duration;
    CMTime presentationTimeStamp;
    CMTime decodeTimeStamp;
};
constexpr CMSampleTimingInfo kCMTimingInfoInvalid{kCMTimeInvalid, kCMTimeInvalid, kCMTimeInvalid};

// Per-sample attachment dictionaries. Values keep their type, so a reader asking for a Boolean can tell a
// Boolean from a number.
using CMAttachmentValue = std::variant<bool, std::int64_t, double, std::string>;
using CMSampleAttachmentDictionary = std::map<std::string, CMAttachmentValue, std::less<>>;
using CMSampleAttachmentsArray = std::vector<CMSampleAttachmentDictionary>;

// Boolean: true when the sample is not a key frame (absent means it is one).
inline constexpr std::string_view kCMSampleAttachmentKey_NotSync = "NotSync";
// Boolean: the sample depends on other samples.
inline constexpr std::string_view kCMSampleAttachmentKey_DependsOnOthers = "DependsOnOthers";

using CMSampleBufferFlags = std::uint32_t;
constexpr CMSampleBufferFlags kCMSampleBufferFlag_AudioBufferList_Assure16ByteAlignment = 1u << 0;

class CMSampleBuffer;
using CMSampleBufferRef = std::shared_ptr<CMSampleBuffer>;

// numSampleTimingEntries and numSampleSizeEntries must be 0, 1 or numSamples. A buffer created with dataReady
// false reads as not ready until CMSampleBufferSetDataReady (or filling it from an audio buffer list).
OSStatus CMSampleBufferCreate(const CMBlockBufferRef& dataBuffer, Boolean dataReady,
                              const CMFormatDescriptionRef& formatDescription, CMItemCount numSamples,
                              CMItemCount numSampleTimingEntries, const CMSampleTimingInfo* sampleTimingArray,
                              CMItemCount numSampleSizeEntries, const std::size_t* sampleSizeArray,
                              CMSampleBufferRef* sampleBufferOut);
// One video frame held as an image buffer; formatDescription must be a video description (it is not checked
// against the buffer).
OSStatus CMSampleBufferCreateForImageBuffer(const CVImageBufferRef& imageBuffer, Boolean dataReady,
                                            const CMVideoFormatDescriptionRef& formatDescription,
                                            const CMSampleTimingInfo* sampleTiming, CMSampleBufferRef* sampleBufferOut);
OSStatus CMSampleBufferCreateReadyWithImageBuffer(const CVImageBufferRef& imageBuffer,
                                                  const CMVideoFormatDescriptionRef& formatDescription,
                                                  const CMSampleTimingInfo* sampleTiming,
                                                  CMSampleBufferRef* sampleBufferOut);
// numSamples frames of LPCM (packetDescriptions must be null) stamped with presentationTimeStamp: one timing
// entry of duration 1/sampleRate and one size entry of mBytesPerFrame. A planar format's data holds the planes
// one after the other, each numSamples * mBytesPerFrame bytes. A ready buffer's data must hold that many bytes.
OSStatus CMAudioSampleBufferCreateWithPacketDescriptions(const CMBlockBufferRef& dataBuffer, Boolean dataReady,
                                                         const CMFormatDescriptionRef& formatDescription,
                                                         CMItemCount numSamples, CMTime presentationTimeStamp,
                                                         const AudioStreamPacketDescription* packetDescriptions,
                                                         CMSampleBufferRef* sampleBufferOut);
// A new buffer that shares the data or image buffer and the format description, has copies of the attachments
// and the given timing (0, 1 or numSamples entries).
OSStatus CMSampleBufferCreateCopyWithNewTiming(const CMSampleBufferRef& originalSBuf,
                                               CMItemCount numSampleTimingEntries,
                                               const CMSampleTimingInfo* sampleTimingArray,
                                               CMSampleBufferRef* sampleBufferOut);

// Gives a buffer without data its data buffer; kCMSampleBufferError_AlreadyHasDataBuffer otherwise.
OSStatus CMSampleBufferSetDataBuffer(const CMSampleBufferRef& sbuf, const CMBlockBufferRef& dataBuffer);
// Copies the list's bytes into a new data block (planes one after the other) and marks the buffer ready. The
// buffer must be audio without data yet, and the list must match its format and sample count.
OSStatus CMSampleBufferSetDataBufferFromAudioBufferList(const CMSampleBufferRef& sbuf, CMSampleBufferFlags flags,
                                                        const AudioBufferList* bufferList);
OSStatus CMSampleBufferSetDataReady(const CMSampleBufferRef& sbuf);
Boolean CMSampleBufferDataIsReady(const CMSampleBufferRef& sbuf);

CMFormatDescriptionRef CMSampleBufferGetFormatDescription(const CMSampleBufferRef& sbuf);
CMBlockBufferRef CMSampleBufferGetDataBuffer(const CMSampleBufferRef& sbuf);
CVImageBufferRef CMSampleBufferGetImageBuffer(const CMSampleBufferRef& sbuf);
CMItemCount CMSampleBufferGetNumSamples(const CMSampleBufferRef& sbuf);

// The earliest presentation time of the samples; invalid without timing.
CMTime CMSampleBufferGetPresentationTimeStamp(const CMSampleBufferRef& sbuf);
// The earliest decode time; invalid when the entries have none.
CMTime CMSampleBufferGetDecodeTimeStamp(const CMSampleBufferRef& sbuf);
// The sum of the samples' durations: for a single entry covering n samples, n times its duration (exact).
CMTime CMSampleBufferGetDuration(const CMSampleBufferRef& sbuf);

// Timing of one sample; a single shared entry gives sample i the presentation time pts + i * duration.
OSStatus CMSampleBufferGetSampleTimingInfo(const CMSampleBufferRef& sbuf, CMItemIndex sampleIndex,
                                           CMSampleTimingInfo* timingInfoOut);
// With timingArrayOut null: only the entry count (entriesNeededOut). Otherwise the entries, when
// numSampleTimingEntries can hold them (kCMSampleBufferError_ArrayTooSmall when not). A buffer without timing
// answers kCMSampleBufferError_BufferHasNoSampleTimingInfo and 0 entries.
OSStatus CMSampleBufferGetSampleTimingInfoArray(const CMSampleBufferRef& sbuf, CMItemCount numSampleTimingEntries,
                                                CMSampleTimingInfo* timingArrayOut, CMItemCount* entriesNeededOut);
// The same protocol for sizes (kCMSampleBufferError_BufferHasNoSampleSizes without sizes).
OSStatus CMSampleBufferGetSampleSizeArray(const CMSampleBufferRef& sbuf, CMItemCount sizeArrayEntries,
                                          std::size_t* sizeArrayOut, CMItemCount* sizeArrayEntriesNeededOut);
std::size_t CMSampleBufferGetSampleSize(const CMSampleBufferRef& sbuf, CMItemIndex sampleIndex);
std::size_t CMSampleBufferGetTotalSampleSize(const CMSampleBufferRef& sbuf);

// One dictionary per sample. Without an array: null, unless createIfNecessary, which creates one of empty
// dictionaries. The array belongs to the buffer and lives as long as it.
CMSampleAttachmentsArray* CMSampleBufferGetSampleAttachmentsArray(const CMSampleBufferRef& sbuf,
                                                                  Boolean createIfNecessary);

// Fills bufferListOut with views into the buffer's audio data: one AudioBuffer for interleaved formats, one per
// channel for planar ones (plane k at byte k * numSamples * mBytesPerFrame), and hands back the block that holds
// those bytes (a contiguous copy when the data buffer is made of several pieces), which keeps them alive.
// bufferListSizeNeededOut gets the list size in bytes (audioBufferListSize); bufferListOut may be null to ask
// only that. The buffer must be audio with a stream description and ready data.
OSStatus CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer(const CMSampleBufferRef& sbuf,
                                                                 std::size_t* bufferListSizeNeededOut,
                                                                 AudioBufferList* bufferListOut,
                                                                 std::size_t bufferListSize, CMSampleBufferFlags flags,
                                                                 CMBlockBufferRef* blockBufferOut);
