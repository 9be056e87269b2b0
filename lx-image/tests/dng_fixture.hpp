// Tiny DNG files written with libtiff for the RAW tests: a Bayer 2 x 2 or a
// 6 x 6 mosaic, a linear (three samples per pixel) or a monochrome variant,
// black and white levels, as-shot neutral, colour matrix, active area,
// default crop, orientation and an embedded JPEG preview (IFD0 holds the
// preview, its SubIFD the raw data, as cameras write them).
#pragma once

#include <tiffio.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "lx_image/encode.hpp"
#include "lx_image/image.hpp"
#include "test_frames.hpp"

namespace lx_image::test {

enum class DngKind { Bayer, SixBySix, Linear, Mono };

// The fixture camera's XYZ-to-camera matrix for D65 (camera rows, XYZ
// columns), written as its ColorMatrix1.
inline constexpr float kColorMatrix[9] = {0.9f, -0.3f, -0.1f, -0.4f, 1.2f, 0.2f, -0.05f, 0.15f, 0.6f};

struct DngSpec {
  DngKind kind = DngKind::Bayer;
  std::uint32_t width = 64, height = 48;
  float black = 512.0f;
  std::uint32_t white = 16383;
  std::optional<std::array<float, 3>> as_shot_neutral = std::array<float, 3>{0.5f, 1.0f, 0.7f};
  bool color_matrix = true;
  std::optional<std::array<std::uint32_t, 4>> active_area;  // top, left, bottom, right
  std::optional<std::array<float, 4>> default_crop;         // origin x, y, size w, h
  std::uint16_t orientation = 1;
  std::optional<RgbImage> preview;  // written as a baseline JPEG
  const char* make = "Quillmere";
  // The scene as linear values 0..1 per colour at (x, y) of the sensor.
  std::function<std::array<float, 3>(std::uint32_t, std::uint32_t)> scene = [](std::uint32_t x, std::uint32_t y) {
    return std::array<float, 3>{0.2f + 0.5f * (x % 16) / 16.0f, 0.3f, 0.1f + 0.4f * (y % 16) / 16.0f};
  };
};

inline bool write_dng(const std::filesystem::path& path, const DngSpec& s) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  if (t == nullptr) return false;
  const std::uint8_t version[4] = {1, 4, 0, 0};
  const auto common = [&] {
    TIFFSetField(t, TIFFTAG_DNGVERSION, version);
    TIFFSetField(t, TIFFTAG_MAKE, s.make);
    TIFFSetField(t, TIFFTAG_MODEL, "Fixture");
    TIFFSetField(t, TIFFTAG_UNIQUECAMERAMODEL, "Quillmere Fixture");
    TIFFSetField(t, TIFFTAG_ORIENTATION, s.orientation);
    if (s.color_matrix && s.kind != DngKind::Mono) {
      TIFFSetField(t, TIFFTAG_COLORMATRIX1, 9, kColorMatrix);
      TIFFSetField(t, TIFFTAG_CALIBRATIONILLUMINANT1, 21);
    }
    if (s.as_shot_neutral) TIFFSetField(t, TIFFTAG_ASSHOTNEUTRAL, 3, s.as_shot_neutral->data());
  };

