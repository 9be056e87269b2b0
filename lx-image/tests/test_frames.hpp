// The one generator of small deterministic frames for the image tests:
// constants, ramps, checkers and hashed noise, at any size (1 x 1 and odd
// sizes included). Same arguments, same bytes, on every run.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "lx_core/random.hpp"
#include "lx_image/image.hpp"

namespace lx_image::test {

inline RgbImage constant(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 3> rgb) {
  return RgbImage::filled(w, h, std::span<const std::uint8_t, 3>(rgb));
}

inline Mask constant_mask(std::uint32_t w, std::uint32_t h, std::uint8_t v) {
  Mask m(w, h);
  std::fill(m.data.begin(), m.data.end(), v);
  return m;
}

// Red rises left to right, green top to bottom, blue along the diagonal.
inline RgbImage ramp(std::uint32_t w, std::uint32_t h) {
  RgbImage f(w, h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = f.at(x, y);
      p[0] = static_cast<std::uint8_t>(w > 1 ? x * 255 / (w - 1) : 128);
      p[1] = static_cast<std::uint8_t>(h > 1 ? y * 255 / (h - 1) : 128);
      p[2] = static_cast<std::uint8_t>((w + h > 2) ? (x + y) * 255 / (w + h - 2) : 128);
    }
  return f;
}

inline RgbImage checker(std::uint32_t w, std::uint32_t h, std::uint32_t cell, std::array<std::uint8_t, 3> a,
                        std::array<std::uint8_t, 3> b) {
  RgbImage f(w, h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const auto& c = ((x / cell + y / cell) % 2 == 0) ? a : b;
      std::copy(c.begin(), c.end(), f.at(x, y));
    }
  return f;
}

// Every byte from a hash of its position and the seed.
inline RgbImage noise(std::uint32_t w, std::uint32_t h, std::uint32_t seed = 1) {
  RgbImage f(w, h);
  for (std::size_t i = 0; i < f.data.size(); ++i)
    f.data[i] =
        static_cast<std::uint8_t>(lx_core::random::mix32(static_cast<std::uint32_t>(i) * 2654435761U + seed) >> 24);
  return f;
}

// A photograph-like frame: smooth colour gradients with a little grain and
// a few saturated patches, so tone, colour and range operators all have
// something to act on.
inline RgbImage scene(std::uint32_t w, std::uint32_t h, std::uint32_t seed = 7) {
  RgbImage f(w, h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const float fx = w > 1 ? static_cast<float>(x) / (w - 1) : 0.5f;
      const float fy = h > 1 ? static_cast<float>(y) / (h - 1) : 0.5f;
      const int grain = static_cast<int>(lx_core::random::mix32(y * 92821U + x * 68917U + seed) >> 28) - 8;
      int r = static_cast<int>(40 + 180 * fx) + grain;
      int g = static_cast<int>(30 + 160 * fy) + grain;
      int b = static_cast<int>(200 - 150 * fx * fy) + grain;
      if (((x * 5 / std::max(w, 1u)) + (y * 4 / std::max(h, 1u))) % 3 == 0) {
        r = r * 3 / 2;
        b = b / 3;
      }
      std::uint8_t* p = f.at(x, y);
      p[0] = static_cast<std::uint8_t>(std::clamp(r, 0, 255));
      p[1] = static_cast<std::uint8_t>(std::clamp(g, 0, 255));
      p[2] = static_cast<std::uint8_t>(std::clamp(b, 0, 255));
    }
  return f;
}

// A frame of flat patches with hard edges: about 16 x 10 patches of colours
// hashed from the seed (each channel 8 ... 248), each with a gentle ramp of
// up to 24 levels across it, so that every level of every channel is met
// somewhere. What the camera-look fits read best: many flat samples.
inline RgbImage patches(std::uint32_t w, std::uint32_t h, std::uint32_t seed = 5) {
  RgbImage f(w, h);
  const std::uint32_t pw = std::max(w / 16, 1u), ph = std::max(h / 10, 1u);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint32_t px = x / pw, py = y / ph;
      const float fx = static_cast<float>(x % pw) / static_cast<float>(pw);
      const std::uint32_t k = lx_core::random::mix32(px * 7919U + py * 104729U + seed);
      std::uint8_t* p = f.at(x, y);
      for (int c = 0; c < 3; ++c) {
        const float base = 8.0f + static_cast<float>((k >> (8 * c)) & 0xFF) * (240.0f / 255.0f);
        const float v = base + ((k >> 24) & 1 ? 1.0f : -1.0f) * 24.0f * (fx - 0.5f);
        p[c] = static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
      }
    }
  return f;
}

// A frame of smooth shapes with hard edges and a few fine lines, as a
// clean reference for the denoisers: they must lower the error against it.
inline RgbImage shapes(std::uint32_t w, std::uint32_t h) {
  RgbImage f(w, h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const float fx = static_cast<float>(x) / static_cast<float>(std::max(w, 2u) - 1);
      const float fy = static_cast<float>(y) / static_cast<float>(std::max(h, 2u) - 1);
      float r = 60 + 120 * fx, g = 70 + 100 * fy, b = 150 - 80 * fx;
      const float dx = fx - 0.5f, dy = fy - 0.5f;
      if (dx * dx + dy * dy < 0.06f) r += 60, g -= 30;              // a disc
      if (fx > 0.7f && fy < 0.35f) r = 30, g = 40, b = 200;          // a block
      if (x % 23 == 0 && fy > 0.6f) r = g = b = 235;                 // thin lines
      std::uint8_t* p = f.at(x, y);
      p[0] = static_cast<std::uint8_t>(std::clamp(r, 0.0f, 255.0f));
      p[1] = static_cast<std::uint8_t>(std::clamp(g, 0.0f, 255.0f));
      p[2] = static_cast<std::uint8_t>(std::clamp(b, 0.0f, 255.0f));
    }
  return f;
}

