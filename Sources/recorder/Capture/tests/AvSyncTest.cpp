#include "AvSyncProbe.h"

#include <TestSupport/Files.h>

#include <gtest/gtest.h>

namespace {

// Every tone starts within +45/-125 ms of its flash in the recorded file (audio ahead positive).
TEST(AvSync, EachToneStartsWithItsFlash) {
    const auto dir = testsupport::tempDir("recorder-capture-av-sync");
    const int flashes = 4;
    avsync::Measurement m = avsync::record(dir, flashes);
    std::filesystem::remove_all(dir);
    EXPECT_EQ(m.ffmpegErrors, "");
    ASSERT_EQ(m.flashes.size(), std::size_t(flashes));
    EXPECT_GE(m.tones.size(), std::size_t(flashes));
    for (std::size_t i = 0; i < m.offsets.size(); ++i) {
        EXPECT_LE(m.offsets[i], 0.045) << "flash at " << m.flashes[i];
        EXPECT_GE(m.offsets[i], -0.125) << "flash at " << m.flashes[i];
    }
}

} // namespace
