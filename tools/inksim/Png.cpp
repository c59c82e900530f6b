/*
 * Turns panel pixels into RGB pictures and moves them to and from PNG through libpng. WritePng and
 * CompactPng share one encoder, Encode, and differ in the sink that takes the bytes (a file or a
 * string), in the compression level and in whether grey is tried. A failing sink ends the encoding
 * through libpng's error jump, which Encode turns into an InksimError.
 */
#include "tools/inksim/Png.h"

#include <png.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

#include "tools/inksim/InksimError.h"

namespace inksim {
namespace {

constexpr uint8_t kOutline[3] = {0xE0, 0x10, 0x10};

// Scales to 0..255 with rounding, so the largest value becomes exactly 255. For 5 bits, 16 gives
// (16 * 255 + 15) / 31 = 132, where shifting left by 3 would give 128.
uint8_t Expand(unsigned value, unsigned bits) {
    const unsigned max = (1u << bits) - 1;
    return static_cast<uint8_t>((value * 255 + max / 2) / max);
}

// Red is the top 5 bits, green the middle 6, blue the low 5: 0xF800 becomes 255, 0, 0.
void PutRgb565(uint8_t* rgb, uint16_t pixel) {
    rgb[0] = Expand(pixel >> 11 & 0x1F, 5);
    rgb[1] = Expand(pixel >> 5 & 0x3F, 6);
    rgb[2] = Expand(pixel & 0x1F, 5);
}

void Paint(RgbImage& image, int x, int y) {
    if (x < 0 || y < 0 || x >= image.width || y >= image.height) return;
    std::copy(kOutline, kOutline + 3,
              image.bytes.begin() + (static_cast<size_t>(y) * image.width + x) * 3);
}

void DrawOutline(RgbImage& image, const Rect& r) {
    if (r.w <= 0 || r.h <= 0) return;
    // The last column and row inside the rectangle: x = 10 and w = 5 give right = 14.
    const int right = r.x + r.w - 1, bottom = r.y + r.h - 1;
    // The clamp keeps the loop within the picture however large the rectangle is. The edge's own
    // row may still lie outside, which Paint checks.
    for (int x = std::max(r.x, 0); x <= std::min(right, image.width - 1); ++x) {
        Paint(image, x, r.y);
        Paint(image, x, bottom);
    }
    for (int y = std::max(r.y, 0); y <= std::min(bottom, image.height - 1); ++y) {
        Paint(image, r.x, y);
        Paint(image, right, y);
    }
}

bool IsGrey(const RgbImage& image) {
    for (size_t i = 0; i + 2 < image.bytes.size(); i += 3) {
        if (image.bytes[i] != image.bytes[i + 1] || image.bytes[i] != image.bytes[i + 2]) {
            return false;
        }
    }
    return true;
}

struct PngStyle {
    bool grey;
    int level;
};

using PngSink = std::function<bool(const uint8_t* bytes, size_t size)>;

void ToSink(png_structp png, png_bytep bytes, png_size_t size) {
    auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
    // png_error does not return: it jumps to the setjmp in Encode.
    if (!(*sink)(bytes, size)) png_error(png, "write failed");
}

// Must be given to libpng: with a null flush function it falls back to its own, which takes the io
// pointer for a FILE*, and here that is a PngSink.
void NoFlush(png_structp) {}

// The rows in the order of libpng's encoder; `what` names the picture in errors.
void Encode(const std::string& what, const RgbImage& image, PngStyle style, PngSink sink) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // Covers both failures, as info stays null when png is; the destroy call accepts a null png.
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        throw InksimError(what, "cannot set up the PNG encoder");
    }
    // Made before setjmp, so that the jump back skips no constructor and the throw frees it.
    std::vector<uint8_t> row(static_cast<size_t>(image.width) * 3);
    // libpng reports its errors by longjmp; nothing with a destructor is made
    // between here and the end of the encoding.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw InksimError(what, "cannot write the PNG picture");
    }
    png_set_write_fn(png, &sink, ToSink, NoFlush);
    png_set_IHDR(png, info, image.width, image.height, 8,
                 style.grey ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, style.level);
    png_write_info(png, info);
    for (int y = 0; y < image.height; ++y) {
        const uint8_t* rgb = &image.bytes[static_cast<size_t>(y) * image.width * 3];
        if (style.grey) {
            // One sample stands for the pixel, which is right only where red, green and blue are
            // equal; CompactPng asks IsGrey first.
            for (int x = 0; x < image.width; ++x) row[static_cast<size_t>(x)] = rgb[x * 3];
            png_write_row(png, row.data());
        } else {
            png_write_row(png, const_cast<png_bytep>(rgb));
        }
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
}

