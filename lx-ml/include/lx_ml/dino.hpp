// The structural embedding: DINOv2 ViT-S/14 over the same views as the
// semantic embedder, its first (CLS) token per view, optional. Scene
// grouping mixes it with the semantic embedding.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "lx_image/image.hpp"
#include "lx_ml/error.hpp"
#include "lx_ml/models.hpp"

namespace lx_ml::dino {

// One view's vector from the output's shape (negative dimensions read as
// 0) and values: (1, d) gives the d values, (1, T, d) the first token's d
// values; any other shape is "DINOv2 output has shape [..]; this decode
// expects (1, tokens, dim) or (1, dim)".
Result<std::vector<float>> view_vector(std::span<const std::int64_t> shape, std::span<const float> values);

namespace onnx {

class DinoEmbedder {
 public:
  // The embedder of the manifest's "dinov2-small" when its file is in the
  // folders and loads; null otherwise, saying why (info when absent, a
  // warning when unusable).
  static std::shared_ptr<const DinoEmbedder> load(const models::ModelRoots& roots);
  // The same for one graph file; the refusal as an error.
  static Result<std::shared_ptr<const DinoEmbedder>> open(const std::filesystem::path& path);

  // The unit-length mean of the views' first tokens; "DINOv2 mutex
  // poisoned" once a run faulted, "DINOv2 changed embedding width between
  // views ({} then {})", or the shape refusal.
  Result<std::vector<float>> embed(const lx_image::RgbImage& image) const;

  struct Held;
  explicit DinoEmbedder(std::unique_ptr<Held> held);
  ~DinoEmbedder();

 private:
  std::unique_ptr<Held> held_;
};

}  // namespace onnx
}  // namespace lx_ml::dino
