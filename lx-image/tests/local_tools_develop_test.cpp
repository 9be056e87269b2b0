// One edit that uses every local tool at once, developed through the whole
// chain: the same bytes at 1 and 16 threads.
#include <gtest/gtest.h>

#include "lx_image/engine/develop.hpp"
#include "lx_image/parallel.hpp"
#include "test_frames.hpp"

namespace lx_image::engine {
namespace {

using namespace lx_core::model;

// Builds a hard-edged mask with centre and radii in pixels, testing each pixel at its centre; both
// radii must be non-zero. With cx 250 and rx 90, on row 80, column 339 gives u = 89.5 / 90 and is
// 255, while column 340 gives 90.5 / 90 and is 0.
MaskRef ellipse(std::uint32_t w, std::uint32_t h, float cx, float cy, float rx, float ry) {
  auto m = std::make_shared<Mask>(w, h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const float u = (x + 0.5f - cx) / rx, v = (y + 0.5f - cy) / ry;
      m->row(y)[x] = u * u + v * v <= 1.0f ? 255 : 0;
    }
  return m;
}

TEST(LocalTools, OneEditWithEveryToolGivesTheSameBytesAtAnyThreadCount) {
  const std::uint32_t W = 360, H = 240;
  const RgbImage source = test::scene(W, H);
  EditParams e;
  // A stroke layer and a class layer.
  PaintedMask painted;
  painted.id = 4;
  painted.strokes.push_back(Stroke{{{0.2f, 0.3f}, {0.5f, 0.4f}, {0.7f, 0.2f}}, 0.05f, 0.5f, false});
  painted.lassos.push_back(Lasso{{{0.6f, 0.6f}, {0.9f, 0.6f}, {0.8f, 0.9f}}, 0.02f, false});
  e.painted.push_back(painted);
  MaskLayer stroke_layer;
  stroke_layer.id = 1;
  // Must match painted.id above, which ties this layer to the stroke and the lasso.
  stroke_layer.mask_ids = {4};
  stroke_layer.params.ev = 0.7f;
  MaskLayer class_layer;
  class_layer.id = 2;
  class_layer.class_ids = {3};
  class_layer.params.contrast = 30.0f;
  e.layers = {stroke_layer, class_layer};
  // Portrait with a face, a remove spot, lens blur.
  e.portrait.skin_smooth = 50.0f;
  e.portrait.faces_light = 30.0f;
  e.portrait.faces_eyes = 60.0f;
  Spot spot;
  spot.id = 9;
  spot.kind = RetouchKind::Remove;
  spot.points = {{0.4f, 0.6f}, {0.45f, 0.62f}};
  spot.radius = 0.03f;
  spot.opacity = 1.0f;
  e.retouch = {spot};
  e.lens_blur = LensBlur{70.0f, 0.0f};

  DevelopExtras x;
  // Entries follow the order of e.layers: null for the stroke layer, the ellipse for the class
  // layer.
  x.layer_masks = {nullptr, ellipse(W, H, 250, 80, 90, 50)};
  // Each ellipse lies inside the one before it, so the portrait masks overlap.
  x.portrait_masks = {ellipse(W, H, 180, 130, 100, 110), ellipse(W, H, 180, 110, 40, 55), ellipse(W, H, 180, 100, 35, 8)};
  auto depth = std::make_shared<Mask>(W, H);
  // Depth falls from 255 in the left column through 128 at column 180 to 1 at column 359.
  for (std::uint32_t y = 0; y < H; ++y)
    for (std::uint32_t xx = 0; xx < W; ++xx) depth->row(y)[xx] = static_cast<std::uint8_t>(255 - xx * 255 / W);
  x.depth_map = depth;
  x.depth_focus = 0.6f;

  RgbImage one, many;
  parallel::with_threads(1, [&] { one = develop_with(DynamicImage(source), e, std::nullopt, x); });
  parallel::with_threads(16, [&] { many = develop_with(DynamicImage(source), e, std::nullopt, x); });
  EXPECT_EQ(one, many);
  // Equal bytes alone would also pass if the edit did nothing, so the result must differ from a
  // develop with default parameters.
  EXPECT_NE(one, develop(DynamicImage(source), EditParams{}, std::nullopt));
}

}  // namespace
}  // namespace lx_image::engine
