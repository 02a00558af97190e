/*
 * Tests the thresholds in ascending order with a strict comparison, so exactly 1280x720 pixels
 * already gets the 720p rate of 4000000.
 */
#include "recorder/utils/BitRate.h"

std::int64_t getBitRateForNumPixels(std::int64_t numPixels) {
    if (numPixels < numPixels480p)
        return avgBitRate360p;
    if (numPixels < numPixels720p)
        return avgBitRate480p;
    if (numPixels < numPixels1080p)
        return avgBitRate720p;
    if (numPixels < numPixels1440p)
        return avgBitRate1080p;
    if (numPixels < numPixels2160p)
        return avgBitRate1440p;
    return avgBitRate2160p;
}
