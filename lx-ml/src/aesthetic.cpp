/*
 * Rates the look of a picture in one of two ways. The learned way reads weights and a bias from a
 * file, then scores an embedding as their dot product plus the bias. The classical way needs no
 * file: it samples pixels on a grid and adds up colour spread, colour strength and luma contrast
 * to a score from 2 to 8.
 */
#include "lx_ml/aesthetic.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "lx_core/files.hpp"
#include "lx_ml/models.hpp"
#include "lx_image/luma.hpp"

namespace lx_ml::aesthetic {

Result<AestheticHead> AestheticHead::load(const std::filesystem::path& path) {
  auto head = read(path);
  if (!head) {
    // A failure is noted with its text and a success with nullptr; the caller gets the result of
    // read unchanged either way.
    const std::string text = head.error().to_string();
    models::note_load(path, &text);
  } else {
    models::note_load(path, nullptr);
  }
  return head;
}

Result<AestheticHead> AestheticHead::read(const std::filesystem::path& path) {
  auto bytes = lx_core::files::read_file(path);
  if (!bytes) {
    if (const auto* io = bytes.error().get_if<lx_core::error::Error::Io>())
      return std::unexpected(Error::io(path, io->source));
    return std::unexpected(Error::message(bytes.error().to_string()));
  }
  if (bytes->size() != FILE_BYTES)
    return std::unexpected(
        Error::message(fmt::format("aesthetic weights file has bad size {} (expected {})", bytes->size(), FILE_BYTES)));
  // Builds float i low byte first, whatever the host's byte order: 00 00 80 3F becomes 0x3F800000,
  // which is 1.0. The index is not checked here, so the size test has to come first.
  const auto le_float = [&](std::size_t i) {
    std::uint32_t bits = 0;
    for (int b = 0; b < 4; ++b) bits |= std::uint32_t{static_cast<unsigned char>((*bytes)[4 * i + b])} << (8 * b);
    return std::bit_cast<float>(bits);
  };
  AestheticHead head;
  head.weights.resize(WEIGHTS);
  for (std::size_t i = 0; i < WEIGHTS; ++i) head.weights[i] = le_float(i);
  head.bias = le_float(WEIGHTS);
  return head;
}

float AestheticHead::score(std::span<const float> embedding) const noexcept {
  // The shorter length bounds the sum, so an empty embedding scores the bias alone.
  const std::size_t n = std::min(weights.size(), embedding.size());
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) sum += weights[i] * embedding[i];
  return sum + bias;
}

float classical(const lx_image::RgbImage& image) {
  const std::uint32_t w = image.width, h = image.height;
  // The grid step: 4000 x 3000 gives 4000 >> 7 = 31, so 130 x 97 samples.
  const std::uint32_t k = std::max(std::max(w, h) >> 7, 1u);
  // Two passes (means, then squared deviations), so a uniform frame has a
  // spread of exactly 0 and scores exactly 2.
  std::vector<std::array<float, 3>> samples;  // rg, yb, Y
  if (image.data.size() >= image.pixel_count() * 3) {
    samples.reserve(std::size_t{(w + k - 1) / k} * ((h + k - 1) / k));
    for (std::uint32_t y = 0; y < h; y += k) {
      for (std::uint32_t x = 0; x < w; x += k) {
        const std::uint8_t* p = image.at(x, y);
        const float r = p[0], g = p[1], b = p[2];
        samples.push_back({r - g, (r + g) * 0.5f - b, lx_image::luma::rec709(r, g, b)});
      }
    }
  }
  // Without samples the divisor is 1, so means and spreads stay 0 and the score is 2.
  const double d = samples.empty() ? 1.0 : static_cast<double>(samples.size());
  std::array<double, 3> mean{};
  for (const auto& s : samples)
    for (int c = 0; c < 3; ++c) mean[c] += s[c];
  for (double& m : mean) m /= d;
  std::array<double, 3> var{};
  for (const auto& s : samples)
    for (int c = 0; c < 3; ++c) var[c] += (s[c] - mean[c]) * (s[c] - mean[c]);
  for (double& v : var) v /= d;
  const double colour = std::sqrt(var[0] + var[1]) + 0.3 * std::sqrt(mean[0] * mean[0] + mean[1] * mean[1]);
  const double value = std::min(colour / 30.0, 3.0) + std::min(std::sqrt(var[2]) / 30.0, 3.0) + 2.0;
  return static_cast<float>(std::clamp(value, 1.0, 10.0));
}

}  // namespace lx_ml::aesthetic
