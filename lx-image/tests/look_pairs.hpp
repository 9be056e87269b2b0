// Pairs for the camera-look tests: our develop and a camera's rendering of
// it with a known rising curve, a known hue-dependent shift, a mild blur and
// sharpening and +-1 noise.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <vector>

#include "lx_image/image.hpp"
#include "test_frames.hpp"

namespace lx_image::test {

// A rising curve that lifts the middle by up to 18 levels (slopes 0.78 ... 1.22).
inline std::array<int, 256> known_lut() {
  std::array<int, 256> l{};
  for (int i = 0; i < 256; ++i)
    l[i] = std::clamp(static_cast<int>(std::lround(i + 18.0 * std::sin(std::numbers::pi * i / 255.0))), 0, 255);
  return l;
}

// Separable [1 2 1] / 4 blur of interleaved RGB floats, edges repeated.
inline std::vector<float> blur121(const std::vector<float>& v, std::uint32_t w, std::uint32_t h) {
  std::vector<float> tmp(v.size()), out(v.size());
  auto at = [](std::uint32_t i, int d, std::uint32_t n) { return static_cast<std::uint32_t>(std::clamp<int>(i + d, 0, n - 1)); };
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c)
        tmp[(std::size_t{y} * w + x) * 3 + c] = 0.25f * v[(std::size_t{y} * w + at(x, -1, w)) * 3 + c] +
                                                0.5f * v[(std::size_t{y} * w + x) * 3 + c] +
                                                0.25f * v[(std::size_t{y} * w + at(x, 1, w)) * 3 + c];
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c)
        out[(std::size_t{y} * w + x) * 3 + c] = 0.25f * tmp[(std::size_t{at(y, -1, h)} * w + x) * 3 + c] +
                                                0.5f * tmp[(std::size_t{y} * w + x) * 3 + c] +
                                                0.25f * tmp[(std::size_t{at(y, 1, h)} * w + x) * 3 + c];
  return out;
}

// The camera's rendering of `ours`: each channel through `lut`, plus `turn`
// times a hue rotation (R gains G - B, G gains B - R, B gains R - G: no
// change on greys, and no bias of any one channel's levels when the other
// two are spread alike), blurred, sharpened back, with +-1 noise.
inline RgbImage camera_of(const RgbImage& ours, const std::array<int, 256>& lut, float turn, std::uint32_t seed = 1) {
  const std::uint32_t w = ours.width, h = ours.height;
  std::vector<float> v(ours.data.size());
  for (std::size_t i = 0; i < ours.pixel_count(); ++i) {
    const std::uint8_t* p = ours.data.data() + i * 3;
    const float shift[3] = {static_cast<float>(p[1] - p[2]), static_cast<float>(p[2] - p[0]),
                            static_cast<float>(p[0] - p[1])};
    for (int c = 0; c < 3; ++c) v[i * 3 + c] = static_cast<float>(lut[p[c]]) + turn * shift[c];
  }
  const auto b = blur121(v, w, h);
  const auto bb = blur121(b, w, h);
  RgbImage out(w, h);
  for (std::size_t i = 0; i < v.size(); ++i) {
    const float s = b[i] + 0.6f * (b[i] - bb[i]);
    const int noise =
        static_cast<int>(lx_core::random::mix32(static_cast<std::uint32_t>(i) * 2654435761U + seed) % 3) - 1;
    out.data[i] = static_cast<std::uint8_t>(std::clamp<long>(std::lround(s) + noise, 0, 255));
  }
  return out;
}

}  // namespace lx_image::test
