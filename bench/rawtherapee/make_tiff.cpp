// Writes the yardstick's input: a 16-bit RGB TIFF of a photograph-like scene
// with grain, the same scene the wavelet benchmark denoises (smooth
// gradients, hard-edged blocks, grain of about 6 of 255 levels).
//   make_tiff OUT.tif WIDTH HEIGHT
#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::uint32_t w = std::atoi(argv[2]), h = std::atoi(argv[3]);
  TIFF* t = TIFFOpen(argv[1], "w");
  if (!t) return 1;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 16);
  std::mt19937 rng(5);
  std::normal_distribution<float> grain(0.0f, 6.0f);
  std::vector<std::uint16_t> row(std::size_t{w} * 3);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const float fx = static_cast<float>(x) / w, fy = static_cast<float>(y) / h;
      float v[3] = {40 + 180 * fx, 30 + 160 * fy, 200 - 150 * fx * fy};
      if ((x / (w / 8) + y / (h / 6)) % 3 == 0) v[0] *= 0.6f, v[2] *= 1.2f;
      for (int c = 0; c < 3; ++c)
        row[3 * x + c] = static_cast<std::uint16_t>(std::clamp(v[c] + grain(rng), 0.0f, 255.0f) * 257.0f);
    }
    if (TIFFWriteScanline(t, row.data(), y, 0) < 0) return 1;
  }
  TIFFClose(t);
  return 0;
}
