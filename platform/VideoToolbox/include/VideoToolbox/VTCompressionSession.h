#pragma once
// H.264 compression sessions. Frames are encoded on the session's own thread; each encoded frame reaches the
// output callback there, in presentation order, as a sample buffer whose data holds NAL units behind 4-byte
// big-endian lengths, whose format description holds the SPS and PPS, and whose non-key frames carry the
// NotSync attachment.

#include <CoreMedia/CoreMedia.h>
#include <CoreVideo/CoreVideo.h>
#include <VideoToolbox/VTCompressionProperties.h>

#include <memory>

constexpr OSStatus kVTPropertyNotSupportedErr = -12900;
constexpr OSStatus kVTPropertyReadOnlyErr = -12901;
constexpr OSStatus kVTParameterErr = -12902;
constexpr OSStatus kVTInvalidSessionErr = -12903;
constexpr OSStatus kVTAllocationFailedErr = -12904;
constexpr OSStatus kVTPixelTransferNotSupportedErr = -12905;
constexpr OSStatus kVTCouldNotFindVideoEncoderErr = -12908;
constexpr OSStatus kVTVideoEncoderMalfunctionErr = -12911;

using VTEncodeInfoFlags = std::uint32_t;
constexpr VTEncodeInfoFlags kVTEncodeInfo_Asynchronous = 1u << 0;
constexpr VTEncodeInfoFlags kVTEncodeInfo_FrameDropped = 1u << 1;

class OpaqueVTCompressionSession;
using VTCompressionSessionRef = std::shared_ptr<OpaqueVTCompressionSession>;
using VTSessionRef = VTCompressionSessionRef;

// Runs on the session's thread, never inside the call that submitted the frame. sampleBuffer is null when the
// frame failed (status says why) or was dropped.
using VTCompressionOutputCallback = void (*)(void* outputCallbackRefCon, void* sourceFrameRefCon, OSStatus status,
                                             VTEncodeInfoFlags infoFlags, const CMSampleBufferRef& sampleBuffer);

// width and height must be positive; odd sizes are padded to the next even size. codecType must be
// kCMVideoCodecType_H264. The allocators and source attributes are accepted and unused.
OSStatus VTCompressionSessionCreate(const void* allocator, std::int32_t width, std::int32_t height,
                                    CMVideoCodecType codecType, const VTPropertyDictionary* encoderSpecification,
                                    const VTPropertyDictionary* sourceImageBufferAttributes,
                                    const void* compressedDataAllocator, VTCompressionOutputCallback outputCallback,
                                    void* outputCallbackRefCon, VTCompressionSessionRef* compressionSessionOut);

// Properties take effect when the encoder starts (PrepareToEncodeFrames or the first frame); afterwards they are
// read-only. Unknown keys are kVTPropertyNotSupportedErr, values of the wrong type kVTParameterErr; nothing of a
// refused dictionary is applied. An average bit rate of 0 or less means constant quality.
OSStatus VTSessionSetProperties(const VTSessionRef& session, const VTPropertyDictionary& propertyDictionary);
OSStatus VTSessionSetProperty(const VTSessionRef& session, std::string_view propertyKey,
                              const VTPropertyValue& propertyValue);

OSStatus VTCompressionSessionPrepareToEncodeFrames(const VTCompressionSessionRef& session);

// Queues one BGRA, NV12 or I420 frame; presentationTimeStamp must be numeric. The pixel buffer is retained until
// the frame is encoded. Blocks while a few frames are already waiting, so a slow encoder slows its producer
// instead of piling up frames. infoFlagsOut gets kVTEncodeInfo_Asynchronous.
OSStatus VTCompressionSessionEncodeFrame(const VTCompressionSessionRef& session, const CVImageBufferRef& imageBuffer,
                                         CMTime presentationTimeStamp, CMTime duration,
                                         const VTPropertyDictionary* frameProperties, void* sourceFrameRefcon,
                                         VTEncodeInfoFlags* infoFlagsOut);

// Returns once every frame submitted before the call (from any thread) has been emitted and its callback has
// returned. Only an invalid completeUntilPresentationTimeStamp (all frames) is supported.
OSStatus VTCompressionSessionCompleteFrames(const VTCompressionSessionRef& session,
                                            CMTime completeUntilPresentationTimeStamp);

// Discards frames not yet encoded and stops the session's thread; once it returns no callback runs any more.
// Called from inside the output callback it cannot wait, and the thread ends after that callback.
void VTCompressionSessionInvalidate(const VTCompressionSessionRef& session);
