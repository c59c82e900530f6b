// The panel of an e-ink screen: a second image beside the framebuffer that
// changes only where a refresh request says, as the paper does. The fake
// driver keeps it in a file of the device sandbox, row by row as clipped
// here; inksim builds it in memory from the emulated board's frames.
//
// Header only: the fake driver is preloaded into programs without a sanitizer
// runtime, so it compiles this with its own flags.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <vector>

#include "display/eink_requests.h"

namespace inkflash::host {

// A rectangle as the request names it; it may reach past the screen.
struct PanelRect {
    long long x = 0, y = 0, w = 0, h = 0;
};

// The rectangle a driver reads from a refresh request: a full refresh the
// whole screen, an area refresh its record's x, y, w, h (`fields`, as
// recorded). None for another request or an area refresh without its record.
inline std::optional<PanelRect> RefreshRect(unsigned long request,
                                            const std::vector<long long>& fields, long long width,
                                            long long height) {
    if (!eink_is_refresh(request)) return std::nullopt;
    if (eink_area_fields(request) == 0) return PanelRect{0, 0, width, height};
    if (fields.size() < 4) return std::nullopt;
    return PanelRect{fields[0], fields[1], fields[2], fields[3]};
}

// The rows a refresh of `rect` changes on a screen of `width` x `height`:
// `copy(row, column, columns)` for each, top to bottom, until one returns
// false (its framebuffer ended short). The clipping of every panel kept here.
template <typename CopyRow>
void ForEachRefreshedRow(const PanelRect& rect, long long width, long long height, CopyRow copy) {
    const long long x0 = std::max(rect.x, 0LL), y0 = std::max(rect.y, 0LL);
    const long long x1 = std::min(rect.x + rect.w, width);
    const long long y1 = std::min(rect.y + rect.h, height);
    if (x0 >= x1) return;
    for (long long row = y0; row < y1; ++row) {
        if (!copy(row, x0, x1 - x0)) return;
    }
}

class PanelModel {
  public:
    // White paper: every byte 0xFF. Pixels of `pixelBytes` bytes, row after
    // row without padding.
    PanelModel(int width, int height, int pixelBytes)
        : m_width(width),
          m_height(height),
          m_pixelBytes(pixelBytes),
          m_bytes(static_cast<size_t>(width) * height * pixelBytes, 0xFF) {}

    int Width() const { return m_width; }
    int Height() const { return m_height; }
    int PixelBytes() const { return m_pixelBytes; }
    const std::vector<unsigned char>& Bytes() const { return m_bytes; }

    // The panel takes the framebuffer's pixels inside `rect`, clipped to the
    // screen. The framebuffer is `size` bytes of rows `stride` bytes apart;
    // where it ends short, the panel keeps the rest as it was.
    void Refresh(const PanelRect& rect, const unsigned char* framebuffer, size_t size,
                 size_t stride) {
        if (m_pixelBytes <= 0) return;
        const size_t pixel = static_cast<size_t>(m_pixelBytes);
        ForEachRefreshedRow(rect, m_width, m_height, [&](long long row, long long x0, long long n) {
            const size_t columns = static_cast<size_t>(n);
            const size_t from = static_cast<size_t>(row) * stride + static_cast<size_t>(x0) * pixel;
            const size_t fitting = from < size ? std::min(columns, (size - from) / pixel) : 0;
            const size_t to = (static_cast<size_t>(row) * m_width + x0) * pixel;
            if (fitting > 0) std::memcpy(m_bytes.data() + to, framebuffer + from, fitting * pixel);
            return fitting == columns;
        });
    }

  private:
    int m_width;
    int m_height;
    int m_pixelBytes;
    std::vector<unsigned char> m_bytes;
};

}  // namespace inkflash::host
