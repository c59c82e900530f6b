/*
 * Converts panel pixels from RGB565 to packed 8-bit RGB and moves such pictures to and from PNG
 * files. ToRgb expands each pixel and may then paint a border over the result, WritePng encodes
 * the rows with libpng's classic interface, and ReadPng decodes with its simplified one.
 * Throughout, pixel (x, y) begins at byte (y * width + x) * 3, with no padding between rows.
 */
#include "Png.h"

#include <png.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "InksimError.h"

namespace inksim {
namespace {

constexpr uint8_t kOutline[3] = {0xE0, 0x10, 0x10};

// Scales to 0..255 with rounding, so that the largest value becomes exactly 255. For 5 bits, 16
// gives (4080 + 15) / 31 = 132 and 31 gives 7920 / 31 = 255.
uint8_t Expand(unsigned value, unsigned bits) {
    const unsigned max = (1u << bits) - 1;
    return static_cast<uint8_t>((value * 255 + max / 2) / max);
}

void PutRgb565(uint8_t* rgb, uint16_t pixel) {
    rgb[0] = Expand(pixel >> 11 & 0x1F, 5);
    rgb[1] = Expand(pixel >> 5 & 0x3F, 6);
    rgb[2] = Expand(pixel & 0x1F, 5);
}

void Paint(RgbImage& image, int x, int y) {
    // DrawOutline clips only along each edge, so an edge that lies wholly outside the picture is
    // dropped here, not moved to the border.
    if (x < 0 || y < 0 || x >= image.width || y >= image.height) return;
    std::copy(kOutline, kOutline + 3,
              image.bytes.begin() + (static_cast<size_t>(y) * image.width + x) * 3);
}

void DrawOutline(RgbImage& image, const Rect& r) {
    if (r.w <= 0 || r.h <= 0) return;
    // The last column and row inside the rectangle: x = 10 with w = 5 ends at 14.
    const int right = r.x + r.w - 1, bottom = r.y + r.h - 1;
    for (int x = std::max(r.x, 0); x <= std::min(right, image.width - 1); ++x) {
        Paint(image, x, r.y);
        Paint(image, x, bottom);
    }
    for (int y = std::max(r.y, 0); y <= std::min(bottom, image.height - 1); ++y) {
        Paint(image, r.x, y);
        Paint(image, right, y);
    }
}

struct FileCloser {
    void operator()(FILE* file) const { fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

}  // namespace

RgbImage ToRgb(const fake_eink::Image& panel, const std::optional<Rect>& outline) {
    RgbImage image{panel.width, panel.height, {}};
    // The loop below runs over the panel's pixels, so there must be no more of them than width *
    // height.
    image.bytes.resize(static_cast<size_t>(panel.width) * panel.height * 3);
    for (size_t i = 0; i < panel.pixels.size(); ++i)
        PutRgb565(&image.bytes[i * 3], panel.pixels[i]);
    if (outline) DrawOutline(image, *outline);
    return image;
}

void WritePng(const std::string& path, const RgbImage& image) {
    File file(fopen(path.c_str(), "wb"));
    if (!file) throw InksimError(path, SystemReason());
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (info == nullptr) {
        // libpng accepts a null `png` here, so one call serves both failures.
        png_destroy_write_struct(&png, nullptr);
        throw InksimError(path, "cannot set up the PNG encoder");
    }
    // libpng reports its errors by longjmp; nothing with a destructor lives
    // between here and the end of the encoding.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw InksimError(path, "cannot write the PNG picture");
    }
    png_init_io(png, file.get());
    png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Panels are mostly paper: a fast level compresses them nearly as well.
    png_set_compression_level(png, 3);
    png_write_info(png, info);
    for (int y = 0; y < image.height; ++y) {
        png_write_row(
            png, const_cast<png_bytep>(&image.bytes[static_cast<size_t>(y) * image.width * 3]));
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    // FileCloser drops the result of fclose, so a late write error, such as a full disk, has to be
    // caught here.
    if (fflush(file.get()) != 0) throw InksimError(path, SystemReason());
}

RgbImage ReadPng(const std::string& path) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, path.c_str())) {
        throw InksimError(path, png.message);
    }
    // Must be set before PNG_IMAGE_SIZE, which works out the byte count from the format.
    png.format = PNG_FORMAT_RGB;
    RgbImage image{static_cast<int>(png.width), static_cast<int>(png.height), {}};
    image.bytes.resize(PNG_IMAGE_SIZE(png));
    if (!png_image_finish_read(&png, nullptr, image.bytes.data(), 0, nullptr)) {
        throw InksimError(path, png.message);
    }
    return image;
}

}  // namespace inksim
