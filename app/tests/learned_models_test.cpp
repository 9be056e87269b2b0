// The learned models' adapters, their loading with the state, and a render
// with the learned denoiser.
#include <gtest/gtest.h>

#include <cmath>

#include "lx_core/log.hpp"
#include "lx_core/model/edit.hpp"
#include "lx_ml/testing/tiny_models.hpp"
#include "photo_fixture.hpp"
#include "quillmere_lib/protocol.hpp"
#include "quillmere_lib/state/adapters.hpp"

namespace quillmere_lib::state {
namespace {

namespace fs = std::filesystem;
using lx_ml::testing::tiny_model;

TEST(InpainterDetail, MirrorsThePipelinesCropAroundTheHole) {
  struct Case {
    std::uint32_t width, height;
    std::uint32_t x0, y0, hole_w, hole_h;  // hole_w 0: no hole
    float factor;
    std::ptrdiff_t mask_extra = 0;  // the mask's length is width x height plus this
  };
  const Case cases[] = {
      {2000, 1500, 300, 200, 100, 40, 1.0f},                // side 355, crop 512
      {4000, 3000, 1000, 1000, 300, 300, 555.0f / 512.0f},  // side 555
      {300, 200, 10, 10, 250, 50, 300.0f / 512.0f},         // side 505, crop 512, cut by the window
      {800, 600, 0, 0, 0, 0, 1.0f},                         // no hole
      // The factor is 1 whatever holes the mask holds:
      {300, 200, 10, 10, 250, 50, 1.0f, -1},    // a mask one short
      {300, 200, 10, 10, 250, 50, 1.0f, 1},     // a mask one long
      {300, 200, 10, 10, 250, 50, 1.0f, -300},  // a mask a row short
      {0, 200, 0, 0, 0, 0, 1.0f, 0},            // no columns
      {300, 0, 0, 0, 0, 0, 1.0f, 0},            // no rows
      {0, 200, 0, 0, 0, 0, 1.0f, 50},           // no columns, holes in the mask
  };
  for (const Case& c : cases) {
    const std::size_t length = static_cast<std::size_t>(std::ptrdiff_t{c.width} * c.height + c.mask_extra);
    // A longer mask is all hole; the rest hold the case's hole, cut at the mask's end.
    std::vector<std::uint8_t> hole(length, c.mask_extra > 0 ? 1 : 0);
    for (std::uint32_t y = c.y0; y < c.y0 + c.hole_h; ++y)
      for (std::uint32_t x = c.x0; x < c.x0 + c.hole_w; ++x)
        if (const std::size_t i = std::size_t{y} * c.width + x; i < length) hole[i] = 1;
    if (c.mask_extra == 0 && c.hole_w == 0 && !hole.empty()) hole[0] = 2;  // only the value 1 is a hole
    EXPECT_FLOAT_EQ(detail_factor(hole, c.width, c.height), c.factor)
        << c.width << "x" << c.height << " mask " << length;
  }
}

TEST(LearnedAdapters, PassTheModelsAnswersAndTheirErrorsAsText) {
  auto sigma = lx_ml::ai_denoise::onnx::AiDenoiser::open(tiny_model("denoise_sigma.onnx"));
  auto blind = lx_ml::ai_denoise::onnx::AiDenoiser::open(tiny_model("denoise_rgb.onnx"));
  ASSERT_TRUE(sigma && blind);
  EXPECT_TRUE(AiDenoise(std::move(*sigma)).strength_reaches_the_model());
  AiDenoise rgb(std::move(*blind));
  EXPECT_FALSE(rgb.strength_reaches_the_model());
  const std::array<std::uint8_t, 3> colour{10, 120, 250};
  lx_image::RgbImage frame = lx_image::RgbImage::filled(40, 30, colour);
  ASSERT_TRUE(rgb.denoise(frame, 60.0f));
  for (std::uint8_t v : {frame.at(0, 0)[0], frame.at(39, 29)[0]}) EXPECT_NEAR(v, 10, 1);

  auto net = lx_ml::yond_net::onnx::SnrNet::open(tiny_model("yond_identity.onnx"));
  ASSERT_TRUE(net);
  YondNet yond(std::move(*net));
  EXPECT_EQ(yond.denoise({}, 0.1f, 0.0f, 1.0f).error(), "no planes");
  const lx_image::noise::Plane p{std::vector<float>(12, 0.25f), 4, 3}, q{std::vector<float>(12, 0.5f), 3, 4};
  const std::vector<lx_image::noise::Plane> mixed{p, p, p, q};
  EXPECT_EQ(yond.denoise(mixed, 0.1f, 0.0f, 1.0f).error(), "the planes differ in size");
  const std::vector<lx_image::noise::Plane> three{p, p, p};
  EXPECT_EQ(yond.denoise(three, 0.1f, 0.0f, 1.0f).error(), "the YOND network takes 4 planes, not 3");
  const std::vector<lx_image::noise::Plane> four{p, p, p, p};
  auto back = yond.denoise(four, 0.1f, 0.0f, 1.0f);
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->size(), 4u);
  EXPECT_EQ((*back)[2].width, 4u);
  EXPECT_EQ((*back)[2].height, 3u);
  for (float v : (*back)[2].data) EXPECT_NEAR(v, 0.25f, 1e-6f);

