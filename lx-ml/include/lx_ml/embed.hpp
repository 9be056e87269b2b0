// Image embeddings: unit-length lists of f32 compared by dot product.
//
// The semantic embedder is CLIP's image encoder when its model is
// installed, else a 64-value colour-layout vector made without a model
// (embed version 0). Both networks (CLIP here, DINOv2 in lx_ml/dino.hpp)
// see the same views of a photograph: the whole frame squashed to the
// square input and, for elongated frames, two or three square crops along
// the long side; the views' vectors are normalised, summed and normalised
// again.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "lx_image/image.hpp"
#include "lx_ml/error.hpp"
#include "lx_ml/models.hpp"

namespace lx_ml::embed {

// The side of every view.
inline constexpr std::uint32_t VIEW_SIDE = 224;
// The values of one view tensor (3 planes of 224 x 224).
inline constexpr std::size_t TENSOR_VALUES = 3 * std::size_t{VIEW_SIDE} * VIEW_SIDE;
// The values of the model-free embedding: 16 cells x RGB, 16 luma bins.
inline constexpr std::size_t FALLBACK_VALUES = 64;

// Per-channel normalisation (R, G, B) of values scaled to 0..1.
struct Normalization {
  std::array<float, 3> mean;
  std::array<float, 3> std;
};
inline constexpr Normalization CLIP{{0.48145466f, 0.4578275f, 0.40821073f}, {0.26862954f, 0.26130258f, 0.27577711f}};
inline constexpr Normalization IMAGENET{{0.485f, 0.456f, 0.406f}, {0.229f, 0.224f, 0.225f}};

// The views of a frame, each 224 x 224 (triangle filter): the whole frame
// (aspect not kept), then, when the long side is at least 1.15 times the
// short one, 2 square crops (3 from 1.8 on) from the start of the long side
// to its end.
std::vector<lx_image::RgbImage> view_crops(const lx_image::RgbImage& image);

// Where the square crops of a w x h frame start along its long side (x when
// w >= h, else y), in order; none when the frame is close to square.
std::vector<std::uint32_t> crop_offsets(std::uint32_t w, std::uint32_t h);

// A 224 x 224 view as planar R, G, B floats, (byte / 255 - mean) / std.
std::vector<float> to_tensor(const lx_image::RgbImage& view, const Normalization& norm);

// The frame the embedders warm up on: 224 x 224, every byte 128.
lx_image::RgbImage warm_up_frame();

// Scales to unit length; a vector of zeros (or one whose length is not a
// finite positive number) is left as it is.
void normalize(std::span<float> values);

// The model-free embedding: the mean R, G, B (0..1) of a 4 x 4 grid of cells
// in row-major order, then a 16-bin luma histogram (each bin 0.5 x its share
// of the pixels); normalised. 64 zeros for an empty frame.
std::vector<float> fallback_embedding(const lx_image::RgbImage& image);

// Adds one view's (normalised) vector into a running sum: the first view
// starts the sum, later ones add over the shorter of the two lengths.
void add_view(std::vector<float>& sum, std::span<const float> view, bool first);

namespace onnx_impl {

// CLIP's image encoder: input "pixel_values" (1 x 3 x 224 x 224, CLIP's
// normalisation), read through "image_embeds", or "pooler_output" when the
// graph has no "image_embeds". Each view runs under the session's lock,
// released between views, so concurrent embeddings interleave view by view.
class ClipEmbedder {
 public:
  // Opens the graph (a light session) and warms it up on a view of 128s.
  static Result<std::shared_ptr<const ClipEmbedder>> load(const std::filesystem::path& path);

  // The unit-length embedding of the frame (the mean of its views');
  // "no embedding output in model" when the graph has neither output,
  // "CLIP mutex poisoned" once a run faulted.
  Result<std::vector<float>> embed(const lx_image::RgbImage& image) const;

  struct Held;
  explicit ClipEmbedder(std::unique_ptr<Held> held);
  ~ClipEmbedder();

 private:
  std::unique_ptr<Held> held_;
};

}  // namespace onnx_impl

// The semantic embedder: CLIP when it is loaded, else the fallback.
class Embedder {
 public:
  enum class Kind : std::uint8_t { Clip, Fallback };

  // The fallback.
  Embedder() = default;
  explicit Embedder(std::shared_ptr<const onnx_impl::ClipEmbedder> clip) : clip_(std::move(clip)) {}

  // CLIP when the manifest names it, its file is in one of the folders and
  // it loads; otherwise the fallback, saying why. Never fails.
  static Embedder load_or_fallback(const models::ModelRoots& roots);

  Kind kind() const noexcept { return clip_ ? Kind::Clip : Kind::Fallback; }
  bool is_fallback() const noexcept { return !clip_; }
  // CLIP's embedding (its errors returned) or the fallback's (never fails).
  Result<std::vector<float>> embed(const lx_image::RgbImage& image) const;

 private:
  std::shared_ptr<const onnx_impl::ClipEmbedder> clip_;
};

}  // namespace lx_ml::embed
