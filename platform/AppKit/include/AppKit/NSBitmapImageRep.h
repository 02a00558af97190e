#pragma once
// A bitmap of an image and its encoded file forms.

#include <CoreGraphics/CGImage.h>

#include <any>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ns {

enum class BitmapImageFileType { TIFF, BMP, GIF, JPEG, PNG, JPEG2000 };

class BitmapImageRep {
public:
    explicit BitmapImageRep(CGImageRef image) : image_(std::move(image)) {}

    std::size_t pixelsWide() const { return CGImageGetWidth(image_); }
    std::size_t pixelsHigh() const { return CGImageGetHeight(image_); }

    // The image in the file type at its own pixel size. PNG: 8-bit RGBA, not interlaced, no further chunks.
    // Nothing for other file types or when there is no image to encode.
    std::optional<std::vector<std::uint8_t>>
    representationUsingType(BitmapImageFileType type, const std::map<std::string, std::any>& properties = {}) const;

private:
    CGImageRef image_;
};

} // namespace ns
