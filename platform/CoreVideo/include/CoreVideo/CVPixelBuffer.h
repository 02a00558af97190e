#pragma once
// Pixel buffers: packed BGRA, bi-planar NV12 and three-plane I420 images in memory we allocate, or in memory
// owned by someone else (a capture backend's frame) that is handed back through a release callback when the
// last reference goes.
//
// The base addresses are only available between CVPixelBufferLockBaseAddress and
// CVPixelBufferUnlockBaseAddress; outside a lock they read as null, so code that forgets the lock fails loudly.
// Locking is counted and may nest; buffers may be locked from several threads at once.

#include <CoreAudioTypes/CoreAudioTypes.h>

#include <functional>
#include <memory>
#include <string_view>

using CVReturn = std::int32_t;
constexpr CVReturn kCVReturnSuccess = 0;
constexpr CVReturn kCVReturnError = -6660;
constexpr CVReturn kCVReturnInvalidArgument = -6661;
constexpr CVReturn kCVReturnAllocationFailed = -6662;
constexpr CVReturn kCVReturnUnsupported = -6663;
constexpr CVReturn kCVReturnInvalidPixelFormat = -6680;
constexpr CVReturn kCVReturnInvalidSize = -6681;

// Packed 8-bit B, G, R, A per pixel (the screen's frames).
constexpr OSType kCVPixelFormatType_32BGRA = FourCC("BGRA");
// NV12: a full-size luma plane, then one half-size plane of interleaved Cb Cr pairs.
constexpr OSType kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange = FourCC("420v");
constexpr OSType kCVPixelFormatType_420YpCbCr8BiPlanarFullRange = FourCC("420f");
// I420: luma, then half-size Cb and Cr planes.
constexpr OSType kCVPixelFormatType_420YpCbCr8Planar = FourCC("y420");
constexpr OSType kCVPixelFormatType_420YpCbCr8PlanarFullRange = FourCC("f420");

using CVPixelBufferLockFlags = std::uint64_t;
constexpr CVPixelBufferLockFlags kCVPixelBufferLock_ReadOnly = 1;

// Keys of the pixel-buffer attribute dictionaries that capture outputs and compression sessions take.
inline constexpr std::string_view kCVPixelBufferPixelFormatTypeKey = "PixelFormatType";
inline constexpr std::string_view kCVPixelBufferWidthKey = "Width";
inline constexpr std::string_view kCVPixelBufferHeightKey = "Height";

class CVPixelBuffer;
using CVPixelBufferRef = std::shared_ptr<CVPixelBuffer>;
using CVImageBufferRef = CVPixelBufferRef;
using CVBufferRef = CVPixelBufferRef;

// Called once, on whichever thread drops the last reference, with the base address that was handed in. A failed
// create does not call it: the memory stays the caller's.
using CVPixelBufferReleaseBytesCallback = std::function<void(void* baseAddress)>;
using CVPixelBufferReleasePlanarBytesCallback = std::function<void()>;

// A zero-filled buffer of our own; rows are padded to 64 bytes. Width and height must be positive.
CVReturn CVPixelBufferCreate(std::size_t width, std::size_t height, OSType pixelFormatType,
                             CVPixelBufferRef* pixelBufferOut);
// Wraps a packed (BGRA) image without copying. bytesPerRow must hold a row. The memory must stay valid until
// releaseCallback runs (an empty callback means the caller guarantees it outlives every reference).
CVReturn CVPixelBufferCreateWithBytes(std::size_t width, std::size_t height, OSType pixelFormatType, void* baseAddress,
                                      std::size_t bytesPerRow, CVPixelBufferReleaseBytesCallback releaseCallback,
                                      CVPixelBufferRef* pixelBufferOut);
// Wraps a planar image (NV12 or I420) without copying: one base address and row length per plane of the format.
CVReturn CVPixelBufferCreateWithPlanarBytes(std::size_t width, std::size_t height, OSType pixelFormatType,
                                            std::size_t numberOfPlanes, void* const planeBaseAddress[],
                                            const std::size_t planeBytesPerRow[],
                                            CVPixelBufferReleasePlanarBytesCallback releaseCallback,
                                            CVPixelBufferRef* pixelBufferOut);

CVReturn CVPixelBufferLockBaseAddress(const CVPixelBufferRef& pixelBuffer, CVPixelBufferLockFlags lockFlags);
// kCVReturnError when the buffer is not locked.
CVReturn CVPixelBufferUnlockBaseAddress(const CVPixelBufferRef& pixelBuffer, CVPixelBufferLockFlags unlockFlags);

std::size_t CVPixelBufferGetWidth(const CVPixelBufferRef& pixelBuffer);
std::size_t CVPixelBufferGetHeight(const CVPixelBufferRef& pixelBuffer);
OSType CVPixelBufferGetPixelFormatType(const CVPixelBufferRef& pixelBuffer);
Boolean CVPixelBufferIsPlanar(const CVPixelBufferRef& pixelBuffer);
// Total bytes of all planes (rows times bytes per row).
std::size_t CVPixelBufferGetDataSize(const CVPixelBufferRef& pixelBuffer);

// Packed buffers only: planar buffers answer null and 0 here and are read through the plane functions.
void* CVPixelBufferGetBaseAddress(const CVPixelBufferRef& pixelBuffer);
std::size_t CVPixelBufferGetBytesPerRow(const CVPixelBufferRef& pixelBuffer);

// 0 for packed buffers. Chroma planes of odd sizes round up: (width + 1) / 2 by (height + 1) / 2, where an NV12
// chroma "pixel" is one Cb Cr pair.
std::size_t CVPixelBufferGetPlaneCount(const CVPixelBufferRef& pixelBuffer);
void* CVPixelBufferGetBaseAddressOfPlane(const CVPixelBufferRef& pixelBuffer, std::size_t planeIndex);
std::size_t CVPixelBufferGetBytesPerRowOfPlane(const CVPixelBufferRef& pixelBuffer, std::size_t planeIndex);
std::size_t CVPixelBufferGetWidthOfPlane(const CVPixelBufferRef& pixelBuffer, std::size_t planeIndex);
std::size_t CVPixelBufferGetHeightOfPlane(const CVPixelBufferRef& pixelBuffer, std::size_t planeIndex);