  auto migan = lx_ml::migan::onnx::Migan::open(tiny_model("migan.onnx"));
  ASSERT_TRUE(migan);
  Inpainter inpainter(std::move(*migan));
  std::vector<std::uint8_t> hole(6 * 4, 0);
  hole[5] = 1;
  auto guess = inpainter.guess(std::vector<float>(3 * 6 * 4, 1.0f), 6, 4, hole);
  ASSERT_TRUE(guess) << guess.error();
  EXPECT_FLOAT_EQ(guess->detail, 6.0f / 512.0f);
  EXPECT_EQ(guess->rgb[15], 0.0f);  // the hole, filled by the tiny graph with 0
  EXPECT_EQ(guess->rgb[0], 1.0f);
  EXPECT_EQ(inpainter.guess({}, 6, 4, hole).error(), "window does not match 6x4");
}

// The state loads whichever models its roots hold, each once.
TEST(LearnedModelsAtStartUp, AnAbsentModelLeavesItsAdapterAbsent) {
  testing::StateFixture none;
  ASSERT_TRUE(none.state);
  EXPECT_FALSE(none.state->learned().ai_denoise);
  EXPECT_FALSE(none.state->learned().yond_net);
  EXPECT_FALSE(none.state->learned().inpainter);

  testing::StateFixture all({}, 8, [](AppStateOptions& o) {
    fs::create_directories(o.data_dir / "models");
    fs::copy_file(tiny_model("denoise_rgb.onnx"), o.data_dir / "models" / "ai_denoise.onnx");
    fs::copy_file(tiny_model("yond_identity.onnx"), o.data_dir / "models" / "yond_snrnet.onnx");
    fs::copy_file(tiny_model("migan_float.onnx"), o.data_dir / "models" / "migan_pipeline_v2.onnx");  // refused
  });
  ASSERT_TRUE(all.state);
  EXPECT_TRUE(all.state->learned().ai_denoise);
  EXPECT_TRUE(all.state->learned().yond_net);
  EXPECT_FALSE(all.state->learned().inpainter);
}

// ---- a render with the "ai" method -------------------------------------------

lx_core::model::EditParams ai_denoise(float amount) {
  lx_core::model::EditParams e;
  e.denoise = amount;
  e.denoise_method = lx_core::model::DenoiseMethod::Ai;
  return e;
}

double mean_difference(const lx_image::RgbImage& a, const lx_image::RgbImage& b, std::size_t channel) {
  double sum = 0.0;
  for (std::size_t i = channel; i < a.data.size() && i < b.data.size(); i += 3)
    sum += std::abs(int(a.data[i]) - int(b.data[i]));
  return sum / static_cast<double>(a.data.size() / 3);
}

lx_image::RgbImage render(testing::Ingested& lib, const lx_core::model::EditParams& e, std::string_view query) {
  EXPECT_TRUE(lib.state->catalog()->set_edit(
      lx_core::model::Edit{lib.id, e, lx_core::model::EditSource::User, std::nullopt}));
  const shell::SchemeResponse r = lib.get("render", query);
  EXPECT_EQ(r.status, 200) << r.body;
  return testing::decoded(r.body);
}

TEST(LearnedDenoiseRender, TheAiMethodRunsTheModelAndAFailingOneFallsBackToTheWavelets) {
  // denoise_sigma.onnx answers its noise plane as blue: at full strength
  // the blue of the developed frame moves, red and green stay.
  testing::Ingested with(8, testing::ramp_jpeg(960, 640), [](AppStateOptions& o) {
    fs::create_directories(o.data_dir / "models");
    fs::copy_file(tiny_model("denoise_sigma.onnx"), o.data_dir / "models" / "ai_denoise.onnx");
  });
  testing::Ingested without;
  ASSERT_TRUE(with.state && without.state);
  ASSERT_TRUE(with.state->learned().ai_denoise);
  const auto learned = render(with, ai_denoise(100.0f), "px=480");
  const auto wavelets = render(without, ai_denoise(100.0f), "px=480");
  ASSERT_EQ(learned.width, wavelets.width);
  EXPECT_GT(mean_difference(learned, wavelets, 2), 10.0);
  EXPECT_LT(mean_difference(learned, wavelets, 0), 3.0);

  // A graph that runs only at its warm-up size loads, fails on the
  // render's frame and leaves the wavelet pass to do the work.
  testing::Ingested failing(8, testing::ramp_jpeg(960, 640), [](AppStateOptions& o) {
    fs::create_directories(o.data_dir / "models");
    fs::copy_file(tiny_model("denoise_only_128.onnx"), o.data_dir / "models" / "ai_denoise.onnx");
  });
  ASSERT_TRUE(failing.state);
  ASSERT_TRUE(failing.state->learned().ai_denoise);
  lx_core::log::ScopedCapture capture;
  const auto fallen = render(failing, ai_denoise(100.0f), "px=480");
  EXPECT_TRUE(capture->contains(lx_core::log::Level::Warn, "lx_image::denoise", "AI denoise failed ("));
  ASSERT_EQ(fallen.width, wavelets.width);
  for (std::size_t c = 0; c < 3; ++c) EXPECT_LT(mean_difference(fallen, wavelets, c), 0.5) << c;
}

}  // namespace
}  // namespace quillmere_lib::state