  if (s.preview) {
    const auto jpeg = encode::encode_jpeg(*s.preview, 90, false, false);
    if (!jpeg) return false;
    std::uint64_t sub[1] = {0};
    TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_REDUCEDIMAGE);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, s.preview->width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, s.preview->height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, s.preview->height);
    TIFFSetField(t, TIFFTAG_SUBIFD, 1, sub);
    common();
    TIFFWriteRawStrip(t, 0, const_cast<std::uint8_t*>(jpeg->data()), static_cast<tmsize_t>(jpeg->size()));
    TIFFWriteDirectory(t);
  }

  const unsigned spp = s.kind == DngKind::Linear ? 3 : 1;
  TIFFSetField(t, TIFFTAG_SUBFILETYPE, 0);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, s.width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, s.height);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, spp);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, s.height);
  // Bayer RGGB; the 6 x 6 pattern is the X-Trans layout.
  static const std::uint8_t kXtrans[36] = {1, 1, 0, 1, 1, 2, 1, 1, 2, 1, 1, 0, 2, 0, 1, 0, 2, 1,
                                           1, 1, 2, 1, 1, 0, 1, 1, 0, 1, 1, 2, 0, 2, 1, 2, 0, 1};
  static const std::uint8_t kBayer[4] = {0, 1, 1, 2};
  switch (s.kind) {
    case DngKind::Bayer:
    case DngKind::SixBySix: {
      const bool six = s.kind == DngKind::SixBySix;
      const std::uint16_t dim[2] = {static_cast<std::uint16_t>(six ? 6 : 2), static_cast<std::uint16_t>(six ? 6 : 2)};
      TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_CFA);
      TIFFSetField(t, TIFFTAG_CFAREPEATPATTERNDIM, dim);
      TIFFSetField(t, TIFFTAG_CFAPATTERN, six ? 36 : 4, six ? kXtrans : kBayer);
      break;
    }
    case DngKind::Linear: TIFFSetField(t, TIFFTAG_PHOTOMETRIC, 34892); break;
    case DngKind::Mono: TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK); break;
  }
  TIFFSetField(t, TIFFTAG_BLACKLEVEL, 1, &s.black);
  TIFFSetField(t, TIFFTAG_WHITELEVEL, 1, &s.white);
  if (s.active_area) TIFFSetField(t, TIFFTAG_ACTIVEAREA, s.active_area->data());
  if (s.default_crop) {
    TIFFSetField(t, TIFFTAG_DEFAULTCROPORIGIN, s.default_crop->data());
    TIFFSetField(t, TIFFTAG_DEFAULTCROPSIZE, s.default_crop->data() + 2);
  }
  if (!s.preview) common();

  std::vector<std::uint16_t> row(std::size_t{s.width} * spp);
  const float range = static_cast<float>(s.white) - s.black;
  bool ok = true;
  for (std::uint32_t y = 0; y < s.height && ok; ++y) {
    for (std::uint32_t x = 0; x < s.width; ++x) {
      const auto rgb = s.scene(x, y);
      const auto level = [&](float v) {
        return static_cast<std::uint16_t>(std::clamp(s.black + v * range, 0.0f, 65535.0f));
      };
      switch (s.kind) {
        case DngKind::Bayer: row[x] = level(rgb[kBayer[(y % 2) * 2 + x % 2]]); break;
        case DngKind::SixBySix: row[x] = level(rgb[kXtrans[(y % 6) * 6 + x % 6]]); break;
        case DngKind::Linear:
          for (int c = 0; c < 3; ++c) row[x * 3 + c] = level(rgb[c]);
          break;
        case DngKind::Mono: row[x] = level((rgb[0] + rgb[1] + rgb[2]) / 3.0f); break;
      }
    }
    ok = TIFFWriteScanline(t, row.data(), y, 0) >= 0;
  }
  ok = ok && TIFFWriteDirectory(t) != 0;
  TIFFClose(t);
  return ok;
}

// A 256 x 192 Bayer scene of smooth colours and a disc, clean or with
// Poisson-Gaussian sensor noise (alpha 0.004, sigma^2 0.0001 of the range).
inline DngSpec noisy_scene(bool noisy, std::uint32_t seed = 7) {
  DngSpec spec;
  spec.width = 256;
  spec.height = 192;
  auto rng = std::make_shared<std::mt19937_64>(seed);
  spec.scene = [noisy, rng](std::uint32_t x, std::uint32_t y) {
    const float fx = x / 255.0f, fy = y / 191.0f;
    const float dx = fx - 0.5f, dy = fy - 0.5f;
    const float disc = dx * dx + dy * dy < 0.05f ? 0.25f : 0.0f;
    std::array<float, 3> v = {0.15f + 0.5f * fx + disc, 0.25f + 0.4f * fy, 0.1f + 0.3f * (fx + fy) / 2 + disc};
    if (noisy) {
      std::normal_distribution<double> gauss(0.0, 0.01);
      for (float& c : v) c = static_cast<float>(0.004 * std::poisson_distribution<long>(c / 0.004)(*rng) + gauss(*rng));
    }
    return v;
  };
  return spec;
}

