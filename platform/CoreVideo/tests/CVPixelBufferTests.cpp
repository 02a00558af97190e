/*
 * Tests pixel buffers through their public functions: plane layout per format, refusal of bad
 * arguments, counted locking, wrapping of caller memory and injected failures. The layout test
 * runs over the shared table from formatCases and writes through the planes it gets, so sizes are
 * checked against real memory and not only against the getters. The wrapping tests count callback
 * runs to establish who owns the memory after success and after failure.
 */
#include <CoreVideo/CVPixelBuffer.h>
#include <CoreVideo/CVTestHooks.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// What one plane should look like; minimumBytesPerRow is the unpadded row, so the real stride may
// be larger.
struct PlaneLayout {
    std::size_t width;
    std::size_t height;
    std::size_t minimumBytesPerRow;
};

struct FormatCase {
    const char* name;
    OSType format;
    std::size_t width;
    std::size_t height;
    std::vector<PlaneLayout> planes; // one entry for a packed format
};

// The odd sizes exercise the rounding up of chroma: 5 by 3 NV12 has 3 by 2 pairs, at 2 bytes each
// 6 per row. The 33-pixel BGRA row takes 132 bytes, which is no multiple of 64 and so needs
// padding.
const std::vector<FormatCase>& formatCases() {
    static const std::vector<FormatCase> cases = {
        {"BGRA", kCVPixelFormatType_32BGRA, 33, 7, {{33, 7, 132}}},
        {"NV12 even", kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 64, 36, {{64, 36, 64}, {32, 18, 64}}},
        {"NV12 odd", kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 5, 3, {{5, 3, 5}, {3, 2, 6}}},
        {"I420 odd", kCVPixelFormatType_420YpCbCr8Planar, 7, 5, {{7, 5, 7}, {4, 3, 4}, {4, 3, 4}}},
    };
    return cases;
}

// Fills every row of every plane with its plane's number, then checks no plane overwrote another: plane
// extents that overlap or exceed the allocation show up here (and under AddressSanitizer).
void fillAndCheckPlanes(const CVPixelBufferRef& buffer, const FormatCase& c) {
    // The caller must hold the lock, or the first base is null. A failed ASSERT leaves only this
    // helper; the calling test carries on.
    std::vector<std::uint8_t*> bases;
    for (std::size_t i = 0; i < c.planes.size(); ++i) {
        // Packed buffers need the getter without an index, because the plane getter answers null
        // for them.
        auto* base = static_cast<std::uint8_t*>(c.planes.size() == 1 ? CVPixelBufferGetBaseAddress(buffer)
                                                                     : CVPixelBufferGetBaseAddressOfPlane(buffer, i));
        ASSERT_NE(nullptr, base);
        const std::size_t row =
            c.planes.size() == 1 ? CVPixelBufferGetBytesPerRow(buffer) : CVPixelBufferGetBytesPerRowOfPlane(buffer, i);
        // Fills whole strides, padding included. Numbering from 1 keeps the pattern distinct from
        // the zero fill of a new buffer.
        std::memset(base, int(i + 1), row * c.planes[i].height);
        bases.push_back(base);
    }
    // A separate pass, because a later plane could overwrite an earlier one after that one had
    // been checked.
    for (std::size_t i = 0; i < c.planes.size(); ++i) {
        const std::size_t row =
            c.planes.size() == 1 ? CVPixelBufferGetBytesPerRow(buffer) : CVPixelBufferGetBytesPerRowOfPlane(buffer, i);
        for (std::size_t b = 0; b < row * c.planes[i].height; ++b) {
            ASSERT_EQ(i + 1, bases[i][b]) << "plane " << i << " byte " << b;
        }
    }
}

