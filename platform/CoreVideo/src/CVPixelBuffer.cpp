/*
 * Implements pixel buffers as a list of planes that point either into one allocation of their own
 * or into the caller's memory. Each create function first lets an armed test failure take over,
 * then has makeBuffer validate the request and lay out planes without addresses, then fills in the
 * addresses. The result is stored in pixelBufferOut only on success, so a failed create leaves the
 * caller's reference as it was. The lock count gates only the base addresses; sizes and strides
 * can be read without a lock. The getters accept a null reference and answer null, 0 or false.
 */
#include "CoreVideo/CVPixelBuffer.h"
#include "CoreVideo/CVTestHooks.h"

#include <Foundation/FaultInjection.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Serves both as the row padding and as the alignment of the allocation; CVPixelBufferCreate
// depends on the two being equal.
constexpr std::size_t kRowAlignment = 64;
// The failures tests arm (CVTestHooks.h).
constinit ns::FaultInjection<CVTestCall, CVReturn> faults;

// Size of one plane in samples, before any row padding.
struct PlaneShape {
    std::size_t width;
    std::size_t height;
    std::size_t bytesPerPixel;
};

// The planes of a format at a size; empty for an unknown format.
std::vector<PlaneShape> planeShapes(OSType format, std::size_t width, std::size_t height) {
    // Rounds up so that an odd last column or row still has chroma: 5 by 3 luma gives 3 by 2
    // chroma.
    const std::size_t chromaWidth = (width + 1) / 2;
    const std::size_t chromaHeight = (height + 1) / 2;
    switch (format) {
    case kCVPixelFormatType_32BGRA:
        return {{width, height, 4}};
    case kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange:
    case kCVPixelFormatType_420YpCbCr8BiPlanarFullRange:
        // A chroma sample here is a Cb Cr pair, hence 2 bytes.
        return {{width, height, 1}, {chromaWidth, chromaHeight, 2}};
    case kCVPixelFormatType_420YpCbCr8Planar:
    case kCVPixelFormatType_420YpCbCr8PlanarFullRange:
        return {{width, height, 1}, {chromaWidth, chromaHeight, 1}, {chromaWidth, chromaHeight, 1}};
    default:
        // The empty list is how makeBuffer recognizes an unknown format.
        return {};
    }
}

// On false, out holds a wrapped product and must not be used.
bool multiplyFits(std::size_t a, std::size_t b, std::size_t& out) {
    return !__builtin_mul_overflow(a, b, &out);
}

// Memory from aligned_alloc has to go back through free, not delete.
struct FreeDeleter {
    void operator()(std::uint8_t* p) const noexcept { std::free(p); }
};

} // namespace

// The object behind a CVPixelBufferRef. Its planes are laid out by makeBuffer and given addresses
// by the create function, and do not change afterwards; after creation only the lock count moves.
// Copying is deleted because a copy would run release_ a second time.
class CVPixelBuffer {
public:
    // base stays null between makeBuffer and the create function that assigns it.
    struct Plane {
        std::uint8_t* base = nullptr;
        std::size_t width = 0;
        std::size_t height = 0;
        std::size_t bytesPerRow = 0;
    };

    CVPixelBuffer(std::size_t width, std::size_t height, OSType format, bool planar)
        : width_(width), height_(height), format_(format), planar_(planar) {}
    CVPixelBuffer(const CVPixelBuffer&) = delete;
    CVPixelBuffer& operator=(const CVPixelBuffer&) = delete;
    // Runs when the last shared reference goes. The create functions set release_ only after their
    // last failure check, so a buffer dropped by a failed create calls nothing.
    ~CVPixelBuffer() {
        if (release_) {
            release_();
        }
    }

    std::size_t width_;
    std::size_t height_;
    OSType format_;
    bool planar_;
    std::vector<Plane> planes_;
    // Holds the allocation for buffers from CVPixelBufferCreate, with the plane bases pointing
    // into it; null for wrapped memory.
    std::unique_ptr<std::uint8_t, FreeDeleter> storage_;
    // Empty for buffers with their own storage and when the caller passed no callback.
    std::function<void()> release_;
    std::atomic<int> lockCount_{0};

    bool locked() const { return lockCount_.load(std::memory_order_acquire) > 0; }
    // An index past the last plane gives null instead of reading outside the vector.
    const Plane* plane(std::size_t index) const { return index < planes_.size() ? &planes_[index] : nullptr; }
};