struct FileCloser {
    void operator()(FILE* file) const { fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

}  // namespace

RgbImage ToRgb(const fake_eink::Image& panel, const std::optional<Rect>& outline) {
    RgbImage image{panel.width, panel.height, {}};
    image.bytes.resize(static_cast<size_t>(panel.width) * panel.height * 3);
    // The buffer is sized from width and height but the loop runs over the pixels, so the panel
    // must not hold more than width * height of them.
    for (size_t i = 0; i < panel.pixels.size(); ++i)
        PutRgb565(&image.bytes[i * 3], panel.pixels[i]);
    if (outline) DrawOutline(image, *outline);
    return image;
}

void WritePng(const std::string& path, const RgbImage& image) {
    File file(fopen(path.c_str(), "wb"));
    if (!file) throw InksimError(path, SystemReason());
    // Panels are mostly paper: a fast level compresses them nearly as well.
    Encode(path, image, {false, 3}, [&](const uint8_t* bytes, size_t size) {
        return fwrite(bytes, 1, size, file.get()) == size;
    });
    // Data still in stdio's buffer may fail to be written only now, for instance on a full disk.
    // The closer ignores fclose's result, so this is where it shows.
    if (fflush(file.get()) != 0) throw InksimError(path, SystemReason());
}

std::string CompactPng(const RgbImage& image) {
    std::string bytes;
    Encode("PNG picture", image, {IsGrey(image), 9}, [&](const uint8_t* data, size_t size) {
        bytes.append(reinterpret_cast<const char*>(data), size);
        return true;
    });
    return bytes;
}

RgbImage Shrunk(const RgbImage& image, int factor) {
    // `factor` must be at least 1. A remainder is cut off: 602 pixels by 4 give 150, and the last
    // 2 columns go unused.
    RgbImage small{image.width / factor, image.height / factor, {}};
    small.bytes.resize(static_cast<size_t>(small.width) * small.height * 3);
    const int area = factor * factor;
    for (int y = 0; y < small.height; ++y) {
        for (int x = 0; x < small.width; ++x) {
            for (int c = 0; c < 3; ++c) {
                int sum = 0;
                for (int dy = 0; dy < factor; ++dy) {
                    for (int dx = 0; dx < factor; ++dx) {
                        sum += image.bytes[(static_cast<size_t>(y * factor + dy) * image.width +
                                            static_cast<size_t>(x * factor + dx)) *
                                               3 +
                                           static_cast<size_t>(c)];
                    }
                }
                // Squared, so that text thinned to grey by the shrinking stays dark.
                const int mean = (sum + area / 2) / area;
                // White stays white (255 * 255 / 255), while a mean of 128 drops to 64.
                small.bytes[(static_cast<size_t>(y) * small.width + x) * 3 + c] =
                    static_cast<uint8_t>(mean * mean / 255);
            }
        }
    }
    return small;
}

RgbImage ReadPng(const std::string& path) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, path.c_str())) {
        throw InksimError(path, png.message);
    }
    // libpng converts to this format, so a grey PNG also comes back with three bytes a pixel.
    png.format = PNG_FORMAT_RGB;
    RgbImage image{static_cast<int>(png.width), static_cast<int>(png.height), {}};
    image.bytes.resize(PNG_IMAGE_SIZE(png));
    if (!png_image_finish_read(&png, nullptr, image.bytes.data(), 0, nullptr)) {
        throw InksimError(path, png.message);
    }
    return image;
}

}  // namespace inksim
