// A Bayer DNG (RGGB, 16-bit, uncompressed, no embedded preview) for the
// benchmarks that develop RAW files: levels 512 ... 16383, a colour matrix
// and an as-shot neutral, and the sensor values `level(x, y)` gives.
#pragma once

#include <tiffio.h>

#include <cstdint>
#include <filesystem>
#include <vector>

namespace bench {

// The camera the DNG describes: its XYZ-to-camera matrix for D65 (camera
// rows, XYZ columns) and its as-shot neutral (camera red, green, blue).
inline constexpr float kDngColorMatrix[9] = {0.9f, -0.3f, -0.1f, -0.4f, 1.2f, 0.2f, -0.05f, 0.15f, 0.6f};
inline constexpr float kDngAsShotNeutral[3] = {0.5f, 1.0f, 0.7f};
inline constexpr std::uint16_t kDngBlack = 512, kDngWhite = 16383;

template <class Level>
bool write_bayer_dng(const std::filesystem::path& p, std::uint32_t width, std::uint32_t height, Level&& level) {
  TIFF* t = TIFFOpen(p.c_str(), "w");
  if (t == nullptr) return false;
  const std::uint8_t version[4] = {1, 4, 0, 0};
  const std::uint16_t dim[2] = {2, 2};
  const std::uint8_t cfa[4] = {0, 1, 1, 2};
  const float black = kDngBlack;
  const std::uint32_t white = kDngWhite;
  TIFFSetField(t, TIFFTAG_SUBFILETYPE, 0);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_CFA);
  TIFFSetField(t, TIFFTAG_CFAREPEATPATTERNDIM, dim);
  TIFFSetField(t, TIFFTAG_CFAPATTERN, 4, cfa);
  TIFFSetField(t, TIFFTAG_DNGVERSION, version);
  TIFFSetField(t, TIFFTAG_MAKE, "Quillmere");
  TIFFSetField(t, TIFFTAG_MODEL, "Bench");
  TIFFSetField(t, TIFFTAG_UNIQUECAMERAMODEL, "Quillmere Bench");
  TIFFSetField(t, TIFFTAG_COLORMATRIX1, 9, kDngColorMatrix);
  TIFFSetField(t, TIFFTAG_CALIBRATIONILLUMINANT1, 21);
  TIFFSetField(t, TIFFTAG_ASSHOTNEUTRAL, 3, kDngAsShotNeutral);
  TIFFSetField(t, TIFFTAG_BLACKLEVEL, 1, &black);
  TIFFSetField(t, TIFFTAG_WHITELEVEL, 1, &white);
  std::vector<std::uint16_t> row(width);
  bool ok = true;
  for (std::uint32_t y = 0; y < height && ok; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) row[x] = level(x, y);
    ok = TIFFWriteScanline(t, row.data(), y, 0) >= 0;
  }
  ok = ok && TIFFWriteDirectory(t) != 0;
  TIFFClose(t);
  return ok;
}

}  // namespace bench