// A landscape of one kind for every seed, as the fixture camera records it:
// a sky that pales into a haze near white at the horizon, a hill line, a
// textured ground that falls into deep shade toward the foreground (so the
// frame holds every tone, as photographs do), six discs of everyday colours
// (red, yellow, skin, white, blue, near black) placed by the seed, and grain as
// smooth as a lens draws it (hashed values on a 4-pixel lattice, bilinearly
// between). The scene is linear sRGB taken through XYZ to the camera's
// values at 0.8 of the range, so the develop's colour path is the one a
// camera file takes.
inline DngSpec landscape(std::uint32_t seed, std::uint32_t width, std::uint32_t height) {
  DngSpec spec;
  spec.width = width;
  spec.height = height;
  spec.scene = [seed, width, height](std::uint32_t x, std::uint32_t y) {
    const auto hash = lx_core::random::mix32;
    const float fx = static_cast<float>(x) / static_cast<float>(std::max(width - 1, 1u));
    const float fy = static_cast<float>(y) / static_cast<float>(std::max(height - 1, 1u));
    const auto lattice = [&](std::uint32_t i, std::uint32_t j) {
      return static_cast<float>(hash(i * 7919u + j * 104729u + seed) >> 24) / 255.0f - 0.5f;
    };
    const std::uint32_t i = x / 4, j = y / 4;
    const float u = static_cast<float>(x % 4) / 4.0f, w = static_cast<float>(y % 4) / 4.0f;
    const float grain = (lattice(i, j) * (1 - u) + lattice(i + 1, j) * u) * (1 - w) +
                        (lattice(i, j + 1) * (1 - u) + lattice(i + 1, j + 1) * u) * w;
    const float horizon = 0.35f + 0.1f * static_cast<float>(hash(seed) % 100) / 100.0f +
                          0.04f * std::sin(fx * 9.0f + static_cast<float>(seed));
    std::array<float, 3> v;
    if (fy < horizon) {
      // Deep blue overhead, a haze near white along the horizon.
      const float t = fy / horizon, glow = t * t * t;
      v = {0.18f + 0.25f * t + 0.45f * glow, 0.30f + 0.25f * t + 0.35f * glow, 0.62f + 0.1f * t + 0.2f * glow};
    } else {
      // Ridges that fall into deep shade toward the foreground.
      const float t = (fy - horizon) / (1.0f - horizon), shade = (1.0f - t) * (1.0f - t) * 0.97f + 0.03f;
      const float ridges = 0.5f + 0.5f * std::sin(fx * 60.0f + std::sin(fy * 40.0f) * 3.0f);
      v = {(0.10f + 0.08f * ridges) * shade, (0.16f + 0.1f * ridges) * shade, (0.05f + 0.03f * ridges) * shade};
    }
    static constexpr std::array<std::array<float, 3>, 6> kThings{{{0.55f, 0.06f, 0.04f},
                                                                   {0.7f, 0.5f, 0.05f},
                                                                   {0.55f, 0.33f, 0.22f},
                                                                   {0.85f, 0.85f, 0.82f},
                                                                   {0.05f, 0.15f, 0.45f},
                                                                   {0.012f, 0.012f, 0.015f}}};
    for (std::uint32_t k = 0; k < 6; ++k) {
      const std::uint32_t h = hash(seed * 31u + k);
      const float cx = 0.1f + 0.8f * static_cast<float>(h & 0xFF) / 255.0f;
      const float cy = 0.3f + 0.65f * static_cast<float>((h >> 8) & 0xFF) / 255.0f;
      const float r = 0.04f + 0.08f * static_cast<float>((h >> 16) & 0xFF) / 255.0f;
      const float dx = fx - cx, dy = (fy - cy) * 0.75f;
      if (dx * dx + dy * dy < r * r) v = kThings[(h >> 24) % 6];
    }
    for (float& c : v) c = std::max(0.0f, c * (1.0f + 0.25f * grain));
    // IEC 61966-2-1's linear sRGB to XYZ, then the camera's matrix.
    const float xyz[3] = {0.4124f * v[0] + 0.3576f * v[1] + 0.1805f * v[2],
                          0.2126f * v[0] + 0.7152f * v[1] + 0.0722f * v[2],
                          0.0193f * v[0] + 0.1192f * v[1] + 0.9505f * v[2]};
    std::array<float, 3> camera{};
    for (int row = 0; row < 3; ++row)
      camera[row] = std::clamp(0.8f * (kColorMatrix[row * 3] * xyz[0] + kColorMatrix[row * 3 + 1] * xyz[1] +
                                       kColorMatrix[row * 3 + 2] * xyz[2]),
                               0.0f, 1.0f);
    return camera;
  };
  return spec;
}

}  // namespace lx_image::test
