// The learned denoiser: an optional image-denoising network run over an
// 8-bit RGB frame in overlapping tiles, the tiles blended by linear ramps,
// the frame written back with a position-only dither.
//
// The tile loop runs against a small seam (TileRunner): the network is one
// runner, a test or a benchmark may be another, so the tiling, blending and
// writing are exercised without a model. Tiles go through the runner one
// after another; the filling, blending and writing inside each step run on
// the data-parallel pool, each pixel's sums always in tile order, so the
// result is bit-identical for any thread count. A pixel is finished as soon
// as its last tile is back; sums are kept only where tiles overlap.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "lx_image/image.hpp"
#include "lx_ml/error.hpp"
#include "lx_ml/models.hpp"

namespace lx_ml::ai_denoise {

// Start offsets of tiles of `tile` along an axis of `length`, overlapping
// by `overlap`, the last one flush with the far edge: (1000, 512, 32) gives
// 0, 480, 488. A length no greater than the tile is one tile at 0; an
// overlap of the tile or more steps by 1.
std::vector<std::uint32_t> tile_starts(std::uint32_t length, std::uint32_t tile, std::uint32_t overlap);

// What the network gives back for one tile: its values and dimensions
// (negative ones taken as 0).
struct TileOutput {
  std::span<const float> values;
  std::span<const std::int64_t> dims;
};
using TakeTile = std::function<Result<void>(const TileOutput&)>;

// Runs one tile tensor (1, planes, height, width) and hands its output to
// `take`, answering take's result or its own error.
class TileRunner {
 public:
  virtual ~TileRunner() = default;
  virtual Result<void> run(std::span<float> tensor, std::span<const std::int64_t> shape, const TakeTile& take) = 0;
};

// How a graph is fed: 3 (blind) or 4 (noise-conditioned) planes, and its
// declared tile size when fixed.
struct Layout {
  std::int64_t channels = 3;
  bool fixed = false;
  std::uint32_t tile_height = 0;
  std::uint32_t tile_width = 0;
};

// The denoise of `frame` in place at strength 0 ... 100 through `runner`:
// nothing at strength 0 or below or for an empty frame. On any error the
// frame is unchanged (it is written only after the last tile).
Result<void> denoise_tiles(lx_image::RgbImage& frame, float strength, const Layout& layout, TileRunner& runner);

namespace onnx {

class AiDenoiser {
 public:
  // The model of the manifest entry "ai-denoise", opened and warmed up;
  // none (after logging why) when its file is absent or refused.
  static std::unique_ptr<AiDenoiser> load(const models::ModelRoots& roots);
  // The same for one graph file; the refusal as an error.
  static Result<std::unique_ptr<AiDenoiser>> open(const std::filesystem::path& path);

  Result<void> denoise(lx_image::RgbImage& frame, float strength);
  const Layout& layout() const noexcept;

  struct Held;
  explicit AiDenoiser(std::unique_ptr<Held> held);
  ~AiDenoiser();
  AiDenoiser(const AiDenoiser&) = delete;
  AiDenoiser& operator=(const AiDenoiser&) = delete;

 private:
  std::unique_ptr<Held> held_;
};

}  // namespace onnx
}  // namespace lx_ml::ai_denoise
