// The raw-denoise network: the optional learned stage of the YOND mosaic
// denoiser. Four Bayer planes in the stabilised domain and one noise level
// go in, four denoised planes come out, in overlapping tiles of at most
// 512 x 512 blended like the learned denoiser's.
//
// The tile loop runs against the same seam as the learned denoiser
// (ai_denoise::TileRunner); here the runner is handed the image tensor and
// the noise value.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "lx_ml/ai_denoise.hpp"
#include "lx_ml/error.hpp"
#include "lx_ml/models.hpp"

namespace lx_ml::yond_net {

// Runs one tile: the image tensor (1, 4, height, width) and the noise level,
// handing the output to `take`.
class TileRunner {
 public:
  virtual ~TileRunner() = default;
  virtual Result<void> run(std::span<float> image, std::span<const std::int64_t> shape, float noise,
                           const ai_denoise::TakeTile& take) = 0;
};

// Four new planes of width x height in [black, white], or the refusals:
// "the YOND network takes 4 planes, not {n}", "planes do not match {w}x{h}",
// "the stabilised domain {black}..{white} has no usable span", the
// output's shape and size, and the runner's own errors.
Result<std::vector<std::vector<float>>> denoise_tiles(std::span<const std::span<const float>> planes,
                                                      std::uint32_t width, std::uint32_t height, float sigma,
                                                      float black, float white, TileRunner& runner);

namespace onnx {

class SnrNet {
 public:
  // The network of the manifest entry "yond-snrnet", opened and warmed up;
  // none (after logging why) when its file is absent or refused.
  static std::unique_ptr<SnrNet> load(const models::ModelRoots& roots);
  static Result<std::unique_ptr<SnrNet>> open(const std::filesystem::path& path);

  Result<std::vector<std::vector<float>>> denoise(std::span<const std::span<const float>> planes, std::uint32_t width,
                                                  std::uint32_t height, float sigma, float black, float white);

  struct Held;
  explicit SnrNet(std::unique_ptr<Held> held);
  ~SnrNet();
  SnrNet(const SnrNet&) = delete;
  SnrNet& operator=(const SnrNet&) = delete;

 private:
  std::unique_ptr<Held> held_;
};

}  // namespace onnx
}  // namespace lx_ml::yond_net
