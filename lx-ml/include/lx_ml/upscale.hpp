// Tiled upscaling: a super-resolution network run over an 8-bit RGB frame in
// overlapping square tiles, the enlarged tiles blended into one seamless
// frame at the network's own factor, then resampled (Catmull-Rom, streamed
// row by row) to any factor from 1 up to the network's.
//
// The driver (`tiled`) works against the tile interface TileModel, so tests
// and benchmarks run it without a network. Memory stays near the output's
// bytes: at the network's own factor a pixel only one tile covers is
// written the moment that tile comes back, and float sums are kept only
// where tiles overlap; below it the float sums cover one row of tiles
// (kept as a ring of rows, so finished rows are never moved), and the
// resampler holds only the rows its vertical taps still need. Tiles run one
// after another; the work inside each runs on the data-parallel pool, each
// pixel's sums in tile order, so the result is bit-identical for any thread
// count.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "lx_image/image.hpp"
#include "lx_ml/error.hpp"

namespace lx_ml::upscale {

inline constexpr std::uint32_t kDefaultTile = 256;
inline constexpr std::uint32_t kOverlap = 16;

// Receives a tile's output values, flat in the network's order.
using Consume = std::function<Result<void>(std::span<const float> values)>;

class TileModel {
 public:
  virtual ~TileModel() = default;
  // The input tile side in pixels.
  virtual std::uint32_t tile() const = 0;
  // The whole enlargement factor (output side / input side).
  virtual std::uint32_t scale() const = 0;
  // Runs one tile of 3 x tile x tile values (planes R, G, B; rows top to
  // bottom; 0 ... 1) and calls `consume` once with the output, answering its
  // result.
  virtual Result<void> run(std::span<const float> tile, const Consume& consume) = 0;
};

// The one-axis resampling taps (Catmull-Rom, stretched when reducing) from
// `input` samples to `output` samples: for every output index the first
// input index used and its weights over consecutive inputs, summing to 1.
// Taps beyond an edge add onto the edge sample.
class Taps {
 public:
  Taps(std::uint32_t input, std::uint32_t output);
  std::uint32_t size() const noexcept { return static_cast<std::uint32_t>(first_.size()); }
  std::uint32_t first(std::uint32_t e) const noexcept { return first_[e]; }
  std::uint32_t last(std::uint32_t e) const noexcept { return first_[e] + count(e) - 1; }
  std::uint32_t count(std::uint32_t e) const noexcept { return offset_[e + 1] - offset_[e]; }
  std::span<const float> weights(std::uint32_t e) const noexcept {
    return {weights_.data() + offset_[e], count(e)};
  }

 private:
  std::vector<std::uint32_t> first_;
  std::vector<std::uint32_t> offset_;  // size() + 1 entries into weights_
  std::vector<float> weights_;
};

// The streaming resampler from the model-scaled frame to the asked size:
// rows are given in order, each already normalised (3 floats per column);
// every output row whose vertical taps are all received is written, and
// rows no later output row needs are dropped.
class Shrink {
 public:
  Shrink(std::uint32_t in_width, std::uint32_t in_height, std::uint32_t out_width, std::uint32_t out_height);
  // Takes the next rows of the model-scaled frame, in order, and writes the
  // output rows they complete into `out` (out_width x out_height).
  void take(std::span<const float* const> rows, lx_image::RgbImage& out);

 private:
  Taps x_;
  Taps y_;
  std::uint32_t in_width_;
  std::uint32_t out_width_;
  std::deque<std::vector<float>> queue_;  // horizontally resampled rows from queue_first_
  std::uint32_t queue_first_ = 0;
  std::uint32_t received_ = 0;
  std::uint32_t next_ = 0;
};

// Called between tiles with the fraction of tiles done (0 ... 1]; false
// stops the work with "cancelled".
using Progress = std::function<bool(float fraction)>;

// The frame enlarged to round(W x factor) x round(H x factor) (each at least
// 1) by `model`, or the errors: "a {S}x model cannot enlarge {f}x" for a
// factor outside 1 ... S (+0.0001), the model's own errors, "the upscaler
// gave {n} values for a {P}x{P} tile" for a short output, "cancelled". An
// empty frame gives an empty frame without running the model.
Result<lx_image::RgbImage> tiled(const lx_image::RgbImage& frame, TileModel& model, const Progress& progress,
                                 float factor);

namespace onnx {

class Upscaler final : public TileModel {
 public:
  // Opens the graph at `path` and measures its scale with one warm-up tile
  // of 0.5: refused without an input or an output, or when its output is not
  // a square whole multiple (at least 2) of the tile.
  static Result<std::unique_ptr<Upscaler>> open(const std::filesystem::path& path);

  std::uint32_t tile() const override;
  std::uint32_t scale() const override;
  Result<void> run(std::span<const float> tile, const Consume& consume) override { return raw(tile, consume); }
  // One tile through the session, under its lock ("upscaler mutex
  // poisoned").
  Result<void> raw(std::span<const float> tile, const Consume& consume);

  struct Held;
  explicit Upscaler(std::unique_ptr<Held> held);
  ~Upscaler() override;
  Upscaler(const Upscaler&) = delete;
  Upscaler& operator=(const Upscaler&) = delete;

 private:
  std::unique_ptr<Held> held_;
};

}  // namespace onnx
}  // namespace lx_ml::upscale
