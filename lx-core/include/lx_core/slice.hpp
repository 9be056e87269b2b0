// The album slice: a few photographs that are good and unlike one another,
// spread over the scenes of a shoot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace lx_core::slice {

// One candidate of a slice.
struct SliceItem {
  std::int64_t photo_id = 0;
  std::uint32_t scene = 0;  // position of the photo's scene
  float score = 0.0f;       // the photo's score, as the caller pins it
  std::vector<float> embedding;
};

// Picks up to n candidates, greedily: each pick maximises
//   (1 − λ) · its score scaled to 0..1 over the candidates
//   + λ · its novelty, 1 − its cosine to the closest pick so far, divided
//     by 1 + the picks its scene has beyond the least-picked scene.
// λ is clamped to 0..1 (NaN counts as 0). Ties go to the higher score, then
// to the earlier candidate. Answers photo ids in pick order; empty for no
// candidates or n 0. Deterministic; never fails.
std::vector<std::int64_t> album_slice(std::span<const SliceItem> candidates, std::size_t n, float lambda);

}  // namespace lx_core::slice