namespace {

// Checks the format and size and lays out the planes; bytesPerRow per plane from the caller or padded by us.
CVReturn makeBuffer(std::size_t width, std::size_t height, OSType format, const std::size_t* bytesPerRow,
                    std::size_t givenPlanes, std::shared_ptr<CVPixelBuffer>& out) {
    if (width == 0 || height == 0) {
        return kCVReturnInvalidSize;
    }
    const std::vector<PlaneShape> shapes = planeShapes(format, width, height);
    if (shapes.empty()) {
        return kCVReturnInvalidPixelFormat;
    }
    // Has to come before the loop, which reads one stride per plane of the format and would
    // otherwise run past a shorter caller array.
    if (bytesPerRow != nullptr && givenPlanes != shapes.size()) {
        return kCVReturnInvalidArgument;
    }
    // More than one plane is what makes a buffer planar; the getters choose between packed and
    // plane access on this flag.
    auto buffer = std::make_shared<CVPixelBuffer>(width, height, format, shapes.size() > 1);
    for (std::size_t i = 0; i < shapes.size(); ++i) {
        std::size_t minimumRow = 0;
        std::size_t planeBytes = 0;
        if (!multiplyFits(shapes[i].width, shapes[i].bytesPerPixel, minimumRow)) {
            return kCVReturnInvalidSize;
        }
        std::size_t row = minimumRow;
        if (bytesPerRow != nullptr) {
            // A stride shorter than the pixels of a row would make neighbouring rows overlap.
            if (bytesPerRow[i] < minimumRow) {
                return kCVReturnInvalidArgument;
            }
            row = bytesPerRow[i];
        } else if (row > SIZE_MAX - kRowAlignment) {
            return kCVReturnInvalidSize;
        } else {
            // Rounds up to the next multiple of 64: 132 bytes become (132 + 63) / 64 * 64 = 192.
            // The preceding branch keeps the addition from wrapping.
            row = (row + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
        }
        // The product itself is not kept; the check is what lets planeBytes() multiply the same
        // numbers later without testing again.
        if (!multiplyFits(row, shapes[i].height, planeBytes)) {
            return kCVReturnInvalidSize;
        }
        buffer->planes_.push_back({nullptr, shapes[i].width, shapes[i].height, row});
    }
    out = std::move(buffer);
    return kCVReturnSuccess;
}

// Counts full strides, padding included. Cannot overflow for planes that came through makeBuffer.
std::size_t planeBytes(const CVPixelBuffer::Plane& plane) {
    return plane.bytesPerRow * plane.height;
}

} // namespace

void CVTestFailNextCalls(CVTestCall call, CVReturn status, int count) {
    faults.failNextCalls(call, status, count);
}

void CVTestResetFailures() {
    faults.reset();
}

CVReturn CVPixelBufferCreate(std::size_t width, std::size_t height, OSType pixelFormatType,
                             CVPixelBufferRef* pixelBufferOut) {
    CVReturn status = kCVReturnSuccess;
    // Comes before the argument checks, so an injected status wins even over a null
    // pixelBufferOut.
    if (faults.take(CVTestCall::PixelBufferCreate, status)) {
        return status;
    }
    if (pixelBufferOut == nullptr) {
        return kCVReturnInvalidArgument;
    }
    std::shared_ptr<CVPixelBuffer> buffer;
    // Null strides ask makeBuffer to pad the rows itself; the plane count of 0 is then ignored.
    status = makeBuffer(width, height, pixelFormatType, nullptr, 0, buffer);
    if (status != kCVReturnSuccess) {
        return status;
    }
    std::size_t total = 0;
    for (const auto& plane : buffer->planes_) {
        // Each plane fits on its own, but their sum may still overflow.
        if (__builtin_add_overflow(total, planeBytes(plane), &total)) {
            return kCVReturnInvalidSize;
        }
    }
    // total is a nonzero multiple of 64, since each stride is one, which suits aligned_alloc's
    // size requirement.
    void* memory = std::aligned_alloc(kRowAlignment, total);
    if (memory == nullptr) {
        return kCVReturnAllocationFailed;
    }
    std::memset(memory, 0, total);
    buffer->storage_.reset(static_cast<std::uint8_t*>(memory));
    std::uint8_t* next = buffer->storage_.get();
    // Planes lie back to back, each starting on a 64-byte boundary. NV12 at 64 by 36 puts chroma
    // at offset 2304 (64 * 36) and ends at 3456.
    for (auto& plane : buffer->planes_) {
        plane.base = next;
        next += planeBytes(plane);
    }
    *pixelBufferOut = std::move(buffer);
    return kCVReturnSuccess;
}

CVReturn CVPixelBufferCreateWithBytes(std::size_t width, std::size_t height, OSType pixelFormatType, void* baseAddress,
                                      std::size_t bytesPerRow, CVPixelBufferReleaseBytesCallback releaseCallback,
                                      CVPixelBufferRef* pixelBufferOut) {
    CVReturn status = kCVReturnSuccess;
    if (faults.take(CVTestCall::PixelBufferCreateWithBytes, status)) {
        return status;
    }
    if (pixelBufferOut == nullptr || baseAddress == nullptr) {
        return kCVReturnInvalidArgument;
    }
    // The 1 by 1 size is only a probe for the number of planes. An unknown format yields 0 planes,
    // passes this test and is refused by makeBuffer.
    if (planeShapes(pixelFormatType, 1, 1).size() > 1) {
        return kCVReturnInvalidPixelFormat; // planar memory goes through CVPixelBufferCreateWithPlanarBytes
    }
    std::shared_ptr<CVPixelBuffer> buffer;
    // The single stride is passed as an array of one.
    status = makeBuffer(width, height, pixelFormatType, &bytesPerRow, 1, buffer);
    if (status != kCVReturnSuccess) {
        return status;
    }
    buffer->planes_[0].base = static_cast<std::uint8_t*>(baseAddress);
    // An empty callback must leave release_ empty: wrapped in the lambda it would look callable,
    // and calling it would throw inside the destructor.
    if (releaseCallback) {
        buffer->release_ = [releaseCallback = std::move(releaseCallback), baseAddress] {
            releaseCallback(baseAddress);
        };
    }
    *pixelBufferOut = std::move(buffer);
    return kCVReturnSuccess;
}

CVReturn CVPixelBufferCreateWithPlanarBytes(std::size_t width, std::size_t height, OSType pixelFormatType,
                                            std::size_t numberOfPlanes, void* const planeBaseAddress[],
                                            const std::size_t planeBytesPerRow[],
                                            CVPixelBufferReleasePlanarBytesCallback releaseCallback,
                                            CVPixelBufferRef* pixelBufferOut) {
    CVReturn status = kCVReturnSuccess;
    if (faults.take(CVTestCall::PixelBufferCreateWithPlanarBytes, status)) {
        return status;
    }
    if (pixelBufferOut == nullptr || planeBaseAddress == nullptr || planeBytesPerRow == nullptr) {
        return kCVReturnInvalidArgument;
    }
    // Catches packed formats (one plane) and unknown ones (none) alike.
    if (planeShapes(pixelFormatType, 1, 1).size() < 2) {
        return kCVReturnInvalidPixelFormat;
    }
    std::shared_ptr<CVPixelBuffer> buffer;
    status = makeBuffer(width, height, pixelFormatType, planeBytesPerRow, numberOfPlanes, buffer);
    if (status != kCVReturnSuccess) {
        return status;
    }
    // makeBuffer has already matched numberOfPlanes to the format, so i stays inside planes_.
    // Returning on a null plane drops the buffer while release_ is still empty, so the memory
    // remains the caller's.
    for (std::size_t i = 0; i < numberOfPlanes; ++i) {
        if (planeBaseAddress[i] == nullptr) {
            return kCVReturnInvalidArgument;
        }
        buffer->planes_[i].base = static_cast<std::uint8_t*>(planeBaseAddress[i]);
    }
    buffer->release_ = std::move(releaseCallback);
    *pixelBufferOut = std::move(buffer);
    return kCVReturnSuccess;
}

CVReturn CVPixelBufferLockBaseAddress(const CVPixelBufferRef& pixelBuffer, CVPixelBufferLockFlags) {
    CVReturn status = kCVReturnSuccess;
    if (faults.take(CVTestCall::PixelBufferLockBaseAddress, status)) {
        return status;
    }
    if (!pixelBuffer) {
        return kCVReturnInvalidArgument;
    }
    // The flags are ignored: read-only and writing locks share one count.
    pixelBuffer->lockCount_.fetch_add(1, std::memory_order_acq_rel);
    return kCVReturnSuccess;
}

CVReturn CVPixelBufferUnlockBaseAddress(const CVPixelBufferRef& pixelBuffer, CVPixelBufferLockFlags) {
    if (!pixelBuffer) {
        return kCVReturnInvalidArgument;
    }
    // Decrements only from a positive count. A plain fetch_sub could push an unlocked buffer below
    // zero, and the next lock would then not make it readable. When the exchange fails, count is
    // refreshed with the current value and tested again.
    int count = pixelBuffer->lockCount_.load(std::memory_order_acquire);
    while (count > 0) {
        if (pixelBuffer->lockCount_.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel)) {
            return kCVReturnSuccess;
        }
    }
    return kCVReturnError;
}