TEST(PixelBuffer, CreateLaysOutPlanesOfEachFormat) {
    for (const auto& c : formatCases()) {
        SCOPED_TRACE(c.name);
        CVPixelBufferRef buffer;
        ASSERT_EQ(kCVReturnSuccess, CVPixelBufferCreate(c.width, c.height, c.format, &buffer));
        EXPECT_EQ(c.width, CVPixelBufferGetWidth(buffer));
        EXPECT_EQ(c.height, CVPixelBufferGetHeight(buffer));
        EXPECT_EQ(c.format, CVPixelBufferGetPixelFormatType(buffer));
        const bool planar = c.planes.size() > 1;
        EXPECT_EQ(planar, bool(CVPixelBufferIsPlanar(buffer)));
        EXPECT_EQ(planar ? c.planes.size() : 0u, CVPixelBufferGetPlaneCount(buffer));
        std::size_t total = 0;
        for (std::size_t i = 0; i < c.planes.size(); ++i) {
            const std::size_t row =
                planar ? CVPixelBufferGetBytesPerRowOfPlane(buffer, i) : CVPixelBufferGetBytesPerRow(buffer);
            EXPECT_GE(row, c.planes[i].minimumBytesPerRow);
            // Padding is promised only for buffers that allocate their own memory; wrapped ones
            // keep the caller's stride.
            EXPECT_EQ(0u, row % 64);
            if (planar) {
                EXPECT_EQ(c.planes[i].width, CVPixelBufferGetWidthOfPlane(buffer, i));
                EXPECT_EQ(c.planes[i].height, CVPixelBufferGetHeightOfPlane(buffer, i));
            }
            total += row * c.planes[i].height;
        }
        EXPECT_EQ(total, CVPixelBufferGetDataSize(buffer));

        // Addresses only under the lock.
        EXPECT_EQ(nullptr,
                  planar ? CVPixelBufferGetBaseAddressOfPlane(buffer, 0) : CVPixelBufferGetBaseAddress(buffer));
        ASSERT_EQ(kCVReturnSuccess, CVPixelBufferLockBaseAddress(buffer, 0));
        fillAndCheckPlanes(buffer, c);
        // One past the last plane. For BGRA this is index 1 of a packed buffer, which has no
        // planes to ask for.
        EXPECT_EQ(nullptr, CVPixelBufferGetBaseAddressOfPlane(buffer, c.planes.size()));
        // The lock is held here, so null can only come from the buffer being planar.
        if (planar) {
            EXPECT_EQ(nullptr, CVPixelBufferGetBaseAddress(buffer));
        }
        ASSERT_EQ(kCVReturnSuccess, CVPixelBufferUnlockBaseAddress(buffer, 0));
    }
}

TEST(PixelBuffer, CreateRefusesBadArguments) {
    CVPixelBufferRef buffer;
    EXPECT_EQ(kCVReturnInvalidSize, CVPixelBufferCreate(0, 10, kCVPixelFormatType_32BGRA, &buffer));
    EXPECT_EQ(kCVReturnInvalidPixelFormat, CVPixelBufferCreate(10, 10, FourCC("abcd"), &buffer));
    // Four bytes for each of SIZE_MAX / 2 pixels overflow already in the row length, before any
    // allocation is tried.
    EXPECT_EQ(kCVReturnInvalidSize, CVPixelBufferCreate(SIZE_MAX / 2, 3, kCVPixelFormatType_32BGRA, &buffer));
    // None of the failed creates may have written to the output.
    EXPECT_FALSE(buffer);
}

TEST(PixelBuffer, LockIsCounted) {
    CVPixelBufferRef buffer;
    ASSERT_EQ(kCVReturnSuccess, CVPixelBufferCreate(4, 4, kCVPixelFormatType_32BGRA, &buffer));
    // An unlock too many reports an error and must leave the count at zero, or the locks below
    // would be off by one.
    EXPECT_EQ(kCVReturnError, CVPixelBufferUnlockBaseAddress(buffer, 0));
    ASSERT_EQ(kCVReturnSuccess, CVPixelBufferLockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly));
    ASSERT_EQ(kCVReturnSuccess, CVPixelBufferLockBaseAddress(buffer, 0));
    ASSERT_EQ(kCVReturnSuccess, CVPixelBufferUnlockBaseAddress(buffer, 0));
    // One of the two locks is still held, so the address stays available.
    EXPECT_NE(nullptr, CVPixelBufferGetBaseAddress(buffer));
    // The flags of an unlock need not pair up with a particular lock: the plain one was released
    // first here.
    ASSERT_EQ(kCVReturnSuccess, CVPixelBufferUnlockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly));
    EXPECT_EQ(nullptr, CVPixelBufferGetBaseAddress(buffer));
}

TEST(PixelBuffer, WrappedMemoryIsReleasedOnceByTheLastReference) {
    // 16 pixels of 4 bytes by 3 rows, 192 bytes in all; the stride of 64 given below is exactly
    // one row.
    std::vector<std::uint8_t> frame(16 * 4 * 3, 0xAB);
    int releases = 0;
    void* releasedAddress = nullptr;
    CVPixelBufferRef buffer;
    ASSERT_EQ(kCVReturnSuccess, CVPixelBufferCreateWithBytes(
                                    16, 3, kCVPixelFormatType_32BGRA, frame.data(), 64,
                                    [&](void* address) {
                                        ++releases;
                                        releasedAddress = address;
                                    },
                                    &buffer));
    // Shares the same buffer object, so locking through second is locking buffer too.
    CVPixelBufferRef second = buffer;
    ASSERT_EQ(kCVReturnSuccess, CVPixelBufferLockBaseAddress(second, 0));
    EXPECT_EQ(frame.data(), CVPixelBufferGetBaseAddress(second));
    EXPECT_EQ(64u, CVPixelBufferGetBytesPerRow(second));
    CVPixelBufferUnlockBaseAddress(second, 0);
    buffer.reset();
    // Dropping the first reference must not release while second is alive.
    EXPECT_EQ(0, releases);
    second.reset();
    EXPECT_EQ(1, releases);
    // The callback receives the address that was handed in.
    EXPECT_EQ(frame.data(), releasedAddress);
}

