// The window's icon: 32 x 32 RGBA, rows top to bottom, made at compile time (a blue rounded
// square with a white lens).
#pragma once

#include <array>
#include <cstdint>

namespace bcx {

inline constexpr int kWindowIconSize = 32;

namespace icon_detail {

// Coverage of a pixel by a shape, sampled on a 4 x 4 grid (enough to smooth the edges at 32 px).
template <typename Inside>
constexpr int coverage(int px, int py, Inside inside) {
    int hits = 0;
    for (int sy = 0; sy < 4; ++sy) {
        for (int sx = 0; sx < 4; ++sx) {
            // Sample points in sixteenths of a pixel, so everything stays in integers.
            const int x = px * 16 + sx * 4 + 2;
            const int y = py * 16 + sy * 4 + 2;
            if (inside(x, y)) ++hits;
        }
    }
    return hits;  // 0..16
}

constexpr bool in_rounded_square(int x, int y) {
    constexpr int lo = 1 * 16, hi = 31 * 16, r = 7 * 16;
    if (x < lo || x >= hi || y < lo || y >= hi) return false;
    const int cx = x < lo + r ? lo + r : (x > hi - r ? hi - r : x);
    const int cy = y < lo + r ? lo + r : (y > hi - r ? hi - r : y);
    const int dx = x - cx, dy = y - cy;
    return dx * dx + dy * dy <= r * r;
}

constexpr bool in_lens(int x, int y) {
    // Ring centred at (14, 14), radii 5 and 7.5; handle from the ring towards (24, 24).
    const int dx = x - 14 * 16, dy = y - 14 * 16;
    const int d2 = dx * dx + dy * dy;
    if (d2 <= 120 * 120 && d2 >= 80 * 80) return true;
    // Handle: a thick diagonal band between 19 and 24 px along the diagonal.
    const int along = dx + dy;      // proportional to the distance along the diagonal
    const int across = dx - dy;     // proportional to the distance across it
    return along >= 2 * 100 && along <= 2 * 160 && across >= -40 && across <= 40;
}

constexpr std::array<uint8_t, kWindowIconSize * kWindowIconSize * 4> make_icon() {
    std::array<uint8_t, kWindowIconSize * kWindowIconSize * 4> out{};
    for (int y = 0; y < kWindowIconSize; ++y) {
        for (int x = 0; x < kWindowIconSize; ++x) {
            const int body = coverage(x, y, in_rounded_square);
            const int lens = coverage(x, y, in_lens);
            // Blue from top (#3b82f6) to bottom (#1d4ed8), the lens white over it.
            int r = 0x3b + (0x1d - 0x3b) * y / 31;
            int g = 0x82 + (0x4e - 0x82) * y / 31;
            int b = 0xf6 + (0xd8 - 0xf6) * y / 31;
            const int w = body == 0 ? 0 : (lens < body ? lens : body);
            r += (255 - r) * w / 16;
            g += (255 - g) * w / 16;
            b += (255 - b) * w / 16;
            const size_t at = (static_cast<size_t>(y) * kWindowIconSize + static_cast<size_t>(x)) * 4;
            out[at] = static_cast<uint8_t>(r);
            out[at + 1] = static_cast<uint8_t>(g);
            out[at + 2] = static_cast<uint8_t>(b);
            out[at + 3] = static_cast<uint8_t>(body * 255 / 16);
        }
    }
    return out;
}

}  // namespace icon_detail

inline constexpr std::array<uint8_t, kWindowIconSize * kWindowIconSize * 4> kWindowIcon = icon_detail::make_icon();

}  // namespace bcx