// `clean` with Gaussian noise of `sigma` levels on every byte.
inline RgbImage with_noise(const RgbImage& clean, float sigma, std::uint32_t seed = 3) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> n(0.0f, sigma);
  RgbImage f = clean;
  for (auto& v : f.data) v = static_cast<std::uint8_t>(std::clamp(std::lround(v + n(rng)), 0L, 255L));
  return f;
}

// Root mean square difference of two frames of one size, in levels.
inline double rmse(const RgbImage& a, const RgbImage& b) {
  double s = 0.0;
  for (std::size_t i = 0; i < a.data.size(); ++i) {
    const double d = static_cast<double>(a.data[i]) - static_cast<double>(b.data[i]);
    s += d * d;
  }
  return std::sqrt(s / static_cast<double>(std::max<std::size_t>(a.data.size(), 1)));
}

// Mean structural similarity of the luma (Rec. 601 weights, 0 ... 1) of two
// frames of one size (Wang, Bovik, Sheikh and Simoncelli 2004: an 11-tap
// Gaussian window of sigma 1.5, K1 = 0.01, K2 = 0.03), over the pixels whose
// window lies inside the frame; -1 when the sizes differ or are under 11.
inline double ssim_luma(const RgbImage& a, const RgbImage& b) {
  if (a.width != b.width || a.height != b.height || a.width < 11 || a.height < 11) return -1.0;
  const std::size_t w = a.width, h = a.height;
  constexpr int R = 5;
  float g[2 * R + 1];
  float gs = 0.0f;
  for (int k = -R; k <= R; ++k) gs += g[k + R] = std::exp(-static_cast<float>(k * k) / (2 * 1.5f * 1.5f));
  for (float& v : g) v /= gs;
  const auto luma = [](const RgbImage& f, std::size_t i) {
    return (0.299f * f.data[i * 3] + 0.587f * f.data[i * 3 + 1] + 0.114f * f.data[i * 3 + 2]) / 255.0f;
  };
  // Window sums across each row of x, y, xx, yy and xy, then down the columns.
  std::vector<std::array<float, 5>> across(w * h);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = R; x + R < w; ++x) {
      std::array<float, 5> s{};
      for (int k = -R; k <= R; ++k) {
        const std::size_t i = y * w + x + static_cast<std::size_t>(k + R) - R;
        const float p = luma(a, i), q = luma(b, i), t = g[k + R];
        s[0] += t * p, s[1] += t * q, s[2] += t * p * p, s[3] += t * q * q, s[4] += t * p * q;
      }
      across[y * w + x] = s;
    }
  constexpr double C1 = 0.01 * 0.01, C2 = 0.03 * 0.03;
  double total = 0.0;
  for (std::size_t y = R; y + R < h; ++y)
    for (std::size_t x = R; x + R < w; ++x) {
      double s[5] = {0, 0, 0, 0, 0};
      for (int k = -R; k <= R; ++k)
        for (int m = 0; m < 5; ++m) s[m] += g[k + R] * across[(y + static_cast<std::size_t>(k + R) - R) * w + x][m];
      const double mx = s[0], my = s[1], vx = s[2] - mx * mx, vy = s[3] - my * my, cxy = s[4] - mx * my;
      total += ((2 * mx * my + C1) * (2 * cxy + C2)) / ((mx * mx + my * my + C1) * (vx + vy + C2));
    }
  return total / static_cast<double>((w - 2 * R) * (h - 2 * R));
}

inline double rmse(const std::vector<float>& a, const std::vector<float>& b) {
  double s = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) s += (double{a[i]} - b[i]) * (double{a[i]} - b[i]);
  return std::sqrt(s / static_cast<double>(std::max<std::size_t>(a.size(), 1)));
}

// A clean linear plane (0 black, 1 white) of w x h: ramps in both
// directions, flat steps and a bright disc, spanning most intensities.
inline std::vector<float> linear_plane(std::uint32_t w, std::uint32_t h, float gain = 1.0f) {
  std::vector<float> p(std::size_t{w} * h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const float fx = static_cast<float>(x) / static_cast<float>(std::max(w, 2u) - 1);
      const float fy = static_cast<float>(y) / static_cast<float>(std::max(h, 2u) - 1);
      float v = 0.03f + 0.8f * fx * (0.4f + 0.6f * fy);
      if (fy > 0.5f) v = std::floor(v * 6.0f) / 6.0f + 0.02f;  // flat steps
      const float dx = fx - 0.3f, dy = fy - 0.3f;
      if (dx * dx + dy * dy < 0.01f) v = 0.9f;
      p[std::size_t{y} * w + x] = v * gain;
    }
  return p;
}

// Poisson-Gaussian observation of a clean linear plane: alpha times a
// Poisson count of mean x / alpha, plus Gaussian noise of variance sigma_sq;
// its variance at intensity x is alpha x + sigma_sq.
inline std::vector<float> poisson_gaussian(const std::vector<float>& clean, float alpha, float sigma_sq,
                                           std::uint32_t seed = 11) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> gauss(0.0, std::sqrt(static_cast<double>(sigma_sq)));
  std::vector<float> out(clean.size());
  for (std::size_t i = 0; i < clean.size(); ++i) {
    const double mean = static_cast<double>(clean[i]) / alpha;
    long k = 0;
    if (mean > 0.0) k = std::poisson_distribution<long>(mean)(rng);
    out[i] = static_cast<float>(alpha * static_cast<double>(k) + gauss(rng));
  }
  return out;
}

}  // namespace lx_image::test
