// The aesthetic value of a photograph: a learned linear head over its CLIP
// embedding when the head's weights are installed, else a classical
// estimate from colourfulness and tonal spread.
#pragma once

#include <filesystem>
#include <span>
#include <vector>

#include "lx_image/image.hpp"
#include "lx_ml/error.hpp"

namespace lx_ml::aesthetic {

// The head file: 512 little-endian f32 weights, then the bias.
inline constexpr std::size_t WEIGHTS = 512;
inline constexpr std::size_t FILE_BYTES = (WEIGHTS + 1) * 4;

struct AestheticHead {
  std::vector<float> weights;
  float bias = 0.0f;

  // Reads the head file: an Io error naming the path, or "aesthetic weights
  // file has bad size {} (expected 2052)". The outcome is reported as the
  // file's load (models::note_load).
  static Result<AestheticHead> load(const std::filesystem::path& path);

  // The sum of weight[i] x embedding[i] over the shorter of the two, plus
  // the bias, in f32.
  float score(std::span<const float> embedding) const noexcept;

 private:
  static Result<AestheticHead> read(const std::filesystem::path& path);
};

// The model-free estimate, 1 to 10: colourfulness and luma spread of about
// 128 samples along the longer side (a uniform frame gives exactly 2).
float classical(const lx_image::RgbImage& image);

}  // namespace lx_ml::aesthetic
