#pragma once
// The contract between a recording's capture pipeline and its media encoder.
//
// The owner sets the three callbacks before the first appendBuffer. appendBuffer is called from one serial
// queue; stopWriting once, from another, while appends may still arrive. The encoder guarantees:
//   - onStart at most once, before any onFragmentWritten;
//   - onFinish exactly once (after stopWriting, or earlier when it ends itself on an error), and from then on
//     every appendBuffer returns false;
//   - a fragment report may still come after onFinish (the MP4 form finishes files asynchronously), so owners
//     accept reports in any order relative to onFinish.

#include <CoreMedia/CoreMedia.h>
#include <Foundation/Error.h>
#include <Foundation/URL.h>

#include <functional>

class MediaEncoderProtocol {
public:
    virtual ~MediaEncoderProtocol() = default;

    // Recording has started.
    std::function<void()> onStart;
    // The encoder has ended, with the error that ended it or null.
    std::function<void(ns::ErrorPtr)> onFinish;
    // One segment file is finished: its URL and duration (invalid when the encoder does not know it).
    std::function<void(const ns::URL&, CMTime)> onFragmentWritten;

    virtual void stopWriting() = 0;
    // Offers one captured buffer; true when the encoder took it.
    virtual bool appendBuffer(const CMSampleBufferRef& buffer) = 0;

protected:
    MediaEncoderProtocol() = default;
    MediaEncoderProtocol(const MediaEncoderProtocol&) = default;
    MediaEncoderProtocol& operator=(const MediaEncoderProtocol&) = default;
};
