/*
 * Wraps the machine-learning models behind the interfaces the image code calls, turning model
 * errors into plain strings. A denoise or inpaint call passes straight through to the wrapped
 * model, with its inputs checked or its answer repacked where the interface needs it.
 * LearnedModels::load decides which wrappers exist at all.
 */
#include "quillmere_lib/state/adapters.hpp"

#include <algorithm>

namespace quillmere_lib::state {

std::expected<void, std::string> AiDenoise::denoise(lx_image::RgbImage& frame, float strength) {
  auto done = model_->denoise(frame, strength);
  if (!done) return std::unexpected(done.error().to_string());
  return {};
}

bool AiDenoise::strength_reaches_the_model() const { return model_->layout().channels == 4; }

std::expected<std::vector<lx_image::noise::Plane>, std::string> YondNet::denoise(
    std::span<const lx_image::noise::Plane> planes, float sigma, float black, float white) {
  if (planes.empty()) return std::unexpected(std::string("no planes"));
  // The first plane sets the size that the others must match, because the model receives one width
  // and height for the whole set.
  const std::size_t w = planes.front().width, h = planes.front().height;
  for (const lx_image::noise::Plane& p : planes)
    if (p.width != w || p.height != h) return std::unexpected(std::string("the planes differ in size"));
  if (w > UINT32_MAX || h > UINT32_MAX) return std::unexpected(std::string("the planes differ in size"));
  std::vector<std::span<const float>> views;
  views.reserve(planes.size());
  // The views borrow the planes' samples without copying, so the planes must outlive the model
  // call.
  for (const lx_image::noise::Plane& p : planes) views.emplace_back(p.data);
  auto out = model_->denoise(views, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), sigma, black, white);
  if (!out) return std::unexpected(out.error().to_string());
  std::vector<lx_image::noise::Plane> result;
  result.reserve(out->size());
  for (std::vector<float>& values : *out) result.push_back(lx_image::noise::Plane{std::move(values), w, h});
  return result;
}

// Measures how far the square around the hole exceeds 512 pixels. In a 2048 by 1536 window, a hole
// 600 across and 300 down gives 600 + 256 = 856, and 856 / 512 is about 1.67. A window smaller
// than 512 both ways gives less than 1.
float detail_factor(std::span<const std::uint8_t> hole, std::uint32_t width, std::uint32_t height) {
  // A mask that does not cover the window exactly says nothing about where
  // the hole lies in it, so its pixels are not read as holes.
  if (hole.size() != std::size_t{width} * height) return 1.0f;
  std::uint32_t minx = width, maxx = 0, miny = height, maxy = 0;
  bool any = false;
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::size_t i = std::size_t{y} * width + x;
      if (hole[i] != 1) continue;
      any = true;
      minx = std::min(minx, x);
      maxx = std::max(maxx, x);
      miny = std::min(miny, y);
      maxy = std::max(maxy, y);
    }
  if (!any) return 1.0f;
  const std::uint32_t side = std::max(maxx - minx, maxy - miny) + 256;
  const std::uint32_t crop = std::max<std::uint32_t>(side, 512);
  return static_cast<float>(std::max(std::min(width, crop), std::min(height, crop))) / 512.0f;
}

std::expected<lx_image::inpaint::Guide::Guess, std::string> Inpainter::guess(const std::vector<float>& window,
                                                                            std::uint32_t width,
                                                                            std::uint32_t height,
                                                                            const std::vector<std::uint8_t>& hole) {
  auto answer = model_->inpaint(window, width, height, hole);
  if (!answer) return std::unexpected(answer.error().to_string());
  // The factor comes from the same mask and size the model was given, so the two parts of the
  // guess describe one window.
  return Guess{std::move(*answer), detail_factor(hole, width, height)};
}

LearnedModels LearnedModels::load(const lx_ml::models::ModelRoots& roots) {
  LearnedModels m;
  // A model that fails to load leaves its member unset, and the others are still tried.
  if (auto model = lx_ml::ai_denoise::onnx::AiDenoiser::load(roots)) m.ai_denoise = std::make_shared<AiDenoise>(std::move(model));
  if (auto model = lx_ml::yond_net::onnx::SnrNet::load(roots)) m.yond_net = std::make_shared<YondNet>(std::move(model));
  if (auto model = lx_ml::migan::onnx::Migan::load(roots)) m.inpainter = std::make_shared<Inpainter>(std::move(model));
  return m;
}

}  // namespace quillmere_lib::state
