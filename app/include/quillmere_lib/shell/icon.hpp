// The application's icon, drawn once here: a tile in the window's ground
// with rounded corners, bearing the mark in orange, a ring with a tail to
// the lower right (a quill's Q). The window's icon is this drawing at 32
// pixels, one sample at each pixel's centre (so the edges stay crisp and
// exactly six pixels are clear in each corner); the bundle's icons are the
// same drawing at their sizes, smoothed (see make_icons.cpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quillmere_lib::shell::icon {

struct Colour {
  std::uint8_t r, g, b, a;
  constexpr bool operator==(const Colour&) const = default;
};

inline constexpr Colour kClear{0, 0, 0, 0};
inline constexpr Colour kTile{27, 25, 23, 255};  // the window's ground
inline constexpr Colour kMark{224, 122, 82, 255};

// The drawing's colour at (x, y), in units of the 32-pixel icon, y down.
constexpr Colour at(double x, double y) {
  constexpr double kSide = 32.0, kCorner = 5.5;
  const double cx = x < kCorner ? kCorner - x : x > kSide - kCorner ? x - (kSide - kCorner) : 0.0;
  const double cy = y < kCorner ? kCorner - y : y > kSide - kCorner ? y - (kSide - kCorner) : 0.0;
  if (cx * cx + cy * cy > kCorner * kCorner) return kClear;
  const double dx = x - 15.0, dy = y - 15.0, r2 = dx * dx + dy * dy;
  const bool ring = r2 >= 6.5 * 6.5 && r2 <= 9.5 * 9.5;
  const bool tail = x >= 17.0 && x < 26.0 && y >= 17.0 && y < 26.0 && x - y <= 1.0 && y - x <= 1.0;
  return ring || tail ? kMark : kTile;
}

inline constexpr int kWindowIconSide = 32;

// The window's icon: RGBA, rows from the top, 4096 bytes.
constexpr std::array<std::uint8_t, kWindowIconSide * kWindowIconSide * 4> window_pixels() {
  std::array<std::uint8_t, kWindowIconSide * kWindowIconSide * 4> px{};
  for (int y = 0; y < kWindowIconSide; ++y)
    for (int x = 0; x < kWindowIconSide; ++x) {
      const Colour c = at(x + 0.5, y + 0.5);
      const std::size_t i = static_cast<std::size_t>(y * kWindowIconSide + x) * 4;
      px[i] = c.r, px[i + 1] = c.g, px[i + 2] = c.b, px[i + 3] = c.a;
    }
  return px;
}

inline constexpr auto kWindowIcon = window_pixels();

// The drawing at `side` pixels (RGBA, rows from the top), each pixel the
// mean of `samples` × `samples` points, colours weighted by their alpha.
inline std::vector<std::uint8_t> draw(int side, int samples) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(side) * side * 4);
  const double unit = 32.0 / side;
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) {
      double r = 0, g = 0, b = 0, a = 0;
      for (int j = 0; j < samples; ++j)
        for (int i = 0; i < samples; ++i) {
          const Colour c = at((x + (i + 0.5) / samples) * unit, (y + (j + 0.5) / samples) * unit);
          r += c.r * c.a, g += c.g * c.a, b += c.b * c.a, a += c.a;
        }
      std::uint8_t* p = &px[(static_cast<std::size_t>(y) * side + x) * 4];
      if (a > 0) {
        p[0] = static_cast<std::uint8_t>(r / a + 0.5);
        p[1] = static_cast<std::uint8_t>(g / a + 0.5);
        p[2] = static_cast<std::uint8_t>(b / a + 0.5);
      }
      p[3] = static_cast<std::uint8_t>(a / (samples * samples) + 0.5);
    }
  return px;
}

}  // namespace quillmere_lib::shell::icon
