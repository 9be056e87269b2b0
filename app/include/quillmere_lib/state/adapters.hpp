// The learned models as the image library reaches them: the learned
// denoiser, the raw-denoise network and the inpainter, each loaded once at
// start-up and shared by every render for the life of the process. A model
// that does not load leaves its adapter absent, and the library keeps its
// classical path.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "lx_image/denoise.hpp"
#include "lx_image/inpaint.hpp"
#include "lx_image/yond.hpp"
#include "lx_ml/ai_denoise.hpp"
#include "lx_ml/migan.hpp"
#include "lx_ml/models.hpp"
#include "lx_ml/yond_net.hpp"

namespace quillmere_lib::state {

class AiDenoise final : public lx_image::denoise::External {
 public:
  explicit AiDenoise(std::unique_ptr<lx_ml::ai_denoise::onnx::AiDenoiser> model) : model_(std::move(model)) {}
  std::expected<void, std::string> denoise(lx_image::RgbImage& frame, float strength) override;
  // Only a noise-conditioned graph (four planes) takes the slider.
  bool strength_reaches_the_model() const override;

 private:
  std::unique_ptr<lx_ml::ai_denoise::onnx::AiDenoiser> model_;
};

class YondNet final : public lx_image::yond::Network {
 public:
  explicit YondNet(std::unique_ptr<lx_ml::yond_net::onnx::SnrNet> model) : model_(std::move(model)) {}
  // "no planes" for none, "the planes differ in size" when they do.
  std::expected<std::vector<lx_image::noise::Plane>, std::string> denoise(std::span<const lx_image::noise::Plane> planes,
                                                                         float sigma, float black,
                                                                         float white) override;

 private:
  std::unique_ptr<lx_ml::yond_net::onnx::SnrNet> model_;
};

// How much finer than the network's 512 square the window's crop around
// the hole is: the network's own crop is the hole's bounding box (its
// longer span) plus 128 pixels on each side, at least 512, within the
// window. 1 without a hole, for an empty window and for a mask whose
// length is not width x height.
float detail_factor(std::span<const std::uint8_t> hole, std::uint32_t width, std::uint32_t height);

class Inpainter final : public lx_image::inpaint::Guide {
 public:
  explicit Inpainter(std::unique_ptr<lx_ml::migan::onnx::Migan> model) : model_(std::move(model)) {}
  std::expected<Guess, std::string> guess(const std::vector<float>& window, std::uint32_t width, std::uint32_t height,
                                          const std::vector<std::uint8_t>& hole) override;

 private:
  std::unique_ptr<lx_ml::migan::onnx::Migan> model_;
};

// The three adapters of the models found in `roots`, loaded in this order:
// learned denoiser, raw-denoise network, inpainter; each absent when its
// model is (the loaders say why).
struct LearnedModels {
  std::shared_ptr<AiDenoise> ai_denoise;
  std::shared_ptr<YondNet> yond_net;
  std::shared_ptr<Inpainter> inpainter;

  static LearnedModels load(const lx_ml::models::ModelRoots& roots);
};

}  // namespace quillmere_lib::state
