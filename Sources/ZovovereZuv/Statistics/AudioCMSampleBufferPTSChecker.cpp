/*
 * Compares each buffer's start with the end of the one before it, computed as timestamp plus
 * duration, and prints how far the two lie apart.
 */
#include "ZovovereZuv/AudioCMSampleBufferPTSChecker.h"

#include "ZovovereZuv/PrintPlainLine.h"

#include <string>

bool AudioCMSampleBufferPTSChecker::examine(const CMSampleBufferRef& sampleBuffer) {
    const CMTime pts = CMSampleBufferGetPresentationTimeStamp(sampleBuffer);
    const CMTime next = CMTimeAdd(pts, CMSampleBufferGetDuration(sampleBuffer));
    bool seamless = true;
    if (expectingPTS) {
        const CMTime expected = *expectingPTS;
        // Compares times, not raw values, so 1/2 and 24000/48000 count as equal.
        const int order = CMTimeCompare(pts, expected);
        if (order < 0) {
            printPlainLine("PTS WARNING: NON MONOTONIC INCREASING " + std::to_string(pts.value) + " < " +
                           std::to_string(expected.value) + ": " + std::to_string(CMTimeSubtract(expected, pts).value) +
                           " [" + std::to_string(pts.timescale) + "]");
            seamless = false;
        } else if (order > 0) {
            printPlainLine("PTS WARNING: DISCONTINUOUS " + std::to_string(pts.value) + " > " +
                           std::to_string(expected.value) + ": " + std::to_string(CMTimeSubtract(pts, expected).value) +
                           " [" + std::to_string(pts.timescale) + "]");
            seamless = false;
        }
    }
    // Moving on after a mismatch too makes one gap warn once: if 2048 was expected and a 1024-long
    // buffer starts at 3072, the next is expected at 4096.
    expectingPTS = next;
    return seamless;
}