std::size_t CVPixelBufferGetWidth(const CVPixelBufferRef& pixelBuffer) {
    return pixelBuffer ? pixelBuffer->width_ : 0;
}

std::size_t CVPixelBufferGetHeight(const CVPixelBufferRef& pixelBuffer) {
    return pixelBuffer ? pixelBuffer->height_ : 0;
}

OSType CVPixelBufferGetPixelFormatType(const CVPixelBufferRef& pixelBuffer) {
    return pixelBuffer ? pixelBuffer->format_ : 0;
}

Boolean CVPixelBufferIsPlanar(const CVPixelBufferRef& pixelBuffer) {
    return pixelBuffer && pixelBuffer->planar_;
}

std::size_t CVPixelBufferGetDataSize(const CVPixelBufferRef& pixelBuffer) {
    std::size_t total = 0;
    if (pixelBuffer) {
        for (const auto& plane : pixelBuffer->planes_) {
            total += planeBytes(plane);
        }
    }
    return total;
}

void* CVPixelBufferGetBaseAddress(const CVPixelBufferRef& pixelBuffer) {
    // Once past this test planes_[0] exists, since makeBuffer adds one plane for a packed format.
    if (!pixelBuffer || pixelBuffer->planar_ || !pixelBuffer->locked()) {
        return nullptr;
    }
    return pixelBuffer->planes_[0].base;
}

