// Writes the yardstick's input: a 16-bit RGB TIFF of a photograph-like scene
// with grain, the same scene the wavelet benchmark denoises (smooth
// gradients, hard-edged blocks, grain of about 6 of 255 levels).
//   make_tiff OUT.tif WIDTH HEIGHT
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>

#include "../tiff_file.hpp"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::uint32_t w = std::atoi(argv[2]), h = std::atoi(argv[3]);
  std::mt19937 rng(5);
  std::normal_distribution<float> grain(0.0f, 6.0f);
  const bool ok = bench::write_tiff16(argv[1], w, h, [&](std::uint32_t y, std::uint16_t* row) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const float fx = static_cast<float>(x) / w, fy = static_cast<float>(y) / h;
      float v[3] = {40 + 180 * fx, 30 + 160 * fy, 200 - 150 * fx * fy};
      if ((x / (w / 8) + y / (h / 6)) % 3 == 0) v[0] *= 0.6f, v[2] *= 1.2f;
      for (int c = 0; c < 3; ++c)
        row[3 * x + c] = static_cast<std::uint16_t>(std::clamp(v[c] + grain(rng), 0.0f, 255.0f) * 257.0f);
    }
  });
  return ok ? 0 : 1;
}
