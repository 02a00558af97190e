// Prints the audio-video offsets of a longer recording: one flash and tone a second (see AvSyncProbe.h).
//   av_sync [flashes (default 30)]
#include "AvSyncProbe.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <numeric>
#include <unistd.h>

// Makes one recording in a temporary directory named after the process id, so parallel runs stay
// apart, and removes it whether recording succeeds or throws. The returned offsets go from seconds
// to milliseconds, one table row per flash, then a summary. Exit status is 2 when recording
// throws, 1 when the result falls short, else 0.
int main(int argc, char** argv) {
    // Text that is not a number parses as 0 and is raised to 1.
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    const auto dir = std::filesystem::temp_directory_path() / ("av-sync-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    avsync::Measurement m;
    try {
        m = avsync::record(dir, count, std::chrono::milliseconds(1010));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "av_sync: %s\n", e.what());
        std::filesystem::remove_all(dir);
        return 2;
    }
    std::filesystem::remove_all(dir);
    std::printf("flash_s\toffset_ms (audio ahead positive)\n");
    int outside = 0;
    for (std::size_t i = 0; i < m.flashes.size(); ++i) {
        const double ms = m.offsets[i] * 1000;
        // The limits themselves pass: +45.0 is inside, +45.1 is counted.
        outside += ms > 45 || ms < -125;
        std::printf("%.3f\t%+.1f\n", m.flashes[i], ms);
    }
    // With no offsets, front(), back() and the division would be invalid.
    if (!m.offsets.empty()) {
        auto sorted = m.offsets;
        std::sort(sorted.begin(), sorted.end());
        const double mean = std::accumulate(sorted.begin(), sorted.end(), 0.0) / double(sorted.size());
        // An even count takes the upper middle value as median: index 15 of 30.
        std::printf("flashes %zu (asked %d), tones %zu; offset ms: min %+.1f median %+.1f mean %+.1f max %+.1f; "
                    "outside +45/-125: %d\n",
                    m.flashes.size(), count, m.tones.size(), sorted.front() * 1000, sorted[sorted.size() / 2] * 1000,
                    mean * 1000, sorted.back() * 1000, outside);
    }
    if (!m.ffmpegErrors.empty())
        std::printf("ffmpeg: %s\n", m.ffmpegErrors.c_str());
    return m.flashes.size() == std::size_t(count) && outside == 0 && m.ffmpegErrors.empty() ? 0 : 1;
}
