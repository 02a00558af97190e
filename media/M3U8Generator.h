#pragma once
// The HLS playlist of a recording's segments: the final VOD playlist, or, while the recording goes on, an EVENT
// playlist of the segments finished so far (no end tag), so that a recording cut short is still listed.

#include "Foundation/Error.h"
#include "Foundation/URL.h"

#include <string>
#include <vector>

struct M3U8Segment {
    double duration = 0; // seconds
    std::string fileName;
};

class M3U8GeneratorError : public ns::ErrorCopyable<M3U8GeneratorError> {
public:
    enum class Case { noSegments };
    explicit M3U8GeneratorError(Case c = Case::noSegments) : case_(c) {}
    std::string description() const override { return "noSegments"; }
    std::string domain() const override { return "OvrelClientRecorder.M3U8GeneratorError"; }
    long code() const override { return static_cast<long>(case_); }

private:
    Case case_;
};

// Thrown when the playlist file cannot be written.
class M3U8WriteError : public ns::ErrorCopyable<M3U8WriteError> {
public:
    M3U8WriteError(std::string path, int errorNumber) : path_(std::move(path)), errno_(errorNumber) {}
    std::string description() const override;
    std::string domain() const override { return "NSPOSIXErrorDomain"; }
    long code() const override { return errno_; }

private:
    std::string path_;
    int errno_;
};

// Shortest text that reads back to the same double, always with a fraction ("5.0"), in exponent form at 1e16
// and above or below 1e-4 ("1e-05").
std::string shortestRoundTrip(double value);

class M3U8Generator {
public:
    M3U8Generator() = default;
    explicit M3U8Generator(std::vector<M3U8Segment> segments) : segments(std::move(segments)) {}

    void appendSegment(M3U8Segment segment) { segments.push_back(std::move(segment)); }
    enum class Kind { finished, inProgress };
    // Throws M3U8GeneratorError::noSegments.
    std::string generateString(Kind kind = Kind::finished) const;
    // Writes the text to a temporary file beside url and renames it into place, so the whole playlist appears
    // at once. Throws M3U8GeneratorError or M3U8WriteError.
    void generateFileAtURL(const ns::URL& url, Kind kind = Kind::finished) const;
    // The final playlist written over the playlist file that is there (cut to nothing first), for a disk with no
    // room for a second file: not atomic. Throws M3U8GeneratorError or M3U8WriteError (also when there is no
    // such file).
    void overwriteFileAtURL(const ns::URL& url) const;

    std::vector<M3U8Segment> segments;
};