std::size_t CVPixelBufferGetBytesPerRow(const CVPixelBufferRef& pixelBuffer) {
    return pixelBuffer && !pixelBuffer->planar_ ? pixelBuffer->planes_[0].bytesPerRow : 0;
}

std::size_t CVPixelBufferGetPlaneCount(const CVPixelBufferRef& pixelBuffer) {
    return pixelBuffer && pixelBuffer->planar_ ? pixelBuffer->planes_.size() : 0;
}

namespace {
// Shared gate of the per-plane getters: null for a null reference, a packed buffer or an index out
// of range.
const CVPixelBuffer::Plane* planarPlane(const CVPixelBufferRef& pixelBuffer, std::size_t index) {
    return pixelBuffer && pixelBuffer->planar_ ? pixelBuffer->plane(index) : nullptr;
}
} // namespace

void* CVPixelBufferGetBaseAddressOfPlane(const CVPixelBufferRef& pixelBuffer, std::size_t planeIndex) {
    const auto* plane = planarPlane(pixelBuffer, planeIndex);
    // A non-null plane implies a non-null pixelBuffer, so locked() may be called without another
    // check.
    return plane != nullptr && pixelBuffer->locked() ? plane->base : nullptr;
}

std::size_t CVPixelBufferGetBytesPerRowOfPlane(const CVPixelBufferRef& pixelBuffer, std::size_t planeIndex) {
    const auto* plane = planarPlane(pixelBuffer, planeIndex);
    return plane != nullptr ? plane->bytesPerRow : 0;
}

std::size_t CVPixelBufferGetWidthOfPlane(const CVPixelBufferRef& pixelBuffer, std::size_t planeIndex) {
    const auto* plane = planarPlane(pixelBuffer, planeIndex);
    return plane != nullptr ? plane->width : 0;
}

std::size_t CVPixelBufferGetHeightOfPlane(const CVPixelBufferRef& pixelBuffer, std::size_t planeIndex) {
    const auto* plane = planarPlane(pixelBuffer, planeIndex);
    return plane != nullptr ? plane->height : 0;
}
