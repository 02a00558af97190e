/*
 * Turns an in-memory RGBA image into PNG bytes with libpng. The public method first checks the
 * type, the dimensions and the buffer size, then gives encodePng an empty vector that libpng fills
 * through a write callback. If encoding fails midway, the partly filled vector is dropped and the
 * caller gets nothing.
 */
#include <AppKit/NSBitmapImageRep.h>

#include <png.h>

#include <csetjmp>

namespace ns {

namespace {

void appendToVector(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

void flushNothing(png_structp) {}

// libpng reports errors by longjmp; keep everything with destructors out of this frame.
bool encodePng(const CGImage& image, std::vector<std::uint8_t>& out) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png)
        return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    // A failing libpng call below jumps back to this point with a non-zero value, so both structs
    // are freed here.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, &out, appendToVector, flushNothing);
    png_set_IHDR(png, info, png_uint_32(image.width), png_uint_32(image.height), 8, PNG_COLOR_TYPE_RGB_ALPHA,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (std::size_t y = 0; y < image.height; ++y)
        png_write_row(png, const_cast<png_bytep>(image.rgba.data() + y * image.bytesPerRow));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

} // namespace

std::optional<std::vector<std::uint8_t>>
BitmapImageRep::representationUsingType(BitmapImageFileType type, const std::map<std::string, std::any>&) const {
    // Rows are addressed by bytesPerRow, which may exceed width * 4: a 2x3 image with 16-byte rows
    // needs 48 bytes. These checks keep every row read inside the buffer.
    if (type != BitmapImageFileType::PNG || !image_ || !image_->width || !image_->height ||
        image_->rgba.size() < image_->bytesPerRow * image_->height || image_->bytesPerRow < image_->width * 4)
        return std::nullopt;
    std::vector<std::uint8_t> out;
    if (!encodePng(*image_, out))
        return std::nullopt;
    return out;
}

} // namespace ns