// Both callbacks bump the same counter, so a single check after the refused calls covers them all.
TEST(PixelBuffer, WrappingRefusesWhatDoesNotFitAndKeepsTheCallback) {
    std::vector<std::uint8_t> memory(4096);
    int releases = 0;
    auto release = [&](void*) { ++releases; };
    CVPixelBufferRef buffer;
    // A row takes 16 * 4 = 64 bytes, one more than the stride offered.
    EXPECT_EQ(kCVReturnInvalidArgument,
              CVPixelBufferCreateWithBytes(16, 3, kCVPixelFormatType_32BGRA, memory.data(), 63, release, &buffer));
    EXPECT_EQ(kCVReturnInvalidPixelFormat, CVPixelBufferCreateWithBytes(16, 3, kCVPixelFormatType_420YpCbCr8Planar,
                                                                        memory.data(), 64, release, &buffer));

    void* planes[2] = {memory.data(), memory.data() + 1024};
    // Used from two offsets: rows + 1 starts with 15, too short for 16 luma bytes, while rows
    // itself starts with a valid 16.
    const std::size_t rows[3] = {16, 15, 16};
    auto planarRelease = [&] { ++releases; };
    EXPECT_EQ(kCVReturnInvalidArgument,
              CVPixelBufferCreateWithPlanarBytes(16, 4, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 2, planes,
                                                 rows + 1, planarRelease, &buffer)); // luma row of 15 < 16
    // The plane count is refused before the strides are looked at, so the 15 in rows plays no part
    // here.
    EXPECT_EQ(kCVReturnInvalidArgument,
              CVPixelBufferCreateWithPlanarBytes(16, 4, kCVPixelFormatType_420YpCbCr8Planar, 2, planes, rows,
                                                 planarRelease, &buffer)); // I420 has three planes
    EXPECT_FALSE(buffer);
    // A refused create never takes over the callback, so the caller still owns the memory.
    EXPECT_EQ(0, releases);

    // Both rows need 16 bytes: 16 luma samples, or 8 Cb Cr pairs of 2 bytes.
    const std::size_t nv12Rows[2] = {16, 16};
    ASSERT_EQ(kCVReturnSuccess,
              CVPixelBufferCreateWithPlanarBytes(16, 4, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 2, planes,
                                                 nv12Rows, planarRelease, &buffer));
    CVPixelBufferLockBaseAddress(buffer, 0);
    EXPECT_EQ(memory.data() + 1024, CVPixelBufferGetBaseAddressOfPlane(buffer, 1));
    EXPECT_EQ(8u, CVPixelBufferGetWidthOfPlane(buffer, 1));
    CVPixelBufferUnlockBaseAddress(buffer, 0);
    buffer.reset();
    // Only the successful wrap released, and it did so once.
    EXPECT_EQ(1, releases);
}

TEST(PixelBuffer, InjectedFailures) {
    CVPixelBufferRef buffer;
    // Armed for two calls, so the third create below goes through and supplies the buffer for the
    // lock check.
    CVTestFailNextCalls(CVTestCall::PixelBufferCreate, kCVReturnAllocationFailed, 2);
    EXPECT_EQ(kCVReturnAllocationFailed, CVPixelBufferCreate(4, 4, kCVPixelFormatType_32BGRA, &buffer));
    EXPECT_EQ(kCVReturnAllocationFailed, CVPixelBufferCreate(4, 4, kCVPixelFormatType_32BGRA, &buffer));
    EXPECT_EQ(kCVReturnSuccess, CVPixelBufferCreate(4, 4, kCVPixelFormatType_32BGRA, &buffer));
    // Without a count only the next call fails.
    CVTestFailNextCalls(CVTestCall::PixelBufferLockBaseAddress, kCVReturnError);
    EXPECT_EQ(kCVReturnError, CVPixelBufferLockBaseAddress(buffer, 0));
    // The failed lock must not have raised the count, so the address is still hidden.
    EXPECT_EQ(nullptr, CVPixelBufferGetBaseAddress(buffer));
    CVTestFailNextCalls(CVTestCall::PixelBufferCreate, kCVReturnError, 5);
    // Clears all five pending failures, so the create that follows succeeds and nothing leaks into
    // later tests.
    CVTestResetFailures();
    EXPECT_EQ(kCVReturnSuccess, CVPixelBufferCreate(4, 4, kCVPixelFormatType_32BGRA, &buffer));
}

} // namespace
